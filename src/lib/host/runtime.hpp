// The shared runtime for background commands: one worker per logical
// processor, created on first use, and a timer.
//
// A body that blocks holds its worker; when every worker is busy and a task
// is waiting, the runtime adds a worker, so a long test render can never
// keep the stop of a render from running, even with one logical processor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vvt {

class Runtime {
 public:
  using Task = std::function<void()>;

  static Runtime& shared();

  // Starts a task; the caller keeps no handle (spawn_async_task + detach_task).
  void spawn(Task task);
  // Runs a task after a delay without holding a worker meanwhile.
  void spawn_after(std::chrono::milliseconds delay, Task task);

  // Tasks queued, running or waiting on the timer.
  std::size_t pending() const;
  // Waits until pending() is 0; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  // Tests only: the number of workers kept when idle (0 = logical processors).
  // Takes effect when the runtime is created.
  static void set_core_workers(unsigned count);

  struct Impl;

 private:
  Runtime();
  Impl* impl_;
};

}  // namespace vvt
