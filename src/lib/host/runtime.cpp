#include "host/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace vvt {
namespace {

std::atomic<unsigned> g_core_workers_override{0};

// Extra workers that found nothing to do for this long go away again.
constexpr auto kExtraWorkerIdle = std::chrono::seconds(10);

}  // namespace

struct Runtime::Impl {
  std::mutex mutex;
  std::condition_variable work_ready;
  mutable std::condition_variable became_idle;
  std::deque<Task> queue;
  unsigned core_workers = 1;
  unsigned threads = 0;
  unsigned idle = 0;
  std::size_t running = 0;

  std::condition_variable timer_changed;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers;
  bool timer_thread_started = false;

  // Called with the mutex held.
  void enqueue(Task task) {
    queue.push_back(std::move(task));
    // Every waiting task needs a free worker; a blocked body never starves
    // the others because a new worker is added instead.
    if (queue.size() > idle) {
      ++threads;
      std::thread([this] { worker(); }).detach();
    } else {
      work_ready.notify_one();
    }
  }

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!queue.empty()) {
        Task task = std::move(queue.front());
        queue.pop_front();
        ++running;
        lock.unlock();
        try {
          task();
        } catch (const std::exception& e) {
          platform::print_stderr(std::string("[ERROR] Background task failed: ") + e.what());
        } catch (...) {
          platform::print_stderr("[ERROR] Background task failed");
        }
        // Also the tasks that are not commands (the preference-path check).
        platform::flush_console();
        task = nullptr;
        lock.lock();
        --running;
        became_idle.notify_all();
        continue;
      }
      ++idle;
      bool woke;
      if (threads > core_workers) {
        woke = work_ready.wait_for(lock, kExtraWorkerIdle, [&] { return !queue.empty(); });
      } else {
        work_ready.wait(lock, [&] { return !queue.empty(); });
        woke = true;
      }
      --idle;
      if (!woke && threads > core_workers) {
        --threads;
        return;
      }
    }
  }

  void timer_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (timers.empty()) {
        timer_changed.wait(lock);
        continue;
      }
      auto due = timers.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        timer_changed.wait_until(lock, due);
        continue;
      }
      Task task = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      enqueue(std::move(task));
    }
  }

  std::size_t pending_locked() const { return queue.size() + running + timers.size(); }
};

Runtime::Runtime() : impl_(new Impl) {
  unsigned count = g_core_workers_override.load();
  if (count == 0) count = platform::logical_processor_count();
  impl_->core_workers = count == 0 ? 1 : count;
}

Runtime& Runtime::shared() {
  // Never destroyed: detached workers may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::set_core_workers(unsigned count) { g_core_workers_override = count; }

void Runtime::spawn(Task task) {
  std::lock_guard lock(impl_->mutex);
  impl_->enqueue(std::move(task));
}

void Runtime::spawn_after(std::chrono::milliseconds delay, Task task) {
  std::lock_guard lock(impl_->mutex);
  impl_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  if (!impl_->timer_thread_started) {
    impl_->timer_thread_started = true;
    std::thread([this] { impl_->timer_loop(); }).detach();
  }
  impl_->timer_changed.notify_all();
}

std::size_t Runtime::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pending_locked();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->pending_locked() != 0) {
    // Timers do not signal became_idle when they fire, so look again now and then.
    auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    impl_->became_idle.wait_until(lock, next);
    if (std::chrono::steady_clock::now() >= deadline) return impl_->pending_locked() == 0;
  }
  return true;
}

}  // namespace vvt
