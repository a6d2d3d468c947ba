// The main window's close: which events run the clean-ups, what they write
// and restore, the fatal end when the render lock is poisoned, and the exit
// code of a start without a display.
#include <gtest/gtest.h>

#include <thread>

#include "framework/headless_backend.hpp"
#include "app/run.hpp"
#include "host/render_state.hpp"
#include "support/support.hpp"

namespace {

using namespace vvt;
using vvt::test::ConsoleCapture;
using vvt::test::ScopedEnv;
using vvt::test::TempDir;

struct MainWindow {
  MainWindow() {
    auto owned = std::make_unique<fw::HeadlessBackend>();
    backend = owned.get();
    fw::AppContext context;
    fw::WindowConfig w;
    w.label = "main";
    context.windows.push_back(w);
    fw::AppBuilder builder;
    builder.set_setup_hook(setup_app);
    app = std::make_shared<fw::App>(std::move(builder), std::move(context), std::move(owned));
    EXPECT_TRUE(app->create_windows());
    EXPECT_TRUE(app->run_setup());
    native = backend->windows.at(0);
  }
  fw::HeadlessBackend* backend;
  std::shared_ptr<fw::App> app;
  fw::HeadlessBackend::Window* native;
};

TEST(MainWindowClose, OnlyACloseRequestRunsTheCleanups) {
  TempDir appdata;
  ScopedEnv env("APPDATA", appdata.path());
  test::write_text_file(appdata.join("Varnix_old/prefs.txt"), "mine");
  MainWindow w;
  ConsoleCapture console;
  for (auto kind : {fw::WindowEventKind::Resized, fw::WindowEventKind::Moved, fw::WindowEventKind::Focused,
                    fw::WindowEventKind::ScaleFactorChanged, fw::WindowEventKind::ThemeChanged,
                    fw::WindowEventKind::DragDrop})
    w.native->hooks.on_event(kind);
  EXPECT_TRUE(console.out_lines().empty());
  EXPECT_TRUE(platform::path_exists(appdata.join("Varnix_old")));
}

TEST(MainWindowClose, RestoresPreferencesEndsTheRenderAndLetsTheWindowGo) {
  TempDir appdata;
  ScopedEnv env("APPDATA", appdata.path());
  auto old_path = platform::read_env_var("PATH");
  ScopedEnv path("PATH", platform::join_path(VVT_STANDINS_DIR, "bin") + ":" + (old_path ? *old_path : std::string()));
  // A test left in effect: the folder moved aside carries the tool's record,
  // which names that folder.
  test::write_text_file(appdata.join("Varnix_old/prefs.txt"), "mine");
  auto moved = platform::folder_identity(appdata.join("Varnix_old"));
  ASSERT_TRUE(moved);
  test::write_text_file(appdata.join("Varnix_old/.varnix-viduruz-preference-reset"), "folder: " + *moved + "\n");
  test::write_text_file(appdata.join("Varnix/default.txt"), "defaults");

  // A stand-in render that would run for a minute.
  TempDir work;
  const std::string renderer = work.join("Commandline");
  ASSERT_TRUE(platform::copy_file(test::standin_path("commandline"), renderer));
  test::write_text_file(renderer + ".standin", "run_ms=60000\n");
  auto child = platform::spawn_child_process(platform::new_command(renderer));
  ASSERT_TRUE(child);
  const std::uint32_t pid = child->id();
  {
    auto state = shared_render_state().lock();
    RenderRegistration entry;
    entry.key = state->next_key++;
    entry.process_id = pid;
    state->renders.push_back(entry);
  }

  MainWindow w;
  ConsoleCapture console;
  w.native->user_close();

  const std::vector<std::string> expected = {
      "[INFO] Application window is closing, performing cleanup...",
      "[CLEANUP] Detected incomplete preference reset. Performing automatic cleanup...",
      "[CLEANUP] Successfully deleted new 'Varnix' folder",
      "[CLEANUP] Successfully restored original preferences",
      "[INFO] Application exiting, cleaning up any active render processes...",
      "[INFO] Terminating active render process with ID: " + std::to_string(pid),
  };
  EXPECT_EQ(console.out_lines(), expected);
  EXPECT_EQ(test::read_text_file(appdata.join("Varnix/prefs.txt")), "mine");
  EXPECT_FALSE(platform::path_exists(appdata.join("Varnix/.varnix-viduruz-preference-reset")));
  EXPECT_FALSE(platform::path_exists(appdata.join("Varnix_old")));
  EXPECT_TRUE(shared_render_state().lock()->renders.empty());

  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());  // ended, not run to its end
  EXPECT_FALSE(w.app->has_window("main"));
  EXPECT_TRUE(w.backend->quit);
}

// A death test's child is a fresh start of this program, not a fork: a
// fork would inherit the console's lock held by its flusher thread.
TEST(MainWindowClose, APoisonedRenderLockEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          auto guard = shared_render_state().lock();
          throw std::runtime_error("a holder failed");
        } catch (const std::runtime_error&) {
        }
        MainWindow w;
        w.native->user_close();
      },
      ::testing::ExitedWithCode(101), "lock poisoned");
}

TEST(Startup, AFailedContextBuildIsReportedAndEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The start-up thread's own report first, then the line about the context.
  EXPECT_EXIT(build_context_on_startup_thread([]() -> fw::AppContext { throw std::runtime_error("out of luck"); }),
              ::testing::ExitedWithCode(101),
              "out of luck\nthe generated application context failed during its creation");
  EXPECT_EQ(build_context_on_startup_thread([] {
              fw::AppContext c;
              c.product_name = "built";
              return c;
            }).product_name,
            "built");
}

TEST(Startup, WithoutADisplayTheProgramEndsWith101) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto out = platform::run_and_capture_output(platform::new_command(VVT_TOOL_BINARY));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 101);
  EXPECT_NE(out->stderr_bytes.find("cannot open the display"), std::string::npos) << out->stderr_bytes;
  EXPECT_EQ(out->stdout_bytes, "");
}

}  // namespace
