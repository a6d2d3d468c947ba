// Errors, text conversion, environment, local time and processor count on Windows.
#include "platform/win32/wide.hpp"

#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/platform.hpp"
#include "platform/common/utf8.hpp"

namespace vvt::platform {

namespace win32 {

// Sized in two passes: the first call, with no buffer, returns the UTF-16 length and the second
// fills exactly that much. Empty input returns early because a zero length makes the call fail.
std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string from_wide(std::wstring_view text) {
  // By hand, so an unpaired surrogate gives U+FFFD on every Windows version.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t c = text[i];
    // A high surrogate followed by a low one forms one code point; for D83D DE00 that is 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and both units are consumed.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      detail::append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      detail::append_utf8(out, 0xFFFD);
    } else {
      detail::append_utf8(out, c);
    }
  }
  return out;
}

// Same pairing test as from_wide: true exactly when from_wide would put a U+FFFD in.
bool has_unpaired_surrogate(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace win32

using win32::from_wide;
using win32::to_wide;

OsError os_error_from_code(int code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate the text and store its pointer through
  // the buffer argument, hence the cast of &buffer and the LocalFree below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    std::wstring_view w(buffer, n);
    // The system's texts end in a line break.
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
    text = from_wide(w);
  } else {
    text = "Unknown error " + std::to_string(code);
  }
  if (buffer != nullptr) LocalFree(buffer);
  OsError e;
  e.code = code;
  e.message = text + " (os error " + std::to_string(code) + ")";
  e.not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  e.dir_not_empty = code == ERROR_DIR_NOT_EMPTY;
  return e;
}

// Must run straight after the failing call, before another call overwrites the thread's last
// error.
OsError last_os_error() { return os_error_from_code(static_cast<int>(GetLastError())); }

namespace {

// The raw value for a message; an unpaired surrogate is shown as \u{XXXX}.
std::string escape_unpaired(std::wstring_view w) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const wchar_t c = w[i];
    const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF;
    if (pair) {
      out += from_wide(w.substr(i, 2));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%X}", static_cast<unsigned>(c));
      out += hex;
    } else {
      out += from_wide(w.substr(i, 1));
    }
  }
  return out;
}

OsResult<std::wstring> env_wide(const std::wstring& name) {
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // A zero return means both a missing variable, which sets an error, and an empty value, which
    // does not, so the error is cleared first to tell them apart.
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      const DWORD err = GetLastError();
      if (err != 0) return unexpected(os_error_from_code(static_cast<int>(err)));
      return std::wstring();
    }
    // A short buffer makes the call return the size needed with the terminator: a 300-character
    // value returns 301, the buffer grows to 301, and the retry returns 300.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n);
  }
}

}  // namespace

Expected<std::string, std::string> read_env_var(std::string_view name) {
  auto value = env_wide(to_wide(name));
  // Any failure of env_wide, whatever its code, is reported as not found.
  if (!value) return unexpected(std::string("environment variable not found"));
  if (win32::has_unpaired_surrogate(*value))
    return unexpected("environment variable was not valid unicode: \"" + escape_unpaired(*value) + "\"");
  return from_wide(*value);
}

void set_env_var(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str());
}

void unset_env_var(std::string_view name) { SetEnvironmentVariableW(to_wide(name).c_str(), nullptr); }

OsResult<std::string> get_current_dir() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // Same sizing rule as env_wide: on a short buffer the return is the size needed including the
    // terminator.
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return unexpected(last_os_error());
    if (n < buffer.size()) return from_wide(std::wstring_view(buffer.data(), n));
    buffer.resize(n);
  }
}

// GetTempPathW's own order (TMP, TEMP, USERPROFILE, the Windows folder), read
// without its limit of MAX_PATH, past which it gives up.
std::string get_temp_dir() {
  std::wstring dir;
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    auto value = env_wide(name);
    if (value && !value->empty()) {
      dir = std::move(*value);
      break;
    }
  }
  if (dir.empty()) {
    std::vector<wchar_t> windows(MAX_PATH + 1);
    const UINT n = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
    // If the Windows folder cannot be read or does not fit, a fixed path is returned.
    if (n == 0 || n >= windows.size()) return "C:\\Windows\\Temp\\";
    dir.assign(windows.data(), n);
  }
  std::vector<wchar_t> full(dir.size() + MAX_PATH);
  for (;;) {
    // Makes a relative value absolute; the buffer starts MAX_PATH wider than the text and grows to
    // the size the call asks for.
    const DWORD n = GetFullPathNameW(dir.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) break;  // kept as written
    if (n < full.size()) {
      dir.assign(full.data(), n);
      break;
    }
    full.resize(n);
  }
  // Ends in a backslash like GetTempPathW's result; dir is never empty here, since each path above
  // leaves it filled.
  if (dir.back() != L'\\') dir += L'\\';
  return from_wide(dir);
}

OsResult<Path> private_temp_dir(std::string_view) { return get_temp_dir(); }

std::optional<std::tm> to_local_date_time(std::chrono::sys_seconds t) {
  // 1970 to 3000 only; other times get no local date.
  const __time64_t seconds = t.time_since_epoch().count();
  std::tm tm{};
  if (_localtime64_s(&tm, &seconds) != 0) return std::nullopt;
  return tm;
}

unsigned logical_processor_count() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // Counts processors in all groups, not only the calling thread's; a zero from a failed call is
  // reported as 1.
  return n == 0 ? 1 : static_cast<unsigned>(n);
}

}  // namespace vvt::platform
