/*
 * Gathers diagnostics into the target folder, then launches the chosen installation with
 * diagnostic flags. The steps run in a fixed order: create the folder, copy the installation's own
 * log tree and bug report, copy the global log tree, start msinfo32, launch the program. Only a
 * failed folder creation, a failed msinfo32 start or a failed launch rejects the call. Every copy
 * failure is only reported as a status line, and the collection goes on. A PrefsCheck gathers the
 * paths of the copies that succeeded and, once the program runs, goes to
 * verify_prefs_path_after_launch.
 */
#include "commands/collection_support.hpp"
#include "commands/collection.hpp"
#include "commands/prefs_check.hpp"
#include "host/seams.hpp"

namespace vvt {

namespace os = platform;

CommandResult<FolderMessageResult> collect_data_and_launch_app(const AppHandlePtr& app,
                                                               const LvxInstallation& installation,
                                                               const std::string& target_path) {
  auto report = [&](std::string_view line) { report_status(app, line); };
  const std::string long_name(long_label(installation.launch_type));
  const std::string short_name(short_label(installation.launch_type));
  const std::string& version = installation.version;
  const std::string& app_data = installation.app_data_path;

  if (auto made = os::create_dir_all(target_path); !made)
    return unexpected("Failed to create target directory: " + made.error().message);
  report("Using target directory: " + target_path);

  PrefsCheck check;
  report("Attempting initial log copy for " + long_name + " " + version);
  // An empty app-data path skips both the built-in log copy and the bug report copies; the global
  // logs are still copied.
  if (app_data.empty()) {
    report("App data path invalid, skipping initial log copy.");
  } else {
    const os::Path log_source = os::join_path(app_data, "halvane/log");
    if (!os::path_exists(log_source)) {
      report("Initial built-in Halvane log path not found: " + log_source);
    } else {
      const os::Path dest = os::join_path(target_path, short_name + " " + version + " Built In Halvane Log");
      if (auto copied = copy_dir_all(log_source, dest); !copied) {
        report("Initial Halvane log copy failed: " + copied.error().message);
      } else {
        report("Initial built-in Halvane logs copied.");
        // Only a successful copy records its destination in check.
        check.initial_log_copy = dest;
      }
    }

    const os::Path bug_report = os::join_path(app_data, "_bugreports/_BugReport.txt");
    if (!os::path_exists(bug_report)) {
      report("Initial bug report not found: " + bug_report);
    } else {
      const os::Path dest = os::join_path(target_path, "_BugReport.txt");
      if (os::copy_file(bug_report, dest)) {
        report("Initial _BugReport.txt copied.");
        check.initial_bug_report_copy = dest;
      } else {
        report("Failed to copy initial _BugReport.txt.");
      }
      // The timestamped copy is tried even when the plain copy failed. It is skipped without a
      // status line when the report's modification time cannot be read.
      if (auto stamped = timestamped_bug_report_name(bug_report)) {
        const os::Path stamped_dest = os::join_path(target_path, *stamped);
        if (os::copy_file(bug_report, stamped_dest)) {
          report("Initial timestamped bug report copied.");
          check.initial_timestamped_copy = stamped_dest;
        } else {
          report("Failed to copy initial timestamped bug report.");
        }
      }
    }
  }

  report("Copying global Halvane logs");
  const os::Path global_logs = seams::global_log_dir();
  if (!os::path_exists(global_logs)) {
    report("Global Halvane log path not found: " + global_logs);
  } else if (auto copied = copy_dir_all(global_logs, os::join_path(target_path, "Halvane Log")); !copied) {
    report("Failed to copy global Halvane logs: " + copied.error().message);
  }

  report("Generating system info...");
  os::Command msinfo = os::new_command("msinfo32");
  os::add_command_arg(msinfo, "/nfo");
  os::add_command_arg(msinfo, os::join_path(target_path, "SystemInfo.nfo"));
  auto msinfo_child = os::spawn_child_process(msinfo);
  // The copies made so far stay in the target folder when this rejects.
  if (!msinfo_child) return unexpected("Failed to spawn msinfo32: " + msinfo_child.error().message);
  // It writes its report in its own time and outlives the tool.
  msinfo_child->release();

  report("Launching " + long_name + " " + version + "...");
  // With short label "S" and version "7.1" the log is "S 7.1 Console Log.txt" in the target
  // folder; the same path goes to check.console_log.
  const os::Path console_log = os::join_path(target_path, short_name + " " + version + " Console Log.txt");
  os::Command launch = os::new_command(installation.executable_path);
  os::add_command_arg(launch, "g_console=true");
  os::add_command_arg(launch, "g_licenseDiagnostic=true");
  os::add_command_arg(launch, "g_proxyDebugging=true");
  os::add_command_arg(launch, "g_warning=true");
  os::add_command_arg(launch, "g_logfile=" + console_log);
  auto program = os::spawn_child_process(launch);
  if (!program) return unexpected("Failed to launch " + long_name + ": " + program.error().message);

  // check is filled only after a successful launch, so the preference check runs only for a
  // program that started.
  check.app = app;
  check.console_log = console_log;
  check.assumed_prefs = app_data;
  check.target = target_path;
  check.short_label = short_name;
  check.version = version;
  verify_prefs_path_after_launch(std::move(check));
  program->release();

  // The target's last path component fills the middle part, e.g. "Out" for a target ending in
  // "Desktop\Out"; it is an empty string when the path has none.
  return FolderMessageResult{
      long_name + " launch initiated.\n\nZip the ",
      os::os_text_to_string_lossy(os::path_file_name(target_path).value_or("")),
      " folder on your Desktop when complete and send it back to Varnix Viduruz.",
  };
}

}  // namespace vvt
