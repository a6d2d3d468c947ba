// The check that runs after the collection's launch: which preference folder
// does the launched program really use, and were the right logs copied?
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"
#include "platform/platform.hpp"

namespace vvt {

struct PrefsCheck {
  AppHandlePtr app;
  platform::Path console_log;
  platform::Path assumed_prefs;  // the installation's app_data_path, possibly empty
  platform::Path target;         // the collection folder
  std::string short_label;
  std::string version;
  // The collection's copies from the assumed folder, each only when it succeeded.
  std::optional<platform::Path> initial_log_copy;
  std::optional<platform::Path> initial_bug_report_copy;
  std::optional<platform::Path> initial_timestamped_copy;
};

// The path after the marker on the first line that starts with it (after
// leading white space), trimmed; none when no line does.
std::optional<std::string> find_prefs_path(std::string_view console_log);

// Starts the check as a detached task: it reports its start, waits on the
// runtime's timer without holding a worker, then reads the console log once.
void verify_prefs_path_after_launch(PrefsCheck check);

// The work after the wait, on the calling thread.
void run_prefs_check(const PrefsCheck& check);

}  // namespace vvt
