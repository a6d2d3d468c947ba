// Files and folders on Windows, through the wide-character API.
#include "platform/win32/wide.hpp"
#include "platform/win32/reparse.hpp"

#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/common/nul.hpp"
#include "platform/common/removal_hook.hpp"
#include "platform/platform.hpp"

namespace vvt::platform {

using win32::from_wide;
using win32::Handle;
using win32::to_wide;

namespace {

OsStatus fail() { return unexpected(last_os_error()); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Symbolic links and junctions are name surrogates; other reparse points
// (cloud placeholders, deduplicated files) are ordinary files and folders.
// No tag at all (wine reports its links so) is taken for a link.
bool is_link_tag(DWORD tag) { return tag == 0 || (tag & 0x20000000u) != 0; }

FileKind kind_of(DWORD attributes, DWORD reparse_tag) { return win32::kind_from_attributes(attributes, reparse_tag); }

std::optional<FileTime> time_of(FILETIME ft) {
  // 100-nanosecond ticks since 1601-01-01; the top bit set is no valid time.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (ticks > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  const Ticks since_unix(static_cast<std::int64_t>(ticks) - 116444736000000000LL);
  return FileTime(std::chrono::floor<std::chrono::microseconds>(since_unix));
}

// The entry's own data as its folder lists it: never follows a link.
std::optional<Metadata> listed_metadata(const Path& path) {
  if (path.find_first_of("*?") != Path::npos) return std::nullopt;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(to_wide(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;  // a root, or an error the handle will tell
  FindClose(find);
  const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
  Metadata m;
  m.kind = kind_of(data.dwFileAttributes, tag);
  m.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  m.readonly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  m.modified = time_of(data.ftLastWriteTime);
  return m;
}

OsResult<Metadata> metadata(const Path& path, bool follow) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  if (!follow) {
    if (auto listed = listed_metadata(path)) return *listed;
  }
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // needed to open folders
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(CreateFileW(to_wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) {
    const OsError e = last_os_error();
    // A file locked against every opening (a page file) is still listed by its folder.
    if (e.code == ERROR_SHARING_VIOLATION) {
      if (auto listed = listed_metadata(path); listed && (!follow || listed->kind != FileKind::Symlink)) return *listed;
    }
    return unexpected(e);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return unexpected(last_os_error());
  DWORD tag = 0;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag_info;
    // Unknown tag: take it for a link, the cautious reading.
    tag = GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag_info, sizeof tag_info)
              ? tag_info.ReparseTag
              : IO_REPARSE_TAG_SYMLINK;
  }
  Metadata m;
  m.kind = follow ? ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::File)
                  : kind_of(info.dwFileAttributes, tag);
  m.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  m.readonly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  m.modified = time_of(info.ftLastWriteTime);
  return m;
}

DWORD attributes_of(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

// `attributes` with its read-only and hidden marks replaced by `marks`; none
// left is "normal", the one value that stands alone.
DWORD with_marks(DWORD attributes, DWORD marks) {
  const DWORD out = (attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL)) | marks;
  return out != 0 ? out : FILE_ATTRIBUTE_NORMAL;
}

// Deletes a file, clearing the read-only mark first when that is what stops it.
OsStatus delete_file_wide(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return {};
  const DWORD err = GetLastError();
  const DWORD attrs = attributes_of(path);
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    if (SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(path.c_str())) return {};
      const DWORD again = GetLastError();
      SetFileAttributesW(path.c_str(), attrs);  // put the mark back on failure
      return unexpected(os_error_from_code(static_cast<int>(again)));
    }
  }
  return unexpected(os_error_from_code(static_cast<int>(err)));
}

OsStatus remove_dir_wide(const std::wstring& path) {
  if (RemoveDirectoryW(path.c_str())) return {};
  const DWORD err = GetLastError();
  const DWORD attrs = attributes_of(path);
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (RemoveDirectoryW(path.c_str())) return {};
  }
  return unexpected(os_error_from_code(static_cast<int>(err)));
}

struct FoundEntry {
  std::wstring name;
  DWORD attributes;
  DWORD reparse_tag;
};

// The entries of a folder in listing order, without "." and "..".
OsResult<std::vector<FoundEntry>> list_folder(const std::wstring& dir, OsError* late_error = nullptr) {
  std::wstring pattern = dir;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
  std::vector<FoundEntry> entries;
  for (;;) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") {
      // dwReserved0 holds the reparse tag for reparse points.
      const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
      entries.push_back({name, data.dwFileAttributes, tag});
    }
    if (!FindNextFileW(find, &data)) {
      const DWORD err = GetLastError();
      if (err != ERROR_NO_MORE_FILES && late_error != nullptr) *late_error = os_error_from_code(static_cast<int>(err));
      break;
    }
  }
  FindClose(find);
  return entries;
}

std::wstring join_wide(const std::wstring& dir, const std::wstring& name) {
  std::wstring out = dir;
  if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out += L'\\';
  return out + name;
}

// Deleting a tree by handles. Each entry is opened as itself (a link, not
// what it names) and checked to be the entry its folder listed, by volume
// and file id and by kind, before it is entered or deleted: a folder swapped
// for a link meanwhile (by any process of the user) cannot lead the deletion
// out of the tree.
constexpr DWORD kRemovalAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
constexpr DWORD kFolderRemovalAccess = kRemovalAccess | FILE_LIST_DIRECTORY | SYNCHRONIZE;

Handle open_itself(const std::wstring& path, DWORD access) {
  return Handle(CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

struct OpenedEntry {
  DWORD volume = 0;
  std::uint64_t id = 0;
  DWORD attributes = 0;
  bool is_link = false;
};

OsResult<OpenedEntry> opened_entry(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return unexpected(last_os_error());
  OpenedEntry e;
  e.volume = info.dwVolumeSerialNumber;
  e.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  e.attributes = info.dwFileAttributes;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    e.is_link = !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) || is_link_tag(tag.ReparseTag);
  }
  return e;
}

struct ListedEntry {
  std::wstring name;
  DWORD attributes;
  std::uint64_t id;
  bool is_link;
};

// What the folder open at `dir` holds, read through that handle.
OsResult<std::vector<ListedEntry>> list_by_handle(HANDLE dir) {
  std::vector<ListedEntry> entries;
  std::vector<std::uint64_t> storage(64 * 1024 / sizeof(std::uint64_t));  // aligned for the records
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(dir, kind, storage.data(), static_cast<DWORD>(storage.size() * 8))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return entries;
      return unexpected(last_os_error());
    }
    kind = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // EaSize holds the reparse tag of a reparse point.
        const bool reparse = (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        entries.push_back({std::move(name), record->FileAttributes, static_cast<std::uint64_t>(record->FileId.QuadPart),
                           reparse && is_link_tag(record->EaSize)});
      }
      if (record->NextEntryOffset == 0) break;
      bytes += record->NextEntryOffset;
    }
  }
}

// Marks the entry open at `h` for deletion. With POSIX semantics where the
// system has them, as DeleteFileW does: the name goes at once, also while
// another program holds the file open; else it goes when the last handle closes.
bool set_delete_disposition(HANDLE h) {
  // FileDispositionInfoEx with FILE_DISPOSITION_FLAG_DELETE | _POSIX_SEMANTICS;
  // mingw's headers declare them only for versions above the one we build for.
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  const DWORD posix = 0x1 | 0x2;
  if (SetFileInformationByHandle(h, kDispositionInfoEx, const_cast<DWORD*>(&posix), sizeof posix)) return true;
  const DWORD err = GetLastError();
  if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION) return false;
  FILE_DISPOSITION_INFO classic{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic) != 0;
}

// Deletes the entry open at `h`, clearing a read-only mark first when that
// is what stops it.
OsStatus delete_by_handle(HANDLE h) {
  if (set_delete_disposition(h)) return {};
  DWORD err = GetLastError();
  FILE_BASIC_INFO basic;
  if (err == ERROR_ACCESS_DENIED && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    const DWORD attributes = basic.FileAttributes;
    basic = FILE_BASIC_INFO{};  // times of 0 stay as they are
    basic.FileAttributes = with_marks(attributes, attributes & FILE_ATTRIBUTE_HIDDEN);
    if (SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
      if (set_delete_disposition(h)) return {};
      err = GetLastError();
      basic.FileAttributes = attributes;  // the mark back on failure
      SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
  }
  return unexpected(os_error_from_code(static_cast<int>(err)));
}

OsError changed_during_removal() {
  OsError e;
  e.message = "an entry changed while its folder was being deleted";
  return e;
}

// Deletes what the folder open at `dir` (at `path`, on `volume`) holds.
OsStatus remove_contents(HANDLE dir, const std::wstring& path, DWORD volume) {
  auto entries = list_by_handle(dir);
  if (!entries) return unexpected(entries.error());
  detail::folder_listed_for_removal(from_wide(path));
  for (const auto& listed : *entries) {
    const std::wstring child = join_wide(path, listed.name);
    const bool is_folder = !listed.is_link && (listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    Handle h = open_itself(child, is_folder ? kFolderRemovalAccess : kRemovalAccess);
    // Wine grants FILE_WRITE_ATTRIBUTES by opening the file for writing, which
    // a read-only file refuses to any user but root; DELETE is enough there,
    // and wine clears the mark through such a handle all the same.
    if (!h.valid() && !is_folder && GetLastError() == ERROR_ACCESS_DENIED)
      h = open_itself(child, DELETE | FILE_READ_ATTRIBUTES);
    if (!h.valid()) {
      const OsError e = last_os_error();
      if (e.not_found) continue;
      return unexpected(e);
    }
    auto opened = opened_entry(h.get());
    if (!opened) return unexpected(opened.error());
    if (opened->volume != volume || opened->id != listed.id || opened->is_link != listed.is_link ||
        ((opened->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != ((listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
      return unexpected(changed_during_removal());
    // A junction or folder link goes as itself, without entering it.
    if (is_folder) {
      if (auto emptied = remove_contents(h.get(), child, volume); !emptied) return emptied;
    }
    if (auto deleted = delete_by_handle(h.get()); !deleted) return deleted;
  }
  return {};
}

bool folder_is_empty(const std::wstring& dir) {
  auto entries = list_folder(dir);
  return entries && entries->empty();
}

bool is_real_folder(DWORD attrs) {
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

OsResult<Metadata> read_metadata(const Path& path) { return metadata(path, true); }
OsResult<Metadata> read_link_metadata(const Path& path) { return metadata(path, false); }

OsStatus create_dir_all(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  if (path.empty()) return {};
  const std::wstring w = to_wide(path);
  const DWORD existing = attributes_of(w);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_PATH_NOT_FOUND) {
    if (auto parent = path_parent(path); parent && !parent->empty() && *parent != path) {
      if (auto made = create_dir_all(*parent); !made) return made;
    }
    if (CreateDirectoryW(w.c_str(), nullptr)) return {};
    err = GetLastError();
  }
  // Made meanwhile by someone else is fine.
  const DWORD attrs = attributes_of(w);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  return unexpected(os_error_from_code(static_cast<int>(err)));
}

OsStatus copy_file(const Path& from, const Path& to) {
  if (detail::holds_nul(from) || detail::holds_nul(to)) return unexpected(detail::nul_in_path_error());
  // Contents and attributes; an existing target is replaced.
  const std::wstring source = to_wide(from);
  const std::wstring target = to_wide(to);
  // CopyFileW refuses a read-only or hidden target, for every user, so those
  // marks go first (and come back when the copy fails all the same).
  constexpr DWORD kMarks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  const DWORD target_attrs = attributes_of(target);
  const bool unmarked = target_attrs != INVALID_FILE_ATTRIBUTES && (target_attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                        (target_attrs & kMarks) != 0 && SetFileAttributesW(target.c_str(), with_marks(target_attrs, 0));
  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
    const OsError e = last_os_error();
    if (unmarked) SetFileAttributesW(target.c_str(), target_attrs);
    return unexpected(e);
  }
  // The copy's marks are its source's, also where the system kept the
  // replaced file's (wine does).
  const DWORD source_attrs = attributes_of(source);
  const DWORD copied_attrs = attributes_of(target);
  if (source_attrs != INVALID_FILE_ATTRIBUTES && copied_attrs != INVALID_FILE_ATTRIBUTES &&
      (copied_attrs & kMarks) != (source_attrs & kMarks))
    SetFileAttributesW(target.c_str(), with_marks(copied_attrs, source_attrs & kMarks));
  return {};
}

OsStatus remove_file(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  return delete_file_wide(to_wide(path));
}

OsStatus remove_dir_all(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  const std::wstring w = to_wide(path);
  auto meta = read_link_metadata(path);
  if (!meta) return unexpected(meta.error());
  // A link given as the folder is removed itself; its target stays.
  if (meta->kind == FileKind::Symlink) {
    const DWORD attrs = attributes_of(w);
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? remove_dir_wide(w) : delete_file_wide(w);
  }
  if (meta->kind != FileKind::Directory) return unexpected(os_error_from_code(ERROR_DIRECTORY));
  Handle folder = open_itself(w, kFolderRemovalAccess);
  if (!folder.valid()) return fail();
  auto opened = opened_entry(folder.get());
  if (!opened) return unexpected(opened.error());
  if (opened->is_link || (opened->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return unexpected(changed_during_removal());
  if (auto emptied = remove_contents(folder.get(), w, opened->volume); !emptied) return emptied;
  return delete_by_handle(folder.get());
}

OsStatus rename_path(const Path& from, const Path& to) {
  if (detail::holds_nul(from) || detail::holds_nul(to)) return unexpected(detail::nul_in_path_error());
  const std::wstring src = to_wide(from);
  const std::wstring dst = to_wide(to);
  if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD err = GetLastError();
  // Moving a folder onto a folder: an empty target is replaced, a full one
  // is "directory not empty" (145), whatever the file system answered.
  if (err == ERROR_ACCESS_DENIED || err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS ||
      err == ERROR_DIR_NOT_EMPTY) {
    const DWORD dst_attrs = attributes_of(dst);
    if (is_real_folder(dst_attrs)) {
      if (!folder_is_empty(dst)) return unexpected(os_error_from_code(ERROR_DIR_NOT_EMPTY));
      const DWORD src_attrs = attributes_of(src);
      if (src_attrs != INVALID_FILE_ATTRIBUTES && (src_attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          RemoveDirectoryW(dst.c_str())) {
        if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
        const DWORD again = GetLastError();
        CreateDirectoryW(dst.c_str(), nullptr);  // leave the target as it was
        return unexpected(os_error_from_code(static_cast<int>(again)));
      }
    }
  }
  return unexpected(os_error_from_code(static_cast<int>(err)));
}

OsResult<std::string> read_file_bytes(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  Handle h(CreateFileW(to_wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return unexpected(last_os_error());
  std::string data;
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return unexpected(last_os_error());
    if (got == 0) break;
    data.append(buffer.data(), got);
  }
  return data;
}

namespace {

OsStatus write_all(HANDLE h, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return fail();
    done += written;
  }
  return {};
}

}  // namespace

OsStatus write_file(const Path& path, std::string_view bytes) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  Handle h(CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail();
  return write_all(h.get(), bytes);
}

OsStatus write_file_replacing(const Path& path, std::string_view bytes) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  const std::wstring target = to_wide(path);
  // A name of our own (CREATE_NEW never takes over what another left), then
  // renamed over the target, which replaces a link rather than following it.
  static std::atomic<unsigned> serial{0};
  std::wstring temp;
  Handle h;
  for (int attempt = 0; !h.valid() && attempt < 100; ++attempt) {
    temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(serial++) + L".tmp";
    h = Handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS) return fail();
  }
  if (!h.valid()) return fail();
  OsStatus written = write_all(h.get(), bytes);
  h.reset();
  if (written && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) written = fail();
  if (!written) DeleteFileW(temp.c_str());
  return written;
}

OsStatus set_readonly(const Path& path, bool readonly) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  const std::wstring w = to_wide(path);
  const DWORD attrs = attributes_of(w);
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail();
  const DWORD wanted = readonly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~FILE_ATTRIBUTE_READONLY);
  if (wanted != attrs && !SetFileAttributesW(w.c_str(), wanted)) return fail();
  return {};
}

OsStatus sync_to_disk(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  Handle h(CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail();
  if (!FlushFileBuffers(h.get())) return fail();
  return {};
}

OsResult<std::vector<OsResult<DirEntry>>> read_dir(const Path& path) {
  if (detail::holds_nul(path)) return unexpected(detail::nul_in_path_error());
  OsError late;
  late.code = -1;
  auto found = list_folder(to_wide(path), &late);
  if (!found) return unexpected(found.error());
  std::vector<OsResult<DirEntry>> entries;
  for (const auto& e : *found) {
    std::string name = from_wide(e.name);
    entries.push_back(DirEntry{join_path(path, name), name, kind_of(e.attributes, e.reparse_tag)});
  }
  if (late.code != -1) entries.push_back(unexpected(late));
  return entries;
}

namespace win32 {

FileKind kind_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(reparse_tag)) return FileKind::Symlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Directory;
  return FileKind::File;
}

namespace {

// The mount-point reparse data of a junction, laid out as the file system expects.
struct MountPointReparseHeader {
  DWORD reparse_tag;
  WORD reparse_data_length;
  WORD reserved;
  WORD substitute_name_offset;
  WORD substitute_name_length;
  WORD print_name_offset;
  WORD print_name_length;
  // followed by the two names, each ending in a NUL
};

}  // namespace

std::vector<unsigned char> junction_reparse_data(std::wstring_view full_target) {
  const std::wstring print(full_target);
  const std::wstring substitute = L"\\??\\" + print;
  const std::size_t name_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(MountPointReparseHeader) + name_bytes, 0);
  MountPointReparseHeader header{};
  header.reparse_tag = IO_REPARSE_TAG_MOUNT_POINT;
  // Everything after the first eight bytes (tag, length, reserved).
  header.reparse_data_length = static_cast<WORD>(buffer.size() - 8);
  header.substitute_name_offset = 0;
  header.substitute_name_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_name_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  header.print_name_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  unsigned char* names = buffer.data() + sizeof header;
  std::memcpy(names, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(names + header.print_name_offset, print.c_str(), (print.size() + 1) * sizeof(wchar_t));
  return buffer;
}

}  // namespace win32

OsStatus create_dir_link(const Path& target, const Path& link) {
  if (detail::holds_nul(target) || detail::holds_nul(link)) return unexpected(detail::nul_in_path_error());
  const std::wstring wtarget = to_wide(target);
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(wtarget.c_str(), MAX_PATH * 4, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 4) return fail();
  std::wstring print(full, n);
  while (print.size() > 3 && print.back() == L'\\') print.pop_back();
  std::vector<unsigned char> buffer = win32::junction_reparse_data(print);

  const std::wstring wlink = to_wide(link);
  if (!CreateDirectoryW(wlink.c_str(), nullptr)) return fail();
  Handle h(CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    const OsError e = last_os_error();
    RemoveDirectoryW(wlink.c_str());
    return unexpected(e);
  }
  DWORD returned = 0;
  if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                       0, &returned, nullptr)) {
    const OsError e = last_os_error();
    h.reset();
    RemoveDirectoryW(wlink.c_str());
    return unexpected(e);
  }
  return {};
}

}  // namespace vvt::platform
