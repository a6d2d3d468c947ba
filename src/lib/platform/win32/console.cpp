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

// Runs on a thread of its own, started by the system. Answering FALSE hands
// the event on to the default handler, which ends the process with the exit
// code of a stop by the console.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      flush_on_stop();
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void end_with_console_flushed(void (*flush)()) {
  flush_on_stop = flush;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace vvt::platform::detail
