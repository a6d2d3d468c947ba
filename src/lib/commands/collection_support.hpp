// Routines shared by the diagnostics collection and the preference-path
// check that follows its launch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"
#include "platform/platform.hpp"

namespace vvt {

// Copies the tree at `from` into `to`, creating `to` (and its parents) before
// `from` is opened. Only real folders are entered; files and links of every
// kind go through copy_file. The first error ends the copy; what was copied
// stays.
platform::OsStatus copy_dir_all(const platform::Path& from, const platform::Path& to);

// "1st", "22nd", "13th", ...
std::string day_with_ordinal(std::uint32_t day);

// "_BugReport ({month} {day}{suffix} {year} - {HHMM}).txt" from the report's
// own modification time in local time; none when that time cannot be read.
std::optional<std::string> timestamped_bug_report_name(const platform::Path& report);

// Component-wise equality: "/" and "\" both separate, empty and "." parts and
// a trailing separator do not count, a drive letter compares without case,
// every other part exactly.
bool paths_equal(std::string_view a, std::string_view b);

// One progress line as a status_update event; a failed send changes nothing.
void report_status(const AppHandlePtr& app, std::string_view line);

}  // namespace vvt
