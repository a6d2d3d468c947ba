// The preference-path check that follows a collection's launch, driven by
// the console log the desktop-program stand-in writes.
#include "collection_sandbox.hpp"
#include "fs_lock.hpp"

namespace vvt::test {
namespace {

const std::string kBuiltIn = "LVX 2025.1 Built In Halvane Log";
const std::string kAssumedStamp = "_BugReport (March 22nd 2025 - 0905).txt";

std::vector<std::string> check_head(const std::string& found) {
  return {"Starting preference path check (5s delay)...", "Checking console log for actual preferences path...",
          "Found actual prefs path: " + found};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The folder the program really uses, with logs and a newer bug report.
std::string make_real_prefs(CollectionSandbox& s) {
  const auto real = os::join_path(s.varnix, "Varnix Lumivex 2025.1_Real");
  write_text_file(os::join_path(real, "halvane/log/real.log"), "real renderer log\n");
  write_text_file(os::join_path(real, "_bugreports/_BugReport.txt"), "real bug report\n");
  set_local_mtime(os::join_path(real, "_bugreports/_BugReport.txt"), 2025, 4, 1, 18, 45);
  return real;
}

TEST(PrefsCheck, EqualPathDespiteSeparatorsAndDriveCaseIsConfirmed) {
  CollectionSandbox s;
  std::string reported = forward_slashes(s.prefs) + "/";
  if (reported.size() > 1 && reported[1] == ':') reported[0] = static_cast<char>(reported[0] ^ 0x20);
  s.set_standin("prefs_path=" + reported + "\n");
  ASSERT_TRUE(s.collect().ok);
  expect_lines(s.check_lines(), check_head(reported) + std::vector<std::string>{"Initial preferences path confirmed as correct."},
               "check");
  EXPECT_TRUE(os::path_exists(os::join_path(s.target, kAssumedStamp)));
}

TEST(PrefsCheck, MismatchRemovesWrongCopiesThenCopiesFromTheRealFolder) {
  CollectionSandbox s;
  const auto real = make_real_prefs(s);
  const auto real_fwd = forward_slashes(real);
  s.set_standin("prefs_path=" + real_fwd + "\n");
  ASSERT_TRUE(s.collect().ok);
  expect_lines(s.check_lines(),
               check_head(real_fwd) + std::vector<std::string>{
                   "Preference path mismatch detected! Correcting copied logs...",
                   "Removed initially copied Halvane logs.", "Removed initially copied _BugReport.txt.",
                   "Removed initially copied timestamped bug report.", "Re-copied Halvane logs from correct path.",
                   "Re-copied _BugReport.txt from correct path.", "Re-copied timestamped bug report from correct path."},
               "check");
  const auto built_in = os::join_path(s.target, kBuiltIn);
  EXPECT_EQ(read_text_file(os::join_path(built_in, "real.log")), "real renderer log\n");
  EXPECT_FALSE(os::path_exists(os::join_path(built_in, "halvane.log")));
  EXPECT_FALSE(os::path_exists(os::join_path(built_in, "old")));
  EXPECT_EQ(read_text_file(os::join_path(s.target, "_BugReport.txt")), "real bug report\n");
  EXPECT_EQ(read_text_file(os::join_path(s.target, "_BugReport (April 1st 2025 - 1845).txt")), "real bug report\n");
  EXPECT_FALSE(os::path_exists(os::join_path(s.target, kAssumedStamp)));
  // The global logs are the collection's alone.
  EXPECT_TRUE(os::path_exists(os::join_path(os::join_path(s.target, "Halvane Log"), "global.log")));
}

TEST(PrefsCheck, EmptyAppDataPathGetsEverythingFromTheReportedFolder) {
  CollectionSandbox s;
  const auto real = make_real_prefs(s);
  s.set_standin("prefs_path=" + forward_slashes(real) + "\n");
  LvxInstallation inst = s.installation();
  inst.app_data_path = "";
  ASSERT_TRUE(s.collect(inst, s.target).ok);
  expect_lines(s.check_lines(),
               check_head(forward_slashes(real)) + std::vector<std::string>{
                   "Preference path mismatch detected! Correcting copied logs...",
                   "Re-copied Halvane logs from correct path.", "Re-copied _BugReport.txt from correct path.",
                   "Re-copied timestamped bug report from correct path."},
               "check");
  EXPECT_TRUE(os::path_exists(os::join_path(os::join_path(s.target, kBuiltIn), "real.log")));
  EXPECT_TRUE(os::path_exists(os::join_path(s.target, "_BugReport (April 1st 2025 - 1845).txt")));
}

TEST(PrefsCheck, AReportedFolderThatDoesNotExistKeepsTheInitialCopies) {
  // Percent escapes are taken as written, so such a path names no folder;
  // nor does an empty one.
  for (const bool escaped : {true, false}) {
    CollectionSandbox s;
    const std::string reported =
        escaped ? forward_slashes(os::join_path(s.varnix, "Varnix%20Lumivex%202025.1_Pro")) : "";
    s.set_standin("prefs_path=" + reported + "\n");
    ASSERT_TRUE(s.collect().ok) << reported;
    expect_lines(s.check_lines(),
                 check_head(reported) +
                     std::vector<std::string>{"Found prefs path does not exist; keeping the initially copied logs."},
                 reported.c_str());
    EXPECT_EQ(read_text_file(os::join_path(os::join_path(s.target, kBuiltIn), "halvane.log")), "assumed renderer log\n")
        << reported;
    EXPECT_EQ(read_text_file(os::join_path(s.target, "_BugReport.txt")), "assumed bug report\n") << reported;
    EXPECT_TRUE(os::path_exists(os::join_path(s.target, kAssumedStamp))) << reported;
  }
}

TEST(PrefsCheck, NoMarkerOrNoLogLeavesTheInitialCopies) {
  struct Case {
    const char* name;
    std::string standin;
    bool folder_at_log;  // the log cannot be written or read, as if not there yet
    std::string last_line;
  };
  // The check reads once the program has said it wrote its log, so a log
  // that is not there yet is shown by a folder in its place.
  const Case cases[] = {
      {"no marker", "", false, "Could not find 'Prefs path' line in console log after 5s."},
      {"no readable log", "prefs_path=C:/Elsewhere\n", true, "Failed to read console log file after 5s: {error}"},
      {"log not UTF-8", "prefs_path=C:/Else\xffwhere\n", false, "Failed to read console log file after 5s: {error}"},
  };
  for (const auto& c : cases) {
    CollectionSandbox s;
    s.set_standin(c.standin);
    if (c.folder_at_log) {
      ASSERT_TRUE(os::create_dir_all(os::join_path(s.target, "LVX 2025.1 Console Log.txt")));
    }
    const Answer answer = s.collect();
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.raw;
    auto made = s.collection_lines();
    ASSERT_EQ(made.size(), 8u) << c.name;
    expect_lines({made[2], made[3], made[4]},
                 {"Initial built-in Halvane logs copied.", "Initial _BugReport.txt copied.",
                  "Initial timestamped bug report copied."},
                 c.name);
    expect_lines(s.check_lines(),
                 {"Starting preference path check (5s delay)...", "Checking console log for actual preferences path...",
                  c.last_line},
                 c.name);
    EXPECT_TRUE(os::path_exists(os::join_path(os::join_path(s.target, kBuiltIn), "halvane.log"))) << c.name;
    EXPECT_TRUE(os::path_exists(os::join_path(s.target, "_BugReport.txt"))) << c.name;
    EXPECT_TRUE(os::path_exists(os::join_path(s.target, kAssumedStamp))) << c.name;
  }
}

TEST(PrefsCheck, CopiesThatCannotBeRemovedAreReportedAndTheCheckGoesOn) {
  if (auto why = lock_refusal_missing(false); !why.empty()) GTEST_SKIP() << why;
  CollectionSandbox s;
  const auto real = make_real_prefs(s);
  const auto real_fwd = forward_slashes(real);
  s.set_standin("prefs_path=" + real_fwd + "\n");

  // The check waits until two of the copies are held the way a viewer would hold them.
  *s.check_may_read = false;
  Answer answer = invoke(s.app, "collect_data_and_launch_app", s.args(s.installation(), s.target));
  ASSERT_TRUE(answer.ok) << answer.raw;
  const auto built_in = os::join_path(s.target, kBuiltIn);
  const auto plain = os::join_path(s.target, "_BugReport.txt");
  FsLock held_log(os::join_path(built_in, "halvane.log"));
  FsLock held_report(plain);
  *s.check_may_read = true;
  ASSERT_EQ(held_log.error() + held_report.error(), "");
  ASSERT_TRUE(Runtime::shared().wait_idle(CollectionSandbox::kCheckLimit));

  expect_lines(s.check_lines(),
               check_head(real_fwd) + std::vector<std::string>{
                   "Preference path mismatch detected! Correcting copied logs...",
                   "Error removing initial Halvane logs at " + built_in, "Error removing initial _BugReport.txt at " + plain,
                   "Removed initially copied timestamped bug report.", "Re-copied Halvane logs from correct path.",
                   "Error re-copying _BugReport.txt from " + os::join_path(real_fwd, "_bugreports/_BugReport.txt"),
                   "Re-copied timestamped bug report from correct path."},
               "check");
  held_log.release();
  held_report.release();
  EXPECT_EQ(read_text_file(os::join_path(built_in, "real.log")), "real renderer log\n");
  EXPECT_EQ(read_text_file(plain), "assumed bug report\n");
  EXPECT_TRUE(os::path_exists(os::join_path(s.target, "_BugReport (April 1st 2025 - 1845).txt")));
}

}  // namespace
}  // namespace vvt::test
