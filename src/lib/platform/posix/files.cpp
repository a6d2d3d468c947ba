// Files and folders on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/common/nul.hpp"
#include "platform/common/removal_hook.hpp"
#include "platform/platform.hpp"

namespace vvt::platform {

namespace {

OsStatus fail() { return unexpected(last_os_error()); }

FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::File;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

Metadata metadata_of(const struct stat& st) {
  Metadata m;
  m.kind = kind_of_mode(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.readonly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  m.modified = FileTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
               std::chrono::floor<std::chrono::microseconds>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return m;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

OsResult<int> open_retry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return unexpected(last_os_error());
  }
}

OsStatus write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

OsResult<Metadata> read_metadata(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unexpected(last_os_error());
  return metadata_of(st);
}

OsResult<Metadata> read_link_metadata(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return unexpected(last_os_error());
  return metadata_of(st);
}

OsStatus create_dir_all(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno == ENOENT) {
    if (auto parent = path_parent(path); parent && !parent->empty() && *parent != path) {
      if (auto made = create_dir_all(*parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
  }
  // Made meanwhile by someone else is fine.
  const int err = errno;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return unexpected(os_error_from_code(err));
}

namespace {

// Only a regular file is copied: anything else fails with its kind's error.
OsResult<struct stat> regular_file_status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return unexpected(os_error_from_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return st;
}

OsStatus clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
  return {};
}

// The copy's target, emptied. O_NONBLOCK: a FIFO of that name fails at once
// (no reader) or is refused below, instead of waiting for a reader. A file
// whose mode forbids writing is replaced by a new one, as Windows' copy does.
OsResult<int> open_copy_target(const Path& to, mode_t mode) {
  auto out = open_retry(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, mode);
  if (!out && out.error().code == EACCES) {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(to.c_str()) == 0)
      out = open_retry(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  }
  return out;
}

}  // namespace

OsStatus copy_file(const Path& from, const Path& to) {
  if (detail::holds_nul(from) || detail::holds_nul(to)) return unexpected(detail::nul_in_path_error());
  // O_NONBLOCK: opening a FIFO would wait for a writer; it is refused instead.
  auto in = open_retry(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!in) return unexpected(in.error());
  Fd in_fd(*in);
  auto source = regular_file_status(in_fd.get());
  if (!source) return unexpected(source.error());
  if (auto blocking = clear_nonblocking(in_fd.get()); !blocking) return blocking;
  const mode_t mode = source->st_mode & 07777;
  auto out = open_copy_target(to, mode);
  if (!out) return unexpected(out.error());
  Fd out_fd(*out);
  if (auto target = regular_file_status(out_fd.get()); !target) return unexpected(target.error());
  if (auto blocking = clear_nonblocking(out_fd.get()); !blocking) return blocking;
#ifdef __linux__
  // In the kernel first: no round trip of every byte through user space.
  // Both offsets advance, so the loop below goes on from wherever this
  // stopped (file systems that refuse it, or files such as /proc's whose size
  // reads 0 and that answer 0 at once).
  for (;;) {
    const ssize_t n = ::copy_file_range(in_fd.get(), nullptr, out_fd.get(), nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == EBADF || errno == ETXTBSY)
      break;
    return fail();
  }
#endif
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in_fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    if (auto w = write_all(out_fd.get(), buffer, static_cast<std::size_t>(n)); !w) return w;
  }
  // The permissions travel with the copy, also onto an existing target.
  if (::fchmod(out_fd.get(), mode) != 0) return fail();
  return {};
}

OsStatus remove_file(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  // unlink needs write access to the folder only, so read-only files go too.
  if (::unlink(path.c_str()) != 0) return fail();
  return {};
}

namespace {

OsStatus remove_contents(int dir, const Path& path);

// Removes the folder `name` in the folder open at `parent` with everything in
// it. Every step goes relative to descriptors of folders that were opened
// without following a link, so a folder swapped for a link meanwhile (by
// any process of the user) cannot lead the deletion out of the tree: the
// link itself goes instead.
OsStatus remove_folder_at(int parent, const std::string& name, const Path& path) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return fail();
    // No longer a folder: the entry itself goes.
    if (::unlinkat(parent, name.c_str(), 0) != 0) return fail();
    return {};
  }
  {
    Fd folder(fd);
    if (auto emptied = remove_contents(folder.get(), path); !emptied) return emptied;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return fail();
  return {};
}

// Deletes what the folder open at `dir` holds.
OsStatus remove_contents(int dir, const Path& path) {
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return fail();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const OsError e = last_os_error();
    ::close(listing_fd);
    return unexpected(e);
  }
  std::vector<std::pair<std::string, bool>> children;  // name, is a real folder
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(listing);
        return unexpected(os_error_from_code(err));
      }
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    children.emplace_back(std::move(name), is_dir);
  }
  ::closedir(listing);
  detail::folder_listed_for_removal(path);
  for (const auto& [name, is_dir] : children) {
    OsStatus removed;
    if (is_dir)
      removed = remove_folder_at(dir, name, join_path(path, name));
    else if (::unlinkat(dir, name.c_str(), 0) != 0)
      removed = fail();
    if (!removed && !removed.error().not_found) return removed;
  }
  return {};
}

}  // namespace

OsStatus remove_dir_all(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail();
  // A link given as the folder is removed itself; its target stays.
  if (S_ISLNK(st.st_mode)) return remove_file(path);
  if (!S_ISDIR(st.st_mode)) return unexpected(os_error_from_code(ENOTDIR));
  const auto parent = path_parent(path);
  const auto name = path_file_name(path);
  if (!parent || !name) {
    // A root, "." or a path ending in "..": by its own path.
    auto fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return unexpected(fd.error());
    {
      Fd folder(*fd);
      if (auto emptied = remove_contents(folder.get(), path); !emptied) return emptied;
    }
    if (::rmdir(path.c_str()) != 0) return fail();
    return {};
  }
  auto parent_fd = open_retry(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY);
  if (!parent_fd) return unexpected(parent_fd.error());
  Fd folder(*parent_fd);
  return remove_folder_at(folder.get(), *name, path);
}

OsStatus rename_path(const Path& from, const Path& to) {
  if (detail::holds_nul(from) || detail::holds_nul(to)) return unexpected(detail::nul_in_path_error());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    OsError e = last_os_error();
    if (e.code == ENOTEMPTY || e.code == EEXIST) e.dir_not_empty = true;
    return unexpected(std::move(e));
  }
  return {};
}

OsResult<std::string> read_file_bytes(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  auto fd = open_retry(path.c_str(), O_RDONLY);
  if (!fd) return unexpected(fd.error());
  Fd in(*fd);
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_os_error());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

OsStatus write_file(const Path& path, std::string_view bytes) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  auto fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return unexpected(fd.error());
  Fd out(*fd);
  return write_all(out.get(), bytes.data(), bytes.size());
}

OsStatus write_file_replacing(const Path& path, std::string_view bytes) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  const auto parent = path_parent(path);
  const auto name = path_file_name(path);
  if (!parent || !name) return unexpected(os_error_from_code(EISDIR));
  auto dir = open_retry(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return unexpected(dir.error());
  Fd folder(*dir);
  // A name of our own: O_EXCL never takes over what another left, and
  // O_NOFOLLOW never writes through a link.
  static std::atomic<unsigned> serial{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = "." + *name + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    fd = ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return fail();
  }
  if (fd < 0) return fail();
  OsStatus written;
  {
    Fd out(fd);
    written = write_all(out.get(), bytes.data(), bytes.size());
  }
  if (written && ::renameat(folder.get(), temp.c_str(), folder.get(), name->c_str()) != 0) written = fail();
  if (!written) ::unlinkat(folder.get(), temp.c_str(), 0);
  return written;
}

namespace {

// Whether the folder at `path` (not followed if a link) is this user's own
// and open to nobody else; one of ours that others may enter is closed to them.
bool is_own_private_folder(const Path& path, bool may_close) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  Fd folder(fd);
  struct stat st;
  if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  return may_close && ::fchmod(folder.get(), 0700) == 0;
}

}  // namespace

OsResult<Path> private_temp_dir(std::string_view name) {
  if (detail::holds_nul(name)) return unexpected(detail::nul_in_path_error());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && is_own_private_folder(runtime, false)) {
    const Path folder = join_path(runtime, name);
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
      if (is_own_private_folder(folder, true)) return folder;
    }
  }
  const Path temp = get_temp_dir();
  const std::string own_name = std::string(name) + "-" + std::to_string(::geteuid());
  const Path folder = join_path(temp, own_name);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(last_os_error());
  if (is_own_private_folder(folder, true)) return folder;
  // Taken by somebody else: a new folder of a fresh name.
  std::string fresh = join_path(temp, own_name + "-XXXXXX");
  if (::mkdtemp(fresh.data()) == nullptr) return unexpected(last_os_error());
  return fresh;
}

OsStatus set_readonly(const Path& path, bool readonly) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail();
  mode_t mode = st.st_mode & 07777;
  mode = readonly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return fail();
  return {};
}

OsStatus sync_to_disk(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  auto fd = open_retry(path.c_str(), O_RDONLY);
  if (!fd) return unexpected(fd.error());
  Fd file(*fd);
  if (::fsync(file.get()) != 0) return fail();
  const auto parent = path_parent(path);
  auto dir = open_retry(parent && !parent->empty() ? parent->c_str() : ".", O_RDONLY | O_DIRECTORY);
  if (!dir) return unexpected(dir.error());
  Fd folder(*dir);
  if (::fsync(folder.get()) != 0) return fail();
  return {};
}

OsResult<std::vector<OsResult<DirEntry>>> read_dir(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return unexpected(last_os_error());
  std::vector<OsResult<DirEntry>> entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) entries.push_back(unexpected(last_os_error()));
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{join_path(path, name), name, FileKind::Other};
    switch (entry->d_type) {
      case DT_REG: e.kind = FileKind::File; break;
      case DT_DIR: e.kind = FileKind::Directory; break;
      case DT_LNK: e.kind = FileKind::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::lstat(e.path.c_str(), &st) == 0)
          e.kind = kind_of_mode(st.st_mode);
        else
          e.kind = unexpected(last_os_error());
        break;
      }
      default: e.kind = FileKind::Other; break;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  return entries;
}

OsStatus create_dir_link(const Path& target, const Path& link) {
  if (detail::holds_nul(target) || detail::holds_nul(link)) return unexpected(detail::nul_in_path_error());
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail();
  return {};
}

}  // namespace vvt::platform
