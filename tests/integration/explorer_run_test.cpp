// Opening result folders in Explorer, through the dispatcher. On POSIX the
// explorer stand-in on PATH records its arguments. Under wine the real
// Explorer never ends and keeps the test's output open, so only the paths
// that start nothing run there.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/support.hpp"

namespace vvt::test {
namespace {

namespace os = platform;

struct Sandbox {
  TempDir dir;
  std::string profile = dir.join("Users/ana");
  std::string desktop = os::join_path(profile, "Desktop");
  std::string render_folder = os::join_path(desktop, "Varnix Viduruz Commandline Test (ana)");
  std::string calls = dir.join("calls");
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::vector<std::unique_ptr<ScopedEnv>> env;

  Sandbox() {
    EXPECT_TRUE(os::create_dir_all(desktop));
    EXPECT_TRUE(os::create_dir_all(calls));
    env.push_back(std::make_unique<ScopedEnv>("USERPROFILE", profile));
    env.push_back(std::make_unique<ScopedEnv>("USERNAME", "ana"));
    env.push_back(std::make_unique<ScopedEnv>("VVT_STANDIN_CALLS_DIR", calls));
#ifndef _WIN32
    env.push_back(std::make_unique<ScopedEnv>("PATH", os::join_path(VVT_STANDINS_DIR, "bin")));
#endif
  }

  Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    Answer answer = invoke(app, name, args, std::chrono::seconds(20));
    EXPECT_TRUE(answer.answered) << name;
    return answer;
  }

  std::string calls_file() const { return os::join_path(calls, "explorer.calls"); }

  // Explorer is not waited for: its line may come after the answer.
  std::vector<nlohmann::json> explorer_calls(std::size_t expected) const {
    std::vector<nlohmann::json> out;
    for (int i = 0; i < 500; ++i) {
      out.clear();
      if (os::path_exists(calls_file())) {
        std::string text = read_text_file(calls_file());
        for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
          out.push_back(nlohmann::json::parse(text.substr(pos, end - pos)));
        }
      }
      if (out.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }
};

nlohmann::json folder_args(const std::string& name) { return {{"folderName", name}}; }
nlohmann::json folder_args(const std::string& name, const nlohmann::json& desktop) {
  return {{"folderName", name}, {"desktopPath", desktop}};
}

void expect_error(const Answer& a, const std::string& text) {
  EXPECT_FALSE(a.ok) << a.raw;
  EXPECT_EQ(a.error(), text);
}

TEST(ExplorerErrors, NothingIsStartedForAMissingFolderOrProfile) {
  Sandbox s;
  expect_error(s.call("open_render_output_folder"), "Render output folder not found.");
  expect_error(s.call("open_desktop_and_highlight_folder", folder_args("Varnix Viduruz Log Files (ana)")),
               "Varnix Viduruz Log Files (ana) folder not found on Desktop.");
  expect_error(s.call("open_desktop_and_highlight_folder", folder_args("Logs", s.dir.join("elsewhere"))),
               "Logs folder not found on Desktop.");
  {
    // The folder exists, but the test folder of the user "User" is looked for.
    ASSERT_TRUE(os::create_dir_all(s.render_folder));
    ScopedEnv no_user("USERNAME", std::nullopt);
    expect_error(s.call("open_render_output_folder"), "Render output folder not found.");
  }

  {
    // Cut at the NUL the name would be the Desktop's "cut", which exists.
    ASSERT_TRUE(os::create_dir_all(os::join_path(s.desktop, "cut")));
    const std::string name("cut\0/../x", 9);
    expect_error(s.call("open_desktop_and_highlight_folder", folder_args(name)), name + " folder not found on Desktop.");
  }

  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  expect_error(s.call("open_render_output_folder"), "Failed to get user profile: environment variable not found");
  expect_error(s.call("open_desktop_and_highlight_folder", folder_args("Logs")),
               "Failed to get user profile: environment variable not found");
  expect_error(s.call("open_desktop_and_highlight_folder", folder_args("Logs", nullptr)),
               "Failed to get user profile: environment variable not found");
  EXPECT_FALSE(os::path_exists(s.calls_file()));
}

#ifndef _WIN32
TEST(Explorer, ShowsTheRenderFolderSelected) {
  Sandbox s;
  ASSERT_TRUE(os::create_dir_all(s.render_folder));
  Answer a = s.call("open_render_output_folder");
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(a.value, "Render output folder opened and highlighted on Desktop.");
  EXPECT_EQ(s.explorer_calls(1), (std::vector<nlohmann::json>{{"/select,", s.render_folder}}));

  ScopedEnv no_user("USERNAME", std::nullopt);
  std::string user_folder = os::join_path(s.desktop, "Varnix Viduruz Commandline Test (User)");
  ASSERT_TRUE(os::create_dir_all(user_folder));
  EXPECT_TRUE(s.call("open_render_output_folder").ok);
  EXPECT_EQ(s.explorer_calls(2).back(), nlohmann::json({"/select,", user_folder}));
}

TEST(Explorer, WhereTheNamedFolderIsLookedFor) {
  Sandbox s;
  TempDir other;
  write_text_file(os::join_path(s.desktop, "Logs (ana)/x.txt"), "x");
  write_text_file(other.join("Logs (ana)/x.txt"), "x");
  write_text_file(os::join_path(s.desktop, "report.txt"), "a file, not a folder");
  struct Case {
    nlohmann::json args;
    std::string selected;
  };
  const Case cases[] = {
      // No desktopPath, or null: the profile's Desktop.
      {folder_args("Logs (ana)"), s.profile + "/Desktop/Logs (ana)"},
      {folder_args("Logs (ana)", nullptr), s.profile + "/Desktop/Logs (ana)"},
      // A desktopPath is used as given, Desktop or not.
      {folder_args("Logs (ana)", other.path()), os::join_path(other.path(), "Logs (ana)")},
      // An absolute folder name replaces the Desktop.
      {folder_args(other.join("Logs (ana)"), s.dir.join("nowhere")), other.join("Logs (ana)")},
      // A file is shown selected as well.
      {folder_args("report.txt"), os::join_path(s.desktop, "report.txt")},
  };
  std::vector<nlohmann::json> expected;
  for (const Case& c : cases) {
    Answer a = s.call("open_desktop_and_highlight_folder", c.args);
    EXPECT_TRUE(a.ok) << c.args.dump() << ": " << a.raw;
    EXPECT_EQ(a.value, c.args["folderName"].get<std::string>() + " folder opened and highlighted on Desktop.");
    expected.push_back({"/select,", c.selected});
    EXPECT_EQ(s.explorer_calls(expected.size()), expected) << c.args.dump();
  }
}

TEST(Explorer, AnEmptyDesktopPathLeavesTheNameRelativeToTheWorkingFolder) {
  Sandbox s;
  write_text_file(s.dir.join("Logs/x.txt"), "x");
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(s.dir.path());
  Answer a = s.call("open_desktop_and_highlight_folder", folder_args("Logs", ""));
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(s.explorer_calls(1), (std::vector<nlohmann::json>{{"/select,", "Logs"}}));
}

TEST(Explorer, IsNotWaitedFor) {
  Sandbox s;
  ASSERT_TRUE(os::create_dir_all(s.render_folder));
  ScopedEnv slow("VVT_STANDIN_EXPLORER_SLEEP_MS", "60000");
  // The call's limit is far below the stand-in's minute.
  Answer a = s.call("open_render_output_folder");
  EXPECT_TRUE(a.ok) << a.raw;
  ASSERT_EQ(s.explorer_calls(1).size(), 1u);
  auto killed = os::run_and_capture_output(
      [] {
        auto c = os::new_command(os::join_path(os::join_path(VVT_STANDINS_DIR, "bin"), "taskkill"));
        for (const char* arg : {"/F", "/IM", "explorer"}) os::add_command_arg(c, arg);
        return c;
      }());
  EXPECT_TRUE(killed && killed->status.success());
}

TEST(Explorer, NoExplorerToStart) {
  Sandbox s;
  ASSERT_TRUE(os::create_dir_all(s.render_folder));
  ScopedEnv no_tools("PATH", s.dir.join("empty"));
  for (const auto& [name, args] : {std::pair{"open_render_output_folder", nlohmann::json::object()},
                                   std::pair{"open_desktop_and_highlight_folder",
                                             folder_args("Varnix Viduruz Commandline Test (ana)")}}) {
    Answer a = s.call(name, args);
    EXPECT_FALSE(a.ok) << name;
    const std::string start = "Failed to open and highlight folder: ";
    EXPECT_EQ(a.error().rfind(start, 0), 0u) << a.raw;
    EXPECT_GT(a.error().size(), start.size()) << name;
  }
}
#endif

}  // namespace
}  // namespace vvt::test
