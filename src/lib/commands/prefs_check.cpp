/*
 * Checks, some time after a launch, which preference folder the launched program reports in its
 * console log, and when that differs from the assumed one, replaces the collection's copied logs
 * and bug reports with copies from the reported folder. verify_prefs_path_after_launch spawns a
 * task that reports its start and then schedules run_prefs_check after the delay the seams give.
 * An optional gate is handed the console log path just before the check. run_prefs_check reads the
 * log once and finds the marker line with find_prefs_path. It stops early when the log can't be
 * read, the path matches, or the found path doesn't exist, and reports every outcome as a status
 * line.
 */
#include "commands/prefs_check.hpp"

#include "commands/collection_support.hpp"
#include "host/runtime.hpp"
#include "host/seams.hpp"

namespace vvt {

namespace os = platform;

namespace {

constexpr std::string_view kMarker = "Prefs path             : file:///";

}  // namespace

std::optional<std::string> find_prefs_path(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = os::trim_start_whitespace(line);
    if (line.starts_with(kMarker)) return std::string(os::trim_whitespace(line.substr(kMarker.size())));
    // The last line has no line feed, so the loop stops after examining it instead of trimming the
    // text further.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void verify_prefs_path_after_launch(PrefsCheck check) {
  // Each lambda takes its own moved copy of the check, so the data outlives the caller through
  // both the spawned task and the timer callback.
  Runtime::shared().spawn([check = std::move(check)]() mutable {
    report_status(check.app, "Starting preference path check (5s delay)...");
    Runtime::shared().spawn_after(seams::pref_check_delay(),
                                  [check = std::move(check)] {
                                    // When the seam supplies a gate, it is called with the console
                                    // log path before the check reads the log.
                                    if (auto gate = seams::pref_check_gate()) gate(check.console_log);
                                    run_prefs_check(check);
                                  });
  });
}

void run_prefs_check(const PrefsCheck& c) {
  auto report = [&](std::string_view line) { report_status(c.app, line); };
  report("Checking console log for actual preferences path...");

  // A failed read ends the check, and the initial copies stay as they are.
  auto log = os::read_file_to_string(c.console_log);
  if (!log) {
    report("Failed to read console log file after 5s: " + log.error().message);
    return;
  }
  auto found = find_prefs_path(*log);
  if (!found) {
    report("Could not find 'Prefs path' line in console log after 5s.");
    return;
  }
  const os::Path actual = *found;
  report("Found actual prefs path: " + actual);

  if (paths_equal(c.assumed_prefs, actual)) {
    report("Initial preferences path confirmed as correct.");
    return;
  }
  // Nothing could replace the initial copies (a path with percent escapes,
  // say, which is taken as written).
  if (!os::path_exists(actual)) {
    report("Found prefs path does not exist; keeping the initially copied logs.");
    return;
  }
  report("Preference path mismatch detected! Correcting copied logs...");

  // The copies from the wrong folder go first, so nothing of it survives
  // even when the right folder lacks a log or report.
  if (c.initial_log_copy) {
    // Only the copies that succeeded are deleted. A failed deletion is reported but does not stop
    // the re-copy that follows.
    if (os::remove_dir_all(*c.initial_log_copy))
      report("Removed initially copied Halvane logs.");
    else
      report("Error removing initial Halvane logs at " + *c.initial_log_copy);
  }
  if (c.initial_bug_report_copy) {
    if (os::remove_file(*c.initial_bug_report_copy))
      report("Removed initially copied _BugReport.txt.");
    else
      report("Error removing initial _BugReport.txt at " + *c.initial_bug_report_copy);
  }
  if (c.initial_timestamped_copy) {
    if (os::remove_file(*c.initial_timestamped_copy))
      report("Removed initially copied timestamped bug report.");
    else
      report("Error removing initial timestamped bug report at " + *c.initial_timestamped_copy);
  }

  // The logs are re-copied into the collection folder as "<short_label> <version> Built In Halvane
  // Log". A missing source is only reported, and the bug report step still runs.
  const os::Path log_source = os::join_path(actual, "halvane/log");
  if (!os::path_exists(log_source)) {
    report("Correct Halvane log path not found: " + log_source);
  } else if (copy_dir_all(log_source, os::join_path(c.target, c.short_label + " " + c.version + " Built In Halvane Log"))) {
    report("Re-copied Halvane logs from correct path.");
  } else {
    report("Error re-copying Halvane logs from " + log_source);
  }

  const os::Path report_source = os::join_path(actual, "_bugreports/_BugReport.txt");
  if (!os::path_exists(report_source)) {
    report("Correct bug report path not found: " + report_source);
    // Without the bug report, the timestamped copy is skipped as well.
    return;
  }
  if (os::copy_file(report_source, os::join_path(c.target, "_BugReport.txt")))
    report("Re-copied _BugReport.txt from correct path.");
  else
    report("Error re-copying _BugReport.txt from " + report_source);

  // When no timestamped name can be made, only the plain _BugReport.txt copy remains.
  auto stamped = timestamped_bug_report_name(report_source);
  if (!stamped) return;
  if (os::copy_file(report_source, os::join_path(c.target, *stamped)))
    report("Re-copied timestamped bug report from correct path.");
  else
    report("Error re-copying timestamped bug report from " + report_source);
}

}  // namespace vvt
