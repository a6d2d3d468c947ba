// A RenderState lock left poisoned by a failed holder: every user stops with
// PoisonedLock. Its own process, since the mark never goes away.
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "integration/render_sandbox.hpp"

namespace vvt {
namespace {

using namespace std::chrono_literals;

void poison_render_state() {
  try {
    auto state = shared_render_state().lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonedRenderState, EveryUserStops) {
  test::RendererSandbox box;
  test::ConsoleCapture console;
  auto app = std::make_shared<test::RecordingApp>();
  poison_render_state();

  // The close handler turns this into its fatal exit.
  EXPECT_THROW(cleanup_active_render(), PoisonedLock);

  auto stop = test::invoke(app, "stop_render");
  ASSERT_TRUE(stop.answered);
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.answer_count, 1);

  // The render cannot register its renderer, so it must not leave it running:
  // a renderer still alive after 1.5 s would write to the log.
  auto scene = box.write_scene("late.lvx", "sleep 1500\nlog still running\nhang\n");
  auto render = test::invoke(app, "run_commandline_render",
                             nlohmann::json{{"installation", box.installation()}, {"filePath", scene},
                                            {"forceStandardOutput", false}});
  ASSERT_TRUE(render.answered);
  EXPECT_FALSE(render.ok);
  auto out = console.out_lines();
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("[Debug] Running command: ", 0) == 0; }), 1);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(platform::path_exists(box.log_file));
}

}  // namespace
}  // namespace vvt
