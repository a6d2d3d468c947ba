#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/render_state.hpp"
#include "host/runtime.hpp"

namespace vvt {
namespace {

using namespace std::chrono_literals;

// One worker kept: a blocked task must still not keep the next one from running.
class OneWorkerRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Runtime::set_core_workers(1); }
};

TEST_F(OneWorkerRuntime, ABlockedTaskNeverStarvesTheNext) {
  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
  Runtime::shared().spawn([&] {
    while (!released) std::this_thread::sleep_for(1ms);
    done = true;
  });
  Runtime::shared().spawn([&] { released = true; });
  EXPECT_TRUE(Runtime::shared().wait_idle(10s));
  EXPECT_TRUE(done);
}

TEST_F(OneWorkerRuntime, TimersRunLaterWithoutHoldingAWorker) {
  std::atomic<int> order{0};
  std::atomic<int> timer_saw{-1};
  // Due long after any start of the other task, however loaded the machine.
  Runtime::shared().spawn_after(2s, [&] { timer_saw = order.load(); });
  Runtime::shared().spawn([&] { order = 1; });
  EXPECT_GE(Runtime::shared().pending(), 1u);
  EXPECT_TRUE(Runtime::shared().wait_idle(10s));
  EXPECT_EQ(timer_saw, 1);
}

TEST_F(OneWorkerRuntime, AFailingTaskDoesNotTakeTheRuntimeDown) {
  Runtime::shared().spawn([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  Runtime::shared().spawn([&] { ran = true; });
  EXPECT_TRUE(Runtime::shared().wait_idle(10s));
  EXPECT_TRUE(ran);
}

TEST(RenderStateRecord, IsCreatedOnceEmptyAndReportsAPoisonedLock) {
  PoisonMutex<RenderState>* seen[8] = {};
  std::thread threads[8];
  for (int i = 0; i < 8; ++i) threads[i] = std::thread([&, i] { seen[i] = &shared_render_state(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  {
    auto state = shared_render_state().lock();
    EXPECT_TRUE(state->renders.empty());
  }

  PoisonMutex<RenderState> local;
  try {
    auto guard = local.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(local.lock(), PoisonedLock);
}

}  // namespace
}  // namespace vvt
