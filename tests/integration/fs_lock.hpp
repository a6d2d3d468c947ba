// Locks that make the system refuse a deletion or a rename, for tests of
// what the host does when a program holds its files.
#pragma once

#include <string>

#include "platform/platform.hpp"
#include "support/support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vvt::test {

namespace os = platform;

// Makes a file undeletable or a folder unrenamable the way a running program
// would: on Windows by holding it open with read sharing only, on Linux
// (where root ignores permission bits) by the immutable flag.
class FsLock {
 public:
  explicit FsLock(const os::Path& path) {
#ifdef _WIN32
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) error_ = "CreateFileW failed: " + std::to_string(GetLastError());
#else
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      error_ = "FS_IOC_GETFLAGS: " + os::last_os_error().message;
      return;
    }
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) error_ = "FS_IOC_SETFLAGS: " + os::last_os_error().message;
#endif
  }
  ~FsLock() { release(); }
  FsLock(const FsLock&) = delete;
  FsLock& operator=(const FsLock&) = delete;

  const std::string& error() const { return error_; }

  void release() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ < 0) return;
    int flags = 0;
    if (error_.empty() && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  std::string error_;
};

// Whether this system refuses a deletion or a rename of a locked entry;
// an empty text means it does.
inline std::string lock_refusal_missing(bool rename) {
  TempDir scratch;
  const auto dir = scratch.join("probe");
  const auto file = os::join_path(dir, "held.txt");
  write_text_file(file, "x");
  const auto locked_path = rename ? dir : file;
  FsLock lock(locked_path);
  if (!lock.error().empty()) return "cannot lock here: " + lock.error();
  bool refused = rename ? !os::rename_path(dir, scratch.join("moved")) : !os::remove_file(file);
  lock.release();
  if (refused) return {};
  return rename ? "a locked folder can still be renamed here" : "a locked file can still be deleted here";
}

}  // namespace vvt::test
