// Console lines: each written whole under one lock, so lines from several
// threads never interleave.
#include <cstdio>
#include <mutex>

#include "platform/platform.hpp"

namespace vvt::platform {

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

ConsoleSink& console_sink() {
  static ConsoleSink sink;
  return sink;
}

void print_line(bool to_stderr, std::string_view line) {
  std::lock_guard<std::mutex> lock(console_mutex());
  std::FILE* stream = to_stderr ? stderr : stdout;
  // Without a console (a windowed program) the writes fail and the text is dropped.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  if (console_sink()) console_sink()(to_stderr, line);
}

}  // namespace

void print_stdout(std::string_view line) { print_line(false, line); }
void print_stderr(std::string_view line) { print_line(true, line); }

void set_console_sink(ConsoleSink sink) {
  std::lock_guard<std::mutex> lock(console_mutex());
  console_sink() = std::move(sink);
}

}  // namespace vvt::platform
