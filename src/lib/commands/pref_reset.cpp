#include "commands/commands.hpp"
#include "platform/platform.hpp"

namespace vvt {

namespace os = platform;

namespace {

constexpr const char* kCleanupNotDone =
    "Previous cleanup did not occur. Please click Revert & Cleanup to restore your original preferences "
    "before testing again.";

struct PrefFolders {
  os::Path root;  // APPDATA\Varnix
  os::Path old;   // APPDATA\Varnix_old: a test is in effect while it exists
};

Expected<PrefFolders, std::string> pref_folders() {
  auto app_data = os::read_env_var("APPDATA");
  if (!app_data) return unexpected(app_data.error());
  return PrefFolders{os::join_path(*app_data, "Varnix"), os::join_path(*app_data, "Varnix_old")};
}

}  // namespace

CommandResult<MessageResult> preference_reset_test(const LvxInstallation& installation) {
  os::print_stdout("[INFO] Starting preference reset test for LVX version: " + installation.version);
  auto folders = pref_folders();
  if (!folders) return unexpected("Failed to get APPDATA environment variable: " + folders.error());
  const auto& [root, old] = *folders;

  if (os::path_exists(root)) {
    if (os::path_exists(old)) {
      os::print_stdout("[WARN] Both 'Varnix' and 'Varnix_old' folders exist. Previous cleanup did not complete.");
      return unexpected(std::string(kCleanupNotDone));
    }
    os::print_stdout("[INFO] Renaming '" + root + "' to '" + old + "'");
    if (auto renamed = os::rename_path(root, old); !renamed) {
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
    child->release();
    return MessageResult{"Lumivex " + installation.version +
                         " launched with default preferences. Click Revert & Cleanup to restore your original "
                         "settings after testing."};
  }

  const std::string error = child.error().message;
  os::print_stdout("[ERROR] Failed to launch Lumivex: " + error + ". Attempting to revert rename.");
  if (os::path_exists(old)) {
    // Only a rename: a refused target folder is left alone, never replaced.
    if (auto back = os::rename_path(old, root); !back) {
      return unexpected("Failed to launch Lumivex (" + error + ") AND could not revert folder rename (" +
                        back.error().message +
                        "). Manual cleanup required. Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'.");
    }
  }
  return unexpected("Failed to launch Lumivex: " + error + ". The folder rename has been reverted.");
}

CommandResult<MessageResult> revert_preference_reset() {
  os::print_stdout("[INFO] Starting preference reset cleanup.");
  auto folders = pref_folders();
  if (!folders) return unexpected("Failed to get APPDATA environment variable: " + folders.error());
  const auto& [root, old] = *folders;

  if (!os::path_exists(old)) return unexpected(std::string("Could not find 'Varnix_old' folder to restore. No changes were made."));

  if (os::path_exists(root)) {
    os::print_stdout("[INFO] Deleting the new '" + root + "' folder.");
    if (auto removed = os::remove_dir_all(root); !removed) {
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
  return MessageResult{"Successfully reverted preference changes. Your original settings have been restored."};
}

void cleanup_preference_reset() {
  auto folders = pref_folders();
  if (!folders) {
    os::print_stderr("[CLEANUP] Failed to get APPDATA environment variable for cleanup");
    return;
  }
  const auto& [root, old] = *folders;
  if (!os::path_exists(old)) {
    os::print_stdout("[CLEANUP] No preference reset cleanup needed");
    return;
  }
  os::print_stdout("[CLEANUP] Detected incomplete preference reset. Performing automatic cleanup...");
  if (os::path_exists(root)) {
    if (auto removed = os::remove_dir_all(root))
      os::print_stdout("[CLEANUP] Successfully deleted new 'Varnix' folder");
    else
      os::print_stderr("[CLEANUP] Failed to delete new 'Varnix' folder during cleanup: " + removed.error().message);
  }
  // A partly deleted folder makes this rename fail rather than replace it.
  if (auto renamed = os::rename_path(old, root); renamed) {
    os::print_stdout("[CLEANUP] Successfully restored original preferences");
  } else {
    os::print_stderr("[CLEANUP] Failed to restore 'Varnix_old' to 'Varnix' during cleanup: " + renamed.error().message);
    os::print_stderr("[CLEANUP] Manual cleanup required: Please rename 'Varnix_old' back to 'Varnix' in '%APPDATA%'");
  }
}

}  // namespace vvt
