/*
 * Runs the preference-reset test, its Revert & Cleanup and the close clean-up, each inside a
 * pref::Session that must open first: it holds the lock and has already classified 'Varnix_old' as
 * absent, someone else's, or this tool's with its record. The test writes a record naming the
 * folder and its launch into 'Varnix', renames it aside, launches Lumivex and records the started
 * program. A revert happens only when no recorded or kept program still runs: the new 'Varnix' is
 * deleted, 'Varnix_old' is renamed back, and the record that travelled with it is removed. At
 * close, programs that still run are handed to a detached finisher instead.
 */
#include "commands/pref_reset.hpp"

#include <vector>

#include "host/seams.hpp"
#include "platform/platform.hpp"

namespace vvt {

namespace os = platform;
using pref::Moved;
using pref::Opener;
using pref::Record;
using pref::Session;

namespace {

// Given when this tool's 'Varnix_old' already stands beside a 'Varnix', and when the rename aside
// fails because its target is a non-empty folder.
constexpr const char* kCleanupNotDone =
    "Previous cleanup did not occur. Please click Revert & Cleanup to restore your original preferences "
    "before testing again.";
// Windows' CREATE_NO_WINDOW: the finisher shows no console window.
constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// Callers pass the version of the first running program found, whether it was kept by this process
// or named in the record.
std::string still_running(const std::string& version) {
  return "Lumivex " + version + " started by the preference reset test is still running";
}

// Covers an unreadable folder identity or a failed record write, both before any program is
// launched.
std::string prepare_failed(const os::OsError& error) {
  return "Failed to prepare the Varnix folder for the test: " + error.message +
         ". This might be due to insufficient permissions or the folder being in use.";
}

// A path set through the seams wins. Otherwise the finisher's file name is joined onto the parent
// of this executable, or onto an empty parent when that parent cannot be had.
os::OsResult<os::Path> finisher_program() {
  if (auto set = seams::pref_finisher(); !set.empty()) return set;
  auto self = os::current_executable_path();
  if (!self) return unexpected(self.error());
  return os::join_path(os::path_parent(*self).value_or(""), kPrefFinisherName);
}

// Starts the finisher for the programs that still run, untracked: it
// outlives the tool. The record names them all first, this process's
// included, since the finisher knows only what the record holds.
os::OsStatus hand_over(Session& session, const std::vector<pref::RunningProgram>& running) {
  // Starts from the session's record so that programs and launches named by earlier tests or other
  // windows stay named; record_programs then keeps only those that may still run.
  Record record = session.record.value_or(Record{});
  // Only a record with no folder is given one, the identity of 'Varnix_old' when it can be read,
  // so later sessions match the folder by identity.
  pref::name_folder(record, session.old());
  // Written before the spawn because the finisher goes on only where the record names a pid and
  // start time it was given; a failed write starts nothing.
  if (auto recorded = pref::record_programs(session.old(), record, session.root()); !recorded) return recorded;
  auto program = finisher_program();
  if (!program) return unexpected(program.error());
  os::Command command = os::new_command(*program);
  // Each program becomes two arguments, pid then start time, the pairs finish_preference_reset
  // reads; two running programs, one with an unreadable start time, give two arguments.
  for (const auto& p : running) {
    if (p.start_time.empty()) continue;
    os::add_command_arg(command, std::to_string(p.pid));
    os::add_command_arg(command, p.start_time);
  }
  // A process whose start time cannot be read cannot be told from a later one.
  if (command.args.empty()) return unexpected(os::OsError{"no program to wait for could be told by its start time"});
  // Nothing of the tool's folders held open while it waits.
  command.working_dir = os::path_parent(*program);
  // No console window opens, and its standard input is null, so it reads nothing from the tool.
  command.creation_flags = kCreateNoWindow;
  command.stdin_mode = os::Stdio::Null;
  // A failed spawn returns its error, but the record written above stays in 'Varnix_old', so a
  // later close or revert still waits for those programs.
  auto child = os::spawn_child_process(command);
  if (!child) return unexpected(child.error());
  child->release();
  return {};
}

}  // namespace

// Busy means the lock was not taken within the wait; every other refusal is reported as an APPDATA
// failure with the refusal's text.
std::string refusal_text(const Session::Refused& refused) {
  if (refused.why == Session::Refusal::Busy)
    return "Another window of this tool is working on your preference folders. Please try again in a moment.";
  return "Failed to get APPDATA environment variable: " + refused.error;
}

// Moves 'Varnix' aside and launches the installation's executable on default preferences, refusing
// while this tool's or someone else's 'Varnix_old' stands beside a 'Varnix'.
CommandResult<MessageResult> preference_reset_test(const LvxInstallation& installation) {
  // Session::open prints this start line before it checks the lock, so it appears even when the
  // answer is Busy.
  auto session = Session::open(Opener::Command,
                               "[INFO] Starting preference reset test for LVX version: " + installation.version);
  if (!session) return unexpected(refusal_text(session.error()));
  const os::Path& root = session->root();
  const os::Path& old = session->old();
  // The launch line names this tool's own pid and start time, the writer, not the program it is
  // about to start.
  pref::RecordedLaunch launch = pref::this_process();
  launch.version = installation.version;
  launch.executable = installation.executable_path;

  // Decided before the launch: the program may make a new "Varnix" at once.
  std::optional<Record> ours = session->moved == Moved::ByThisTool ? session->record : std::nullopt;
  // With 'Varnix' present and nothing moved aside, the record {identity, one launch, no programs}
  // is written into 'Varnix' and travels with it when it is renamed aside.
  if (os::path_exists(root)) {
    // With both folders present, the new 'Varnix' may be an earlier test program's own, so nothing
    // is moved.
    switch (session->moved) {
      case Moved::ByThisTool:
        os::print_stdout("[WARN] Both 'Varnix' and 'Varnix_old' folders exist. Previous cleanup did not complete.");
        return unexpected(std::string(kCleanupNotDone));
      case Moved::ByOthers:
        return unexpected(std::string(
            "A 'Varnix_old' folder that this tool did not make already exists. Move or rename it, then run the "
            "test again."));
      case Moved::Absent: break;
    }
    // An unreadable identity counts as a failed preparation: no folder is moved aside without a
    // record that names it.
    auto identity = os::folder_identity(root);
    os::OsStatus prepared;
    if (identity) {
      ours = Record{*identity, {launch}, {}};
      prepared = pref::write_record(root, *ours);
    } else {
      prepared = unexpected(identity.error());
    }
    if (!prepared) {
      // Removes the record and any draft, so the failed preparation leaves 'Varnix' as it was
      // found.
      pref::remove_record(root);
      return unexpected(prepare_failed(prepared.error()));
    }
    os::print_stdout("[INFO] Renaming '" + root + "' to '" + old + "'");
    if (auto renamed = os::rename_path(root, old); !renamed) {
      pref::remove_record(root);
      // A non-empty folder already at the target is reported as an unfinished cleanup rather than
      // as a raw rename error.
      if (renamed.error().dir_not_empty) return unexpected(std::string(kCleanupNotDone));
      return unexpected("Failed to rename Varnix folder: " + renamed.error().message +
                        ". This might be due to insufficient permissions or the folder being in use.");
    }
  } else {
    // Reached when there is no 'Varnix'; when this tool's 'Varnix_old' already holds the
    // originals, the test runs again on top of it.
    os::print_stdout("[WARN] Original 'Varnix' folder not found at '" + root +
                     "'. A new one will be created on launch.");
    // Set only when the session found this tool's 'Varnix_old'; otherwise no record is written and
    // nothing is renamed.
    if (ours) {
      // Known to every process before the program starts, or not started.
      pref::name_folder(*ours, old);
      ours->launches.push_back(launch);
      // A failed write stops before the launch, so no program can run unknown to other processes.
      if (auto written = pref::write_record(old, *ours); !written) return unexpected(prepare_failed(written.error()));
    }
  }

  os::print_stdout("[INFO] Launching Lumivex from '" + installation.executable_path + "'");
  auto child = os::spawn_child_process(os::new_command(installation.executable_path));
  if (child) {
    // Kept in this process's list under this root, so running_test_programs sees it even before
    // the record holds it.
    pref::keep_test_program(std::move(*child), installation.version, root);
    // At once: another window, or this tool's next run, must wait for it too.
    // Best effort: this process still knows its program.
    if (ours) (void)pref::record_programs(old, *ours, root);
    return MessageResult{"Lumivex " + installation.version +
                         " launched with default preferences. Click Revert & Cleanup to restore your original "
                         "settings after testing."};
  }

  const std::string error = child.error().message;
  os::print_stdout("[ERROR] Failed to launch Lumivex: " + error + ". Attempting to revert rename.");
  // Empty only when nothing was renamed: no 'Varnix' existed and 'Varnix_old' was absent or
  // someone else's.
  if (ours) {
    // Nothing started: the record stays true where the folders stay.
    pref::drop_own_launch(*ours);
    // Its save at exit would land on the preferences put back.
    session->record = ours;
    // Programs of earlier tests, or launches of other windows, still using the originals block the
    // rename back.
    if (auto running = pref::running_test_programs(*session); !running.empty()) {
      (void)pref::write_record(old, *ours);
      return unexpected("Failed to launch Lumivex: " + error + ". " + still_running(running.front().version) +
                        ", so your original preferences stay in 'Varnix_old'. Please close it, then click Revert "
                        "& Cleanup.");
    }
    // Only a rename: a refused target folder is left alone, never replaced.
    if (auto back = os::rename_path(old, root); !back) {
      (void)pref::write_record(old, *ours);
      // The record was rewritten into 'Varnix_old' first, so it still names the folder and any
      // programs for whoever restores it.
      return unexpected("Failed to launch Lumivex (" + error + ") AND could not revert folder rename (" +
                        back.error().message +
                        "). Manual cleanup required. Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'.");
    }
    // The record moved back with the folder into 'Varnix' and is removed there.
    pref::remove_record(root);
    return unexpected("Failed to launch Lumivex: " + error + ". The folder rename has been reverted.");
  }
  // Reached with no 'Varnix' found and 'Varnix_old' absent or not this tool's.
  return unexpected("Failed to launch Lumivex: " + error + ". No folder was renamed.");
}

// Used both by Revert & Cleanup and by the finisher. It acts only on this tool's 'Varnix_old' and
// refuses while any test program still runs; at the end it marks the session Absent with no
// record, so a later check in the same session finds nothing to do.
CommandResult<MessageResult> revert_in_session(Session& session) {
  const os::Path& root = session.root();
  const os::Path& old = session.old();
  switch (session.moved) {
    case Moved::Absent:
      return unexpected(std::string("Could not find 'Varnix_old' folder to restore. No changes were made."));
    case Moved::ByOthers:
      return unexpected(
          std::string("The 'Varnix_old' folder was not made by this tool's preference reset test, so nothing was "
                      "changed."));
    case Moved::ByThisTool: break;
  }
  // Checked before anything is deleted: a program that saves at exit would otherwise write over
  // the restored preferences.
  if (auto running = pref::running_test_programs(session); !running.empty())
    return unexpected(still_running(running.front().version) + ". Please close it, then click Revert & Cleanup again.");

  if (os::path_exists(root)) {
    os::print_stdout("[INFO] Deleting the new '" + root + "' folder.");
    // remove_new_folder renames 'Varnix' aside before deleting it and puts any remainder back, so
    // a retry finds the remainder where it was.
    if (auto removed = pref::remove_new_folder(root); !removed) {
      return unexpected("Failed to delete the new 'Varnix' folder: " + removed.error().message +
                        ". Please close any running Varnix applications and try again.");
    }
  } else {
    os::print_stdout("[WARN] No new 'Varnix' folder found to delete. Skipping.");
  }

  os::print_stdout("[INFO] Renaming '" + old + "' back to '" + root + "'");
  // On failure the new 'Varnix' is already gone, while 'Varnix_old' keeps its record, so a later
  // revert finds this tool's folder with no 'Varnix' beside it.
  if (auto renamed = os::rename_path(old, root); !renamed) {
    return unexpected("Failed to rename 'Varnix_old' back to 'Varnix': " + renamed.error().message +
                      ". Manual cleanup may be required.");
  }
  pref::remove_record(root);
  session.moved = Moved::Absent;
  session.record.reset();
  return MessageResult{"Successfully reverted preference changes. Your original settings have been restored."};
}

// Opens its own session; a refusal becomes the user's text.
CommandResult<MessageResult> revert_preference_reset() {
  auto session = Session::open(Opener::Command, "[INFO] Starting preference reset cleanup.");
  if (!session) return unexpected(refusal_text(session.error()));
  return revert_in_session(*session);
}

// Never fails its caller; every outcome, refusals included, is only a console line.
void cleanup_preference_reset() {
  // Waits for a test or revert that is still running, in this process or
  // another, but never keeps the window open for long.
  auto session = Session::open(Opener::Close);
  if (!session) {
    if (session.error().why == Session::Refusal::Busy)
      os::print_stderr(
          "[CLEANUP] Another window of this tool is working on your preference folders; the preference clean-up "
          "was skipped");
    else
      os::print_stderr("[CLEANUP] Failed to get APPDATA environment variable for cleanup");
    return;
  }
  const os::Path& root = session->root();
  const os::Path& old = session->old();
  switch (session->moved) {
    case Moved::Absent: os::print_stdout("[CLEANUP] No preference reset cleanup needed"); return;
    case Moved::ByOthers:
      os::print_stdout("[CLEANUP] 'Varnix_old' was not made by this tool's preference reset test; left as it is");
      return;
    case Moved::ByThisTool: break;
  }
  // The folders are not touched while a program runs; the finisher is started instead.
  if (auto running = pref::running_test_programs(*session); !running.empty()) {
    // Put back under a running program, its save at exit would overwrite
    // the user's preferences: the finisher waits for it after the window.
    const std::string line = "[CLEANUP] " + still_running(running.front().version);
    // On failure the folders and the record stay as they are, and the next revert or close finds
    // them again.
    if (auto handed = hand_over(*session, running)) {
      os::print_stdout(line + "; the original preferences will be put back in 'Varnix' once it has ended");
    } else {
      os::print_stdout(line +
                       "; the original preferences stay in 'Varnix_old' until Revert & Cleanup, or the next close "
                       "after it has ended");
      os::print_stderr("[CLEANUP] Failed to start the restore of the preferences after Lumivex has ended: " +
                       handed.error().message);
    }
    return;
  }
  os::print_stdout("[CLEANUP] Detected incomplete preference reset. Performing automatic cleanup...");
  // A failed deletion is only logged; the rename below is still tried.
  if (os::path_exists(root)) {
    if (auto removed = pref::remove_new_folder(root))
      os::print_stdout("[CLEANUP] Successfully deleted new 'Varnix' folder");
    else
      os::print_stderr("[CLEANUP] Failed to delete new 'Varnix' folder during cleanup: " + removed.error().message);
  }
  // A partly deleted folder makes this rename fail rather than replace it.
  if (auto renamed = os::rename_path(old, root); renamed) {
    // The record came back with the folder and is removed from 'Varnix'.
    pref::remove_record(root);
    os::print_stdout("[CLEANUP] Successfully restored original preferences");
  } else {
    // On failure 'Varnix_old' keeps its record, so the next session still classifies it as this
    // tool's.
    os::print_stderr("[CLEANUP] Failed to restore 'Varnix_old' to 'Varnix' during cleanup: " + renamed.error().message);
    os::print_stderr("[CLEANUP] Manual cleanup required: Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'");
  }
}

}  // namespace vvt
