// A first-in first-out channel between threads, unbounded or holding at most
// a given number of values (the sender then waits). The receiver takes
// everything queued at once and hands it out from its own side, so a fast
// sender and its receiver meet on the lock once a batch, not once a value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vvt {

enum class RecvStatus { Value, Empty, Disconnected };

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable space;
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: no bound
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
    // False when the receiving end is gone. Waits while the channel is full.
    bool send(T value) {
      if (!s_) return false;
      std::unique_lock lock(s_->mutex);
      if (s_->capacity != 0)
        s_->space.wait(lock, [&] { return s_->queue.size() < s_->capacity || !s_->receiver_open; });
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
    RecvStatus try_recv(T& out) {
      if (!taken_.empty()) return pop(out);
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) return s_->sender_open ? RecvStatus::Empty : RecvStatus::Disconnected;
      take_all();
      return pop(out);
    }
    // Waits until a value is there, the sender is gone, a Waker has rung or
    // the time is up.
    template <class Clock, class Duration>
    void wait_until(std::chrono::time_point<Clock, Duration> deadline) {
      if (!taken_.empty()) return;
      std::unique_lock lock(s_->mutex);
      s_->ready.wait_until(lock, deadline, [&] { return !s_->queue.empty() || !s_->sender_open || s_->woken; });
      s_->woken = false;
    }
    void wait_for(std::chrono::milliseconds timeout) { wait_until(std::chrono::steady_clock::now() + timeout); }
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
      take_all();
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
      s_->space.notify_all();
      taken_.clear();
      s_.reset();
    }

   private:
    // Called with the lock held.
    void take_all() {
      taken_.swap(s_->queue);
      if (s_->capacity != 0) s_->space.notify_all();
    }
    RecvStatus pop(T& out) {
      out = std::move(taken_.front());
      taken_.pop_front();
      return RecvStatus::Value;
    }
    std::shared_ptr<State> s_;
    std::deque<T> taken_;  // values already taken from the queue, in order
  };

  // capacity 0: no bound.
  static std::pair<Sender, Receiver> make(std::size_t capacity = 0) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace vvt
