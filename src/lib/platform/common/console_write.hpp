// The system side of print_stdout and print_stderr.
#pragma once

#include <cstddef>
#include <string_view>

namespace vvt::platform::detail {

// The most a pipe takes in one write that other writers of the same pipe
// cannot cut into (PIPE_BUF on Linux).
inline constexpr std::size_t kAtomicWrite = 4096;

// The length of the longest run of whole lines at the start of `bytes` that
// fits in `limit`; the first line alone when that line is longer.
inline std::size_t whole_lines_within(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes.size();
  const std::size_t last = bytes.rfind('\n', limit - 1);
  if (last != std::string_view::npos) return last + 1;
  const std::size_t end = bytes.find('\n', limit);
  return end == std::string_view::npos ? bytes.size() : end + 1;
}

// Writes whole lines, waiting while the output is full. False when the
// stream is closed or missing: the text is dropped.
bool write_console_bytes(bool to_stderr, std::string_view bytes);

// Standard output is an interactive terminal (a console on Windows).
bool stdout_is_terminal();

// From now on, a stop by Ctrl+C, SIGTERM or SIGHUP (Windows: Ctrl+C,
// Ctrl+Break, the console window closed) calls `flush` first and then ends
// the process as the stop would have. Stops the process ignores stay ignored.
void end_with_console_flushed(void (*flush)());

#ifdef _WIN32
// What the system calls for a console event; false hands the event on to the
// default handler, which ends the process.
bool on_console_stop_event(unsigned long event);
#endif

}  // namespace vvt::platform::detail
