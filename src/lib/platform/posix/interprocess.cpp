// Between processes on POSIX (Linux): a folder lock, folder identity,
// process start times and the processes of a program.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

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

OsResult<std::optional<InterprocessLock>> lock_between_processes(const Path& folder,
                                                                 std::chrono::milliseconds timeout) {
  if (detail::holds_nul(folder)) return unexpected(detail::nul_in_path_error());
  auto impl = std::make_unique<InterprocessLock::Impl>();
  // Close-on-exec: a program started while it is held must not keep it.
  do {
    impl->fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (impl->fd < 0 && errno == EINTR);
  if (impl->fd < 0) return unexpected(last_os_error());
  // flock has no time-out of its own: asked again, at most 50 ms apart.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unexpected(last_os_error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<InterprocessLock>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return std::optional<InterprocessLock>(InterprocessLock(std::move(impl)));
}

OsResult<std::string> folder_identity(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &stx) == 0) {
    std::string identity = "file=" + std::to_string(static_cast<unsigned long long>(stx.stx_ino));
    if (stx.stx_mask & STATX_BTIME) {
      char born[48];
      std::snprintf(born, sizeof born, ";born=%lld.%09u", static_cast<long long>(stx.stx_btime.tv_sec),
                    static_cast<unsigned>(stx.stx_btime.tv_nsec));
      identity += born;
    }
    return identity;
  }
  if (errno != ENOSYS) return unexpected(last_os_error());
  // A kernel without statx: the inode alone.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unexpected(last_os_error());
  return "file=" + std::to_string(static_cast<unsigned long long>(st.st_ino));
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

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool program_running(const Path& executable) {
  if (executable.empty() || detail::holds_nul(executable)) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  // /proc/PID/exe names the file itself, links resolved.
  fs::path wanted = fs::canonical(executable, ec);
  if (ec) wanted = executable;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // Unreadable for another user's process, and for a zombie.
    std::error_code link_ec;
    std::string exe = fs::read_symlink(it->path() / "exe", link_ec).string();
    if (link_ec) continue;
    // A program whose file was replaced while it ran.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (exe == wanted.string()) return true;
  }
  return false;
}

}  // namespace vvt::platform

// ------------------------------------------- waiting for another process

namespace vvt::platform {

bool wait_for_process_end(std::uint32_t pid, std::string_view start_time, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 1000));
  };
  // A descriptor of the process itself, which cannot come to name a later
  // one; the start time, read after it was opened, tells it is the one meant.
  int fd = pid == 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (fd < 0 && errno == ESRCH) return true;
  if (!process_still_running(pid, start_time)) {
    if (fd >= 0) ::close(fd);
    return true;
  }
  if (fd >= 0) {
    // Readable once the process has ended, reaped or not.
    int ready;
    do {
      pollfd p{fd, POLLIN, 0};
      ready = ::poll(&p, 1, left_ms());
    } while ((ready < 0 && errno == EINTR) || (ready == 0 && left_ms() > 0));
    ::close(fd);
    if (ready > 0) return true;
    if (ready == 0) return false;
  }
  // No process descriptor here (an older kernel): asked again, 100 ms apart.
  while (process_still_running(pid, start_time)) {
    if (left_ms() == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, left_ms())));
  }
  return true;
}

OsResult<Path> current_executable_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(os_error_from_code(ec.value()));
  return self.string();
}

}  // namespace vvt::platform
