#include "commands/render_output.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "commands/render_internal.hpp"

namespace vvt {
namespace {

constexpr std::size_t kReaderBufferSize = 8192;
// Lines go through the channel in batches of about this size at most, so a
// fast renderer costs one hand-over (and one allocation) a batch, not a line.
constexpr std::size_t kLineBatchBytes = 8192;
constexpr std::size_t kReaderStackSize = 256 * 1024;

// One output of the renderer, read within its budget: once that is spent
// the pipe reads as ended, however much is still being written to it.
class BudgetedPipe : public platform::ReadPipe {
 public:
  BudgetedPipe(std::unique_ptr<platform::ReadPipe> pipe, std::shared_ptr<RenderOutput::Budget> budget)
      : pipe_(std::move(pipe)), budget_(std::move(budget)) {}
  platform::OsResult<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t read = budget_->read.load();
    const std::size_t limit = budget_->limit.load();
    if (read >= limit) return std::size_t{0};
    auto got = pipe_->read(buffer, std::min(size, limit - read));
    if (got) budget_->read.fetch_add(*got);
    return got;
  }

 private:
  std::unique_ptr<platform::ReadPipe> pipe_;
  std::shared_ptr<RenderOutput::Budget> budget_;
};

}  // namespace

// Standard error is only looked at once the renderer has ended, but it is
// read all along so a renderer that writes much there never stalls.
struct RenderOutput::ErrorSpool {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::string bytes;
  std::optional<platform::OsError> error;

  void read_all(platform::ReadPipe& pipe) {
    std::vector<char> buffer(kReaderBufferSize);
    std::optional<platform::OsError> failed;
    for (;;) {
      auto got = pipe.read(buffer.data(), buffer.size());
      if (!got) {
        failed = got.error();
        break;
      }
      if (*got == 0) break;
      std::lock_guard lock(mutex);
      bytes.append(buffer.data(), *got);
    }
    end(std::move(failed));
  }
  void end(std::optional<platform::OsError> failed = std::nullopt) {
    std::lock_guard lock(mutex);
    error = std::move(failed);
    done = true;
    finished.notify_all();
  }
};

RenderOutput::RenderOutput() : spool_(std::make_shared<ErrorSpool>()) {
  auto [sender, receiver] = Channel<std::string>::make();
  lines_.emplace(std::move(receiver));
  sender_.emplace(std::move(sender));
}

std::optional<platform::OsError> RenderOutput::start(platform::Child& child) {
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  if (!out) return platform::OsError{"the renderer's standard output is not available"};
  auto out_stop = platform::make_pipe_stoppable(*out);
  if (!out_stop) return out_stop.error();
  out_stop_ = *out_stop;
  if (err) {
    auto err_stop = platform::make_pipe_stoppable(*err);
    if (!err_stop) return err_stop.error();
    err_stop_ = *err_stop;
  }
  auto reader = platform::spawn_thread_with_stack(
      kReaderStackSize,
      [reader = std::make_shared<platform::LineReader>(std::make_unique<BudgetedPipe>(std::move(out), out_budget_),
                                                       kReaderBufferSize),
       tx = std::make_shared<Channel<std::string>::Sender>(std::move(*sender_))]() mutable {
        forward_pipe_lines(std::move(*reader), std::move(*tx));
      });
  sender_.reset();
  if (!reader) return reader.error();
  if (!err) {
    spool_->end();
    return std::nullopt;
  }
  auto spooler = platform::spawn_thread_with_stack(
      kReaderStackSize,
      [pipe = std::make_shared<BudgetedPipe>(std::move(err), err_budget_), spool = spool_] { spool->read_all(*pipe); });
  if (!spooler) return spooler.error();
  return std::nullopt;
}

std::function<void()> RenderOutput::waker() const {
  return [waker = lines_->waker()] { waker.wake(); };
}

void RenderOutput::limit_after_exit(std::size_t bytes) {
  out_budget_->allow_more(bytes);
  err_budget_->allow_more(bytes);
}

platform::OsResult<std::string> RenderOutput::error_output(TimePoint deadline) {
  std::unique_lock lock(spool_->mutex);
  spool_->finished.wait_until(lock, deadline, [&] { return spool_->done; });
  if (spool_->error) return unexpected(*spool_->error);
  return std::move(spool_->bytes);
}

void RenderOutput::let_go() {
  if (lines_) lines_->close();
  if (out_stop_) out_stop_->stop();
  if (err_stop_) err_stop_->stop();
}

void forward_pipe_lines(platform::LineReader reader, Channel<std::string>::Sender sender) {
  std::string batch;
  batch.reserve(kLineBatchBytes + 64);
  for (;;) {
    const std::size_t start = batch.size();
    auto got = reader.append_next_line(batch);
    // A broken pipe ends the reading: the lines already read stay queued.
    if (!got || !*got) break;
    if (platform::is_valid_utf8(std::string_view(batch).substr(start))) {
      batch += '\n';
    } else {
      batch.resize(start);
    }
    // Out before the reader could wait for more, so no line waits on the
    // renderer's next one.
    if (!batch.empty() && (batch.size() >= kLineBatchBytes || !reader.line_buffered())) {
      // A renderer writing a line at a time makes batches of a line each:
      // queued behind a slow loop, each would keep a whole batch's room.
      if (batch.size() < batch.capacity() / 2) {
        if (!sender.send(std::string(batch))) return;  // the render has let go
        batch.clear();
        continue;
      }
      if (!sender.send(std::move(batch))) return;
      batch = std::string();
      batch.reserve(kLineBatchBytes + 64);
    }
  }
  if (!batch.empty()) (void)sender.send(std::move(batch));
  sender.close();
}

}  // namespace vvt
