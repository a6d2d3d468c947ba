// Console lines. Standard output is kept in a block of whole lines and
// written at once when the block is full or at a flush, so a scan that
// prints tens of thousands of lines makes a handful of writes rather than one
// write and flush a line. Every line is taken under one lock, so lines from
// several threads never interleave.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/common/console_write.hpp"

namespace vvt::platform {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

struct Console {
  std::mutex mutex;
  std::string pending;  // standard output not yet written, whole lines only
  ConsoleSink sink;

  void write_pending() {
    if (pending.empty()) return;
    detail::write_console_bytes(false, pending);
    pending.clear();
  }
};

void flush_at_exit();

Console& console() {
  // Never destroyed: threads that outlive main may still print.
  static Console* c = [] {
    auto* made = new Console;
    made->pending.reserve(kBlockSize);
    std::atexit(flush_at_exit);
    return made;
  }();
  return *c;
}

void flush_at_exit() { flush_console(); }

}  // namespace

void print_stdout(std::string_view line) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.pending.append(line);
  c.pending += '\n';
  if (c.pending.size() >= kBlockSize) c.write_pending();
  if (c.sink) c.sink(false, line);
}

void print_stderr(std::string_view line) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  // What went to standard output before stays before, also where both
  // streams end up in one place.
  c.write_pending();
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  detail::write_console_bytes(true, whole);
  if (c.sink) c.sink(true, line);
}

void flush_console() {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.write_pending();
}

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
