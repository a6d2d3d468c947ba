#include <mutex>
#include <random>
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
constexpr const char* kRecordName = ".varnix-viduruz-preference-reset";
constexpr const char* kRecordText =
    "Varnix Viduruz Tool moved this folder aside for its preference reset test. Revert & Cleanup, or closing "
    "the tool, renames it back to 'Varnix' and removes this file.\n";

struct PrefFolders {
  os::Path root;  // APPDATA\Varnix
  os::Path old;   // APPDATA\Varnix_old: a test is in effect while it exists
};

Expected<PrefFolders, std::string> pref_folders() {
  auto app_data = os::read_env_var("APPDATA");
  if (!app_data) return unexpected(app_data.error());
  return PrefFolders{os::join_path(*app_data, "Varnix"), os::join_path(*app_data, "Varnix_old")};
}

// The test, its revert and the close clean-up each hold it for their whole
// run: they work on the same two folders. Never taken with the render lock;
// never freed, as tasks may still run while the process ends.
std::mutex& pref_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Programs the test started, kept (not waited for) to tell whether one still
// runs: one that saves its preferences at exit would overwrite the restored
// ones. Guarded by pref_lock().
struct TestProgram {
  os::Child child;
  std::string version;
  os::Path root;
};

std::vector<TestProgram>& test_programs() {
  static auto* programs = new std::vector<TestProgram>;
  return *programs;
}

// The version of a program the test started on these folders that still runs.
std::optional<std::string> running_test_program(const os::Path& root) {
  auto& programs = test_programs();
  std::optional<std::string> running;
  for (auto it = programs.begin(); it != programs.end();) {
    auto status = it->child.try_wait();
    // A process that cannot be asked any more cannot be told apart from an
    // ended one; keeping it would refuse every revert of this session.
    if (!status || status->has_value()) {
      it = programs.erase(it);
      continue;
    }
    if (!running && it->root == root) running = it->version;
    ++it;
  }
  return running;
}

enum class Moved { Absent, ByThisTool, ByOthers };

Moved moved_aside(const os::Path& old) {
  if (!os::path_exists(old)) return Moved::Absent;
  // A "Varnix" that is a link to a folder moves aside as that link.
  auto folder = os::read_metadata(old);
  if (!folder || folder->kind != os::FileKind::Directory) return Moved::ByOthers;
  auto record = os::read_link_metadata(os::join_path(old, kRecordName));
  return record && record->kind == os::FileKind::File ? Moved::ByThisTool : Moved::ByOthers;
}

os::OsStatus write_record(const os::Path& root) {
  const os::Path record = os::join_path(root, kRecordName);
  if (auto written = os::write_file(record, kRecordText); !written) return written;
  if (auto synced = os::sync_to_disk(record); !synced) {
    (void)os::remove_file(record);
    return synced;
  }
  return {};
}

// Best effort: a record left in the restored folder is never acted on there.
void remove_record(const os::Path& root) { (void)os::remove_file(os::join_path(root, kRecordName)); }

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
  const auto& [root, old] = *folders;

  if (os::path_exists(root)) {
    switch (moved_aside(old)) {
      case Moved::ByThisTool:
        os::print_stdout("[WARN] Both 'Varnix' and 'Varnix_old' folders exist. Previous cleanup did not complete.");
        return unexpected(std::string(kCleanupNotDone));
      case Moved::ByOthers:
        return unexpected(std::string(
            "A 'Varnix_old' folder that this tool did not make already exists. Move or rename it, then run the "
            "test again."));
      case Moved::Absent: break;
    }
    os::print_stdout("[INFO] Renaming '" + root + "' to '" + old + "'");
    auto renamed = write_record(root);
    if (renamed) {
      renamed = os::rename_path(root, old);
      if (!renamed) remove_record(root);
    }
    if (!renamed) {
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
    return MessageResult{"Lumivex " + installation.version +
                         " launched with default preferences. Click Revert & Cleanup to restore your original "
                         "settings after testing."};
  }

  const std::string error = child.error().message;
  os::print_stdout("[ERROR] Failed to launch Lumivex: " + error + ". Attempting to revert rename.");
  if (moved_aside(old) == Moved::ByThisTool) {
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
  const auto& [root, old] = *folders;

  switch (moved_aside(old)) {
    case Moved::Absent:
      return unexpected(std::string("Could not find 'Varnix_old' folder to restore. No changes were made."));
    case Moved::ByOthers:
      return unexpected(
          std::string("The 'Varnix_old' folder was not made by this tool's preference reset test, so nothing was "
                      "changed."));
    case Moved::ByThisTool: break;
  }
  if (auto version = running_test_program(root))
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
  // Waits for a test or revert that is still running.
  std::lock_guard serial(pref_lock());
  auto folders = pref_folders();
  if (!folders) {
    os::print_stderr("[CLEANUP] Failed to get APPDATA environment variable for cleanup");
    return;
  }
  const auto& [root, old] = *folders;
  switch (moved_aside(old)) {
    case Moved::Absent: os::print_stdout("[CLEANUP] No preference reset cleanup needed"); return;
    case Moved::ByOthers:
      os::print_stdout("[CLEANUP] 'Varnix_old' was not made by this tool's preference reset test; left as it is");
      return;
    case Moved::ByThisTool: break;
  }
  if (auto version = running_test_program(root)) {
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
