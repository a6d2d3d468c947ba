// Console lines. Standard output is kept in a block of whole lines, so a
// scan that prints tens of thousands of lines makes a few writes rather than
// one a line. A line waits at most kHoldAtMost: a flusher thread writes the
// block then, whatever the rest of the program is doing. A terminal gets each
// line as it comes. Every line is taken under one lock, so lines from several
// threads never interleave, and each write holds whole lines and stays within
// a pipe's atomic size, so other programs on the same pipe cannot cut into one.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"
#include "platform/common/console_write.hpp"

namespace vvt::platform {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr auto kHoldAtMost = std::chrono::milliseconds(20);
// A stop ends the process even when the output takes nothing more.
constexpr auto kEndFlushAtMost = std::chrono::seconds(2);

// Whole lines in pieces no other writer can split; a closed output drops the rest.
void write_lines(bool to_stderr, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = detail::whole_lines_within(bytes, detail::kAtomicWrite);
    if (!detail::write_console_bytes(to_stderr, bytes.substr(0, n))) return;
    bytes.remove_prefix(n);
  }
}

// A line and its line end, or neither: the room for both is made first, so
// an allocation that fails leaves the text as it was.
void append_line(std::string& text, std::string_view line) {
  text.reserve(text.size() + line.size() + 1);
  text.append(line);
  text += '\n';
}

// Empties the text being written when its writer is done, also when the
// write failed, so nothing of it is taken up again with later lines.
struct ClearWhenDone {
  std::string& text;
  ~ClearWhenDone() { text.clear(); }
};

struct Console {
  // Lock order: write_mutex, then mutex. write_mutex is held from taking the
  // block to its end on the stream, so the streams get lines in their order.
  std::mutex write_mutex;
  std::string writing;  // under write_mutex

  std::mutex mutex;
  std::string pending;  // standard output not yet written, whole lines only
  ConsoleSink sink;
  std::condition_variable wake;
  bool flusher_idle = false;  // the flusher waits to be told of a first line

  bool line_at_once = false;

  void flush() {
    std::lock_guard write_lock(write_mutex);
    ClearWhenDone done{writing};
    {
      std::lock_guard lock(mutex);
      if (pending.empty()) return;
      writing.swap(pending);
    }
    write_lines(false, writing);
  }

  void run_flusher() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (pending.empty()) {
        flusher_idle = true;
        wake.wait(lock, [&] { return !flusher_idle; });
      }
      lock.unlock();
      std::this_thread::sleep_for(kHoldAtMost);
      try {
        flush();
      } catch (...) {
        // A block that cannot be written now (no memory for the write) is
        // dropped, as on a closed output: the flusher must not end the program.
      }
      lock.lock();
    }
  }
};

void flush_at_exit();
void flush_before_end();

Console& console() {
  // Never destroyed: threads that outlive main may still print.
  static Console* c = [] {
    auto* made = new Console;
    made->line_at_once = detail::stdout_is_terminal();
    if (!made->line_at_once) {
      made->pending.reserve(kBlockSize);
      std::thread([made] { made->run_flusher(); }).detach();
    }
    std::atexit(flush_at_exit);
    detail::end_with_console_flushed(flush_before_end);
    return made;
  }();
  return *c;
}

void flush_at_exit() { flush_console(); }

// Called on a stop, from an ordinary thread. The flush runs apart so that a
// writer stuck on an output nobody reads cannot keep the process alive.
void flush_before_end() {
  try {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done] {
      flush_console();
      done->set_value();
    }).detach();
    finished.wait_for(kEndFlushAtMost);
  } catch (...) {
    // No thread to be had: end without the flush rather than not at all.
  }
}

}  // namespace

void print_stdout(std::string_view line) {
  Console& c = console();
  if (c.line_at_once) {
    std::lock_guard write_lock(c.write_mutex);
    {
      ClearWhenDone done{c.writing};
      append_line(c.writing, line);
      write_lines(false, c.writing);
    }
    std::lock_guard lock(c.mutex);
    if (c.sink) c.sink(false, line);
    return;
  }
  bool full;
  {
    std::lock_guard lock(c.mutex);
    const bool was_empty = c.pending.empty();
    append_line(c.pending, line);
    full = c.pending.size() >= kBlockSize;
    if (was_empty && c.flusher_idle) {
      c.flusher_idle = false;
      c.wake.notify_one();
    }
    if (c.sink) c.sink(false, line);
  }
  // A full block is written by the thread that filled it, which holds back
  // a printer faster than the output.
  if (full) c.flush();
}

void print_stderr(std::string_view line) {
  Console& c = console();
  std::lock_guard write_lock(c.write_mutex);
  ClearWhenDone done{c.writing};
  {
    std::lock_guard lock(c.mutex);
    if (c.sink) c.sink(true, line);
    c.writing.swap(c.pending);
  }
  // What went to standard output before stays before, also where both
  // streams end up in one place.
  write_lines(false, c.writing);
  c.writing.clear();
  append_line(c.writing, line);
  write_lines(true, c.writing);
}

void flush_console() { console().flush(); }

void exit_process(int code) {
  flush_console();
  std::fflush(nullptr);
  std::_Exit(code);
}

void set_console_sink(ConsoleSink sink) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.sink = std::move(sink);
}

}  // namespace vvt::platform
