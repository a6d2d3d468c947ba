#include <algorithm>
#include <charconv>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "commands/commands.hpp"
#include "platform/platform.hpp"

namespace vvt {

namespace os = platform;

namespace {

constexpr const char* kCleanupNotDone =
    "Previous cleanup did not occur. Please click Revert & Cleanup to restore your original preferences "
    "before testing again.";

// Written into "Varnix" before the test moves it aside, so that it travels
// with the folder: a "Varnix_old" without it is the user's, never touched.
// It names the folder it was written for (a copy of the folder is not it)
// and the programs the test started on it, which every run and window of
// the tool waits for.
constexpr const char* kRecordName = ".varnix-viduruz-preference-reset";
// Written first and renamed over the record, so a crash leaves the old
// record or the new one, never half of one.
constexpr const char* kRecordDraftName = ".varnix-viduruz-preference-reset.new";
constexpr const char* kRecordText =
    "Varnix Viduruz Tool moved this folder aside for its preference reset test. Revert & Cleanup, or closing "
    "the tool, renames it back to 'Varnix' and removes this file.\n";
constexpr std::string_view kFolderKey = "folder: ";
constexpr std::string_view kProgramKey = "program: ";

struct RecordedProgram {
  std::uint32_t pid = 0;
  std::string start_time;
  std::string version;
};

struct Record {
  std::optional<std::string> folder;  // none in records of earlier versions of the tool
  std::vector<RecordedProgram> programs;
};

std::string record_text(const Record& record) {
  std::string text = kRecordText;
  if (record.folder) text += std::string(kFolderKey) + *record.folder + "\n";
  for (const auto& p : record.programs) {
    std::string version = p.version;
    for (auto& c : version)
      if (c == '\n' || c == '\r') c = ' ';
    text += std::string(kProgramKey) + std::to_string(p.pid) + " " + p.start_time + " " + version + "\n";
  }
  return text;
}

Record parse_record(std::string_view text) {
  Record record;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(kFolderKey)) {
      if (line.size() > kFolderKey.size()) record.folder = line.substr(kFolderKey.size());
    } else if (line.starts_with(kProgramKey)) {
      std::istringstream fields(line.substr(kProgramKey.size()));
      RecordedProgram p;
      std::string pid;
      if (!(fields >> pid >> p.start_time)) continue;
      if (auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), p.pid);
          ec != std::errc() || end != pid.data() + pid.size())
        continue;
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

// Held with pref_lock() (taken first) by the test, the revert and the close
// clean-up, so that other processes of the tool for the same APPDATA, another
// window included, never work on the folders at the same time. Where the
// system has no such lock for the folder the work goes on, as before.
std::optional<os::InterprocessLock> lock_folders(const PrefFolders& folders) {
  auto lock = os::lock_between_processes(folders.app_data);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// The test, its revert and the close clean-up each hold it for their whole
// run: they work on the same two folders. Never taken with the render lock;
// never freed, as tasks may still run while the process ends.
std::mutex& pref_lock() {
  static std::mutex* lock = new std::mutex;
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

// The version of a program a test started on these folders, by any process
// of the tool, that still runs.
std::optional<std::string> running_test_program(const os::Path& root, const std::optional<Record>& record) {
  if (auto own = running_own_programs(root); !own.empty()) return own.front()->version;
  if (record) {
    for (const auto& p : record->programs)
      if (os::process_still_running(p.pid, p.start_time)) return p.version;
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
  if (!record) return {Moved::ByOthers, {}};
  if (record->folder) {
    // A copy of a folder carries its record but is another folder.
    auto identity = os::folder_identity(old);
    if (!identity || *identity != *record->folder) return {Moved::ByOthers, {}};
    return {Moved::ByThisTool, std::move(record)};
  }
  // A record that names no folder (an earlier version of the tool wrote it)
  // cannot tell a moved folder from a copy: it is honoured only where putting
  // it back deletes nothing.
  if (os::read_link_metadata(root)) return {Moved::ByOthers, {}};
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

// Adds a started program to the record of the folder moved aside, with the
// others of this process that still run there; ended ones are dropped.
void record_program(const os::Path& old, Record record, const os::Path& root) {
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
  // A record that names no folder is the tool's here (nothing to delete); it
  // names it from now on, so a later copy is told apart.
  if (!record.folder) {
    if (auto identity = os::folder_identity(old)) record.folder = *identity;
  }
  // Best effort: this process still knows its program.
  (void)write_record(old, record);
}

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

}  // namespace

CommandResult<MessageResult> preference_reset_test(const LvxInstallation& installation) {
  std::lock_guard serial(pref_lock());
  os::print_stdout("[INFO] Starting preference reset test for LVX version: " + installation.version);
  auto folders = pref_folders();
  if (!folders) return unexpected("Failed to get APPDATA environment variable: " + folders.error());
  const auto folders_lock = lock_folders(*folders);
  const auto& [app_data, root, old] = *folders;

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
      ours = Record{*identity, {}};
      prepared = write_record(root, *ours);
    } else {
      prepared = unexpected(identity.error());
    }
    if (!prepared) {
      remove_record(root);
      return unexpected("Failed to prepare the Varnix folder for the test: " + prepared.error().message +
                        ". This might be due to insufficient permissions or the folder being in use.");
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
    // Its save at exit would land on the preferences put back.
    if (auto version = running_test_program(root, ours)) {
      return unexpected("Failed to launch Lumivex: " + error + ". " + still_running(*version) +
                        ", so your original preferences stay in 'Varnix_old'. Please close it, then click Revert "
                        "& Cleanup.");
    }
    // Only a rename: a refused target folder is left alone, never replaced.
    if (auto back = os::rename_path(old, root); !back) {
      return unexpected("Failed to launch Lumivex (" + error + ") AND could not revert folder rename (" +
                        back.error().message +
                        "). Manual cleanup required. Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'.");
    }
    remove_record(root);
  }
  return unexpected("Failed to launch Lumivex: " + error + ". The folder rename has been reverted.");
}

CommandResult<MessageResult> revert_preference_reset() {
  std::lock_guard serial(pref_lock());
  os::print_stdout("[INFO] Starting preference reset cleanup.");
  auto folders = pref_folders();
  if (!folders) return unexpected("Failed to get APPDATA environment variable: " + folders.error());
  const auto folders_lock = lock_folders(*folders);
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
  // Waits for a test or revert that is still running, in this process or another.
  std::lock_guard serial(pref_lock());
  auto folders = pref_folders();
  if (!folders) {
    os::print_stderr("[CLEANUP] Failed to get APPDATA environment variable for cleanup");
    return;
  }
  const auto folders_lock = lock_folders(*folders);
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
                     "; the original preferences stay in 'Varnix_old' until this tool next closes");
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
