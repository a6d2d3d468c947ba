// Console writes and the console's stop events on Windows.
#include "platform/win32/wide.hpp"

#include <string>

#include "platform/common/console_write.hpp"

namespace vvt::platform::detail {

bool write_console_bytes(bool to_stderr, std::string_view bytes) {
  HANDLE out = GetStdHandle(to_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  // A windowed program started without a console has no output: dropped.
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  // Each line feed becomes CR LF, as the C runtime's text streams write it;
  // then whole lines again within the atomic size.
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 16 + 1);
  for (char c : bytes) {
    if (c == '\n') text += '\r';
    text += c;
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, whole_lines_within(rest, kAtomicWrite));
    rest.remove_prefix(piece.size());
    while (!piece.empty()) {
      DWORD done = 0;
      if (!WriteFile(out, piece.data(), static_cast<DWORD>(piece.size()), &done, nullptr)) return false;
      if (done == 0) Sleep(1);  // a non-blocking pipe that is full for now
      piece.remove_prefix(done);
    }
  }
  return true;
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

void (*flush_on_stop)() = nullptr;

// Runs on a thread of its own, started by the system.
BOOL WINAPI on_console_event(DWORD event) { return on_console_stop_event(event) ? TRUE : FALSE; }

}  // namespace

bool on_console_stop_event(unsigned long event) {
  const bool stop = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
  if (stop && flush_on_stop != nullptr) flush_on_stop();
  // Handed on: the default handler ends the process with the exit code of
  // a stop by the console.
  return false;
}

void end_with_console_flushed(void (*flush)()) {
  flush_on_stop = flush;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace vvt::platform::detail
