// Between processes on Windows: a named mutex per folder, folder identity,
// process creation times and the processes of a program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/common/nul.hpp"
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

#include <tlhelp32.h>

namespace vvt::platform {

using win32::Handle;
using win32::to_wide;

struct InterprocessLock::Impl {
  Handle mutex;
  ~Impl() {
    // Owned by the thread that waited; released there (the lock lives in one call).
    if (mutex.valid()) ReleaseMutex(mutex.get());
  }
};

InterprocessLock::InterprocessLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterprocessLock::InterprocessLock(InterprocessLock&&) noexcept = default;
InterprocessLock& InterprocessLock::operator=(InterprocessLock&&) noexcept = default;
InterprocessLock::~InterprocessLock() = default;

namespace {

// One spelling for every way of naming a file or folder: full, long form,
// no trailing separator, no "\\?\" prefix, upper case.
std::wstring normalised_path(std::wstring path) {
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  if (path.starts_with(L"\\\\?\\UNC\\"))
    path = L"\\\\" + path.substr(8);
  else if (path.starts_with(L"\\\\?\\"))
    path = path.substr(4);
  if (DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr); n > 0) {
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (n > 0 && n < full.size()) path.assign(full.data(), n);
  }
  if (DWORD n = GetLongPathNameW(path.c_str(), nullptr, 0); n > 0) {
    std::wstring long_form(n, L'\0');
    n = GetLongPathNameW(path.c_str(), long_form.data(), n);
    if (n > 0 && n < long_form.size()) path.assign(long_form.data(), n);
  }
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  if (!path.empty()) CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  return path;
}

struct FolderId {
  unsigned long long volume = 0;
  unsigned long long low = 0, high = 0;
};

// The volume serial number and file id of a folder, links followed.
OsResult<FolderId> folder_id(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  Handle h(CreateFileW(to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return unexpected(last_os_error());
  FolderId id;
  FILE_ID_INFO info;
  if (GetFileInformationByHandleEx(h.get(), FileIdInfo, &info, sizeof info)) {
    id.volume = info.VolumeSerialNumber;
    // Little-endian; NTFS's 64-bit ids fill the low half.
    std::memcpy(&id.low, info.FileId.Identifier, sizeof id.low);
    std::memcpy(&id.high, info.FileId.Identifier + sizeof id.low, sizeof id.high);
  } else {
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (!GetFileInformationByHandle(h.get(), &by_handle)) return unexpected(last_os_error());
    id.volume = by_handle.dwVolumeSerialNumber;
    id.low = (static_cast<unsigned long long>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  }
  return id;
}

}  // namespace

std::string interprocess_lock_name(const Path& folder) {
  constexpr const char* kPrefix = "Local\\VarnixViduruzTool.PreferenceFolders.";
  // The folder itself, whatever names it: a subst drive or a share beside
  // its own path gives the same volume and file.
  if (auto id = folder_id(folder)) {
    char text[64];
    std::snprintf(text, sizeof text, "%llx-%016llx%016llx", id->volume, id->high, id->low);
    return kPrefix + std::string(text);
  }
  // A folder that cannot be opened: its spelling, normalised. A digest
  // keeps the name short and free of backslashes, whatever the path.
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (wchar_t c : normalised_path(to_wide(folder))) {
    for (int byte = 0; byte < 2; ++byte) {
      hash ^= (static_cast<std::uint16_t>(c) >> (8 * byte)) & 0xffu;
      hash *= 1099511628211ull;
    }
  }
  char digest[24];
  std::snprintf(digest, sizeof digest, "path-%016llx", static_cast<unsigned long long>(hash));
  return kPrefix + std::string(digest);
}

OsResult<std::optional<InterprocessLock>> lock_between_processes(const Path& folder,
                                                                 std::chrono::milliseconds timeout) {
  if (detail::holds_nul(folder)) return unexpected(detail::nul_in_path_error());
  const std::wstring name = to_wide(interprocess_lock_name(folder));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<std::chrono::milliseconds::rep>(left.count(), 0);
  };
  auto impl = std::make_unique<InterprocessLock::Impl>();
  // No security attributes: the handle is not inherited by programs we start.
  // A name taken by an object that is not a mutex fails here; running
  // unlocked beside whoever made it is not safe, so it counts as held and is
  // asked for again until the time is up.
  auto pause = std::chrono::milliseconds(1);
  while (!(impl->mutex = Handle(CreateMutexW(nullptr, FALSE, name.c_str()))).valid()) {
    if (remaining() == 0) return std::optional<InterprocessLock>();
    Sleep(static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(pause.count(), remaining())));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Abandoned: its holder died; the folders are as it left them, and ours now.
  const DWORD waited = WaitForSingleObject(impl->mutex.get(), static_cast<DWORD>(remaining()));
  if (waited == WAIT_TIMEOUT) return std::optional<InterprocessLock>();
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const OsError error = last_os_error();
    impl->mutex.reset();
    return unexpected(error);
  }
  return std::optional<InterprocessLock>(InterprocessLock(std::move(impl)));
}

OsResult<std::string> folder_identity(const Path& path) {
  auto id = folder_id(path);
  if (!id) return unexpected(id.error());
  // The file id alone: the volume serial number is what a mount or a network
  // share may give anew. No creation time beside it: NTFS's id holds a
  // sequence number that changes when its record is reused for a later
  // folder, and wine reports the last write as the creation time.
  // A 64-bit id is written as earlier versions wrote the file index.
  char text[48];
  if (id->high != 0)
    std::snprintf(text, sizeof text, "file=%016llx%016llx", id->high, id->low);
  else
    std::snprintf(text, sizeof text, "file=%016llx", id->low);
  return std::string(text);
}

namespace {

OsResult<std::string> creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return unexpected(last_os_error());
  const unsigned long long ticks =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(ticks);
}

}  // namespace

OsResult<std::string> process_start_time(std::uint32_t pid) {
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return unexpected(last_os_error());
  return creation_time(h.get());
}

bool process_still_running(std::uint32_t pid, std::string_view start_time) {
  if (pid == 0 || start_time.empty()) return false;
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!h.valid()) return false;
  auto started = creation_time(h.get());
  if (!started || *started != start_time) return false;
  // An ended process stays openable while someone holds a handle to it.
  return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

bool program_running(const Path& executable) {
  if (executable.empty() || detail::holds_nul(executable)) return false;
  const std::wstring wanted = normalised_path(to_wide(executable));
  auto file_name = [](std::wstring_view path) {
    const auto slash = path.find_last_of(L"\\/");
    return path.substr(slash == std::wstring_view::npos ? 0 : slash + 1);
  };
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    // The snapshot's name first: normalising every image would ask the file system each time.
    std::wstring name = entry.szExeFile;
    if (!name.empty()) CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    if (name != file_name(wanted)) continue;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!process.valid()) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
    image.resize(size);
    // An ended process stays openable while someone holds a handle to it.
    if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) continue;
    if (normalised_path(image) == wanted) return true;
  }
  return false;
}

}  // namespace vvt::platform

// ------------------------------------------- waiting for another process

namespace vvt::platform {

bool wait_for_process_end(std::uint32_t pid, std::string_view start_time, std::chrono::milliseconds timeout) {
  if (pid == 0 || start_time.empty()) return true;
  // The handle names the process itself, never a later one given its id.
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!h.valid()) return true;
  if (auto started = creation_time(h.get()); !started || *started != start_time) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 60 * 1000));
    const DWORD waited = WaitForSingleObject(h.get(), wait);
    if (waited == WAIT_OBJECT_0) return true;
    if (waited != WAIT_TIMEOUT) return !process_still_running(pid, start_time);
    if (wait == 0) return false;
  }
}

OsResult<Path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return unexpected(last_os_error());
    if (n < buffer.size()) return win32::from_wide(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vvt::platform
