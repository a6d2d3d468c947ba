// The renderer's two outputs while its render watches it: standard output
// read line by line on a thread of its own and handed over in batches,
// standard error kept whole for the classification of a failure, and, once
// the renderer has exited, a bound on what more is read of either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "util/channel.hpp"

namespace vvt {

class RenderOutput {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  RenderOutput();
  RenderOutput(const RenderOutput&) = delete;
  RenderOutput& operator=(const RenderOutput&) = delete;
  ~RenderOutput() { let_go(); }

  // Takes both pipes out of the child and starts a reader thread for each,
  // so the renderer never blocks on a full pipe; neither thread is joined,
  // and both end once the output ends or is let go.
  std::optional<platform::OsError> start(platform::Child& child);

  // The next lines of standard output, each ended by a line feed;
  // Disconnected once the output has ended and all of it was taken.
  RecvStatus next_lines(std::string& batch) { return lines_->try_recv(batch); }
  // Until lines are there, the output has ended, the waker has rung or the
  // time is up.
  void wait_until(TimePoint deadline) { lines_->wait_until(deadline); }
  // Ends the current or next wait, from any thread.
  std::function<void()> waker() const;

  // The renderer has exited, but a program it left behind may go on writing
  // to its pipes: of each, at most `bytes` more than has been read by now is
  // read, a line still being read included. All the renderer wrote before
  // its exit has been read by then or is still in the pipe.
  void limit_after_exit(std::size_t bytes);

  // Standard error, once it has ended or the deadline has passed; or its
  // read error.
  platform::OsResult<std::string> error_output(TimePoint deadline);

  // Nothing more is read or kept: both read ends close, so a program still
  // writing to them gets the broken-pipe error, and both reader threads end.
  void let_go();

  // What has been read of one output, and how much may be.
  struct Budget {
    std::atomic<std::size_t> read{0};
    std::atomic<std::size_t> limit{std::numeric_limits<std::size_t>::max()};
    void allow_more(std::size_t bytes) { limit.store(read.load() + bytes); }
  };
  struct ErrorSpool;

 private:
  std::optional<Channel<std::string>::Receiver> lines_;
  std::optional<Channel<std::string>::Sender> sender_;  // until the reader takes it
  std::shared_ptr<Budget> out_budget_ = std::make_shared<Budget>();
  std::shared_ptr<Budget> err_budget_ = std::make_shared<Budget>();
  std::shared_ptr<ErrorSpool> spool_;
  std::shared_ptr<platform::PipeStop> out_stop_;
  std::shared_ptr<platform::PipeStop> err_stop_;
};

}  // namespace vvt
