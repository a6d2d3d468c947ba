// An unbounded first-in first-out channel between threads.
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
    std::deque<T> queue;
    bool sender_open = true;
    bool receiver_open = true;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }
    // False when the receiving end is gone.
    bool send(T value) {
      if (!s_) return false;
      std::lock_guard lock(s_->mutex);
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
      std::lock_guard lock(s_->mutex);
      return take(out);
    }
    // Blocks until a value arrives or the sender is gone and nothing is queued.
    std::optional<T> recv() {
      std::unique_lock lock(s_->mutex);
      s_->ready.wait(lock, [&] { return !s_->queue.empty() || !s_->sender_open; });
      T out;
      if (take(out) == RecvStatus::Value) return out;
      return std::nullopt;
    }
    void close() {
      if (!s_) return;
      {
        // Unlock before letting go: the state may die with our reference.
        std::lock_guard lock(s_->mutex);
        s_->receiver_open = false;
        s_->queue.clear();
      }
      s_.reset();
    }

   private:
    RecvStatus take(T& out) {
      if (!s_->queue.empty()) {
        out = std::move(s_->queue.front());
        s_->queue.pop_front();
        return RecvStatus::Value;
      }
      return s_->sender_open ? RecvStatus::Empty : RecvStatus::Disconnected;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace vvt
