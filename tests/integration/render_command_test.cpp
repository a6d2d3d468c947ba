// The test render through the real dispatcher, with scene scripts played by
// the Commandline stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <new>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "commands/commands.hpp"
#include "host/runtime.hpp"
#include "host/seams.hpp"
#include "integration/render_sandbox.hpp"
#include "records/records.hpp"

namespace vvt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::args_of;

// One worker: a render that holds it must still let stop_render run.
const bool kOneWorker = (Runtime::set_core_workers(1), true);

const std::string kOwnOutputPart1 = "Render completed successfully! An output folder named 'Varnix Viduruz Commandline Test (";
const std::string kProjectOutputPart1 =
    "Render completed successfully! Render images saved to project's output path. A log folder named 'Varnix Viduruz "
    "Commandline Test (";
const std::string kPart2 = ")' has been saved to the Desktop. Please zip this folder and send it to Varnix Viduruz.";
const std::string kHint = " A detailed console log has been saved to the 'Varnix Viduruz Commandline Test (tester)' "
                          "folder on your Desktop - please send this to Varnix Viduruz.";

bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::ptrdiff_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Records like RecordingApp, and lets a test hold the render's loop at a
// progress text (as a slow console or page would) or fail it there.
class HookedApp : public test::RecordingApp {
 public:
  // Set before the render starts; runs on the render's thread.
  std::function<void(const std::string& text)> on_progress;

  bool emit_to_page(std::string_view event, const std::string& payload_json) override {
    if (on_progress && event == "render_progress") on_progress(json::parse(payload_json).get<std::string>());
    return RecordingApp::emit_to_page(event, payload_json);
  }
};

class RenderCommand : public ::testing::Test {
 protected:
  test::RendererSandbox box;
  std::shared_ptr<HookedApp> app = std::make_shared<HookedApp>();
  test::ConsoleCapture console;

  json render_args(const std::string& file_path, bool force = false) const {
    return {{"installation", box.installation()}, {"filePath", file_path}, {"forceStandardOutput", force}};
  }

  test::Answer render(const std::string& file_path, bool force = false) {
    return test::invoke(app, "run_commandline_render", render_args(file_path, force), 120s);
  }

  std::future<test::Answer> start_render(const std::string& file_path, bool force = false) {
    return std::async(std::launch::async, [this, file_path, force] { return render(file_path, force); });
  }

  bool progress_seen(const std::string& text) const {
    return test::wait_until([&] { return contains_line(app->event_texts("render_progress"), text); });
  }

  // In the user's own folder in the temporary folder (on Windows the temporary folder is).
  std::string extracted_scene() const {
#ifdef _WIN32
    return platform::join_path(box.temp, "varnix_viduruz_test_render.lvx");
#else
    return platform::join_path(platform::join_path(box.temp, "varnix-viduruz-" + std::to_string(::geteuid())),
                               "varnix_viduruz_test_render.lvx");
#endif
  }

  std::vector<std::string> render_tail(bool own_output, const std::string& scene) const {
    std::vector<std::string> args{"-render", scene};
    if (own_output) args.insert(args.end(), {"-oimage", platform::join_path(box.output_folder, "$prj"), "-oformat", "PNG"});
    args.insert(args.end(), {"-halvane-log-console", "Max", "g_logfile=" + box.log_file});
    return args;
  }

  // After every end: no registration, so a stop finds nothing.
  void expect_no_registration() {
    EXPECT_EQ(test::registered_render(), std::nullopt);
    EXPECT_EQ(test::invoke(app, "stop_render").value, "No active render to stop.");
  }
};

TEST_F(RenderCommand, BuiltInSceneRendersWithProgressInOrder) {
  app->assets["Test Render.lvx"] = test::read_text_file(platform::join_path(VVT_SOURCE_DIR, "static/Test Render.lvx"));
  auto answer = render("bundled");
  ASSERT_TRUE(answer.answered);
  ASSERT_TRUE(answer.ok) << answer.raw;
  EXPECT_EQ(answer.raw, R"({"message_part1":")" + kOwnOutputPart1 + R"(","folder_name":"tester","message_part2":")" +
                            kPart2 + R"("})");

  ASSERT_EQ(box.renderer_calls().size(), 1u);
  EXPECT_EQ(box.renderer_calls()[0], json(render_tail(true, extracted_scene())));
  EXPECT_TRUE(platform::path_exists(platform::join_path(box.output_folder, "varnix_viduruz_test_render.png")));
  EXPECT_TRUE(platform::path_exists(box.log_file));
  EXPECT_FALSE(platform::path_exists(extracted_scene()));

  EXPECT_EQ(app->event_texts("render_progress"), (std::vector<std::string>{
                                                     "Starting Lumivex commandline renderer...",
                                                     "Initializing Commandline Renderer 2025",
                                                     "Halvane renderer initialized",
                                                     "License verified",
                                                     "Loading project: varnix_viduruz_test_render.lvx",
                                                     "Frame 1: Setting up render...",
                                                     "Frame 1: Scanning scene objects...",
                                                     "Frame 1: Processing materials...",
                                                     "Frame 1: Preparing render data...",
                                                     "Frame 1: Computing global illumination...",
                                                     "Frame 1: Rendering image blocks...",
                                                     "Rendering 640x360 image blocks...",
                                                     "Frame 1: Rendering block 1 of 8 (12%)",
                                                     "Frame 1: Rendering block 2 of 8 (25%)",
                                                     "Frame 1: Rendering block 3 of 8 (37%)",
                                                     "Frame 1: Rendering block 4 of 8 (50%)",
                                                     "Frame 1: Rendering block 5 of 8 (62%)",
                                                     "Frame 1: Rendering block 6 of 8 (75%)",
                                                     "Frame 1: Rendering block 7 of 8 (87%)",
                                                     "Frame 1: Rendering block 8 of 8 (100%)",
                                                     "Finalizing render...",
                                                     "Render completed successfully!",
                                                 }));
  auto out = console.out_lines();
  auto size = app->assets["Test Render.lvx"].size();
  EXPECT_TRUE(contains_line(out, "[Debug] Bundled file size: " + std::to_string(size) + " bytes"));
  EXPECT_TRUE(contains_line(out, "[Debug] Command exit status: ExitStatus(exit code: 0)"));
  expect_no_registration();
}

TEST_F(RenderCommand, UsersSceneArgumentsAndAnswer) {
  auto scene = box.write_scene("My Scene.lvx", "out License acquired\nout Progress: 100%\n");
  struct Case {
    std::string file_path;
    bool force;
    bool own_output;
    bool succeeds;
  };
  // Only "bundled" exactly is the built-in scene; the others are paths
  // the stand-in cannot open.
  const Case cases[] = {
      {scene, false, false, true},
      {scene, true, true, true},
      {"Bundled", false, false, false},
      {"bundled ", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path + (c.force ? " forced" : ""));
    auto before = box.renderer_calls().size();
    auto answer = render(c.file_path, c.force);
    ASSERT_TRUE(answer.answered);
    ASSERT_EQ(box.renderer_calls().size(), before + 1);
    EXPECT_EQ(box.renderer_calls().back(), json(render_tail(c.own_output, c.file_path)));
    EXPECT_EQ(answer.ok, c.succeeds) << answer.raw;
    if (c.succeeds) {
      EXPECT_EQ(answer.value["message_part1"], c.own_output ? kOwnOutputPart1 : kProjectOutputPart1);
    } else {
      EXPECT_EQ(answer.error(),
                "Render Error: The scene file could not be loaded. Please ensure the file exists and is a valid Lumivex "
                "project.");
    }
    // Created for every render, also when the project's own output path is used.
    EXPECT_TRUE(platform::path_exists(box.output_folder));
  }
  EXPECT_TRUE(platform::path_exists(scene));  // a user's scene is never deleted
  expect_no_registration();
}

TEST_F(RenderCommand, BuiltInSceneFoundNearTheCurrentFolder) {
  // No embedded copy: the search looks in and above the current folder,
  // and a scene found there is kept.
  auto work = box.root.join("work");
  auto found = platform::join_path(work, "static/Test Render.lvx");
  test::write_text_file(found, "out Progress: 100%\n");
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::u8path(work));
  auto cwd = platform::get_current_dir();
  ASSERT_TRUE(cwd);

  auto answer = render("bundled");
  EXPECT_TRUE(answer.ok) << answer.raw;
  EXPECT_EQ(answer.value["message_part1"], kOwnOutputPart1);
  ASSERT_EQ(box.renderer_calls().size(), 1u);
  EXPECT_EQ(box.renderer_calls()[0][1], platform::join_path(*cwd, "static/Test Render.lvx"));
  EXPECT_TRUE(platform::path_exists(found));

  ASSERT_TRUE(platform::remove_file(found));
  answer = render("bundled");
  std::filesystem::current_path(old_cwd);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(),
            "Bundled test file not available. Please use the 'Custom File' option and select your own Lumivex scene "
            "file.");
  EXPECT_EQ(box.renderer_calls().size(), 1u);
}

TEST_F(RenderCommand, QuietRenderConsoleLinesInOrder) {
  // No line on either output, exit 0: a success with nothing but the
  // render's own debug lines.
  auto scene = box.write_scene("quiet.lvx", "exit 0\n");
  auto answer = render(scene);
  ASSERT_TRUE(answer.ok) << answer.raw;
  EXPECT_EQ(answer.value["message_part1"], kProjectOutputPart1);
  EXPECT_EQ(app->event_texts("render_progress"), std::vector<std::string>{"Starting Lumivex commandline renderer..."});

  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "\"";
  };
  std::string command = quoted(box.renderer);
  for (const auto& arg : render_tail(false, scene)) command += " " + quoted(arg);
  auto record = read_installation(box.installation());
  ASSERT_TRUE(record);
  EXPECT_EQ(console.out_lines(), (std::vector<std::string>{
                                     "[Debug] Starting commandline render with installation: " +
                                         installation_debug_text(*record),
                                     "[Debug] File path: " + scene,
                                     "[Debug] Running command: " + command,
                                     "[Debug] Command exit status: ExitStatus(exit code: 0)",
                                     "[Debug] Command stderr: ",
                                 }));
}

TEST_F(RenderCommand, LinesThatAreNotTextAreSkipped) {
  auto scene = box.write_scene("bytes.lvx", "out License acquired\nout bad \xFF\xFE bytes\nout Progress: 100%\n");
  auto answer = render(scene);
  ASSERT_TRUE(answer.ok) << answer.raw;
  auto out = console.out_lines();
  std::vector<std::string> stdout_lines;
  std::copy_if(out.begin(), out.end(), std::back_inserter(stdout_lines),
               [](const std::string& l) { return l.rfind("[Debug] Stdout: ", 0) == 0; });
  EXPECT_EQ(stdout_lines,
            (std::vector<std::string>{"[Debug] Stdout: License acquired", "[Debug] Stdout: Progress: 100%"}));
  EXPECT_EQ(app->event_texts("render_progress").back(), "Progress: 100%");
}

TEST_F(RenderCommand, FailuresBeforeTheStartRegisterNothing) {
  struct Case {
    std::string name;
    std::function<void(test::RendererSandbox&, json&)> arrange;
    std::string error;  // the whole text, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"no parent", [](auto&, json& i) { i["executable_path"] = ""; }, "Invalid executable path"},
      {"no renderer", [](auto& b, json&) { ASSERT_TRUE(platform::remove_file(b.renderer)); },
       "Commandline.exe not found at: "},
      {"no profile", [](auto& b, json&) { b.set("USERPROFILE", std::nullopt); },
       "Failed to get user profile: environment variable not found"},
      {"profile is a file",
       [](auto& b, json&) {
         test::write_text_file(b.root.join("profile-file"), "x");
         b.set("USERPROFILE", b.root.join("profile-file"));
       },
       "Failed to create output directory: ..."},
      {"not a program", [](auto& b, json&) { test::write_text_file(b.renderer, "not a program"); },
       "Failed to execute command: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RendererSandbox sandbox;
    auto installation = sandbox.installation();
    c.arrange(sandbox, installation);
    auto scene = sandbox.write_scene("s.lvx", "exit 0\n");
    auto answer = test::invoke(app, "run_commandline_render",
                               json{{"installation", installation}, {"filePath", scene}, {"forceStandardOutput", false}});
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    auto expected = c.error == "Commandline.exe not found at: " ? c.error + sandbox.renderer : c.error;
    if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...") {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(answer.error().substr(0, expected.size()), expected) << answer.error();
      EXPECT_GT(answer.error().size(), expected.size());
    } else {
      EXPECT_EQ(answer.error(), expected);
    }
    EXPECT_EQ(test::registered_render(), std::nullopt);
  }

  // A NUL would cut the scene's path short on its way to the system.
  auto answer = render(box.write_scene("s.lvx", "exit 0\n") + std::string("\0.lvx", 5));
  EXPECT_EQ(answer.error(), "Failed to execute command: nul byte found in provided data");
  EXPECT_TRUE(box.renderer_calls().empty());
  EXPECT_EQ(test::registered_render(), std::nullopt);
}

TEST_F(RenderCommand, RendererThatClosesItsOutputIsStillWatched) {
  // The stand-in closes its standard output, notes that in its log and runs
  // on: the render still stops, times out or waits for its exit.
  const std::string closes = "closeout\nlog output closed\n";
  struct Case {
    std::string name;
    std::string script;
    std::function<void()> act;
    std::string error;
    std::string seen = {};  // the progress the answer quotes, handled before the act
  };
  const Case cases[] = {
      {"stop", "out License acquired\n" + closes + "hang\n",
       [this] { EXPECT_EQ(test::invoke(app, "stop_render").value, "Stopping render..."); },
       "Render stopped by user request."},
      {"licensing time-out", closes + "hang\n", [] { seams::advance_clock(61s); },
       "LICENSE_ERROR: The Commandline renderer did not get past licensing within 60 seconds. Please choose a "
       "license method for the Commandline renderer, then run the test again."},
      {"progress time-out", "out License acquired\nout Progress: 5%\n" + closes + "hang\n",
       [] { seams::advance_clock(601s); },
       "Render timeout: No progress for 10 minutes. Last progress: 'Progress: 5%'. This may indicate the render "
       "is stuck or has encountered an issue.",
       "Progress: 5%"},
      {"own exit", closes + "sleep 500\nerr Halvane Error: device lost\nexit 3\n", [] {},
       "Render Error: Halvane renderer encountered an error." + kHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RendererSandbox sandbox;
    auto scene = sandbox.write_scene("closes.lvx", c.script);
    auto pending = std::async(std::launch::async, [&] {
      return test::invoke(app, "run_commandline_render",
                          json{{"installation", sandbox.installation()}, {"filePath", scene}, {"forceStandardOutput", true}},
                          120s);
    });
    ASSERT_TRUE(test::wait_until([&] {
      return platform::path_exists(sandbox.log_file) &&
             test::read_text_file(sandbox.log_file).find("output closed") != std::string::npos;
    }));
    auto pid = test::registered_render();
    ASSERT_TRUE(pid);
    if (!c.seen.empty()) {
      ASSERT_TRUE(progress_seen(c.seen));
    }
    platform::sleep_thread(300ms);  // a few passes: the render has most likely seen the output end
    c.act();

    auto answer = pending.get();
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(test::registered_render(), std::nullopt);
    EXPECT_TRUE(test::process_gone(*pid));
  }
}

TEST_F(RenderCommand, AHelperHoldingThePipesDoesNotHoldTheAnswer) {
  // The renderer starts a program that inherits both its outputs and runs on
  // after the renderer has exited.
  auto scene = box.write_scene("helper.lvx",
                               "out License acquired\nhelper 30000\nsleep 300\nout Progress: 100%\n"
                               "err from the renderer\nexit 0\n");
  auto pending = start_render(scene);
  const auto helper_file = box.renderer + ".helper";
  ASSERT_TRUE(test::wait_until([&] { return platform::path_exists(helper_file); }));
  ASSERT_TRUE(test::wait_until([&] { return !test::read_text_file(helper_file).empty(); }));
  const auto helper = static_cast<std::uint32_t>(std::stoul(test::read_text_file(helper_file)));

  auto answer = pending.get();
  EXPECT_TRUE(answer.ok) << answer.raw;
  EXPECT_FALSE(test::process_ended(helper));  // answered while the helper still holds both pipes
  auto out = console.out_lines();
  auto stderr_line = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("[Debug] Command stderr: ", 0) == 0; });
  ASSERT_NE(stderr_line, out.end());
  EXPECT_NE(stderr_line->find("from the renderer"), std::string::npos);
  expect_no_registration();
#ifndef _WIN32
  EXPECT_TRUE(box.tool_calls("taskkill").empty());
#endif
  test::end_process(helper);
}

TEST_F(RenderCommand, AStopWhileTheOutputDrainsEndsTheDrainAtOnce) {
  // A program the renderer left behind ticks on its standard output, so the
  // render would read on for its whole grace. The loop is held at the first
  // progress text until the renderer has exited, and stops the render from
  // a later one, by then read after the exit. The render stays registered
  // until it ends: the stop runs no taskkill on the collected id, says the
  // renderer has exited, and the render answers its renderer's own outcome
  // once the lines read by then are handled, not after the ticks of the grace.
  auto scene = box.write_scene("drain.lvx",
                               "out License acquired\nhelper 30000 out 20 100\nflood 3000 Progress: 50%\n"
                               "err Halvane Error: device lost\nexit 3\n");
  std::atomic<std::uint32_t> pid{0};
  std::size_t seen = 0;
  bool exited_while_held = false, draining = false;
  std::optional<test::Answer> stop;
  app->on_progress = [&](const std::string& text) {
    if (text.rfind("Progress: 50%", 0) != 0) return;
    if (++seen == 1) {
      exited_while_held = test::wait_until([&] { return pid != 0 && test::process_exited(pid); });
    } else if (seen == 2000) {
      // Past the first batch, so the exit has been seen by now.
      draining = test::registered_render() == pid && test::exit_seen();
      stop = test::invoke(app, "stop_render");
    }
  };
  auto pending = start_render(scene);
  ASSERT_TRUE(test::wait_until([] { return test::registered_render().has_value(); }));
  pid = *test::registered_render();
  auto answer = pending.get();
  app->on_progress = nullptr;

  EXPECT_TRUE(exited_while_held);
  EXPECT_TRUE(draining);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->value, "Stopping render...");
  EXPECT_EQ(answer.error(), "Render Error: Halvane renderer encountered an error.");

  const std::string id = std::to_string(pid);
  auto out = console.out_lines();
  EXPECT_EQ(count_starting(out, "[Debug] Stdout: Progress: 50%"), 3000);
  EXPECT_TRUE(contains_line(out, "[INFO] Render process " + id + " has already exited"));
  // A tick comes every 100 ms, the grace is 2 s: once the renderer's own
  // lines are handled, only a tick already queued by then is.
  auto last = std::find(out.begin(), out.end(), "[Debug] Stdout: Progress: 50% 3000");
  ASSERT_NE(last, out.end());
  EXPECT_LE(std::count_if(last, out.end(), [](const std::string& l) { return l.rfind("[Debug] Stdout: helper tick", 0) == 0; }), 3);
  EXPECT_EQ(count_starting(out, "[INFO] Stopping render process"), 0);
  EXPECT_TRUE(box.tool_calls("taskkill").empty());
  expect_no_registration();
  EXPECT_TRUE(test::wait_until([&] { return platform::path_exists(box.renderer + ".helper-broken"); }, 10s));
}

TEST_F(RenderCommand, AroundTheRenderersExit) {
  // Renderers that leave a program behind on their pipes, and stops around
  // the exit: one answer, the renderer's own unless a stop came first, within
  // a bound; taskkill only on a renderer not yet collected; and once
  // answered, nothing more of the pipes is read or kept. Each renderer plays
  // its script once the test has seen it registered, however briefly it runs.
  struct Case {
    std::string name;
    std::string script;
    std::function<void(std::uint32_t renderer, const test::RendererSandbox&)> act;  // while the render runs
    std::string error;                                 // empty: success
    std::size_t taskkills = 0;
    bool helper_writes = false;  // and sees its pipe break once the render has answered
  };
  auto stop = [this] { return test::invoke(app, "stop_render").value.get<std::string>(); };
  auto either_stop_answer = [](const std::string& answer) {
    return answer == "Stopping render..." || answer == "No active render to stop.";
  };
  std::vector<Case> cases = {
      {"helper ticking on standard output",
       "out License acquired\nhelper 120000 out 20 100\nsleep 300\nout Progress: 100%\nexit 0\n", nullptr, "", 0, true},
      {"helper flooding standard error", "out License acquired\nhelper 120000 err 1048576 100\nsleep 300\nexit 0\n",
       nullptr, "", 0, true},
      // Only a few MB of it are taken: more would only fill the memory.
      {"helper flooding standard output once the exit is seen",
       "out License acquired\nout Progress: 100%\nhelper 120000 out 1048576 0 go\nexit 0\n",
       [](std::uint32_t, const test::RendererSandbox& sandbox) {
         ASSERT_TRUE(test::wait_until([] { return test::exit_seen(); }));
         test::write_text_file(sandbox.renderer + ".go", "");
       },
       "", 0, true},
      {"two stops 20 ms apart during a burst, slow taskkill", "out License acquired\nflood 100000 Progress: 50%\nhang\n",
       [&](std::uint32_t, const test::RendererSandbox&) {
         ASSERT_TRUE(progress_seen("Progress: 50%"));
         auto first = std::async(std::launch::async, stop);
         platform::sleep_thread(20ms);
         auto second = stop();
         // Either may reach the lock first; whichever does stops the renderer.
         const std::string answers[] = {first.get(), second};
         for (const auto& answer : answers) EXPECT_TRUE(either_stop_answer(answer)) << answer;
         EXPECT_TRUE(answers[0] == "Stopping render..." || answers[1] == "Stopping render...");
       },
       "Render stopped by user request.", 1},
  };
  for (int delay : {0, 50, 100}) {
    cases.push_back({"stop " + std::to_string(delay) + " ms after the exit",
                     "out License acquired\nlog started\nhelper 120000\nsleep 300\nerr Halvane Error: device lost\nexit 3\n",
                     [&, delay](std::uint32_t renderer, const test::RendererSandbox&) {
                       ASSERT_TRUE(test::wait_until([&] { return test::process_exited(renderer); }));
                       platform::sleep_thread(std::chrono::milliseconds(delay));
                       auto answer = stop();
                       EXPECT_TRUE(either_stop_answer(answer)) << answer;
                     },
                     "Render Error: Halvane renderer encountered an error." + kHint});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RendererSandbox sandbox;
    sandbox.set("VVT_STANDIN_TASKKILL_DELAY_MS", "100");  // as Windows' own can take
    (void)stop();                                          // the runtime's worker is there before counting
    const auto threads_before = test::own_thread_count();
    const auto lines_before = console.out_lines().size();
    const auto registered = sandbox.root.join("registered");
    auto scene = sandbox.write_scene("exit.lvx", "waitfile " + registered + "\n" + c.script);
    const auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] {
      return test::invoke(app, "run_commandline_render",
                          json{{"installation", sandbox.installation()}, {"filePath", scene}, {"forceStandardOutput", true}},
                          120s);
    });
    ASSERT_TRUE(test::wait_until([] { return test::registered_render().has_value(); }));
    const auto renderer = *test::registered_render();
    test::write_text_file(registered, "");
    if (c.act) c.act(renderer, sandbox);
    auto answer = pending.get();
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(answer.answered);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.raw;
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_LT(took, 60s);  // every helper runs on for longer
    EXPECT_EQ(test::registered_render(), std::nullopt);

    auto out = console.out_lines();
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lines_before));
    const std::string id = std::to_string(renderer);
    auto count = [&](const std::string& prefix) {
      return std::count_if(out.begin(), out.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("[WARN] taskkill failed for process "), 0);
    EXPECT_EQ(count("[WARN] Failed to execute taskkill"), 0);
    // A stop that finds the renderer exited says so, and runs no taskkill.
    EXPECT_EQ(count("[INFO] Stopping render process with ID: " + id), static_cast<std::ptrdiff_t>(c.taskkills));
    EXPECT_EQ(count("[INFO] Process " + id + " terminated successfully via taskkill"),
              static_cast<std::ptrdiff_t>(c.taskkills));
    std::size_t helper_bytes = 0;
    for (const auto& l : out)
      if (l.rfind("[Debug] Stdout: helper tick ", 0) == 0) helper_bytes += l.size();
    EXPECT_LT(helper_bytes, 8u * 1024 * 1024);
#ifndef _WIN32
    EXPECT_EQ(sandbox.tool_calls("taskkill"), std::vector<json>(c.taskkills, args_of({"/F", "/PID", id})));
#endif

    if (c.helper_writes) {
      // A render still reading would keep what the helper writes (10 MB a
      // second on standard error); its threads would stay.
      const auto resident_at_answer = test::own_resident_bytes();
      platform::sleep_thread(1500ms);
      EXPECT_LT(test::own_resident_bytes(), resident_at_answer + 8 * 1024 * 1024);
      EXPECT_TRUE(test::wait_until([&] { return platform::path_exists(sandbox.renderer + ".helper-broken"); }, 10s));
      EXPECT_TRUE(test::wait_until([&] { return test::own_thread_count() <= threads_before; }, 10s))
          << test::own_thread_count() << " threads, " << threads_before << " before";
    }
    const auto helper_file = sandbox.renderer + ".helper";
    if (platform::path_exists(helper_file)) {
      test::end_process(static_cast<std::uint32_t>(std::stoul(test::read_text_file(helper_file))));
    }
  }
}

TEST_F(RenderCommand, EveryLineWrittenBeforeTheExitIsHandledHoweverSlowTheLoop) {
  // The loop is held at the renderer's first progress text until the
  // renderer has exited, as behind an output nobody reads; in some rows one
  // later text then takes longer than the grace, as behind a slow one. The
  // renderer must never wait on the loop, and the grace must cut none of what
  // it wrote.
  struct Case {
    std::string name;
    std::string script;
    std::ptrdiff_t lines;     // lines handled, the last one being `last`
    std::string last;
    std::size_t slow_at = 0;  // the text that takes longer than the grace (0: none)
    std::string error;        // empty: success
  };
  const Case cases[] = {
      {"3,000 lines, then success", "flood 3000 License acquired\nout Rendering successful: done\n", 3001,
       "Rendering successful: done", 1500, ""},
      {"3,000 lines, then the licence phrase", "flood 3000 License acquired\nout No license model defined.\nexit 1\n",
       3001, "No license model defined.", 1500,
       "LICENSE_ERROR: The Commandline renderer has no usable license. Please choose a license method for the "
       "Commandline renderer, then run the test again."},
      // Far more than a pipe and a few batches hold.
      {"20,000 lines", "out License acquired\nflood 20000 Progress: 50%\nout Rendering successful: done\n", 20002,
       "Rendering successful: done", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RendererSandbox sandbox;
    const auto lines_before = console.out_lines().size();
    std::atomic<std::uint32_t> renderer{0};
    std::atomic<bool> exited_while_held{false};
    std::size_t seen = 0;
    app->on_progress = [&](const std::string& text) {
      if (text == "Starting Lumivex commandline renderer...") return;
      if (++seen == 1) {
        exited_while_held = test::wait_until([&] { return renderer != 0 && test::process_exited(renderer); });
      } else if (seen == c.slow_at) {
        // Past the first batch, so the exit has been seen by now.
        std::this_thread::sleep_for(2500ms);
      }
    };
    auto scene = sandbox.write_scene("lines.lvx", c.script);
    auto pending = std::async(std::launch::async, [&] {
      return test::invoke(app, "run_commandline_render",
                          json{{"installation", sandbox.installation()}, {"filePath", scene}, {"forceStandardOutput", true}},
                          120s);
    });
    ASSERT_TRUE(test::wait_until([] { return test::registered_render().has_value(); }));
    renderer = *test::registered_render();
    auto answer = pending.get();
    app->on_progress = nullptr;

    ASSERT_TRUE(answer.answered);
    EXPECT_TRUE(exited_while_held);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.raw;
      EXPECT_EQ(app->event_texts("render_progress").back(), "Render completed successfully!");
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    auto out = console.out_lines();
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lines_before));
    EXPECT_EQ(count_starting(out, "[Debug] Stdout: "), c.lines);
    EXPECT_TRUE(contains_line(out, "[Debug] Stdout: " + c.last));
  }
}

TEST_F(RenderCommand, AStopAfterTheExitSaysTheRendererHasExited) {
  // The renderer exits while the loop is held on its line, so the stop finds
  // it exited and not yet collected.
  const auto go = box.root.join("go");
  auto scene = box.write_scene("exits.lvx", "out License acquired\nout Progress: 5%\nwaitfile " + go +
                                                "\nerr Halvane Error: device lost\nexit 3\n");
  std::promise<void> exited, stopped;
  auto stop_done = stopped.get_future().share();
  app->on_progress = [&](const std::string& text) {
    if (text != "Progress: 5%") return;
    auto pid = test::registered_render();
    test::write_text_file(go, "");
    EXPECT_TRUE(pid && test::wait_until([&] { return test::process_exited(*pid); }));
    exited.set_value();
    stop_done.wait_for(60s);
  };
  auto pending = start_render(scene);
  EXPECT_EQ(exited.get_future().wait_for(60s), std::future_status::ready);
  const auto pid = test::registered_render();
  auto stop = test::invoke(app, "stop_render");
  stopped.set_value();
  auto answer = pending.get();

  ASSERT_TRUE(pid);
  EXPECT_EQ(stop.value, "Stopping render...");
  EXPECT_EQ(answer.error(), "Render Error: Halvane renderer encountered an error.");
  const std::string id = std::to_string(*pid);
  auto out = console.out_lines();
  EXPECT_TRUE(contains_line(out, "[INFO] Render process " + id + " has already exited"));
  EXPECT_EQ(count_starting(out, "[INFO] Stopping render process"), 0);
  EXPECT_EQ(count_starting(out, "[INFO] Process "), 0);
  EXPECT_EQ(count_starting(out, "[WARN] "), 0);
  EXPECT_TRUE(box.tool_calls("taskkill").empty());
  expect_no_registration();
}

TEST_F(RenderCommand, ARenderEndedByAnExceptionLeavesNothingBehind) {
  // A fault in the loop (the page's event send failing as an allocation
  // would) ends the render as every other end does.
  app->assets["Test Render.lvx"] = "out License acquired\nhelper 30000 out 20 100\nout Progress: 5%\nhang\n";
  // Registered while its line is handled; gone soon after.
  std::optional<std::uint32_t> pid;
  app->on_progress = [&pid](const std::string& text) {
    if (text != "Progress: 5%") return;
    pid = test::registered_render();
    throw std::bad_alloc();
  };
  auto pending = start_render("bundled");
  auto answer = pending.get();
  ASSERT_TRUE(pid);

  EXPECT_EQ(answer.error(), "The command run_commandline_render failed unexpectedly: std::bad_alloc");
  // Collected, so gone at once, and its id no longer registered.
  EXPECT_TRUE(test::process_ended(*pid));
  EXPECT_FALSE(platform::path_exists(extracted_scene()));
  expect_no_registration();
  EXPECT_TRUE(box.tool_calls("taskkill").empty());
  // The output is let go: the helper left on it finds its pipe broken.
  EXPECT_TRUE(test::wait_until([&] { return platform::path_exists(box.renderer + ".helper-broken"); }, 10s));
  const auto helper_file = box.renderer + ".helper";
  if (platform::path_exists(helper_file)) {
    test::end_process(static_cast<std::uint32_t>(std::stoul(test::read_text_file(helper_file))));
  }
}

#ifndef _WIN32
// Links planted at the built-in scene's names, the shared one of earlier
// versions and the one in the user's own folder: the scene is written anew,
// never through them, so the file they name keeps its contents.
TEST_F(RenderCommand, TheBuiltInSceneIsNeverWrittenThroughALink) {
  app->assets["Test Render.lvx"] = test::read_text_file(platform::join_path(VVT_SOURCE_DIR, "static/Test Render.lvx"));
  const auto mine = box.root.join("mine.txt");
  test::write_text_file(mine, "mine");
  ASSERT_TRUE(platform::create_dir_all(*platform::path_parent(extracted_scene())));
  for (const auto& link : {platform::join_path(box.temp, "varnix_viduruz_test_render.lvx"), extracted_scene()})
    ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0) << link;
  auto answer = render("bundled");
  ASSERT_TRUE(answer.ok) << answer.raw;
  ASSERT_EQ(box.renderer_calls().size(), 1u);
  EXPECT_EQ(box.renderer_calls()[0], json(render_tail(true, extracted_scene())));
  EXPECT_EQ(test::read_text_file(mine), "mine");
  EXPECT_FALSE(platform::read_link_metadata(extracted_scene()).has_value());  // replaced, then deleted
}
#endif

TEST_F(RenderCommand, StopWhileRendering) {
  auto scene = box.write_scene("long.lvx", "out License acquired\nout Loading Project: C:\\long.lvx\nhang\n");
  auto pending = start_render(scene);
  ASSERT_TRUE(progress_seen("Loading project: long.lvx"));
  auto pid = test::registered_render();
  ASSERT_TRUE(pid);

  auto stop = test::invoke(app, "stop_render");
  EXPECT_TRUE(stop.ok);
  EXPECT_EQ(stop.value, "Stopping render...");
  auto answer = pending.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "Render stopped by user request.");

  auto id = std::to_string(*pid);
  auto out = console.out_lines();
  EXPECT_TRUE(contains_line(out, "[INFO] Stopping render process with ID: " + id));
  EXPECT_TRUE(contains_line(out, "[INFO] Process " + id + " terminated successfully via taskkill"));
  EXPECT_TRUE(contains_line(out, "[INFO] Render stop requested, terminating process..."));
#ifndef _WIN32
  EXPECT_EQ(box.tool_calls("taskkill"), std::vector<json>{args_of({"/F", "/PID", id})});
#endif
  expect_no_registration();
  EXPECT_TRUE(test::process_gone(*pid));
}

TEST_F(RenderCommand, AnEarlierRenderEndingLeavesTheLaterOnesRegistration) {
  // A reloaded page starts a render while its earlier document's still runs;
  // the earlier one's end must leave the later one stoppable.
  const auto go = box.root.join("go");
  auto first_scene = box.write_scene("first.lvx", "out License acquired\nout Loading Project: C:\\first.lvx\nwaitfile " +
                                                      go + "\nexit 3\n");
  auto second_scene = box.write_scene("second.lvx", "out License acquired\nout Loading Project: C:\\second.lvx\nhang\n");
  auto first = start_render(first_scene);
  ASSERT_TRUE(progress_seen("Loading project: first.lvx"));
  auto second = start_render(second_scene);
  ASSERT_TRUE(progress_seen("Loading project: second.lvx"));
  const auto pids = test::registered_renders();
  ASSERT_EQ(pids.size(), 2u);

  test::write_text_file(go, "");
  EXPECT_TRUE(first.get().error().find("Render failed.") == 0);
  EXPECT_EQ(test::registered_renders(), std::vector<std::uint32_t>{pids[1]});

  EXPECT_EQ(test::invoke(app, "stop_render").value, "Stopping render...");
  EXPECT_EQ(second.get().error(), "Render stopped by user request.");
  expect_no_registration();
  EXPECT_TRUE(test::process_gone(pids[1]));
}

TEST_F(RenderCommand, OneStopAndTheCloseReachEveryRunningRender) {
  // A page reloaded during a render knows only the render it starts; its
  // stop, and the close, must reach the earlier one too.
  auto scene = [&](const std::string& name) {
    return box.write_scene(name + ".lvx", "out License acquired\nout Loading Project: C:\\" + name + ".lvx\nhang\n");
  };
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "stop");
    const std::string tag = close ? "closed" : "stopped";
    auto first = start_render(scene("first-" + tag));
    ASSERT_TRUE(progress_seen("Loading project: first-" + tag + ".lvx"));
    auto second = start_render(scene("second-" + tag));
    ASSERT_TRUE(progress_seen("Loading project: second-" + tag + ".lvx"));
    const auto pids = test::registered_renders();
    ASSERT_EQ(pids.size(), 2u);
    // Compared below where the calls of taskkill are recorded (not under wine).
    [[maybe_unused]] const auto taskkills = box.tool_calls("taskkill").size();

    if (close) {
      cleanup_active_render();
      EXPECT_TRUE(test::registered_renders().empty());
      EXPECT_TRUE(first.get().answered);
      EXPECT_TRUE(second.get().answered);
    } else {
      EXPECT_EQ(test::invoke(app, "stop_render").value, "Stopping render...");
      EXPECT_EQ(first.get().error(), "Render stopped by user request.");
      EXPECT_EQ(second.get().error(), "Render stopped by user request.");
    }
    auto out = console.out_lines();
    for (auto pid : pids) {
      const std::string id = std::to_string(pid);
      EXPECT_TRUE(contains_line(out, close ? "[INFO] Terminating active render process with ID: " + id
                                           : "[INFO] Process " + id + " terminated successfully via taskkill"));
      EXPECT_TRUE(test::process_gone(pid));
    }
#ifndef _WIN32
    EXPECT_EQ(box.tool_calls("taskkill").size(), taskkills + 2);
#endif
    expect_no_registration();
  }
}

TEST_F(RenderCommand, ALineWithoutItsEndAfterTheExitIsBounded) {
  // A program left on the renderer's output writes on without a line feed
  // once the exit is seen, as fast as it can: the line being read counts
  // against what may still be read then, so the memory stays a few MB.
  auto scene = box.write_scene("noline.lvx",
                               "out License acquired\nout Progress: 100%\nhelper 120000 out 1048576 0 go noline\nexit 0\n");
  auto pending = start_render(scene);
  ASSERT_TRUE(progress_seen("Progress: 100%"));
  ASSERT_TRUE(test::wait_until([] { return test::exit_seen(); }));
  const auto before = test::own_resident_bytes();
  std::atomic<bool> answered{false};
  std::size_t peak = before;
  std::thread sampler([&] {
    while (!answered) {
      peak = std::max(peak, test::own_resident_bytes());
      std::this_thread::sleep_for(2ms);
    }
  });
  test::write_text_file(box.renderer + ".go", "");
  auto answer = pending.get();
  answered = true;
  sampler.join();

  EXPECT_TRUE(answer.ok) << answer.raw;
  EXPECT_LT(peak, before + 40 * 1024 * 1024) << peak << " bytes resident at most, " << before << " before";
  std::size_t longest = 0;
  for (const auto& l : console.out_lines())
    if (l.rfind("[Debug] Stdout: helper tick", 0) == 0) longest = std::max(longest, l.size());
  EXPECT_LT(longest, 5u * 1024 * 1024);
  EXPECT_TRUE(test::wait_until([&] { return platform::path_exists(box.renderer + ".helper-broken"); }, 10s));
  const auto helper_file = box.renderer + ".helper";
  if (platform::path_exists(helper_file)) {
    test::end_process(static_cast<std::uint32_t>(std::stoul(test::read_text_file(helper_file))));
  }
}

TEST_F(RenderCommand, LicensingTimeOutThroughTheClock) {
  app->assets["Test Render.lvx"] = "out Application start\nhang\n";
  auto pending = start_render("bundled");
  ASSERT_TRUE(progress_seen("Initializing Commandline Renderer 2025"));
  auto pid = test::registered_render();
  ASSERT_TRUE(pid);
  seams::advance_clock(61s);

  auto answer = pending.get();
  EXPECT_EQ(answer.error(),
            "LICENSE_ERROR: The Commandline renderer did not get past licensing within 60 seconds. Please choose a "
            "license method for the Commandline renderer, then run the test again.");
  EXPECT_TRUE(contains_line(console.out_lines(),
                            "[ERROR] Commandline licensing did not complete within 60 seconds - timing out"));
  EXPECT_FALSE(platform::path_exists(extracted_scene()));
  expect_no_registration();
  EXPECT_TRUE(test::process_gone(*pid));
}

TEST_F(RenderCommand, ProgressTimeOutQuotesTheLastProgress) {
  // The licensing-phase text is not quoted; the last text after it is.
  auto scene = box.write_scene("stuck.lvx", "out License acquired\nout Scanning Scene\nout Progress: 5%\nhang\n");
  auto pending = start_render(scene);
  ASSERT_TRUE(progress_seen("Progress: 5%"));
  auto pid = test::registered_render();
  ASSERT_TRUE(pid);
  seams::advance_clock(601s);

  auto answer = pending.get();
  EXPECT_EQ(answer.error(),
            "Render timeout: No progress for 10 minutes. Last progress: 'Progress: 5%'. This may indicate the render "
            "is stuck or has encountered an issue.");
  EXPECT_TRUE(contains_line(console.out_lines(), "[ERROR] Render progress stuck for over 10 minutes - timing out"));
  expect_no_registration();
  EXPECT_TRUE(test::process_gone(*pid));
}

TEST_F(RenderCommand, LicencePhraseEndsTheRender) {
  // The renderer speaks once the test has seen it registered.
  const auto go = box.root.join("go");
  app->assets["Test Render.lvx"] =
      "waitfile " + go + "\nout Lumivex Commandline Renderer\nout No license model defined.\nhang\n";
  auto pending = start_render("bundled");
  ASSERT_TRUE(test::wait_until([] { return test::registered_render().has_value(); }));
  auto pid = *test::registered_render();
  test::write_text_file(go, "");

  auto answer = pending.get();
  EXPECT_EQ(answer.error(),
            "LICENSE_ERROR: The Commandline renderer has no usable license. Please choose a license method for the "
            "Commandline renderer, then run the test again.");
  EXPECT_TRUE(contains_line(console.out_lines(),
                            "[ERROR] License problem detected in renderer output: No license model defined."));
  EXPECT_FALSE(platform::path_exists(extracted_scene()));
  expect_no_registration();
  EXPECT_TRUE(test::process_gone(pid));
}

TEST_F(RenderCommand, NonZeroExitIsClassified) {
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"log started\nerr Halvane Error: device lost\nexit 3", "Render Error: Halvane renderer encountered an error." + kHint},
      {"err ERROR: LICENSE EXPIRED\nexit 1",
       "LICENSE_ERROR: The Commandline renderer reported a license problem. Please choose a license method for the "
       "Commandline renderer, then run the test again."},
      {"log Loading\nlog   Error: texture missing  \nexit 2", "Render Error: Error: texture missing" + kHint},
      {"out License acquired\ncrash", "Render failed. Please check your scene file and render settings, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    test::RendererSandbox sandbox;
    auto scene = sandbox.write_scene("fails.lvx", c.script);
    auto answer = test::invoke(app, "run_commandline_render",
                               json{{"installation", sandbox.installation()}, {"filePath", scene}, {"forceStandardOutput", true}});
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(test::registered_render(), std::nullopt);
  }
}

TEST_F(RenderCommand, FloodOfBothOutputsLosesNoLine) {
  // Standard error first: unread, it would fill its pipe and stall the renderer.
  auto scene = box.write_scene("flood.lvx",
                               "flooderr 20000 noise on standard error\nflood 20000 Progress: 50%\n"
                               "out Rendering successful: done\n");
  auto answer = render(scene);
  ASSERT_TRUE(answer.ok) << answer.raw;
  auto events = app->event_texts("render_progress");
  ASSERT_EQ(events.size(), 20002u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "Progress: 50%"), 20000);
  EXPECT_EQ(events.back(), "Render completed successfully!");
  auto out = console.out_lines();
  auto stderr_line = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("[Debug] Command stderr: ", 0) == 0; });
  ASSERT_NE(stderr_line, out.end());
  EXPECT_NE(stderr_line->find("noise on standard error 20000"), std::string::npos);
  expect_no_registration();
}

TEST_F(RenderCommand, StopWithNoRender) {
  auto stop = test::invoke(app, "stop_render");
  EXPECT_TRUE(stop.ok);
  EXPECT_EQ(stop.value, "No active render to stop.");
  EXPECT_TRUE(contains_line(console.out_lines(), "[INFO] No active render process to stop"));
  EXPECT_TRUE(box.tool_calls("taskkill").empty());
}

TEST_F(RenderCommand, StopReportsAFailedTaskkill) {
  // A registered id that no process has (past Linux' highest pid, and far
  // above the ids Windows hands out): taskkill fails, the stop still
  // answers, and the registration is left to the render.
  const std::uint32_t pid = 2147483644;
  test::register_render(pid);

  auto stop = test::invoke(app, "stop_render");
  EXPECT_EQ(stop.value, "Stopping render...");
  {
    auto state = shared_render_state().lock();
    ASSERT_EQ(state->renders.size(), 1u);
    EXPECT_EQ(state->renders[0].process_id, pid);
    EXPECT_TRUE(state->renders[0].stop_requested);
    state->renders.clear();
  }
  auto out = console.out_lines();
  const std::string failed = "[WARN] taskkill failed for process " + std::to_string(pid) + ": ";
  ASSERT_EQ(std::count_if(out.begin(), out.end(), [&](const std::string& l) { return l.rfind(failed, 0) == 0; }), 1);
  EXPECT_FALSE(contains_line(out, "[INFO] Process " + std::to_string(pid) + " terminated successfully via taskkill"));
}

TEST_F(RenderCommand, CloseTimeCleanupEndsTheRegisteredRender) {
  cleanup_active_render();
  EXPECT_EQ(console.out_lines(),
            std::vector<std::string>{"[INFO] Application exiting, cleaning up any active render processes..."});
  EXPECT_TRUE(box.tool_calls("taskkill").empty());

  auto scene = box.write_scene("long.lvx", "out License acquired\nout Progress: 1%\nhang\n");
  auto pending = start_render(scene);
  ASSERT_TRUE(progress_seen("Progress: 1%"));
  auto pid = *test::registered_render();
  cleanup_active_render();
  EXPECT_EQ(test::registered_render(), std::nullopt);
  EXPECT_TRUE(contains_line(console.out_lines(), "[INFO] Terminating active render process with ID: " + std::to_string(pid)));
#ifndef _WIN32
  EXPECT_EQ(box.tool_calls("taskkill"), std::vector<json>{args_of({"/F", "/PID", std::to_string(pid)})});
#endif
  // The render then sees its renderer ended from outside and answers.
  EXPECT_TRUE(pending.get().answered);
  EXPECT_TRUE(test::process_gone(pid));
}

TEST_F(RenderCommand, CloseTimeCleanupClearsARegistrationWhoseProcessHasEnded) {
  auto ended = platform::spawn_child_process(platform::new_command(box.renderer));
  ASSERT_TRUE(ended);
  auto pid = ended->id();
  ASSERT_TRUE(ended->wait());
  test::register_render(pid);
  shared_render_state().lock()->renders[0].stop_requested = true;
  cleanup_active_render();
  EXPECT_TRUE(shared_render_state().lock()->renders.empty());
  // taskkill's failure writes nothing.
  EXPECT_EQ(console.out_lines().back(), "[INFO] Terminating active render process with ID: " + std::to_string(pid));
}

}  // namespace
}  // namespace vvt
