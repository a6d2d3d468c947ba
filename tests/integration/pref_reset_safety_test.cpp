// The preference-reset test, its revert and the close-time clean-up over
// every state of the two folders and the faults that can meet them. In no
// row may the user's own preferences be lost.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <thread>

#include "commands/commands.hpp"
#include "records/records.hpp"
#include "fs_lock.hpp"
#include "support/support.hpp"

namespace vvt::test {
namespace {

namespace os = platform;

enum class Folder { Absent, User, Fresh };
enum class Op { Test, TestUnstartable, Revert, Cleanup };
enum class Fault { None, FreshFileHeld, OldCannotMove, RootCannotMove, FreshLinksIntoOld };

struct Row {
  const char* name;
  Folder root, old;
  Op op;
  Fault fault;
  std::string answer;  // empty for the clean-up, which answers nothing
  std::vector<std::string> out, err;
  Folder root_after, old_after;
  bool launched = false;
  bool retry_after_unlock = false;  // a second revert once the lock is gone completes
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const std::string kRefusal =
    "Previous cleanup did not occur. Please click Revert & Cleanup to restore your original preferences before testing again.";
const std::string kLaunched =
    "Lumivex 2025 launched with default preferences. Click Revert & Cleanup to restore your original settings after testing.";
const std::string kLaunchReverted = "Failed to launch Lumivex: {error}. The folder rename has been reverted.";
const std::string kNoOld = "Could not find 'Varnix_old' folder to restore. No changes were made.";
const std::string kReverted = "Successfully reverted preference changes. Your original settings have been restored.";

const std::string kStart = "[INFO] Starting preference reset test for LVX version: 2025";
const std::string kRename = "[INFO] Renaming '{root}' to '{old}'";
const std::string kNoRoot = "[WARN] Original 'Varnix' folder not found at '{root}'. A new one will be created on launch.";
const std::string kLaunch = "[INFO] Launching Lumivex from '{exe}'";
const std::string kLaunchFailed = "[ERROR] Failed to launch Lumivex: {error}. Attempting to revert rename.";
const std::string kRevertStart = "[INFO] Starting preference reset cleanup.";
const std::string kDeleting = "[INFO] Deleting the new '{root}' folder.";
const std::string kNoNew = "[WARN] No new 'Varnix' folder found to delete. Skipping.";
const std::string kRenameBack = "[INFO] Renaming '{old}' back to '{root}'";
const std::string kDetected = "[CLEANUP] Detected incomplete preference reset. Performing automatic cleanup...";
const std::string kRestored = "[CLEANUP] Successfully restored original preferences";
const std::string kRestoreFailed = "[CLEANUP] Failed to restore 'Varnix_old' to 'Varnix' during cleanup: {error}";
// The new folder is only partly deleted, so the rename meets a full folder.
#ifdef _WIN32
const std::string kRestoreNotEmpty = kRestoreFailed + " (os error 145)";
#else
const std::string kRestoreNotEmpty = kRestoreFailed + " (os error 39)";
#endif
const std::string kManual =
    "[CLEANUP] Manual cleanup required: Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'";

using F = Folder;
const Row kRows[] = {
    // The four folder states, each command.
    {"test: no test in effect", F::User, F::Absent, Op::Test, Fault::None, kLaunched, {kStart, kRename, kLaunch}, {},
     F::Fresh, F::User, true},
    {"test: no preferences yet", F::Absent, F::Absent, Op::Test, Fault::None, kLaunched, {kStart, kNoRoot, kLaunch}, {},
     F::Fresh, F::Absent, true},
    {"test: in effect, no new folder yet", F::Absent, F::User, Op::Test, Fault::None, kLaunched,
     {kStart, kNoRoot, kLaunch}, {}, F::Fresh, F::User, true},
    {"test: in effect", F::Fresh, F::User, Op::Test, Fault::None, kRefusal,
     {kStart, "[WARN] Both 'Varnix' and 'Varnix_old' folders exist. Previous cleanup did not complete."}, {},
     F::Fresh, F::User},
    {"revert: no test in effect", F::User, F::Absent, Op::Revert, Fault::None, kNoOld, {kRevertStart}, {}, F::User,
     F::Absent},
    {"revert: no preferences yet", F::Absent, F::Absent, Op::Revert, Fault::None, kNoOld, {kRevertStart}, {},
     F::Absent, F::Absent},
    {"revert: in effect, no new folder yet", F::Absent, F::User, Op::Revert, Fault::None, kReverted,
     {kRevertStart, kNoNew, kRenameBack}, {}, F::User, F::Absent},
    {"revert: in effect", F::Fresh, F::User, Op::Revert, Fault::None, kReverted, {kRevertStart, kDeleting, kRenameBack},
     {}, F::User, F::Absent},
    {"clean-up: no test in effect", F::User, F::Absent, Op::Cleanup, Fault::None, "",
     {"[CLEANUP] No preference reset cleanup needed"}, {}, F::User, F::Absent},
    {"clean-up: no preferences yet", F::Absent, F::Absent, Op::Cleanup, Fault::None, "",
     {"[CLEANUP] No preference reset cleanup needed"}, {}, F::Absent, F::Absent},
    {"clean-up: in effect, no new folder yet", F::Absent, F::User, Op::Cleanup, Fault::None, "", {kDetected, kRestored},
     {}, F::User, F::Absent},
    {"clean-up: in effect", F::Fresh, F::User, Op::Cleanup, Fault::None, "",
     {kDetected, "[CLEANUP] Successfully deleted new 'Varnix' folder", kRestored}, {}, F::User, F::Absent},

    // A program that cannot be started.
    {"test: unstartable after the rename", F::User, F::Absent, Op::TestUnstartable, Fault::None, kLaunchReverted,
     {kStart, kRename, kLaunch, kLaunchFailed}, {}, F::User, F::Absent},
    {"test: unstartable, older moved-aside folder", F::Absent, F::User, Op::TestUnstartable, Fault::None,
     kLaunchReverted, {kStart, kNoRoot, kLaunch, kLaunchFailed}, {}, F::User, F::Absent},
    {"test: unstartable, no preferences", F::Absent, F::Absent, Op::TestUnstartable, Fault::None, kLaunchReverted,
     {kStart, kNoRoot, kLaunch, kLaunchFailed}, {}, F::Absent, F::Absent},

    // Renames that the system refuses.
    {"test: unstartable and the move back fails", F::Absent, F::User, Op::TestUnstartable, Fault::OldCannotMove,
     "Failed to launch Lumivex ({error}) AND could not revert folder rename ({error}). Manual cleanup required. "
     "Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'.",
     {kStart, kNoRoot, kLaunch, kLaunchFailed}, {}, F::Absent, F::User},
    {"test: folder in use cannot be moved aside", F::User, F::Absent, Op::Test, Fault::RootCannotMove,
     "Failed to rename Varnix folder: {error}. This might be due to insufficient permissions or the folder being in use.",
     {kStart, kRename}, {}, F::User, F::Absent},
    {"revert: the move back fails", F::Absent, F::User, Op::Revert, Fault::OldCannotMove,
     "Failed to rename 'Varnix_old' back to 'Varnix': {error}. Manual cleanup may be required.",
     {kRevertStart, kNoNew, kRenameBack}, {}, F::Absent, F::User, false, true},
    {"clean-up: the move back fails", F::Absent, F::User, Op::Cleanup, Fault::OldCannotMove, "", {kDetected},
     {kRestoreFailed, kManual}, F::Absent, F::User},

    // A new folder that cannot be deleted entirely.
    {"revert: new folder held open", F::Fresh, F::User, Op::Revert, Fault::FreshFileHeld,
     "Failed to delete the new 'Varnix' folder: {error}. Please close any running Varnix applications and try again.",
     {kRevertStart, kDeleting}, {}, F::Fresh, F::User, false, true},
    {"clean-up: new folder held open", F::Fresh, F::User, Op::Cleanup, Fault::FreshFileHeld, "", {kDetected},
     {"[CLEANUP] Failed to delete new 'Varnix' folder during cleanup: {error}", kRestoreNotEmpty, kManual}, F::Fresh,
     F::User},

    // A link inside the new folder is removed, never followed.
    {"revert: new folder links into the user's", F::Fresh, F::User, Op::Revert, Fault::FreshLinksIntoOld, kReverted,
     {kRevertStart, kDeleting, kRenameBack}, {}, F::User, F::Absent},
    {"clean-up: new folder links into the user's", F::Fresh, F::User, Op::Cleanup, Fault::FreshLinksIntoOld, "",
     {kDetected, "[CLEANUP] Successfully deleted new 'Varnix' folder", kRestored}, {}, F::User, F::Absent},
};

// "{error}" stands for any non-empty text.
bool matches(const std::string& text, const std::string& tmpl) {
  const std::string hole = "{error}";
  std::size_t at = tmpl.find(hole);
  if (at == std::string::npos) return text == tmpl;
  std::string head = tmpl.substr(0, at), rest = tmpl.substr(at + hole.size());
  if (!text.starts_with(head)) return false;
  for (std::size_t from = head.size() + 1; from <= text.size(); ++from)
    if (matches(text.substr(from), rest)) return true;
  return false;
}

std::string fill(std::string t, const std::string& key, const std::string& value) {
  for (std::size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, key.size(), value);
  return t;
}

std::string show(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += "\n  " + l;
  return s;
}

const char* kUserPrefs = "Varnix Lumivex 2025_Pro";
const char* kUserText = "the user's own settings\n";

class PrefResetSafety : public ::testing::TestWithParam<Row> {};

TEST_P(PrefResetSafety, UserPreferencesSurvive) {
  const Row& row = GetParam();
  const bool needs_delete_lock = row.fault == Fault::FreshFileHeld;
  const bool needs_rename_lock = row.fault == Fault::OldCannotMove || row.fault == Fault::RootCannotMove;
  if (needs_delete_lock || needs_rename_lock) {
    if (auto why = lock_refusal_missing(needs_rename_lock); !why.empty()) GTEST_SKIP() << why;
  }

  TempDir dir;
  const auto app_data = dir.join("Roaming");
  const auto root = os::join_path(app_data, "Varnix");
  const auto old = os::join_path(app_data, "Varnix_old");
  const auto install = dir.join("Varnix Lumivex 2025");
  const auto exe = os::join_path(install, row.op == Op::TestUnstartable ? "Missing.exe" : "Lumivex.exe");
  ASSERT_TRUE(os::create_dir_all(install));
  ASSERT_TRUE(os::copy_file(standin_path("lumivex"), os::join_path(install, "Lumivex.exe")));
  ScopedEnv appdata("APPDATA", app_data);

  auto lay_out = [&](const os::Path& at, Folder f) {
    if (f == Folder::User) write_text_file(os::join_path(os::join_path(at, kUserPrefs), "user.prf"), kUserText);
    if (f == Folder::Fresh) {
      write_text_file(os::join_path(at, "Varnix Lumivex 2025_DEFAULT/preferences.ini"), "first_start=true\n");
      write_text_file(os::join_path(at, "Varnix Lumivex 2025_DEFAULT/held.lock"), "in use\n");
    }
  };
  lay_out(root, row.root);
  lay_out(old, row.old);
  if (row.fault == Fault::FreshLinksIntoOld) {
    if (auto linked = os::create_dir_link(os::join_path(old, kUserPrefs), os::join_path(root, "link-to-old")); !linked)
      GTEST_SKIP() << "no folder links here: " << linked.error().message;
  }

  std::unique_ptr<FsLock> lock;
  if (needs_delete_lock) lock = std::make_unique<FsLock>(os::join_path(root, "Varnix Lumivex 2025_DEFAULT/held.lock"));
  if (row.fault == Fault::OldCannotMove) lock = std::make_unique<FsLock>(old);
  if (row.fault == Fault::RootCannotMove) lock = std::make_unique<FsLock>(root);
  if (lock) {
    ASSERT_EQ(lock->error(), "");
  }

  auto app = std::make_shared<RecordingApp>();
  const nlohmann::json installation =
      nlohmann::json::parse(write_installation_json({"2025", exe, "", LaunchType::LVX}));
  Answer answer;
  std::vector<std::string> out, err;
  {
    ConsoleCapture console;
    if (row.op == Op::Test || row.op == Op::TestUnstartable)
      answer = invoke(app, "preference_reset_test", nlohmann::json{{"installation", installation}});
    else if (row.op == Op::Revert)
      answer = invoke(app, "revert_preference_reset");
    else
      cleanup_preference_reset();
    out = console.out_lines();
    err = console.err_lines();
  }

  if (row.op != Op::Cleanup) {
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.ok, row.answer == kLaunched || row.answer == kReverted) << answer.raw;
    const std::string text = answer.ok ? answer.value.value("message", answer.raw) : answer.error();
    EXPECT_TRUE(matches(text, row.answer)) << text;
  }
  auto expect_console = [&](const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what) {
    bool same = got.size() == want.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
      same = matches(got[i], fill(fill(fill(want[i], "{root}", root), "{old}", old), "{exe}", exe));
    EXPECT_TRUE(same) << what << ":" << show(got) << "\nwanted:" << show(want);
  };
  expect_console(out, row.out, "stdout");
  expect_console(err, row.err, "stderr");

  const auto calls = os::join_path(install, "Lumivex.exe.calls");
  if (row.launched) {
    // The stand-in, started without arguments, makes the default folder.
    for (int i = 0; i < 1500 && !(os::path_exists(calls) && os::path_exists(root)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(os::path_exists(calls)) << "the program was never started";
    EXPECT_EQ(read_text_file(calls), "[]\n");
  } else {
    EXPECT_FALSE(os::path_exists(calls));
  }

  if (row.retry_after_unlock) {
    lock->release();
    Answer again = invoke(app, "revert_preference_reset");
    EXPECT_TRUE(again.ok) << again.raw;
  }
  const Folder root_after = row.retry_after_unlock ? Folder::User : row.root_after;
  const Folder old_after = row.retry_after_unlock ? Folder::Absent : row.old_after;

  auto user_file = [](const os::Path& at) { return os::join_path(os::join_path(at, kUserPrefs), "user.prf"); };
  auto expect_state = [&](const os::Path& at, Folder want, const char* name) {
    switch (want) {
      case Folder::Absent: EXPECT_FALSE(os::path_exists(at)) << name << " should be gone"; break;
      case Folder::Fresh:
        EXPECT_TRUE(os::path_exists(at)) << name << " should exist";
        EXPECT_FALSE(os::path_exists(user_file(at))) << name << " should not hold the user's settings";
        break;
      case Folder::User:
        ASSERT_TRUE(os::path_exists(user_file(at))) << name << " lost the user's settings";
        EXPECT_EQ(read_text_file(user_file(at)), kUserText);
        break;
    }
  };
  expect_state(root, root_after, "Varnix");
  expect_state(old, old_after, "Varnix_old");
  lock.reset();
}

INSTANTIATE_TEST_SUITE_P(FolderStatesAndFaults, PrefResetSafety, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

TEST(PrefReset, WithoutAppDataNothingIsTouched) {
  ScopedEnv appdata("APPDATA", std::nullopt);
  auto app = std::make_shared<RecordingApp>();
  const nlohmann::json installation =
      nlohmann::json::parse(write_installation_json({"2025", "Lumivex.exe", "", LaunchType::LVX}));
  Answer test = invoke(app, "preference_reset_test", nlohmann::json{{"installation", installation}});
  EXPECT_EQ(test.error(), "Failed to get APPDATA environment variable: environment variable not found");
  Answer revert = invoke(app, "revert_preference_reset");
  EXPECT_EQ(revert.error(), "Failed to get APPDATA environment variable: environment variable not found");
  ConsoleCapture console;
  cleanup_preference_reset();
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"[CLEANUP] Failed to get APPDATA environment variable for cleanup"});
  EXPECT_TRUE(console.out_lines().empty());
}

}  // namespace
}  // namespace vvt::test
