// Between processes on POSIX (Linux): a folder lock, folder identity and
// process start times.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/common/nul.hpp"
#include "platform/platform.hpp"

namespace vvt::platform {

struct InterprocessLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // drops the flock
  }
};

InterprocessLock::InterprocessLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterprocessLock::InterprocessLock(InterprocessLock&&) noexcept = default;
InterprocessLock& InterprocessLock::operator=(InterprocessLock&&) noexcept = default;
InterprocessLock::~InterprocessLock() = default;

OsResult<InterprocessLock> lock_between_processes(const Path& folder) {
  if (detail::holds_nul(folder)) return unexpected(detail::nul_in_path_error());
  auto impl = std::make_unique<InterprocessLock::Impl>();
  // Close-on-exec: a program started while it is held must not keep it.
  do {
    impl->fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (impl->fd < 0 && errno == EINTR);
  if (impl->fd < 0) return unexpected(last_os_error());
  while (::flock(impl->fd, LOCK_EX) != 0) {
    if (errno != EINTR) return unexpected(last_os_error());
  }
  return InterprocessLock(std::move(impl));
}

OsResult<std::string> folder_identity(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unexpected(last_os_error());
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

namespace {

struct ProcStat {
  char state = '?';
  std::string start_ticks;
};

// /proc/PID/stat: the state (field 3) and the start time in clock ticks
// since boot (field 22). The name (field 2) may hold blanks and ")".
OsResult<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto text = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return unexpected(text.error());
  const auto close = text->rfind(')');
  if (close == std::string::npos) return unexpected(os_error_from_code(EINVAL));
  std::istringstream fields(text->substr(close + 1));
  ProcStat stat;
  std::string field;
  fields >> stat.state;
  for (int i = 4; i <= 22 && fields >> field; ++i) {
    if (i == 22) stat.start_ticks = field;
  }
  if (stat.start_ticks.empty()) return unexpected(os_error_from_code(EINVAL));
  return stat;
}

// Ticks since boot repeat after a reboot; the boot's id tells them apart.
std::string boot_id() {
  static const std::string id = [] {
    auto text = read_file_bytes("/proc/sys/kernel/random/boot_id");
    std::string s = text ? *text : std::string();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }();
  return id;
}

std::string start_time_of(const ProcStat& stat) { return boot_id() + "/" + stat.start_ticks; }

}  // namespace

OsResult<std::string> process_start_time(std::uint32_t pid) {
  if (pid == 0) return unexpected(os_error_from_code(ESRCH));
  auto stat = read_proc_stat(pid);
  if (!stat) return unexpected(stat.error());
  return start_time_of(*stat);
}

bool process_still_running(std::uint32_t pid, std::string_view start_time) {
  if (pid == 0 || start_time.empty()) return false;
  auto stat = read_proc_stat(pid);
  // A zombie still answers kill() and has its stat; it no longer runs.
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return false;
  return start_time_of(*stat) == start_time;
}

}  // namespace vvt::platform
