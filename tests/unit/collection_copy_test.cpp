// The folder copy and the time-stamped bug-report name, on the real file system.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "commands/collection_support.hpp"
#include "support/support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vvt {
namespace {

namespace os = platform;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

// Reads the entry's own metadata without following a link, so a link to a folder is judged as the
// link itself.
bool is_dir(const os::Path& p) {
  auto m = os::read_link_metadata(p);
  return m && m->kind == os::FileKind::Directory;
}

TEST(CopyDirAll, CopiesTreeIntoNewParentsAndMergesIntoExistingFolder) {
  TempDir tmp;
  const auto src = tmp.join("src");
  write_text_file(os::join_path(src, "top.txt"), "top");
  write_text_file(os::join_path(os::join_path(os::join_path(src, "a"), "b"), "deep.log"), "deep");
  // An empty folder has no file to carry it along, so the copy has to create folders on its own.
  ASSERT_TRUE(os::create_dir_all(os::join_path(src, "empty")));

  // Two missing parents sit above the destination, so copy_dir_all must create the whole chain.
  const auto dest = os::join_path(os::join_path(tmp.join("x"), "y"), "dest");
  ASSERT_TRUE(copy_dir_all(src, dest));
  EXPECT_EQ(read_text_file(os::join_path(dest, "top.txt")), "top");
  EXPECT_EQ(read_text_file(os::join_path(os::join_path(os::join_path(dest, "a"), "b"), "deep.log")), "deep");
  EXPECT_TRUE(is_dir(os::join_path(dest, "empty")));

  // A second copy replaces files of the same name and removes nothing.
  write_text_file(os::join_path(src, "top.txt"), "newer");
  // A file present only in the destination; merging into the folder must leave it in place.
  write_text_file(os::join_path(dest, "mine.txt"), "kept");
  ASSERT_TRUE(copy_dir_all(src, dest));
  EXPECT_EQ(read_text_file(os::join_path(dest, "top.txt")), "newer");
  EXPECT_EQ(read_text_file(os::join_path(dest, "mine.txt")), "kept");
}

TEST(CopyDirAll, DestinationIsCreatedBeforeTheSourceIsOpened) {
  TempDir tmp;
  write_text_file(tmp.join("a-file"), "not a folder");
  // Both a missing source and a source that is a plain file must fail, yet the destination folder
  // exists afterwards, since it is made before the source is read.
  for (const char* source : {"missing", "a-file"}) {
    const auto dest = os::join_path(tmp.join("out"), source);
    auto copied = copy_dir_all(tmp.join(source), dest);
    EXPECT_FALSE(copied) << source;
    if (!copied) {
      // A failure carries a readable message, not only a false status.
      EXPECT_FALSE(copied.error().message.empty());
    }
    EXPECT_TRUE(is_dir(dest)) << source;
  }
}

TEST(CopyDirAll, LinkToFolderIsNotEntered) {
  TempDir tmp;
  const auto target = tmp.join("elsewhere");
  write_text_file(os::join_path(target, "inner.txt"), "inner");
  const auto src = tmp.join("src");
  ASSERT_TRUE(os::create_dir_all(src));
  // Where folder links cannot be made, the test is skipped rather than failed.
  if (auto linked = os::create_dir_link(target, os::join_path(src, "link")); !linked)
    GTEST_SKIP() << "no folder links here: " << linked.error().message;

  const auto dest = tmp.join("dest");
  auto copied = copy_dir_all(src, dest);
  // The link goes to the file copy, which cannot copy a folder: that ends the copy.
  EXPECT_FALSE(copied);
  // Neither a folder nor the link's contents appear under the destination, and the file behind the
  // link is left as it was.
  EXPECT_FALSE(is_dir(os::join_path(dest, "link")));
  EXPECT_FALSE(os::path_exists(os::join_path(os::join_path(dest, "link"), "inner.txt")));
  EXPECT_EQ(read_text_file(os::join_path(target, "inner.txt")), "inner");
}

TEST(CopyDirAll, LinkToFileIsCopiedAsAFile) {
  TempDir tmp;
  const auto target = tmp.join("real.txt");
  write_text_file(target, "real");
  const auto src = tmp.join("src");
  ASSERT_TRUE(os::create_dir_all(src));
  std::error_code ec;
  // Where the link cannot be created, the test is skipped.
  std::filesystem::create_symlink(target, os::join_path(src, "link.txt"), ec);
  if (ec) GTEST_SKIP() << "no file links here: " << ec.message();

  const auto dest = tmp.join("dest");
  ASSERT_TRUE(copy_dir_all(src, dest));
  auto meta = os::read_link_metadata(os::join_path(dest, "link.txt"));
  ASSERT_TRUE(meta);
  // The copy is a regular file holding the target's text, not another link.
  EXPECT_EQ(meta->kind, os::FileKind::File);
  EXPECT_EQ(read_text_file(os::join_path(dest, "link.txt")), "real");
}

TEST(CopyDirAll, FilesKeepTheirBytesAndPermissionBits) {
  TempDir tmp;
  const auto src = tmp.join("src");
  // Larger than one read buffer, with every byte value.
  std::string big(3 * 65536 + 17, '\0');
  // Multiplying by 7 and wrapping into a char passes through all 256 byte values, since 7 shares
  // no factor with 256; for example i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_text_file(os::join_path(src, "big.bin"), big);
  write_text_file(os::join_path(src, "empty.txt"), "");
#ifndef _WIN32
  namespace fs = std::filesystem;
  const auto tool = os::join_path(src, "tool.sh");
  write_text_file(tool, "#!/bin/sh\n");
  // Mode 0750: the copy must keep exactly these bits, execute included.
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A file whose size reads 0 although it has contents.
  std::error_code ec;
  // The copy must read until the end of the file instead of trusting the reported size; if the
  // link cannot be made, ec stays set and its check below is skipped.
  fs::create_symlink("/proc/self/status", os::join_path(src, "status"), ec);
#endif
  const auto dest = tmp.join("dest");
  // A stale file twice as long sits at the target, so the copy must cut it down, or bytes past the
  // new end would remain.
  write_text_file(os::join_path(dest, "big.bin"), std::string(big.size() * 2, 'z'));
  ASSERT_TRUE(copy_dir_all(src, dest));
  EXPECT_EQ(read_text_file(os::join_path(dest, "big.bin")), big);
  EXPECT_EQ(read_text_file(os::join_path(dest, "empty.txt")), "");
#ifndef _WIN32
  EXPECT_EQ(fs::status(os::join_path(dest, "tool.sh")).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  if (!ec) {
    // Linux status text begins with "Name:", so a match shows the contents were read through the
    // link.
    EXPECT_TRUE(read_text_file(os::join_path(dest, "status")).starts_with("Name:"));
  }
#endif
}

#ifndef _WIN32
// What a second collection into the same folder meets: the first one's
// copies of read-only logs are read-only too, and must be replaced; and what
// is not a regular file (in the source or at the target's name) fails at once
// instead of waiting for a writer or reader that never comes.
TEST(FileCopy, ReplacesReadOnlyCopiesAndRefusesWhatIsNotAFileAtOnce) {
  // Root ignores file modes, so the checks run as an ordinary user; without one they would prove
  // nothing.
  const auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << "running as root with no user \"nobody\": file modes cannot be tried here";
  TempDir tmp;
  auto in = [&](std::initializer_list<const char*> parts) {
    std::string p = tmp.path();
    for (const char* part : parts) p = os::join_path(p, part);
    return p;
  };
  // Sources and the first collection's copies are all made read-only (0444), as a second
  // collection into the same folder would find them.
  for (const auto& [path, text] : {std::pair{in({"src", "log", "render.log"}), "second"},
                                   std::pair{in({"src", "_BugReport.txt"}), "second"},
                                   std::pair{in({"dest", "log", "render.log"}), "first"},
                                   std::pair{in({"dest", "_BugReport.txt"}), "first"}}) {
    write_text_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  }
  // A plain file beside the FIFO, so the folder copy meets the FIFO among ordinary entries.
  write_text_file(in({"fifo", "a.log"}), "a");
  ASSERT_EQ(::mkfifo(in({"fifo", "pipe"}).c_str(), 0666), 0);
  // A FIFO sits where the copied report should go; opening it for writing would block while no
  // reader exists.
  ASSERT_EQ(::mkfifo(in({"dest", "pipe.txt"}).c_str(), 0666), 0);
  ASSERT_TRUE(os::create_dir_all(in({"socket"})));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = in({"socket", "sock"});
  // sun_path is a fixed array; the zero-filled address supplies the terminating zero only if the
  // path is strictly shorter than the array.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The whole tree, sockets and FIFOs included, goes to the ordinary user, so any failure comes
  // from modes and not from ownership.
  test::give_to_ordinary_user(*user, tmp.path());

  // Each case returns empty text on success and otherwise what went wrong, matching what
  // run_as_ordinary_user hands back.
  auto failure = [](const os::OsStatus& s) { return s ? std::string() : s.error().message; };
  auto replaced = [&](const os::Path& path) -> std::string {
    auto text = os::read_file_bytes(path);
    struct stat st;
    if (!text || *text != "second") return path + " was not replaced";
    // The replaced file must carry its source's 0444 mode even though the old copy at that name
    // was read-only too.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0444) return path + " lost its source's mode";
    return "";
  };
  // For these cases success is the failure: any copy that completes did not refuse the thing that
  // is not a regular file.
  auto refused = [](const os::OsStatus& s) { return s ? std::string("copied") : std::string(); };
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"read-only copies in a folder",
       [&] {
         auto copied = failure(copy_dir_all(in({"src", "log"}), in({"dest", "log"})));
         return copied.empty() ? replaced(in({"dest", "log", "render.log"})) : copied;
       }},
      {"a read-only bug report",
       [&] {
         auto copied = failure(os::copy_file(in({"src", "_BugReport.txt"}), in({"dest", "_BugReport.txt"})));
         return copied.empty() ? replaced(in({"dest", "_BugReport.txt"})) : copied;
       }},
      {"a FIFO in the folder", [&] { return refused(copy_dir_all(in({"fifo"}), in({"out", "fifo"}))); }},
      {"a socket in the folder", [&] { return refused(copy_dir_all(in({"socket"}), in({"out", "socket"}))); }},
      {"a FIFO at the target's name",
       [&] { return refused(os::copy_file(in({"src", "_BugReport.txt"}), in({"dest", "pipe.txt"}))); }},
      {"a device", [&] { return refused(os::copy_file("/dev/zero", in({"dest", "zero"}))); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    auto answer = test::run_as_ordinary_user(*user, run);
    // If the child cannot switch user, none of the cases can be tried, so the whole test is
    // skipped.
    if (!answer) GTEST_SKIP() << "cannot become uid " << user->uid << " here to try file modes";
    EXPECT_EQ(*answer, "");
  }
  ::close(sock);
}
#else
// CopyFileW refuses a read-only or hidden target for every user; the copy
// replaces it all the same and takes its source's attributes.
TEST(FileCopy, ReplacesReadOnlyAndHiddenTargetsWithTheSourcesAttributes) {
  TempDir tmp;
  // Rows pair the source's attributes with the target's; in the third, the target is both hidden
  // and read-only.
  const std::pair<DWORD, DWORD> cases[] = {
      // source's attributes, target's
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY},
      {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
  };
  int row = 0;
  for (const auto& [source_attrs, target_attrs] : cases) {
    SCOPED_TRACE(row);
    const auto source = tmp.join("source" + std::to_string(row) + ".txt");
    const auto target = tmp.join("target" + std::to_string(row++) + ".txt");
    write_text_file(source, "second");
    write_text_file(target, "first");
    const auto wide = [](const std::string& p) { return std::wstring(p.begin(), p.end()); };  // ASCII paths
    ASSERT_TRUE(SetFileAttributesW(wide(source).c_str(), source_attrs));
    ASSERT_TRUE(SetFileAttributesW(wide(target).c_str(), target_attrs));
    auto copied = os::copy_file(source, target);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(read_text_file(target), "second");
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    // Only read-only and hidden are compared, since the system may set other attributes on a
    // written file.
    EXPECT_EQ(GetFileAttributesW(wide(target).c_str()) & kept, source_attrs & kept);
    // Attributes are cleared so that TempDir can remove both files afterwards.
    for (const auto& p : {source, target}) SetFileAttributesW(wide(p).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}
#endif

TEST(TimestampedBugReportName, UsesTheReportsOwnLocalModificationTime) {
  TempDir tmp;
  const auto report = tmp.join("_BugReport.txt");
  write_text_file(report, "report");
  struct Case {
    int y, mo, d, h, mi;
    const char* name;
  };
  const Case cases[] = {
      {2025, 3, 22, 9, 5, "_BugReport (March 22nd 2025 - 0905).txt"},
      {2024, 11, 11, 23, 59, "_BugReport (November 11th 2024 - 2359).txt"},
      {2023, 1, 31, 0, 0, "_BugReport (January 31st 2023 - 0000).txt"},
      {2022, 8, 3, 12, 30, "_BugReport (August 3rd 2022 - 1230).txt"},
  };
  for (const auto& c : cases) {
    // Seconds are set to 30 and must not show in the name, which stops at the minute.
    test::set_local_mtime(report, c.y, c.mo, c.d, c.h, c.mi, 30);
    // For example 09:05 on March 22nd 2025 gives "March 22nd 2025 - 0905", with hour and minute
    // zero-padded into four digits.
    EXPECT_EQ(timestamped_bug_report_name(report), std::optional<std::string>(c.name));
  }
  // A missing report gives no name rather than one stamped with some other time.
  EXPECT_EQ(timestamped_bug_report_name(tmp.join("missing.txt")), std::nullopt);
}


// A modification time in seconds since 1970 (UTC), set through the system:
// the standard clocks cannot hold the times this is for.
bool set_mtime_since_1970(const std::string& path, std::int64_t seconds) {
#ifdef _WIN32
  // The first call asks for the length, terminating zero included; the second fills the buffer of
  // that length.
  std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  HANDLE h = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts 100-nanosecond ticks from the start of 1601, so the seconds are shifted to
  // that start and then multiplied by ten million.
  const auto ticks = static_cast<std::uint64_t>((seconds + 11644473600LL) * 10000000LL);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // Only the last-write time is set; the two null arguments leave creation and access times as
  // they are.
  const bool ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
  CloseHandle(h);
  return ok;
#else
  // UTIME_OMIT leaves the access time alone; the second entry sets the modification time in whole
  // seconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// Outside 1677 to 2262 a time no longer fits the clock's nanoseconds: it
// gets its own date, or (where the system gives it no local date) no name.
TEST(TimestampedBugReportName, TimesBeyondTheClocksRangeKeepTheirDate) {
#ifdef _WIN32
  // Windows takes its zone from system settings, so the test goes on only if the epoch reads as
  // midnight on the 1st locally, as it does in UTC.
  auto epoch = os::to_local_date_time(std::chrono::sys_seconds{});
  if (!epoch || epoch->tm_hour != 0 || epoch->tm_mday != 1) GTEST_SKIP() << "the local zone here is not UTC";
#else
  struct ZoneReset {
    // Declared before tz, so it is destroyed after it and tzset then picks up the restored TZ.
    ~ZoneReset() { tzset(); }
  } zone_reset;  // after TZ is restored
  test::ScopedEnv tz("TZ", "UTC0");
  // tzset makes the C library read TZ again; without it, the zone read earlier would still apply.
  tzset();
  // tmpfs holds times that ext4 cannot (before 1901), where this user may
  // write there (a chroot's /dev/shm can be a plain folder of root's).
  std::optional<test::ScopedEnv> tmp_dir;
  if (::access("/dev/shm", W_OK) == 0) tmp_dir.emplace("TMPDIR", "/dev/shm");
#endif
  TempDir tmp;
  const auto report = tmp.join("_BugReport.txt");
  write_text_file(report, "report");
  using namespace std::chrono;
  const std::pair<sys_seconds, const char*> cases[] = {
      {sys_days{year{2300} / June / 13} + hours{12} + minutes{25}, "_BugReport (June 13th 2300 - 1225).txt"},
      {sys_days{year{1650} / February / 1} + hours{8}, "_BugReport (February 1st 1650 - 0800).txt"},
      {sys_days{year{999} / March / 22} + hours{9} + minutes{5}, "_BugReport (March 22nd 0999 - 0905).txt"},
  };
  for (const auto& [when, name] : cases) {
#ifdef _WIN32
    // FILETIME cannot hold a time before 1601, so the year-999 case is passed over on Windows.
    if (when < sys_days{year{1601} / January / 1}) continue;  // before any FILETIME
#endif
    // Raw seconds are used because a seconds count this far out is still exact where a nanosecond
    // count would overflow.
    ASSERT_TRUE(set_mtime_since_1970(report, when.time_since_epoch().count())) << name;
    auto meta = os::read_metadata(report);
    ASSERT_TRUE(meta && meta->modified);
    // A file system that rounds or clamps the time reads back something else; that case is
    // reported and passed over instead of failing.
    if (*meta->modified != when) {
      std::cout << "this file system cannot hold the time of " << name << "\n";
      continue;
    }
    const auto got = timestamped_bug_report_name(report);
#ifdef _WIN32
    // On Windows the name may be absent where the system gives no local date, but when one comes
    // it must be right.
    if (got) {
      EXPECT_EQ(*got, name);
    }
#else
    // Year 999 must be padded to four digits, as "0999" in the expected name shows.
    EXPECT_EQ(got, std::optional<std::string>(name));
#endif
  }
}


// The stamp is local time at the report's own date, not UTC: a zone far from
// UTC moves the hour and, here, the day.
TEST(TimestampedBugReportName, FollowsTheLocalTimeZone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows takes the zone from its settings, not from TZ";
#else
  TempDir tmp;
  const auto report = tmp.join("_BugReport.txt");
  write_text_file(report, "report");
  using namespace std::chrono;
  // 23:20 UTC on March 21st: 5:45 east of UTC moves it to 05:05 on the 22nd, three hours west to
  // 20:20 on the 21st.
  const sys_seconds when = sys_days{year{2025} / March / 21} + hours{23} + minutes{20};
  std::filesystem::last_write_time(report, file_clock::from_sys(when));
  // POSIX TZ offsets carry the opposite sign: "<+0545>-5:45" lies east of UTC and "<-03>3" west of
  // it.
  const std::pair<const char*, const char*> zones[] = {
      {"<+0545>-5:45", "_BugReport (March 22nd 2025 - 0505).txt"},
      {"<-03>3", "_BugReport (March 21st 2025 - 2020).txt"},
      {"UTC0", "_BugReport (March 21st 2025 - 2320).txt"},
  };
  for (const auto& [zone, name] : zones) {
    // Each zone is restored when its loop turn ends, before the next one is set.
    test::ScopedEnv tz("TZ", zone);
    tzset();
    EXPECT_EQ(timestamped_bug_report_name(report), std::optional<std::string>(name)) << zone;
  }
  // Reads TZ again after the last ScopedEnv has put it back, so later tests see the original zone.
  tzset();
#endif
}

}  // namespace
}  // namespace vvt
