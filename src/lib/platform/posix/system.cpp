// Errors, environment, local time and processor count on POSIX.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"
#include "platform/common/utf8.hpp"

namespace vvt::platform {

OsError os_error_from_code(int code) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  OsError e;
  e.code = code;
  e.message = std::string(text) + " (os error " + std::to_string(code) + ")";
  e.not_found = code == ENOENT;
  e.dir_not_empty = code == ENOTEMPTY;
  return e;
}

OsError last_os_error() { return os_error_from_code(errno); }

namespace {

// The value as text for a message: invalid bytes shown as \xNN so the
// message itself stays valid UTF-8.
std::string escape_invalid_utf8(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto step = detail::decode_utf8_step(raw, i);
    if (step.valid) {
      out.append(raw.substr(i, step.length));
    } else {
      for (std::size_t k = 0; k < step.length; ++k) {
        static const char hex[] = "0123456789ABCDEF";
        const unsigned char b = static_cast<unsigned char>(raw[i + k]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xF];
      }
    }
    i += step.length;
  }
  return out;
}

}  // namespace

Expected<std::string, std::string> read_env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return unexpected(std::string("environment variable not found"));
  std::string text(value);
  if (!is_valid_utf8(text))
    return unexpected("environment variable was not valid unicode: \"" + escape_invalid_utf8(text) + "\"");
  return text;
}

void set_env_var(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env_var(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

OsResult<std::string> get_current_dir() {
  std::string buffer(512, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return unexpected(last_os_error());
    buffer.resize(buffer.size() * 2);
  }
}

std::string get_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::optional<std::tm> to_local_date_time(std::chrono::sys_seconds t) {
  const std::time_t seconds = t.time_since_epoch().count();
  std::tm tm{};
  if (::localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
  return tm;
}

unsigned logical_processor_count() {
  // Honours the CPU set the process may run on.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace vvt::platform
