#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "commands/commands.hpp"
#include "host/seams.hpp"
#include "platform/platform.hpp"

namespace vvt {

namespace os = platform;

namespace {

constexpr const char* kCleanupNotDone =
    "Previous cleanup did not occur. Please click Revert & Cleanup to restore your original preferences "
    "before testing again.";
constexpr const char* kFoldersBusy =
    "Another window of this tool is working on your preference folders. Please try again in a moment.";

// Written into "Varnix" before the test moves it aside, so that it travels
// with the folder: a "Varnix_old" without it is put back only where no
// "Varnix" stands beside it.
// It names the folder it was written for (a copy of the folder is not it)
// and the programs the test started on it, which every run and window of
// the tool waits for; before a program starts, the launch under way.
constexpr const char* kRecordName = ".varnix-viduruz-preference-reset";
// Written first and renamed over the record, so a crash leaves the old
// record or the new one, never half of one.
constexpr const char* kRecordDraftName = ".varnix-viduruz-preference-reset.new";
constexpr const char* kRecordText =
    "Varnix Viduruz Tool moved this folder aside for its preference reset test. Revert & Cleanup, or closing "
    "the tool, renames it back to 'Varnix' and removes this file.\n";
constexpr std::string_view kFolderKey = "folder: ";
constexpr std::string_view kLaunchKey = "launch: ";
constexpr std::string_view kProgramKey = "program: ";

struct RecordedProgram {
  std::uint32_t pid = 0;
  std::string start_time;
  std::string version;
};

// Written before a program starts and replaced by its program line once it
// has: a tool ended in between leaves it behind. `pid` and `start_time` are
// the tool's own process.
struct RecordedLaunch {
  std::uint32_t pid = 0;
  std::string start_time;
  std::string version;
  std::string executable;
};

struct Record {
  std::optional<std::string> folder;  // none in records of earlier versions of the tool
  std::vector<RecordedLaunch> launches;
  std::vector<RecordedProgram> programs;
};

// Kept to one line; with `no_tab`, free of the tab that ends a launch's version.
std::string one_line(std::string text, bool no_tab = false) {
  for (auto& c : text)
    if (c == '\n' || c == '\r' || (no_tab && c == '\t')) c = ' ';
  return text;
}

std::string record_text(const Record& record) {
  std::string text = kRecordText;
  if (record.folder) text += std::string(kFolderKey) + *record.folder + "\n";
  for (const auto& l : record.launches) {
    text += std::string(kLaunchKey) + std::to_string(l.pid) + " " + l.start_time + " " + one_line(l.version, true) +
            "\t" + one_line(l.executable) + "\n";
  }
  for (const auto& p : record.programs)
    text += std::string(kProgramKey) + std::to_string(p.pid) + " " + p.start_time + " " + one_line(p.version) + "\n";
  return text;
}

bool parse_pid(const std::string& text, std::uint32_t& pid) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size();
}

Record parse_record(std::string_view text) {
  Record record;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(kFolderKey)) {
      if (line.size() > kFolderKey.size()) record.folder = line.substr(kFolderKey.size());
    } else if (line.starts_with(kLaunchKey)) {
      std::istringstream fields(line.substr(kLaunchKey.size()));
      RecordedLaunch l;
      std::string pid, rest;
      if (!(fields >> pid >> l.start_time) || !parse_pid(pid, l.pid)) continue;
      std::getline(fields >> std::ws, rest);
      const auto tab = rest.find('\t');
      if (tab == std::string::npos || tab + 1 == rest.size()) continue;
      l.version = rest.substr(0, tab);
      l.executable = rest.substr(tab + 1);
      record.launches.push_back(std::move(l));
    } else if (line.starts_with(kProgramKey)) {
      std::istringstream fields(line.substr(kProgramKey.size()));
      RecordedProgram p;
      std::string pid;
      if (!(fields >> pid >> p.start_time) || !parse_pid(pid, p.pid)) continue;
      std::getline(fields >> std::ws, p.version);
      record.programs.push_back(std::move(p));
    }
  }
  return record;
}

// The record in a folder: none when there is no record file there.
std::optional<Record> read_record(const os::Path& folder) {
  const os::Path path = os::join_path(folder, kRecordName);
  auto meta = os::read_link_metadata(path);
  if (!meta || meta->kind != os::FileKind::File) return std::nullopt;
  auto text = os::read_file_bytes(path);
  // Unreadable: a record all the same, but one that names no folder.
  return text ? parse_record(*text) : Record{};
}

// Durable once it returns: the draft is synced, then renamed over the record.
os::OsStatus write_record(const os::Path& folder, const Record& record) {
  const os::Path draft = os::join_path(folder, kRecordDraftName);
  const os::Path path = os::join_path(folder, kRecordName);
  os::OsStatus written = os::write_file(draft, record_text(record));
  if (written) written = os::sync_to_disk(draft);
  if (written) written = os::rename_path(draft, path);
  if (written) written = os::sync_to_disk(path);
  (void)os::remove_file(draft);
  return written;
}

struct PrefFolders {
  os::Path app_data;
  os::Path root;  // APPDATA\Varnix
  os::Path old;   // APPDATA\Varnix_old: a test is in effect while it exists
};

Expected<PrefFolders, std::string> pref_folders() {
  auto app_data = os::read_env_var("APPDATA");
  if (!app_data) return unexpected(app_data.error());
  // An empty value names no folder; "Varnix" would be the working folder's.
  if (app_data->empty()) return unexpected(std::string("environment variable not found"));
  return PrefFolders{*app_data, os::join_path(*app_data, "Varnix"), os::join_path(*app_data, "Varnix_old")};
}

using Deadline = std::chrono::steady_clock::time_point;

// Both locks are waited for until one deadline: a holder that hangs (a
// window stopped, an APPDATA on a network share that no longer answers)
// must not freeze the close, which runs on the window's thread.
Deadline lock_deadline() { return std::chrono::steady_clock::now() + seams::pref_lock_wait(); }

struct FoldersLock {
  bool busy = false;  // another process still held it at the deadline
  std::optional<os::InterprocessLock> held;
};

// Held with pref_lock() (taken first) by the test, the revert and the close
// clean-up, so that other processes of the tool for the same APPDATA, another
// window included, never work on the folders at the same time. Where the
// system has no such lock for the folder the work goes on, as before.
FoldersLock lock_folders(const PrefFolders& folders, Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto lock = os::lock_between_processes(folders.app_data, std::max(left, std::chrono::milliseconds(0)));
  if (!lock) return {};
  if (!*lock) return {true, {}};
  return {false, std::move(*lock)};
}

// The test, its revert and the close clean-up each hold it for their whole
// run: they work on the same two folders. Never taken with the render lock;
// never freed, as tasks may still run while the process ends.
std::timed_mutex& pref_lock() {
  static std::timed_mutex* lock = new std::timed_mutex;
  return *lock;
}

// Programs this process's tests started, kept (not waited for) to tell
// whether one still runs: one that saves its preferences at exit would
// overwrite the restored ones. The record holds them for other processes.
// Guarded by pref_lock().
struct TestProgram {
  os::Child child;
  std::string version;
  os::Path root;
};

std::vector<TestProgram>& test_programs() {
  static auto* programs = new std::vector<TestProgram>;
  return *programs;
}

// This process's programs on these folders that still run.
std::vector<const TestProgram*> running_own_programs(const os::Path& root) {
  auto& programs = test_programs();
  std::vector<const TestProgram*> running;
  for (auto it = programs.begin(); it != programs.end();) {
    auto status = it->child.try_wait();
    // A process that cannot be asked any more cannot be told apart from an
    // ended one; keeping it would refuse every revert of this session.
    if (!status || status->has_value()) {
      it = programs.erase(it);
      continue;
    }
    ++it;
  }
  for (const auto& p : programs)
    if (p.root == root) running.push_back(&p);
  return running;
}

// This process, as a launch names the process that wrote it.
const RecordedLaunch& this_process() {
  static const RecordedLaunch self = [] {
    RecordedLaunch l;
    l.pid = os::current_process_id();
    auto start = os::process_start_time(l.pid);
    l.start_time = start ? *start : std::string("unknown");
    return l;
  }();
  return self;
}

bool written_here(const RecordedLaunch& l) {
  return l.pid == this_process().pid && l.start_time == this_process().start_time;
}

// A launch whose program line never came. While its writer runs the start
// may be under way; once it has ended, any process of that program may be
// the one it started. This process knows its own programs.
bool launch_may_run(const RecordedLaunch& l) {
  if (written_here(l)) return false;
  return os::process_still_running(l.pid, l.start_time) || os::program_running(l.executable);
}

// The version of a program a test started on these folders, by any process
// of the tool, that still runs.
std::optional<std::string> running_test_program(const os::Path& root, const std::optional<Record>& record) {
  if (auto own = running_own_programs(root); !own.empty()) return own.front()->version;
  if (record) {
    for (const auto& p : record->programs)
      if (os::process_still_running(p.pid, p.start_time)) return p.version;
    for (const auto& l : record->launches)
      if (launch_may_run(l)) return l.version;
  }
  return std::nullopt;
}

enum class Moved { Absent, ByThisTool, ByOthers };

struct MovedAside {
  Moved moved = Moved::Absent;
  std::optional<Record> record;  // the tool's record, when ByThisTool
};

MovedAside moved_aside(const os::Path& root, const os::Path& old) {
  if (!os::path_exists(old)) return {Moved::Absent, {}};
  // A "Varnix" that is a link to a folder moves aside as that link.
  auto folder = os::read_metadata(old);
  if (!folder || folder->kind != os::FileKind::Directory) return {Moved::ByOthers, {}};
  auto record = read_record(old);
  if (record && record->folder) {
    // A copy of a folder carries its record but is another folder.
    auto identity = os::folder_identity(old);
    if (identity && os::same_folder_identity(*record->folder, *identity)) return {Moved::ByThisTool, std::move(record)};
  }
  // Not shown to be the tool's (no record, one that names no folder, as an
  // earlier version wrote, or one naming another folder): put back only
  // where that deletes nothing. Its programs are still waited for.
  if (os::read_link_metadata(root)) return {Moved::ByOthers, {}};
  if (!record) record.emplace();
  record->folder.reset();
  return {Moved::ByThisTool, std::move(record)};
}

void remove_record(const os::Path& folder) {
  (void)os::remove_file(os::join_path(folder, kRecordName));
  (void)os::remove_file(os::join_path(folder, kRecordDraftName));
}

// A record in "Varnix" while no "Varnix_old" of the tool exists is left from
// a crash or a restore by hand; it must not travel into a copy of the folder.
void remove_stale_record(const os::Path& root, const MovedAside& moved) {
  if (moved.moved == Moved::ByThisTool) return;
  if (auto record = os::read_link_metadata(os::join_path(root, kRecordName));
      record && record->kind == os::FileKind::File)
    remove_record(root);
  else if (os::read_link_metadata(os::join_path(root, kRecordDraftName)))
    (void)os::remove_file(os::join_path(root, kRecordDraftName));
}

// Adds a started program to the record of the folder moved aside, in place
// of its launch, with the others of this process that still run there;
// ended ones, and launches that can no longer run, are dropped.
void record_program(const os::Path& old, Record record, const os::Path& root) {
  std::erase_if(record.launches, [](const RecordedLaunch& l) { return !launch_may_run(l); });
  std::vector<RecordedProgram> programs;
  for (const auto& p : record.programs)
    if (os::process_still_running(p.pid, p.start_time)) programs.push_back(p);
  for (const TestProgram* own : running_own_programs(root)) {
    auto start = os::process_start_time(own->child.id());
    if (!start) continue;
    const bool known = std::any_of(programs.begin(), programs.end(), [&](const RecordedProgram& p) {
      return p.pid == own->child.id() && p.start_time == *start;
    });
    if (!known) programs.push_back({own->child.id(), *start, own->version});
  }
  record.programs = std::move(programs);
  // Best effort: this process still knows its program.
  (void)write_record(old, record);
}

// A record that names no folder is the tool's here (nothing to delete); it
// names it from now on, so a later copy is told apart.
void name_folder(Record& record, const os::Path& old) {
  if (!record.folder) {
    if (auto identity = os::folder_identity(old)) record.folder = *identity;
  }
}

void drop_own_launch(Record& record) { std::erase_if(record.launches, written_here); }

// The deletion works on a fresh name beside the folder, so that it cannot
// reach a folder that any program renames into "Varnix" meanwhile.
os::OsStatus remove_new_folder(const os::Path& root) {
  std::random_device random;
  os::Path aside;
  do {
    aside = root + ".removing-" + std::to_string(random()) + std::to_string(random());
  } while (os::read_link_metadata(aside));
  if (auto moved = os::rename_path(root, aside); !moved) return moved;
  auto removed = os::remove_dir_all(aside);
  // What is left goes back, so that a later revert finds it where it was.
  if (!removed && !os::read_link_metadata(root)) (void)os::rename_path(aside, root);
  return removed;
}

std::string still_running(const std::string& version) {
  return "Lumivex " + version + " started by the preference reset test is still running";
}

std::string prepare_failed(const os::OsError& error) {
  return "Failed to prepare the Varnix folder for the test: " + error.message +
         ". This might be due to insufficient permissions or the folder being in use.";
}

}  // namespace

CommandResult<MessageResult> preference_reset_test(const LvxInstallation& installation) {
  const Deadline deadline = lock_deadline();
  std::unique_lock serial(pref_lock(), deadline);
  os::print_stdout("[INFO] Starting preference reset test for LVX version: " + installation.version);
  if (!serial.owns_lock()) return unexpected(std::string(kFoldersBusy));
  auto folders = pref_folders();
  if (!folders) return unexpected("Failed to get APPDATA environment variable: " + folders.error());
  const auto folders_lock = lock_folders(*folders, deadline);
  if (folders_lock.busy) return unexpected(std::string(kFoldersBusy));
  const auto& [app_data, root, old] = *folders;
  RecordedLaunch launch = this_process();
  launch.version = installation.version;
  launch.executable = installation.executable_path;

  auto moved = moved_aside(root, old);
  remove_stale_record(root, moved);
  // Decided before the launch: the program may make a new "Varnix" at once.
  std::optional<Record> ours = moved.moved == Moved::ByThisTool ? moved.record : std::nullopt;
  if (os::path_exists(root)) {
    switch (moved.moved) {
      case Moved::ByThisTool:
        os::print_stdout("[WARN] Both 'Varnix' and 'Varnix_old' folders exist. Previous cleanup did not complete.");
        return unexpected(std::string(kCleanupNotDone));
      case Moved::ByOthers:
        return unexpected(std::string(
            "A 'Varnix_old' folder that this tool did not make already exists. Move or rename it, then run the "
            "test again."));
      case Moved::Absent: break;
    }
    auto identity = os::folder_identity(root);
    os::OsStatus prepared;
    if (identity) {
      ours = Record{*identity, {launch}, {}};
      prepared = write_record(root, *ours);
    } else {
      prepared = unexpected(identity.error());
    }
    if (!prepared) {
      remove_record(root);
      return unexpected(prepare_failed(prepared.error()));
    }
    os::print_stdout("[INFO] Renaming '" + root + "' to '" + old + "'");
    if (auto renamed = os::rename_path(root, old); !renamed) {
      remove_record(root);
      if (renamed.error().dir_not_empty) return unexpected(std::string(kCleanupNotDone));
      return unexpected("Failed to rename Varnix folder: " + renamed.error().message +
                        ". This might be due to insufficient permissions or the folder being in use.");
    }
  } else {
    os::print_stdout("[WARN] Original 'Varnix' folder not found at '" + root +
                     "'. A new one will be created on launch.");
    if (ours) {
      // Known to every process before the program starts, or not started.
      name_folder(*ours, old);
      ours->launches.push_back(launch);
      if (auto written = write_record(old, *ours); !written) return unexpected(prepare_failed(written.error()));
    }
  }

  os::print_stdout("[INFO] Launching Lumivex from '" + installation.executable_path + "'");
  auto child = os::spawn_child_process(os::new_command(installation.executable_path));
  if (child) {
    test_programs().push_back({std::move(*child), installation.version, root});
    // At once: another window, or this tool's next run, must wait for it too.
    if (ours) record_program(old, *ours, root);
    return MessageResult{"Lumivex " + installation.version +
                         " launched with default preferences. Click Revert & Cleanup to restore your original "
                         "settings after testing."};
  }

  const std::string error = child.error().message;
  os::print_stdout("[ERROR] Failed to launch Lumivex: " + error + ". Attempting to revert rename.");
  if (ours) {
    // Nothing started: the record stays true where the folders stay.
    drop_own_launch(*ours);
    // Its save at exit would land on the preferences put back.
    if (auto version = running_test_program(root, ours)) {
      (void)write_record(old, *ours);
      return unexpected("Failed to launch Lumivex: " + error + ". " + still_running(*version) +
                        ", so your original preferences stay in 'Varnix_old'. Please close it, then click Revert "
                        "& Cleanup.");
    }
    // Only a rename: a refused target folder is left alone, never replaced.
    if (auto back = os::rename_path(old, root); !back) {
      (void)write_record(old, *ours);
      return unexpected("Failed to launch Lumivex (" + error + ") AND could not revert folder rename (" +
                        back.error().message +
                        "). Manual cleanup required. Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'.");
    }
    remove_record(root);
    return unexpected("Failed to launch Lumivex: " + error + ". The folder rename has been reverted.");
  }
  return unexpected("Failed to launch Lumivex: " + error + ". No folder was renamed.");
}

CommandResult<MessageResult> revert_preference_reset() {
  const Deadline deadline = lock_deadline();
  std::unique_lock serial(pref_lock(), deadline);
  os::print_stdout("[INFO] Starting preference reset cleanup.");
  if (!serial.owns_lock()) return unexpected(std::string(kFoldersBusy));
  auto folders = pref_folders();
  if (!folders) return unexpected("Failed to get APPDATA environment variable: " + folders.error());
  const auto folders_lock = lock_folders(*folders, deadline);
  if (folders_lock.busy) return unexpected(std::string(kFoldersBusy));
  const auto& [app_data, root, old] = *folders;

  auto moved = moved_aside(root, old);
  remove_stale_record(root, moved);
  switch (moved.moved) {
    case Moved::Absent:
      return unexpected(std::string("Could not find 'Varnix_old' folder to restore. No changes were made."));
    case Moved::ByOthers:
      return unexpected(
          std::string("The 'Varnix_old' folder was not made by this tool's preference reset test, so nothing was "
                      "changed."));
    case Moved::ByThisTool: break;
  }
  if (auto version = running_test_program(root, moved.record))
    return unexpected(still_running(*version) + ". Please close it, then click Revert & Cleanup again.");

  if (os::path_exists(root)) {
    os::print_stdout("[INFO] Deleting the new '" + root + "' folder.");
    if (auto removed = remove_new_folder(root); !removed) {
      return unexpected("Failed to delete the new 'Varnix' folder: " + removed.error().message +
                        ". Please close any running Varnix applications and try again.");
    }
  } else {
    os::print_stdout("[WARN] No new 'Varnix' folder found to delete. Skipping.");
  }

  os::print_stdout("[INFO] Renaming '" + old + "' back to '" + root + "'");
  if (auto renamed = os::rename_path(old, root); !renamed) {
    return unexpected("Failed to rename 'Varnix_old' back to 'Varnix': " + renamed.error().message +
                      ". Manual cleanup may be required.");
  }
  remove_record(root);
  return MessageResult{"Successfully reverted preference changes. Your original settings have been restored."};
}

void cleanup_preference_reset() {
  // Waits for a test or revert that is still running, in this process or
  // another, but never keeps the window open for long.
  const Deadline deadline = lock_deadline();
  std::unique_lock serial(pref_lock(), deadline);
  const auto busy = [] {
    os::print_stderr(
        "[CLEANUP] Another window of this tool is working on your preference folders; the preference clean-up was "
        "skipped");
  };
  if (!serial.owns_lock()) return busy();
  auto folders = pref_folders();
  if (!folders) {
    os::print_stderr("[CLEANUP] Failed to get APPDATA environment variable for cleanup");
    return;
  }
  const auto folders_lock = lock_folders(*folders, deadline);
  if (folders_lock.busy) return busy();
  const auto& [app_data, root, old] = *folders;
  auto moved = moved_aside(root, old);
  remove_stale_record(root, moved);
  switch (moved.moved) {
    case Moved::Absent: os::print_stdout("[CLEANUP] No preference reset cleanup needed"); return;
    case Moved::ByOthers:
      os::print_stdout("[CLEANUP] 'Varnix_old' was not made by this tool's preference reset test; left as it is");
      return;
    case Moved::ByThisTool: break;
  }
  if (auto version = running_test_program(root, moved.record)) {
    os::print_stdout("[CLEANUP] " + still_running(*version) +
                     "; the original preferences stay in 'Varnix_old' until Revert & Cleanup, or the next close "
                     "after it has ended");
    return;
  }
  os::print_stdout("[CLEANUP] Detected incomplete preference reset. Performing automatic cleanup...");
  if (os::path_exists(root)) {
    if (auto removed = remove_new_folder(root))
      os::print_stdout("[CLEANUP] Successfully deleted new 'Varnix' folder");
    else
      os::print_stderr("[CLEANUP] Failed to delete new 'Varnix' folder during cleanup: " + removed.error().message);
  }
  // A partly deleted folder makes this rename fail rather than replace it.
  if (auto renamed = os::rename_path(old, root); renamed) {
    remove_record(root);
    os::print_stdout("[CLEANUP] Successfully restored original preferences");
  } else {
    os::print_stderr("[CLEANUP] Failed to restore 'Varnix_old' to 'Varnix' during cleanup: " + renamed.error().message);
    os::print_stderr("[CLEANUP] Manual cleanup required: Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'");
  }
}

}  // namespace vvt
