// Lines per second through the test render: the renderer stand-in prints N
// progress lines, which pass the reader thread, the channel and the
// monitoring loop and come out as render_progress events; none may be lost.
//
//   render_throughput_bench [N] > /dev/null     (default N = 1000000)
//
// The render's debug lines go to standard output; the figures go to
// standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/commands.hpp"
#include "records/records.hpp"
#include "support/support.hpp"

namespace {

using namespace vvt;

// Counts events instead of keeping them: a million stored events would
// measure the recorder, not the render.
class CountingApp : public AppHandle {
 public:
  bool emit_to_page(std::string_view event, const std::string& payload) override {
    if (event == "render_progress" && payload == expected_) ++matching;
    ++events;
    return true;
  }
  std::optional<std::string> resolve_embedded_asset(std::string_view) override { return std::nullopt; }
  std::optional<std::string> embedded_file(std::string_view) override { return std::nullopt; }
  bool has_window(std::string_view) override { return true; }
  void pick_file(std::vector<FileFilter>, PickedFile) override {}

  std::atomic<long long> events{0};
  std::atomic<long long> matching{0};

 private:
  std::string expected_ = write_json_string("Progress: 50%");
};

}  // namespace

int main(int argc, char** argv) {
  const long long lines = argc > 1 ? std::atoll(argv[1]) : 1000000;
  test::TempDir root;
  auto install = platform::join_path(root.path(), "Varnix Lumivex 2025");
  auto renderer = platform::join_path(install, "Commandline.exe");
  test::write_text_file(platform::join_path(install, "Lumivex.exe"), "");
  if (!platform::copy_file(test::standin_path("commandline"), renderer)) {
    std::fprintf(stderr, "cannot copy the renderer stand-in (build target vvt_standins)\n");
    return 2;
  }
  test::ScopedEnv profile("USERPROFILE", root.join("profile"));
  test::ScopedEnv user("USERNAME", std::string("bench"));
  auto scene = root.join("flood.lvx");
  test::write_text_file(scene, "out License acquired\nflood " + std::to_string(lines) +
                                   " Progress: 50%\nout Rendering successful: done\n");

  auto app = std::make_shared<CountingApp>();
  LvxInstallation installation{"2025", platform::join_path(install, "Lumivex.exe"), "", LaunchType::LVX};
  auto start = std::chrono::steady_clock::now();
  auto result = run_commandline_render(app, installation, scene, false);
  platform::flush_console();  // the lines are out when the command has ended, as in the program
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Start, licence, N progress lines and the final one.
  bool complete = result.has_value() && app->matching == lines && app->events == lines + 3;
  std::fprintf(stderr, "render: %s\n", result.has_value() ? "succeeded" : result.error().c_str());
  std::fprintf(stderr, "lines: %lld, progress events: %lld of %lld, all events: %lld\n", lines,
               app->matching.load(), lines, app->events.load());
  std::fprintf(stderr, "time: %.3f s, %.0f lines/s%s\n", seconds, static_cast<double>(lines) / seconds,
               complete ? "" : "  (LINES LOST)");
  return complete ? 0 : 1;
}
