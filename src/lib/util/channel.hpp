// An unbounded first-in first-out channel between threads. The receiver
// takes everything queued at once and hands it out from its own side, so a
// fast sender and its receiver meet on the lock once a batch, not once a
// value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vvt {

enum class RecvStatus { Value, Empty, Disconnected };

template <class T>
class Channel {
  using Clock = std::chrono::steady_clock;

  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    bool sender_open = true;
    bool receiver_open = true;
    bool woken = false;
  };

 public:
  // Ends the receiver's current or next wait from a third thread.
  class Waker {
   public:
    explicit Waker(std::weak_ptr<State> s) : s_(std::move(s)) {}
    void wake() const {
      auto s = s_.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex);
        s->woken = true;
      }
      s->ready.notify_all();
    }
    bool operator==(const Waker& other) const { return !s_.owner_before(other.s_) && !other.s_.owner_before(s_); }

   private:
    std::weak_ptr<State> s_;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }
    // False when the receiving end is gone.
    bool send(T value) {
      if (!s_) return false;
      std::unique_lock lock(s_->mutex);
      if (!s_->receiver_open) return false;
      s_->queue.push_back(std::move(value));
      s_->ready.notify_one();
      return true;
    }
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        s_->sender_open = false;
      }
      s_->ready.notify_all();
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { close(); }
    // Disconnected once nothing is queued and nothing more can arrive.
    RecvStatus try_recv(T& out) {
      if (!taken_.empty()) return pop(out);
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) return s_->sender_open ? RecvStatus::Empty : RecvStatus::Disconnected;
      taken_.swap(s_->queue);
      return pop(out);
    }
    // Waits until a value is there, the sender is gone, a Waker has rung or
    // the time is up.
    template <class C, class Duration>
    void wait_until(std::chrono::time_point<C, Duration> deadline) {
      if (!taken_.empty()) return;
      std::unique_lock lock(s_->mutex);
      s_->ready.wait_until(lock, deadline, [&] { return !s_->queue.empty() || !s_->sender_open || s_->woken; });
      s_->woken = false;
    }
    void wait_for(std::chrono::milliseconds timeout) { wait_until(Clock::now() + timeout); }
    Waker waker() const { return Waker(s_); }
    // Blocks until a value arrives or the sender is gone and nothing is queued.
    std::optional<T> recv() {
      T out;
      if (!taken_.empty()) {
        pop(out);
        return out;
      }
      std::unique_lock lock(s_->mutex);
      s_->ready.wait(lock, [&] { return !s_->queue.empty() || !s_->sender_open; });
      if (s_->queue.empty()) return std::nullopt;
      taken_.swap(s_->queue);
      pop(out);
      return out;
    }
    void close() {
      if (!s_) return;
      {
        // Unlock before letting go: the state may die with our reference.
        std::lock_guard lock(s_->mutex);
        s_->receiver_open = false;
        s_->queue.clear();
      }
      taken_.clear();
      s_.reset();
    }

   private:
    RecvStatus pop(T& out) {
      out = std::move(taken_.front());
      taken_.pop_front();
      return RecvStatus::Value;
    }
    std::shared_ptr<State> s_;
    std::deque<T> taken_;  // values already taken from the queue, in order
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace vvt
