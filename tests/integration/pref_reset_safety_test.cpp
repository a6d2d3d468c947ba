// The preference-reset test, its revert and the close-time clean-up over
// every state of the two folders, the faults that can meet them, and the
// orders in which they can meet each other and the program the test starts.
// In no row may the user's own preferences be lost or changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "commands/commands.hpp"
#include "commands/pref_reset.hpp"
#include "host/seams.hpp"
#include "records/records.hpp"
#include "fs_lock.hpp"
#include "support/support.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vvt::test {
namespace {

namespace os = platform;

// User: the user's own preferences. Moved: the same, moved aside by this
// tool (with its record, naming the folder). Fresh: the defaults a launched
// program made. File: a file of the user's. Stale: the user's with a record
// left in them (a crash, a restore by hand). Copied: a copy of such a
// folder, the record naming the original. MovedEarlier: moved aside by an
// earlier version of the tool, whose record names no folder. Remounted:
// moved aside by a version that named the folder with its device, which a
// mount has since given anew. LaunchEnded: moved aside, with the launch of a
// tool that ended before its program started.
enum class Folder { Absent, User, Moved, Fresh, File, Stale, Copied, MovedEarlier, Remounted, LaunchEnded };
enum class Op { Test, TestUnstartable, Revert, Cleanup };
enum class Fault { None, FreshFileHeld, OldCannotMove, RootCannotMove, RootReadOnly, FreshLinksIntoOld };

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
const std::string kLaunchNothingMoved = "Failed to launch Lumivex: {error}. No folder was renamed.";
const std::string kBusy =
    "Another window of this tool is working on your preference folders. Please try again in a moment.";
const std::string kBusyCleanup =
    "[CLEANUP] Another window of this tool is working on your preference folders; the preference clean-up was "
    "skipped";
const std::string kNoOld = "Could not find 'Varnix_old' folder to restore. No changes were made.";
const std::string kReverted = "Successfully reverted preference changes. Your original settings have been restored.";
const std::string kNotOursTest =
    "A 'Varnix_old' folder that this tool did not make already exists. Move or rename it, then run the test again.";
const std::string kNotOursRevert =
    "The 'Varnix_old' folder was not made by this tool's preference reset test, so nothing was changed.";
const std::string kRunningRevert =
    "Lumivex 2025 started by the preference reset test is still running. Please close it, then click Revert & "
    "Cleanup again.";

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
const std::string kNoCleanup = "[CLEANUP] No preference reset cleanup needed";
const std::string kDeleted = "[CLEANUP] Successfully deleted new 'Varnix' folder";
const std::string kNotOursCleanup =
    "[CLEANUP] 'Varnix_old' was not made by this tool's preference reset test; left as it is";
const std::string kPrepareFailed =
    "Failed to prepare the Varnix folder for the test: {error}. This might be due to insufficient permissions or the "
    "folder being in use.";
const std::string kLaunchWhileRunning =
    "Failed to launch Lumivex: {error}. Lumivex 2025 started by the preference reset test is still running, so your "
    "original preferences stay in 'Varnix_old'. Please close it, then click Revert & Cleanup.";
const std::string kRunningCleanup =
    "[CLEANUP] Lumivex 2025 started by the preference reset test is still running; the original preferences stay "
    "in 'Varnix_old' until Revert & Cleanup, or the next close after it has ended";
const std::string kHandedOver =
    "[CLEANUP] Lumivex 2025 started by the preference reset test is still running; the original preferences will "
    "be put back in 'Varnix' once it has ended";
const std::string kNoFinisher = "[CLEANUP] Failed to start the restore of the preferences after Lumivex has ended: {error}";

using F = Folder;
const Row kRows[] = {
    // The four folder states, each command.
    {"test: no test in effect", F::User, F::Absent, Op::Test, Fault::None, kLaunched, {kStart, kRename, kLaunch}, {},
     F::Fresh, F::Moved, true},
    {"test: no preferences yet", F::Absent, F::Absent, Op::Test, Fault::None, kLaunched, {kStart, kNoRoot, kLaunch}, {},
     F::Fresh, F::Absent, true},
    {"test: in effect, no new folder yet", F::Absent, F::Moved, Op::Test, Fault::None, kLaunched,
     {kStart, kNoRoot, kLaunch}, {}, F::Fresh, F::Moved, true},
    {"test: in effect", F::Fresh, F::Moved, Op::Test, Fault::None, kRefusal,
     {kStart, "[WARN] Both 'Varnix' and 'Varnix_old' folders exist. Previous cleanup did not complete."}, {},
     F::Fresh, F::Moved},
    {"revert: no test in effect", F::User, F::Absent, Op::Revert, Fault::None, kNoOld, {kRevertStart}, {}, F::User,
     F::Absent},
    {"revert: no preferences yet", F::Absent, F::Absent, Op::Revert, Fault::None, kNoOld, {kRevertStart}, {},
     F::Absent, F::Absent},
    {"revert: in effect, no new folder yet", F::Absent, F::Moved, Op::Revert, Fault::None, kReverted,
     {kRevertStart, kNoNew, kRenameBack}, {}, F::User, F::Absent},
    {"revert: in effect", F::Fresh, F::Moved, Op::Revert, Fault::None, kReverted, {kRevertStart, kDeleting, kRenameBack},
     {}, F::User, F::Absent},
    {"clean-up: no test in effect", F::User, F::Absent, Op::Cleanup, Fault::None, "",
     {kNoCleanup}, {}, F::User, F::Absent},
    {"clean-up: no preferences yet", F::Absent, F::Absent, Op::Cleanup, Fault::None, "",
     {kNoCleanup}, {}, F::Absent, F::Absent},
    {"clean-up: in effect, no new folder yet", F::Absent, F::Moved, Op::Cleanup, Fault::None, "", {kDetected, kRestored},
     {}, F::User, F::Absent},
    {"clean-up: in effect", F::Fresh, F::Moved, Op::Cleanup, Fault::None, "",
     {kDetected, kDeleted, kRestored}, {}, F::User, F::Absent},

    // A program that cannot be started.
    {"test: unstartable after the rename", F::User, F::Absent, Op::TestUnstartable, Fault::None, kLaunchReverted,
     {kStart, kRename, kLaunch, kLaunchFailed}, {}, F::User, F::Absent},
    {"test: unstartable, older moved-aside folder", F::Absent, F::Moved, Op::TestUnstartable, Fault::None,
     kLaunchReverted, {kStart, kNoRoot, kLaunch, kLaunchFailed}, {}, F::User, F::Absent},
    // Only a rename back is called one.
    {"test: unstartable, no preferences", F::Absent, F::Absent, Op::TestUnstartable, Fault::None, kLaunchNothingMoved,
     {kStart, kNoRoot, kLaunch, kLaunchFailed}, {}, F::Absent, F::Absent},
    {"test: unstartable, a file named Varnix_old", F::Absent, F::File, Op::TestUnstartable, Fault::None,
     kLaunchNothingMoved, {kStart, kNoRoot, kLaunch, kLaunchFailed}, {}, F::Absent, F::File},

    // Renames that the system refuses.
    {"test: unstartable and the move back fails", F::Absent, F::Moved, Op::TestUnstartable, Fault::OldCannotMove,
     "Failed to launch Lumivex ({error}) AND could not revert folder rename ({error}). Manual cleanup required. "
     "Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'.",
     {kStart, kNoRoot, kLaunch, kLaunchFailed}, {}, F::Absent, F::Moved},
    {"test: folder in use cannot be moved aside", F::User, F::Absent, Op::Test, Fault::RootCannotMove,
     "Failed to rename Varnix folder: {error}. This might be due to insufficient permissions or the folder being in use.",
     {kStart, kRename}, {}, F::User, F::Absent},
    {"test: a read-only Varnix takes no record", F::User, F::Absent, Op::Test, Fault::RootReadOnly, kPrepareFailed,
     {kStart}, {}, F::User, F::Absent},
    {"revert: the move back fails", F::Absent, F::Moved, Op::Revert, Fault::OldCannotMove,
     "Failed to rename 'Varnix_old' back to 'Varnix': {error}. Manual cleanup may be required.",
     {kRevertStart, kNoNew, kRenameBack}, {}, F::Absent, F::Moved, false, true},
    {"clean-up: the move back fails", F::Absent, F::Moved, Op::Cleanup, Fault::OldCannotMove, "", {kDetected},
     {kRestoreFailed, kManual}, F::Absent, F::Moved},

    // A new folder that cannot be deleted entirely.
    {"revert: new folder held open", F::Fresh, F::Moved, Op::Revert, Fault::FreshFileHeld,
     "Failed to delete the new 'Varnix' folder: {error}. Please close any running Varnix applications and try again.",
     {kRevertStart, kDeleting}, {}, F::Fresh, F::Moved, false, true},
    {"clean-up: new folder held open", F::Fresh, F::Moved, Op::Cleanup, Fault::FreshFileHeld, "", {kDetected},
     {"[CLEANUP] Failed to delete new 'Varnix' folder during cleanup: {error}", kRestoreNotEmpty, kManual}, F::Fresh,
     F::Moved},

    // A link inside the new folder is removed, never followed.
    {"revert: new folder links into the user's", F::Fresh, F::Moved, Op::Revert, Fault::FreshLinksIntoOld, kReverted,
     {kRevertStart, kDeleting, kRenameBack}, {}, F::User, F::Absent},
    {"clean-up: new folder links into the user's", F::Fresh, F::Moved, Op::Cleanup, Fault::FreshLinksIntoOld, "",
     {kDetected, kDeleted, kRestored}, {}, F::User, F::Absent},

    // A "Varnix_old" this tool did not make is the user's: never taken for a test.
    {"test: the user's own Varnix_old", F::User, F::User, Op::Test, Fault::None, kNotOursTest, {kStart}, {}, F::User,
     F::User},
    {"test: a file named Varnix_old", F::User, F::File, Op::Test, Fault::None, kNotOursTest, {kStart}, {}, F::User,
     F::File},
    {"revert: the user's own Varnix_old", F::User, F::User, Op::Revert, Fault::None, kNotOursRevert, {kRevertStart},
     {}, F::User, F::User},
    {"revert: a file named Varnix_old", F::User, F::File, Op::Revert, Fault::None, kNotOursRevert, {kRevertStart}, {},
     F::User, F::File},
    {"clean-up: the user's own Varnix_old", F::User, F::User, Op::Cleanup, Fault::None, "", {kNotOursCleanup}, {},
     F::User, F::User},
    {"clean-up: a file named Varnix_old", F::Absent, F::File, Op::Cleanup, Fault::None, "", {kNotOursCleanup}, {},
     F::Absent, F::File},

    // A Varnix_old without a record (as a test that writes none leaves it)
    // and no Varnix beside it: putting it back deletes nothing.
    {"revert: a Varnix_old without a record, no Varnix", F::Absent, F::User, Op::Revert, Fault::None, kReverted,
     {kRevertStart, kNoNew, kRenameBack}, {}, F::User, F::Absent},
    {"clean-up: a Varnix_old without a record, no Varnix", F::Absent, F::User, Op::Cleanup, Fault::None, "",
     {kDetected, kRestored}, {}, F::User, F::Absent},
    {"test: unstartable, a Varnix_old without a record", F::Absent, F::User, Op::TestUnstartable, Fault::None,
     kLaunchReverted, {kStart, kNoRoot, kLaunch, kLaunchFailed}, {}, F::User, F::Absent},
    {"test: a Varnix_old without a record, no Varnix", F::Absent, F::User, Op::Test, Fault::None, kLaunched,
     {kStart, kNoRoot, kLaunch}, {}, F::Fresh, F::Moved, true},

    // A device number given anew by a mount does not make the folder another.
    {"revert: moved aside, the device since changed", F::Fresh, F::Remounted, Op::Revert, Fault::None, kReverted,
     {kRevertStart, kDeleting, kRenameBack}, {}, F::User, F::Absent},
    {"clean-up: moved aside, the device since changed", F::Fresh, F::Remounted, Op::Cleanup, Fault::None, "",
     {kDetected, kDeleted, kRestored}, {}, F::User, F::Absent},
    {"test: moved aside, the device since changed", F::Fresh, F::Remounted, Op::Test, Fault::None, kRefusal,
     {kStart, "[WARN] Both 'Varnix' and 'Varnix_old' folders exist. Previous cleanup did not complete."}, {},
     F::Fresh, F::Remounted},

    // A launch whose tool ended before the program started: nothing of that
    // program runs, so nothing waits for it.
    {"revert: a launch of an ended tool, nothing started", F::Fresh, F::LaunchEnded, Op::Revert, Fault::None,
     kReverted, {kRevertStart, kDeleting, kRenameBack}, {}, F::User, F::Absent},

    // A copy of a folder that holds the record is not the folder moved aside;
    // a record in "Varnix" with no "Varnix_old" of the tool is stale and goes.
    {"test: a copy of Varnix holding a record", F::Stale, F::Copied, Op::Test, Fault::None, kNotOursTest, {kStart}, {},
     F::User, F::Copied},
    {"revert: a copy of Varnix holding a record", F::Stale, F::Copied, Op::Revert, Fault::None, kNotOursRevert,
     {kRevertStart}, {}, F::User, F::Copied},
    {"clean-up: a copy of Varnix holding a record", F::Stale, F::Copied, Op::Cleanup, Fault::None, "",
     {kNotOursCleanup}, {}, F::User, F::Copied},
    {"test: a stale record in Varnix", F::Stale, F::Absent, Op::Test, Fault::None, kLaunched,
     {kStart, kRename, kLaunch}, {}, F::Fresh, F::Moved, true},
    {"revert: a stale record in Varnix", F::Stale, F::Absent, Op::Revert, Fault::None, kNoOld, {kRevertStart}, {},
     F::User, F::Absent},
    {"clean-up: a stale record in Varnix", F::Stale, F::Absent, Op::Cleanup, Fault::None, "", {kNoCleanup}, {},
     F::User, F::Absent},

    // An earlier version's record is honoured only where nothing is deleted.
    {"revert: moved aside by an earlier version", F::Absent, F::MovedEarlier, Op::Revert, Fault::None, kReverted,
     {kRevertStart, kNoNew, kRenameBack}, {}, F::User, F::Absent},
    {"clean-up: moved aside by an earlier version", F::Absent, F::MovedEarlier, Op::Cleanup, Fault::None, "",
     {kDetected, kRestored}, {}, F::User, F::Absent},
    {"test: moved aside by an earlier version", F::Absent, F::MovedEarlier, Op::Test, Fault::None, kLaunched,
     {kStart, kNoRoot, kLaunch}, {}, F::Fresh, F::Moved, true},
    {"revert: an earlier version's, beside a Varnix", F::Fresh, F::MovedEarlier, Op::Revert, Fault::None,
     kNotOursRevert, {kRevertStart}, {}, F::Fresh, F::MovedEarlier},
    {"clean-up: an earlier version's, beside a Varnix", F::Fresh, F::MovedEarlier, Op::Cleanup, Fault::None, "",
     {kNotOursCleanup}, {}, F::Fresh, F::MovedEarlier},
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

using ms = std::chrono::milliseconds;

const char* kUserPrefs = "Varnix Lumivex 2025_Pro";
const char* kUserText = "the user's own settings\n";
// The tool's record inside a folder it moved aside; part of what a later
// run of the tool reads, so a test may lay it out.
const char* kRecord = ".varnix-viduruz-preference-reset";
const char* kEarlierRecordText =
    "Varnix Viduruz Tool moved this folder aside for its preference reset test. Revert & Cleanup, or closing "
    "the tool, renames it back to 'Varnix' and removes this file.\n";

// A record naming the folder `named` (by default the one it is in), then `more`.
void write_record(const os::Path& in, const os::Path& named = {}, const std::string& more = {}) {
  ASSERT_TRUE(os::create_dir_all(in));
  auto identity = os::folder_identity(named.empty() ? in : named);
  ASSERT_TRUE(identity) << identity.error().message;
  write_text_file(os::join_path(in, kRecord),
                  std::string(kEarlierRecordText) + "folder: " + *identity + "\n" + more);
}

// The record of a version that named a folder "DEVICE:FILE", here with a
// device other than the folder's.
void write_record_with_device(const os::Path& in) {
  ASSERT_TRUE(os::create_dir_all(in));
  auto identity = os::folder_identity(in);
  ASSERT_TRUE(identity && identity->starts_with("file=")) << (identity ? *identity : identity.error().message);
  const std::string file = identity->substr(5, identity->find(';') == std::string::npos
                                                   ? std::string::npos
                                                   : identity->find(';') - 5);
  write_text_file(os::join_path(in, kRecord), std::string(kEarlierRecordText) + "folder: 4242:" + file + "\n");
}

// A launch line of a process of the tool that has ended.
std::string ended_launch(const os::Path& exe) {
  auto child = os::spawn_child_process(os::new_command(VVT_ARGV_FIXTURE));
  EXPECT_TRUE(child);
  if (!child) return {};
  auto start = os::process_start_time(child->id());
  EXPECT_TRUE(start);
  const std::string line = "launch: " + std::to_string(child->id()) + " " + (start ? *start : "?") + " 2025\t" + exe;
  EXPECT_TRUE(child->wait());
  return line + "\n";
}

// Files below a folder, by relative path ("/" separated), with contents.
void list_files(const os::Path& at, const std::string& prefix, std::map<std::string, std::string>& out) {
  auto entries = os::read_dir(at);
  if (!entries) return;
  for (auto& e : *entries) {
    if (!e || !e->kind) continue;
    if (*e->kind == os::FileKind::Directory)
      list_files(e->path, prefix + e->file_name + "/", out);
    else if (auto bytes = os::read_file_bytes(e->path))
      out[prefix + e->file_name] = *bytes;
    else
      out[prefix + e->file_name] = "<unreadable>";
  }
}

// One APPDATA with the two folders, and the installation of the stand-in.
struct PrefSandbox {
  TempDir dir;
  os::Path app_data = dir.join("Roaming");
  os::Path root = os::join_path(app_data, "Varnix");
  os::Path old = os::join_path(app_data, "Varnix_old");
  os::Path install = dir.join("Varnix Lumivex 2025");
  os::Path exe = os::join_path(install, "Lumivex.exe");
  os::Path calls = exe + ".calls";
  ScopedEnv appdata{"APPDATA", app_data};
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  // The finisher a close starts: a copy of its own, so the test can tell
  // when those its closes started have ended.
  os::Path finisher = dir.join(kPrefFinisherName);

  PrefSandbox() {
    EXPECT_TRUE(os::create_dir_all(app_data));
    EXPECT_TRUE(os::create_dir_all(install));
    EXPECT_TRUE(os::copy_file(standin_path("lumivex"), exe));
    EXPECT_TRUE(os::copy_file(VVT_FINISHER_BINARY, finisher));
    seams::set_pref_finisher(finisher);
  }
  ~PrefSandbox() {
    EXPECT_TRUE(finishers_ended()) << "a finisher still runs";
    seams::set_pref_finisher({});
  }

  // Once every finisher of this sandbox has ended; at most a minute, the
  // longest a stand-in program runs.
  bool finishers_ended() const {
    return wait_until([&] { return !os::program_running(finisher); }, std::chrono::seconds(90));
  }

  void lay_out(const os::Path& at, Folder f, int fresh_files = 0) {
    const os::Path user_file = os::join_path(os::join_path(at, kUserPrefs), "user.prf");
    switch (f) {
      case Folder::Absent: break;
      case Folder::Moved:
      case Folder::Stale: write_record(at); [[fallthrough]];
      case Folder::User: write_text_file(user_file, kUserText); break;
      case Folder::Copied:
        // Copied from "Varnix" (laid out first), record and all.
        write_record(at, root);
        write_text_file(user_file, kUserText);
        break;
      case Folder::MovedEarlier:
        write_text_file(os::join_path(at, kRecord), kEarlierRecordText);
        write_text_file(user_file, kUserText);
        break;
      case Folder::Remounted:
        write_record_with_device(at);
        write_text_file(user_file, kUserText);
        break;
      case Folder::LaunchEnded:
        write_record(at, {}, ended_launch(exe));
        write_text_file(user_file, kUserText);
        break;
      case Folder::Fresh:
        write_text_file(os::join_path(at, "Varnix Lumivex 2025_DEFAULT/preferences.ini"), "first_start=true\n");
        write_text_file(os::join_path(at, "Varnix Lumivex 2025_DEFAULT/held.lock"), "in use\n");
        // Enough to make a deletion take a while.
        for (int i = 0; i < fresh_files; ++i)
          write_text_file(os::join_path(at, "Varnix Lumivex 2025_DEFAULT/cache/" + std::to_string(i)), "x");
        break;
      case Folder::File: write_text_file(at, kUserText); break;
    }
  }

  nlohmann::json test_args(const os::Path& program) const {
    return {{"installation",
             nlohmann::json::parse(write_installation_json({"2025", program, "", LaunchType::LVX}))}};
  }

  // The answer's text: the message of a success, the error of a refusal.
  static std::string text_of(const Answer& a) { return a.ok ? a.value.value("message", a.raw) : a.error(); }

  void expect_state(const os::Path& at, Folder want, const char* name) const {
    std::map<std::string, std::string> files;
    list_files(at, "", files);
    const std::map<std::string, std::string> user = {{std::string(kUserPrefs) + "/user.prf", kUserText}};
    switch (want) {
      case Folder::Absent: EXPECT_FALSE(os::path_exists(at)) << name << " should be gone"; break;
      case Folder::Fresh:
        EXPECT_TRUE(os::path_exists(at)) << name << " should exist";
        EXPECT_FALSE(files.contains(std::string(kUserPrefs) + "/user.prf")) << name << " holds the user's settings";
        break;
      case Folder::User: EXPECT_EQ(files, user) << name << ": the user's settings, all and only them"; break;
      case Folder::Moved:
      case Folder::Stale:
      case Folder::Copied:
      case Folder::MovedEarlier:
      case Folder::Remounted:
      case Folder::LaunchEnded:
        ASSERT_TRUE(files.contains(kRecord)) << name << " lost the tool's record";
        files.erase(kRecord);
        EXPECT_EQ(files, user) << name << ": the user's settings, all and only them";
        break;
      case Folder::File: EXPECT_EQ(read_text_file(at), kUserText) << name; break;
    }
  }

  // Nothing but the two folders: no half-deleted copy left beside them.
  void expect_nothing_else() const {
    auto entries = os::read_dir(app_data);
    ASSERT_TRUE(entries);
    for (auto& e : *entries) {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e->file_name == "Varnix" || e->file_name == "Varnix_old") << "left in APPDATA: " << e->file_name;
    }
  }
};

class PrefResetSafety : public ::testing::TestWithParam<Row> {};

TEST_P(PrefResetSafety, UserPreferencesSurvive) {
  const Row& row = GetParam();
  const bool needs_delete_lock = row.fault == Fault::FreshFileHeld;
  // The read-only folder is made with the same lock (on Linux the immutable
  // flag, which only root may set).
  const bool needs_rename_lock = row.fault == Fault::OldCannotMove || row.fault == Fault::RootCannotMove ||
                                 row.fault == Fault::RootReadOnly;
  if (needs_delete_lock || needs_rename_lock) {
    if (auto why = lock_refusal_missing(needs_rename_lock); !why.empty()) GTEST_SKIP() << why;
  }
#ifdef _WIN32
  // A folder's read-only mark does not stop files being made in it.
  if (row.fault == Fault::RootReadOnly) GTEST_SKIP() << "no read-only folder on Windows";
#endif

  PrefSandbox box;
  const auto& [root, old, exe] = std::tie(box.root, box.old, box.exe);
  const os::Path program = row.op == Op::TestUnstartable ? os::join_path(box.install, "Missing.exe") : exe;
  box.lay_out(root, row.root);
  box.lay_out(old, row.old);
  if (row.fault == Fault::FreshLinksIntoOld) {
    if (auto linked = os::create_dir_link(os::join_path(old, kUserPrefs), os::join_path(root, "link-to-old")); !linked)
      GTEST_SKIP() << "no folder links here: " << linked.error().message;
  }

  std::unique_ptr<FsLock> lock;
  if (needs_delete_lock) lock = std::make_unique<FsLock>(os::join_path(root, "Varnix Lumivex 2025_DEFAULT/held.lock"));
#ifdef _WIN32
  if (row.fault == Fault::OldCannotMove) lock = std::make_unique<FsLock>(old);
  if (row.fault == Fault::RootCannotMove) lock = std::make_unique<FsLock>(root);
#else
  // An immutable folder takes no record either: here the folder holding it is.
  if (row.fault == Fault::OldCannotMove || row.fault == Fault::RootCannotMove)
    lock = std::make_unique<FsLock>(box.app_data);
#endif
  if (row.fault == Fault::RootReadOnly) lock = std::make_unique<FsLock>(root);
  if (lock) {
    ASSERT_EQ(lock->error(), "");
  }

  Answer answer;
  std::vector<std::string> out, err;
  {
    ConsoleCapture console;
    if (row.op == Op::Test || row.op == Op::TestUnstartable)
      answer = invoke(box.app, "preference_reset_test", box.test_args(program));
    else if (row.op == Op::Revert)
      answer = invoke(box.app, "revert_preference_reset");
    else
      cleanup_preference_reset();
    out = console.out_lines();
    err = console.err_lines();
  }

  if (row.op != Op::Cleanup) {
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.ok, row.answer == kLaunched || row.answer == kReverted) << answer.raw;
    const std::string text = PrefSandbox::text_of(answer);
    EXPECT_TRUE(matches(text, row.answer)) << text;
  }
  auto expect_console = [&](const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what) {
    bool same = got.size() == want.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
      same = matches(got[i], fill(fill(fill(want[i], "{root}", root), "{old}", old), "{exe}", program));
    EXPECT_TRUE(same) << what << ":" << show(got) << "\nwanted:" << show(want);
  };
  expect_console(out, row.out, "stdout");
  expect_console(err, row.err, "stderr");

  if (row.launched) {
    // The stand-in, started without arguments, makes the default folder.
    for (int i = 0; i < 1500 && !(os::path_exists(box.calls) && os::path_exists(root)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(os::path_exists(box.calls)) << "the program was never started";
    EXPECT_EQ(read_text_file(box.calls), "[]\n");
  } else {
    EXPECT_FALSE(os::path_exists(box.calls));
  }

  if (row.retry_after_unlock) {
    lock->release();
    Answer again = invoke(box.app, "revert_preference_reset");
    EXPECT_TRUE(again.ok) << again.raw;
  }
  const Folder root_after = row.retry_after_unlock ? Folder::User : row.root_after;
  const Folder old_after = row.retry_after_unlock ? Folder::Absent : row.old_after;
  box.expect_state(root, root_after, "Varnix");
  box.expect_state(old, old_after, "Varnix_old");
  box.expect_nothing_else();
  lock.reset();
}

std::string row_name(const char* text) {
  std::string name;
  for (const char* c = text; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(FolderStatesAndFaults, PrefResetSafety, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return row_name(info.param.name); });

// Orders in which the three operations meet each other, and the program the
// test started. A step's outcome is a command's answer, or the clean-up's
// "[CLEANUP]" lines joined by "\n"; steps run together give their outcomes
// sorted and joined by " + ".
enum class Step {
  Test,
  Revert,
  Cleanup,
  RevertUntilProgramEnds,   // repeated while the test's program still runs
  RevertThenClose,          // the window closed `gap` after a revert was clicked
  TwoReverts,               // the second `gap` after the first
  TestUnstartable,          // a test of an installation whose program is missing
  EndProgram,               // the test's program is let go; it saves and ends
  FinishersEnd,             // the finishers this test's closes started have ended
  // In a second process of the tool (another window, a later run):
  OtherTest,
  OtherRevert,
  OtherRevertThenClose,     // this window closed `gap` after the other's revert began
  OtherRevertStopped,       // stopped (a window that hangs) while it holds the folders, before its deletion
  OtherTestStoppedAtLaunch, // stopped holding the folders, its launch written down, before the start
  StartUnrecordedProgram,   // the program that process was starting, started here and not recorded
  KillOther,                // the stopped process killed
};

struct Sequence {
  const char* name;
  Folder root, old;
  std::string standin;  // the program's settings
  std::chrono::milliseconds gap;
  std::vector<Step> steps;
  std::vector<std::set<std::string>> outcomes;  // per step, the outcomes allowed
  Folder root_after, old_after;
  std::chrono::milliseconds lock_wait{0};  // the wait for the folders' locks, when not the product's
  bool no_finisher = false;                // the finisher is missing beside the tool
};

void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }

std::string joined(std::vector<std::string> lines, const char* by) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? by : "") + lines[i];
  return s;
}
const std::string kCleanedUp = joined({kDetected, kDeleted, kRestored}, "\n");
std::string together(std::string a, std::string b) { return a < b ? a + " + " + b : b + " + " + a; }

// Saves its defaults over the user's folder when it exits, as some programs
// do; it runs until the test lets it go ("{go}" made), however long the
// steps before take.
const std::string kSavesAtExit = std::string("run_until={go}\nsave_at_exit=") + kUserPrefs + "/user.prf\n";
// The same, making its folder only when let go.
const std::string kSavesWhenLetGo = "start_defaults=0\n" + kSavesAtExit;

// The headless tool as a second process on the same APPDATA: one command.
class OtherTool {
 public:
  OtherTool(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
            std::vector<std::string> options = {}) {
    os::Command c = os::new_command(VVT_DRIVER_BINARY);
    c.args = std::move(options);
    c.args.insert(c.args.end(), {command, args.dump()});
    c.stdin_mode = os::Stdio::Null;
    c.stdout_mode = os::Stdio::Piped;
    c.stderr_mode = os::Stdio::Null;
    auto child = os::spawn_child_process(c);
    EXPECT_TRUE(child) << child.error().message;
    if (child) child_.emplace(std::move(*child));
  }
  // Read up to the answer, not to the end: a program the command started
  // holds the output open as long as it runs.
  std::string answer() {
    if (!child_) return "<not started>";
    std::string text = "<no answer>";
    os::LineReader lines(child_->take_stdout());
    for (auto line = lines.next_line(); line && *line; line = lines.next_line()) {
      const bool ok = (*line)->starts_with("ok "), err = (*line)->starts_with("err ");
      if (!ok && !err) continue;
      auto value = nlohmann::json::parse((*line)->substr(ok ? 3 : 4), nullptr, false);
      if (ok && value.is_object() && value.contains("message")) text = value["message"].get<std::string>();
      else if (value.is_string()) text = value.get<std::string>();
      else text = **line;
      break;
    }
    (void)child_->wait();
    child_.reset();
    return text;
  }
  OtherTool(OtherTool&&) = default;
  // One that never answered (stopped, or a test that failed first) is ended.
  ~OtherTool() { kill(); }
  void kill() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::optional<os::Child> child_;
};

// The wait for the folders' locks for one test; the product's afterwards.
class LockWait {
 public:
  explicit LockWait(std::chrono::milliseconds wait) : before_(seams::pref_lock_wait()) {
    if (wait.count() > 0) seams::set_pref_lock_wait(wait);
  }
  ~LockWait() { seams::set_pref_lock_wait(before_); }

 private:
  std::chrono::milliseconds before_;
};

const Sequence kSequences[] = {
    {"test then revert leaves nothing of the record", F::User, F::Absent, "", ms(0),
     {Step::Test, Step::RevertUntilProgramEnds}, {{kLaunched}, {kReverted}}, F::User, F::Absent},
    {"test then close leaves nothing of the record", F::User, F::Absent, "", ms(0),
     {Step::Test, Step::Cleanup, Step::FinishersEnd}, {{kLaunched}, {kCleanedUp, kHandedOver}, {""}}, F::User,
     F::Absent},
    {"revert while the program runs, again once it has saved and ended", F::User, F::Absent, kSavesAtExit, ms(0),
     {Step::Test, Step::Revert, Step::EndProgram, Step::RevertUntilProgramEnds},
     {{kLaunched}, {kRunningRevert}, {""}, {kReverted}}, F::User, F::Absent},
    // The close hands the revert over to the finisher, which waits for the program.
    {"close while the program runs: put back once it has saved and ended", F::User, F::Absent, kSavesAtExit, ms(0),
     {Step::Test, Step::Cleanup, Step::EndProgram, Step::FinishersEnd}, {{kLaunched}, {kHandedOver}, {""}, {""}},
     F::User, F::Absent},
    {"two closes while the program runs: one puts back, the other finds it done", F::User, F::Absent, kSavesAtExit,
     ms(0), {Step::Test, Step::Cleanup, Step::Cleanup, Step::EndProgram, Step::FinishersEnd},
     {{kLaunched}, {kHandedOver}, {kHandedOver}, {""}, {""}}, F::User, F::Absent},
    {"close while the program runs, no finisher: a close after it has ended restores", F::User, F::Absent,
     kSavesAtExit, ms(0), {Step::Test, Step::Cleanup, Step::EndProgram, Step::Cleanup},
     {{kLaunched}, {kRunningCleanup + "\n" + kNoFinisher}, {""}, {kCleanedUp}}, F::User, F::Absent, ms(0), true},
    {"revert and close at once", F::Fresh, F::Moved, "", ms(0), {Step::RevertThenClose},
     {{together(kReverted, kNoCleanup), together(kNoOld, kCleanedUp)}}, F::User, F::Absent},
    {"close 40 ms after a revert", F::Fresh, F::Moved, "", ms(40), {Step::RevertThenClose},
     {{together(kReverted, kNoCleanup), together(kNoOld, kCleanedUp)}}, F::User, F::Absent},
    {"close 80 ms after a revert", F::Fresh, F::Moved, "", ms(80), {Step::RevertThenClose},
     {{together(kReverted, kNoCleanup), together(kNoOld, kCleanedUp)}}, F::User, F::Absent},
    {"two reverts 10 ms apart", F::Fresh, F::Moved, "", ms(10), {Step::TwoReverts},
     {{together(kReverted, kNoOld)}}, F::User, F::Absent},

    // A program that another window or an earlier run started is waited for
    // too, and a failed launch does not put the preferences back under it.
    {"another window's program: waited for by a failed launch, a revert and a close", F::User, F::Absent,
     kSavesWhenLetGo, ms(0),
     {Step::OtherTest, Step::TestUnstartable, Step::Revert, Step::Cleanup, Step::EndProgram, Step::FinishersEnd},
     {{kLaunched}, {kLaunchWhileRunning}, {kRunningRevert}, {kHandedOver}, {""}, {""}}, F::User, F::Absent},
    {"this window's program: waited for by another window's revert", F::User, F::Absent, kSavesWhenLetGo, ms(0),
     {Step::Test, Step::OtherRevert, Step::EndProgram, Step::Cleanup},
     {{kLaunched}, {kRunningRevert}, {""}, {kCleanedUp}}, F::User, F::Absent},

    // Two windows on the same folders: one waits for the other.
    {"another window's revert and this close at once", F::Fresh, F::Moved, "", ms(0), {Step::OtherRevertThenClose},
     {{together(kReverted, kNoCleanup), together(kNoOld, kCleanedUp)}}, F::User, F::Absent},
    {"this close 30 ms after another window's revert", F::Fresh, F::Moved, "", ms(30), {Step::OtherRevertThenClose},
     {{together(kReverted, kNoCleanup), together(kNoOld, kCleanedUp)}}, F::User, F::Absent},
    {"this close 100 ms after another window's revert", F::Fresh, F::Moved, "", ms(100),
     {Step::OtherRevertThenClose},
     {{together(kReverted, kNoCleanup), together(kNoOld, kCleanedUp)}}, F::User, F::Absent},

    // A window that hangs while it holds the folders: every wait for it ends,
    // a revert waiting for it included, and nothing is changed meanwhile.
    {"another window stopped while it holds the folders", F::Fresh, F::Moved, "", ms(0),
     {Step::OtherRevertStopped, Step::TestUnstartable, Step::Revert, Step::Cleanup, Step::RevertThenClose,
      Step::KillOther, Step::Cleanup},
     {{""}, {kBusy}, {kBusy}, {kBusyCleanup}, {together(kBusy, kBusyCleanup)}, {""}, {kCleanedUp}}, F::User,
     F::Absent, ms(300)},

    // A tool killed between its program's start and the record of it.
    {"another window killed after its program started, before recording it", F::User, F::Absent, kSavesWhenLetGo,
     ms(0),
     {Step::OtherTestStoppedAtLaunch, Step::StartUnrecordedProgram, Step::KillOther, Step::Cleanup, Step::Revert,
      Step::TestUnstartable, Step::EndProgram, Step::FinishersEnd},
     {{""}, {""}, {""}, {kHandedOver}, {kRunningRevert}, {kLaunchWhileRunning}, {""}, {""}}, F::User, F::Absent},
    {"another window killed before its program started", F::User, F::Absent, "", ms(0),
     {Step::OtherTestStoppedAtLaunch, Step::KillOther, Step::Cleanup},
     {{""}, {""}, {joined({kDetected, kRestored}, "\n")}}, F::User, F::Absent},
};

class PrefResetOrder : public ::testing::TestWithParam<Sequence> {};

TEST_P(PrefResetOrder, UserPreferencesSurvive) {
  const Sequence& seq = GetParam();
  LockWait lock_wait(seq.lock_wait);
  PrefSandbox box;
  if (seq.no_finisher) seams::set_pref_finisher(box.dir.join("missing"));
  box.lay_out(box.root, seq.root, 1000);
  box.lay_out(box.old, seq.old);
  const os::Path go = box.dir.join("go");
  write_text_file(box.exe + ".standin", fill(seq.standin, "{go}", go));
  const bool defaults_at_start = seq.standin.find("start_defaults=0") == std::string::npos;
  auto started = [&] {
    // Started, and its default folder made where it makes one at start.
    for (int t = 0; t < 1500 && !(os::path_exists(box.calls) && (!defaults_at_start || os::path_exists(box.root)));
         ++t)
      std::this_thread::sleep_for(ms(20));
  };

  ConsoleCapture console;
  auto cleanup = [&] {
    const auto out_before = console.out_lines().size(), err_before = console.err_lines().size();
    cleanup_preference_reset();
    std::vector<std::string> lines;
    auto out = console.out_lines(), err = console.err_lines();
    for (std::size_t i = out_before; i < out.size(); ++i)
      if (out[i].starts_with("[CLEANUP]")) lines.push_back(out[i]);
    lines.insert(lines.end(), err.begin() + static_cast<std::ptrdiff_t>(err_before), err.end());
    return joined(lines, "\n");
  };
  auto revert = [&] { return PrefSandbox::text_of(invoke(box.app, "revert_preference_reset")); };
  auto until_program_ends = [](const std::function<std::string()>& step, const std::string& running) {
    std::string outcome;
    for (int i = 0; i < 300 && (outcome = step()) == running; ++i) std::this_thread::sleep_for(ms(100));
    return outcome;
  };
  std::optional<OtherTool> stopped;
  auto stop_other_at = [&](const std::string& command, const nlohmann::json& args, const std::string& line) {
    const os::Path marker = box.dir.join("stopped");
    stopped.emplace(command, args, std::vector<std::string>{"--stop-at-line=" + line, "--stop-marker=" + marker});
    for (int t = 0; t < 1500 && !os::path_exists(marker); ++t) std::this_thread::sleep_for(ms(20));
    EXPECT_TRUE(os::path_exists(marker)) << "the other process never got there";
  };
  std::optional<os::Child> unrecorded;

  for (std::size_t i = 0; i < seq.steps.size(); ++i) {
    std::string outcome;
    switch (seq.steps[i]) {
      case Step::Test:
        outcome = PrefSandbox::text_of(invoke(box.app, "preference_reset_test", box.test_args(box.exe)));
        started();
        break;
      case Step::OtherTest:
        outcome = OtherTool("preference_reset_test", box.test_args(box.exe)).answer();
        started();
        break;
      case Step::TestUnstartable:
        outcome = PrefSandbox::text_of(
            invoke(box.app, "preference_reset_test", box.test_args(os::join_path(box.install, "Missing.exe"))));
        break;
      case Step::OtherRevert: outcome = OtherTool("revert_preference_reset").answer(); break;
      case Step::OtherRevertStopped:
        stop_other_at("revert_preference_reset", nlohmann::json::object(), "[INFO] Deleting the new '");
        break;
      case Step::OtherTestStoppedAtLaunch:
        stop_other_at("preference_reset_test", box.test_args(box.exe), "[INFO] Launching Lumivex from '");
        break;
      case Step::StartUnrecordedProgram:
        if (auto child = os::spawn_child_process(os::new_command(box.exe)); child)
          unrecorded.emplace(std::move(*child));
        ASSERT_TRUE(unrecorded) << "the program did not start";
        started();
        break;
      case Step::KillOther:
        ASSERT_TRUE(stopped);
        stopped->kill();
        break;
      case Step::EndProgram:
        write_text_file(go, "");
        EXPECT_TRUE(wait_until([&] { return os::path_exists(box.exe + ".saved"); }, ms(30000)))
            << "the program never saved";
        EXPECT_TRUE(wait_until([&] { return !os::program_running(box.exe); }, ms(30000))) << "the program never ended";
        break;
      case Step::FinishersEnd: EXPECT_TRUE(box.finishers_ended()) << "a finisher still runs"; break;
      case Step::OtherRevertThenClose: {
        OtherTool other("revert_preference_reset");
        std::this_thread::sleep_for(seq.gap);
        const std::string closed = cleanup();
        outcome = together(other.answer(), closed);
        break;
      }
      case Step::Revert: outcome = revert(); break;
      case Step::Cleanup: outcome = cleanup(); break;
      case Step::RevertUntilProgramEnds: outcome = until_program_ends(revert, kRunningRevert); break;
      case Step::RevertThenClose:
      case Step::TwoReverts: {
        std::string first;
        std::thread clicked([&] { first = revert(); });
        std::this_thread::sleep_for(seq.gap);
        const std::string second = seq.steps[i] == Step::TwoReverts ? revert() : cleanup();
        clicked.join();
        outcome = together(first, second);
        break;
      }
    }
    const bool allowed = std::any_of(seq.outcomes[i].begin(), seq.outcomes[i].end(),
                                     [&](const std::string& want) { return matches(outcome, want); });
    EXPECT_TRUE(allowed) << "step " << i << ": " << outcome;
    if (outcome == kRunningRevert || outcome == kHandedOver || matches(outcome, kLaunchWhileRunning) ||
        outcome == kBusy || outcome == kBusyCleanup || outcome == together(kBusy, kBusyCleanup)) {
      // Refused while the program runs: nothing has moved.
      box.expect_state(box.root, defaults_at_start ? Folder::Fresh : Folder::Absent, "Varnix");
      box.expect_state(box.old, Folder::Moved, "Varnix_old");
    }
  }

  if (unrecorded) (void)unrecorded->wait();
  box.expect_state(box.root, seq.root_after, "Varnix");
  box.expect_state(box.old, seq.old_after, "Varnix_old");
  box.expect_nothing_else();
}

INSTANTIATE_TEST_SUITE_P(Interleavings, PrefResetOrder, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) { return row_name(info.param.name); });

// Another process of the tool holding the folders (a window in the middle
// of a revert): the close waits for it, and goes on once that process is
// killed, which leaves no lock behind.
TEST(PrefReset, ACloseWaitsForAnotherProcessAndNotForItsCorpse) {
  PrefSandbox box;
  box.lay_out(box.root, Folder::Fresh);
  box.lay_out(box.old, Folder::Moved);
  const os::Path marker = box.dir.join("held");
  os::Command holder = os::new_command(VVT_LOCK_FIXTURE);
  holder.args = {box.app_data, marker};
  auto other = os::spawn_child_process(holder);
  ASSERT_TRUE(other);
  for (int i = 0; i < 1500 && !os::path_exists(marker); ++i) std::this_thread::sleep_for(ms(20));
  ASSERT_TRUE(os::path_exists(marker)) << "the other process never took the lock";

  auto closed = std::async(std::launch::async, [] {
    ConsoleCapture console;
    cleanup_preference_reset();
    return console.out_lines();
  });
  EXPECT_EQ(closed.wait_for(ms(300)), std::future_status::timeout) << "worked on the folders another process holds";
  box.expect_state(box.root, Folder::Fresh, "Varnix");
  box.expect_state(box.old, Folder::Moved, "Varnix_old");
  ASSERT_TRUE(other->kill());
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "still waiting for a dead holder";
  EXPECT_EQ(closed.get(), (std::vector<std::string>{kDetected, kDeleted, kRestored}));
  (void)other->wait();
  box.expect_state(box.root, Folder::User, "Varnix");
  box.expect_state(box.old, Folder::Absent, "Varnix_old");
  box.expect_nothing_else();
}

#ifndef _WIN32
// APPDATA's file system mounted again (a new mount namespace, as at the next
// boot), which gives it a new device number: the folder moved aside is still
// the tool's, and the revert puts it back.
TEST(PrefReset, TheFolderMovedAsideIsKnownAfterARemount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  const os::Path lower = dir.join("lower"), upper = dir.join("upper"), work = dir.join("work"),
                 mounted = dir.join("Roaming"), spare = dir.join("spare");
  for (const auto& d : {lower, upper, work, mounted, spare}) ASSERT_TRUE(os::create_dir_all(d));
  write_text_file(os::join_path(upper, std::string("Varnix/") + kUserPrefs + "/user.prf"), kUserText);
  const os::Path install = dir.join("Varnix Lumivex 2025"), exe = os::join_path(install, "Lumivex.exe");
  ASSERT_TRUE(os::create_dir_all(install));
  ASSERT_TRUE(os::copy_file(standin_path("lumivex"), exe));

  // Each run: a mount namespace of its own, APPDATA an overlay mounted in it;
  // the second mounts something else first, so the overlay gets another
  // device number. Prints the device, then the tool's answer.
  const char* script =
      "[ \"$1\" = first ] || mount -t tmpfs none \"$6\" || exit 97\n"
      "mount -t overlay overlay -o \"lowerdir=$2,upperdir=$3,workdir=$4\" \"$5\" || exit 97\n"
      "stat -c %d \"$5\"\n"
      "APPDATA=\"$5\" exec \"$7\" \"$8\" \"$9\"\n";
  auto run = [&](const char* which, const std::string& command, const nlohmann::json& args)
      -> std::optional<std::pair<std::string, std::string>> {
    os::Command c = os::new_command("unshare");
    c.args = {"-m", "sh", "-c", script, "sh", which, lower, upper, work, mounted, spare, VVT_DRIVER_BINARY,
              command, args.dump()};
    auto out = os::run_and_capture_output(c);
    if (!out) return std::nullopt;
    std::istringstream lines(out->stdout_bytes);
    std::string device, line, answer;
    std::getline(lines, device);
    while (std::getline(lines, line))
      if (line.starts_with("ok ") || line.starts_with("err ")) answer = line;
    if (answer.empty()) return std::nullopt;
    return std::make_pair(device, answer);
  };

  const nlohmann::json installation = nlohmann::json::parse(write_installation_json({"2025", exe, "", LaunchType::LVX}));
  auto first = run("first", "preference_reset_test", {{"installation", installation}});
  if (!first) GTEST_SKIP() << "no mount namespace with an overlay here";
  ASSERT_TRUE(first->second.starts_with("ok ")) << first->second;
  // The program ends soon; its mount namespace goes with it.
  auto record = read_text_file(os::join_path(upper, std::string("Varnix_old/") + kRecord));
  std::istringstream fields(record.substr(record.find("program: ") + 9));
  std::uint32_t pid = 0;
  std::string start;
  ASSERT_TRUE(fields >> pid >> start) << record;
  for (int i = 0; i < 1500 && os::process_still_running(pid, start); ++i) std::this_thread::sleep_for(ms(20));

  auto second = run("second", "revert_preference_reset", nlohmann::json::object());
  ASSERT_TRUE(second) << "the second mount failed";
  ASSERT_TRUE(second->second.starts_with("ok ")) << second->second;
  EXPECT_EQ(nlohmann::json::parse(second->second.substr(3)).value("message", ""), kReverted);
  std::map<std::string, std::string> files;
  list_files(os::join_path(upper, "Varnix"), "", files);
  EXPECT_EQ(files, (std::map<std::string, std::string>{{std::string(kUserPrefs) + "/user.prf", kUserText}}));
  EXPECT_FALSE(os::path_exists(os::join_path(upper, "Varnix_old")));
  if (first->first == second->first) GTEST_SKIP() << "the second mount kept the device number " << first->first;
}
#endif

// ------------------------------------------------------------ the finisher

const std::string kWaiting =
    "[INFO] Waiting for the programs started by the preference reset test to end before restoring the original "
    "preferences";
const std::string kPutBackFirst = "[INFO] The original preferences were put back already; nothing left to do";
const std::string kAnotherTest =
    "[INFO] The preference reset test in effect is not the one this restore waited for; nothing left to do";

// A program of a test, as the record names it: asleep until the test ends it.
struct TestProgram {
  std::optional<os::Child> child;
  std::uint32_t pid = 0;
  std::string start;

  static TestProgram running() {
    TestProgram p;
    os::Command c = os::new_command(VVT_ARGV_FIXTURE);
    c.args = {"sleep", "120000"};
    c.stdout_mode = os::Stdio::Null;
    auto child = os::spawn_child_process(c);
    EXPECT_TRUE(child);
    if (!child) return p;
    p.pid = child->id();
    p.start = text_or_empty(os::process_start_time(p.pid));
    p.child.emplace(std::move(*child));
    return p;
  }
  static TestProgram ended() {
    TestProgram p = running();
    p.end();
    return p;
  }
  void end() {
    if (!child) return;
    (void)child->kill();
    (void)child->wait();
    child.reset();
  }
  ~TestProgram() { end(); }
  TestProgram() = default;
  TestProgram(TestProgram&&) = default;

  std::string line() const { return "program: " + std::to_string(pid) + " " + start + " 2025\n"; }
  std::vector<std::string> args() const { return {std::to_string(pid), start}; }

 private:
  static std::string text_or_empty(const os::OsResult<std::string>& r) { return r ? *r : std::string(); }
};

// The finisher itself, its output read line by line.
class FinisherRun {
 public:
  FinisherRun(const os::Path& program, const std::vector<std::string>& args) {
    os::Command c = os::new_command(program);
    c.args = args;
    c.stdin_mode = os::Stdio::Null;
    c.stdout_mode = os::Stdio::Piped;
    auto child = os::spawn_child_process(c);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return;
    child_.emplace(std::move(*child));
    lines_.emplace(child_->take_stdout());
  }
  ~FinisherRun() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
  }
  // The next line, "<end>" once the output has ended.
  std::string next() {
    if (!lines_) return "<end>";
    auto line = lines_->next_line();
    return line && *line ? **line : std::string("<end>");
  }
  int exit_code() {
    if (!child_) return -1;
    auto status = child_->wait();
    return status ? status->code : -1;
  }

 private:
  std::optional<os::Child> child_;
  std::optional<os::LineReader> lines_;
};

enum class Meanwhile { Nothing, PutBack, AnotherTest, AnotherProgram };

struct FinisherCase {
  const char* name;
  Meanwhile meanwhile;
  std::vector<std::string> lines;  // after the program has ended
  Folder root_after, old_after;
};

void PrintTo(const FinisherCase& c, std::ostream* out) { *out << c.name; }

class PrefResetFinisher : public ::testing::TestWithParam<FinisherCase> {};

// It waits, while it waits nothing changes, and it puts back only what is
// still the test it waited for.
TEST_P(PrefResetFinisher, WaitsForTheProgramsThenRevertsWhatIsStillTheirs) {
  const FinisherCase& c = GetParam();
  PrefSandbox box;
  TestProgram program = TestProgram::running();
  TestProgram other = c.meanwhile == Meanwhile::AnotherProgram ? TestProgram::running() : TestProgram::ended();
  box.lay_out(box.root, Folder::Fresh);
  write_record(box.old, {}, program.line());
  write_text_file(os::join_path(box.old, std::string(kUserPrefs) + "/user.prf"), kUserText);

  FinisherRun finisher(box.finisher, program.args());
  ASSERT_EQ(finisher.next(), kWaiting);
  box.expect_state(box.root, Folder::Fresh, "Varnix");
  box.expect_state(box.old, Folder::Moved, "Varnix_old");
  switch (c.meanwhile) {
    case Meanwhile::Nothing: break;
    case Meanwhile::PutBack:
      // As another window's revert, or the user by hand.
      ASSERT_TRUE(os::remove_dir_all(box.root));
      ASSERT_TRUE(os::rename_path(box.old, box.root));
      ASSERT_TRUE(os::remove_file(os::join_path(box.root, kRecord)));
      break;
    case Meanwhile::AnotherTest: write_record(box.old, {}, other.line()); break;
    case Meanwhile::AnotherProgram: write_record(box.old, {}, program.line() + other.line()); break;
  }
  program.end();
  if (c.meanwhile == Meanwhile::AnotherProgram) {
    ASSERT_EQ(finisher.next(), kWaiting);
    box.expect_state(box.root, Folder::Fresh, "Varnix");
    box.expect_state(box.old, Folder::Moved, "Varnix_old");
    other.end();
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < c.lines.size(); ++i) lines.push_back(finisher.next());
  std::vector<std::string> want;
  for (const auto& l : c.lines) want.push_back(fill(fill(l, "{root}", box.root), "{old}", box.old));
  EXPECT_EQ(lines, want);
  EXPECT_EQ(finisher.next(), "<end>");
  EXPECT_EQ(finisher.exit_code(), 0);
  box.expect_state(box.root, c.root_after, "Varnix");
  box.expect_state(box.old, c.old_after, "Varnix_old");
  box.expect_nothing_else();
}

const std::vector<std::string> kFinisherReverts = {kRevertStart, kDeleting, kRenameBack, "[INFO] " + kReverted};

INSTANTIATE_TEST_SUITE_P(
    Finisher, PrefResetFinisher,
    ::testing::Values(
        FinisherCase{"the program ends", Meanwhile::Nothing, kFinisherReverts, Folder::User, Folder::Absent},
        FinisherCase{"put back first by another window", Meanwhile::PutBack, {kPutBackFirst}, Folder::User,
                     Folder::Absent},
        FinisherCase{"another test in effect since", Meanwhile::AnotherTest, {kAnotherTest}, Folder::Fresh,
                     Folder::Moved},
        FinisherCase{"another window's program started meanwhile", Meanwhile::AnotherProgram, kFinisherReverts,
                     Folder::User, Folder::Absent}),
    [](const ::testing::TestParamInfo<FinisherCase>& info) { return row_name(info.param.name); });

// Killed at any step of its revert, the finisher loses nothing: the user's
// preferences are whole in one of the two folders, and the next revert or
// close completes.
TEST(PrefResetFinisher, KilledAtAnyStepTheNextRevertOrCloseCompletes) {
  struct Stop {
    const char* at;  // the line it is killed at, once written
    bool then_close;
  };
  for (const Stop& step : {Stop{"[INFO] Waiting for the programs", false}, Stop{kRevertStart.c_str(), true},
                           Stop{"[INFO] Deleting the new '", false}, Stop{"[INFO] Renaming '", true},
                           Stop{"[INFO] Successfully reverted", false}}) {
    SCOPED_TRACE(step.at);
    PrefSandbox box;
    const TestProgram program = TestProgram::ended();
    box.lay_out(box.root, Folder::Fresh);
    write_record(box.old, {}, program.line());
    write_text_file(os::join_path(box.old, std::string(kUserPrefs) + "/user.prf"), kUserText);

    const os::Path marker = box.dir.join("stopped");
    os::Command c = os::new_command(VVT_DRIVER_BINARY);
    c.args = {std::string("--stop-at-line=") + step.at, "--stop-marker=" + marker, "--finish-preference-reset"};
    for (const auto& a : program.args()) c.args.push_back(a);
    c.stdin_mode = os::Stdio::Null;
    c.stdout_mode = os::Stdio::Null;
    auto finisher = os::spawn_child_process(c);
    ASSERT_TRUE(finisher);
    EXPECT_TRUE(wait_until([&] { return os::path_exists(marker); }, ms(60000))) << "the finisher never got there";
    ASSERT_TRUE(finisher->kill());
    (void)finisher->wait();

    // The user's in one folder, whole; the new one deleted or not.
    const bool put_back = !os::path_exists(box.old);
    if (put_back) {
      box.expect_state(box.root, Folder::User, "Varnix");
    } else {
      box.expect_state(box.old, Folder::Moved, "Varnix_old");
      if (os::path_exists(box.root)) box.expect_state(box.root, Folder::Fresh, "Varnix");
    }
    if (step.then_close) {
      ConsoleCapture console;
      cleanup_preference_reset();
      EXPECT_TRUE(console.err_lines().empty()) << show(console.err_lines());
    } else {
      const std::string answer = PrefSandbox::text_of(invoke(box.app, "revert_preference_reset"));
      EXPECT_EQ(answer, put_back ? kNoOld : kReverted);
    }
    box.expect_state(box.root, Folder::User, "Varnix");
    box.expect_state(box.old, Folder::Absent, "Varnix_old");
    box.expect_nothing_else();
  }
}

// A deletion that failed or was killed leaves "Varnix.removing-N" behind:
// the next test, revert or close removes such folders, and nothing else.
TEST(PrefReset, FoldersLeftByAnInterruptedDeletionAreRemovedAndNothingElse) {
  for (Op op : {Op::Test, Op::Revert, Op::Cleanup}) {
    SCOPED_TRACE(static_cast<int>(op));
    PrefSandbox box;
    box.lay_out(box.root, Folder::Fresh);
    box.lay_out(box.old, Folder::Moved);
    const auto at = [&](const char* name) { return os::join_path(box.app_data, name); };
    for (const char* leftover : {"Varnix.removing-1", "Varnix.removing-18446744073709551615"})
      box.lay_out(at(leftover), Folder::Fresh);
    const std::vector<std::string> kept_folders = {"Varnix.removing-", "Varnix.removing-1a", "Other.removing-1",
                                                   "Varnix_old.removing-2"};
    for (const auto& name : kept_folders) write_text_file(os::join_path(at(name.c_str()), "mine.txt"), kUserText);
    write_text_file(at("Varnix.removing-7"), kUserText);
    const bool linked = os::create_dir_link(os::join_path(box.old, kUserPrefs), at("Varnix.removing-9")).has_value();

    std::vector<std::string> lines;
    {
      ConsoleCapture console;
      if (op == Op::Test)
        EXPECT_EQ(PrefSandbox::text_of(invoke(box.app, "preference_reset_test", box.test_args(box.exe))), kRefusal);
      else if (op == Op::Revert)
        EXPECT_EQ(PrefSandbox::text_of(invoke(box.app, "revert_preference_reset")), kReverted);
      else
        cleanup_preference_reset();
      for (const auto& l : console.out_lines())
        if (l.find("left by an interrupted deletion") != std::string::npos) lines.push_back(l);
      EXPECT_TRUE(console.err_lines().empty()) << show(console.err_lines());
    }
    std::sort(lines.begin(), lines.end());
    const std::string tag = op == Op::Cleanup ? "[CLEANUP]" : "[INFO]";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         tag + " Removed '" + at("Varnix.removing-1") + "', left by an interrupted deletion",
                         tag + " Removed '" + at("Varnix.removing-18446744073709551615") +
                             "', left by an interrupted deletion"}));
    EXPECT_FALSE(os::path_exists(at("Varnix.removing-1")));
    for (const auto& name : kept_folders)
      EXPECT_EQ(read_text_file(os::join_path(at(name.c_str()), "mine.txt")), kUserText) << name;
    EXPECT_EQ(read_text_file(at("Varnix.removing-7")), kUserText);
    if (linked) {
      EXPECT_TRUE(os::read_link_metadata(at("Varnix.removing-9"))) << "a link of that name is not ours";
    }
    const bool reverted = op != Op::Test;
    box.expect_state(box.root, reverted ? Folder::User : Folder::Fresh, "Varnix");
    box.expect_state(box.old, reverted ? Folder::Absent : Folder::Moved, "Varnix_old");
  }
}

// One that cannot be removed is a console line, never the user's error.
TEST(PrefReset, ALeftoverThatCannotBeRemovedIsOnlyAConsoleLine) {
  if (auto why = lock_refusal_missing(false); !why.empty()) GTEST_SKIP() << why;
  for (Op op : {Op::Revert, Op::Cleanup}) {
    SCOPED_TRACE(static_cast<int>(op));
    PrefSandbox box;
    box.lay_out(box.root, Folder::Fresh);
    box.lay_out(box.old, Folder::Moved);
    const os::Path leftover = os::join_path(box.app_data, "Varnix.removing-5");
    box.lay_out(leftover, Folder::Fresh);
    auto lock = std::make_unique<FsLock>(os::join_path(leftover, "Varnix Lumivex 2025_DEFAULT/held.lock"));
    ASSERT_EQ(lock->error(), "");
    std::vector<std::string> out, err;
    {
      ConsoleCapture console;
      if (op == Op::Revert)
        EXPECT_EQ(PrefSandbox::text_of(invoke(box.app, "revert_preference_reset")), kReverted);
      else
        cleanup_preference_reset();
      out = console.out_lines();
      err = console.err_lines();
    }
    const std::string line = "Could not remove '" + leftover + "', left by an interrupted deletion: {error}";
    if (op == Op::Revert) {
      ASSERT_GE(out.size(), 2u);
      EXPECT_TRUE(matches(out[1], "[WARN] " + line)) << show(out);
      EXPECT_TRUE(err.empty()) << show(err);
    } else {
      EXPECT_EQ(out, (std::vector<std::string>{kDetected, kDeleted, kRestored}));
      ASSERT_EQ(err.size(), 1u) << show(err);
      EXPECT_TRUE(matches(err[0], "[CLEANUP] " + line)) << err[0];
    }
    box.expect_state(box.root, Folder::User, "Varnix");
    box.expect_state(box.old, Folder::Absent, "Varnix_old");
    lock.reset();
  }
}

// An empty APPDATA names no folder either: never "Varnix" in the working folder.
TEST(PrefReset, WithoutAppDataNothingIsTouched) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "APPDATA empty" : "APPDATA unset");
    ScopedEnv appdata("APPDATA", value);
    auto app = std::make_shared<RecordingApp>();
    const nlohmann::json installation =
        nlohmann::json::parse(write_installation_json({"2025", "Lumivex.exe", "", LaunchType::LVX}));
    Answer test = invoke(app, "preference_reset_test", nlohmann::json{{"installation", installation}});
    EXPECT_EQ(test.error(), "Failed to get APPDATA environment variable: environment variable not found");
    Answer revert = invoke(app, "revert_preference_reset");
    EXPECT_EQ(revert.error(), "Failed to get APPDATA environment variable: environment variable not found");
    ConsoleCapture console;
    cleanup_preference_reset();
    EXPECT_EQ(console.err_lines(),
              std::vector<std::string>{"[CLEANUP] Failed to get APPDATA environment variable for cleanup"});
    EXPECT_TRUE(console.out_lines().empty());
  }
}

}  // namespace
}  // namespace vvt::test
