// Console writes and the console's stop events on Windows.
#include "platform/win32/wide.hpp"

#include <algorithm>
#include <string>

#include "platform/common/console_write.hpp"

namespace vvt::platform::detail {

namespace {

// The most of UTF-16 text one WriteConsoleW is given.
constexpr std::size_t kConsolePiece = 8192;

// A console reads the bytes of WriteFile in its own code page, not as UTF-8,
// so it is given the text as UTF-16.
bool write_to_console(HANDLE out, std::string_view text) {
  const std::wstring wide = win32::to_wide(text);
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    std::size_t n = std::min(rest.size(), kConsolePiece);
    // A surrogate pair stays in one piece.
    if (n < rest.size() && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
    DWORD done = 0;
    if (!WriteConsoleW(out, rest.data(), static_cast<DWORD>(n), &done, nullptr) || done == 0) return false;
    rest.remove_prefix(done);
  }
  return true;
}

// The most of the text converted at a time, so a long block or line needs no
// copy of its own size, which could fail where the line itself fitted.
constexpr std::size_t kConvertPiece = 64 * 1024;

// Where `bytes` may be cut within `limit`: after a line, else, inside a
// longer line, where a character begins.
std::size_t piece_end(std::string_view bytes, std::size_t limit) {
  std::size_t n = whole_lines_within(bytes, limit);
  if (n <= limit) return n;
  n = limit;
  while (n > 1 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

bool write_console_bytes(bool to_stderr, std::string_view bytes) {
  HANDLE out = GetStdHandle(to_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  // A windowed program started without a console has no output: dropped.
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  const bool console = GetConsoleMode(out, &mode) != 0;
  std::string text;
  text.reserve(std::min(bytes.size(), kConvertPiece) * 17 / 16 + 1);
  char previous = '\0';
  while (!bytes.empty()) {
    const std::string_view part = bytes.substr(0, piece_end(bytes, kConvertPiece));
    bytes.remove_prefix(part.size());
    // Each line feed becomes CR LF, as the C runtime's text streams write
    // it, unless the text has its carriage return already.
    text.clear();
    for (char c : part) {
      if (c == '\n' && previous != '\r') text += '\r';
      text += c;
      previous = c;
    }
    if (console) {
      if (!write_to_console(out, text)) return false;
      continue;
    }
    // Files and pipes get UTF-8, in whole lines again within the atomic size.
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
