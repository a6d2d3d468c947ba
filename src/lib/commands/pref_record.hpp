// The record the preference-reset test writes into the folder it moves
// aside, and its reading of what earlier versions of the tool wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace vvt::pref {

// A program a test started on the folder, by any process of the tool.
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

std::string record_text(const Record& record);
Record parse_record(std::string_view text);

// The record in a folder: none when there is no record file there.
std::optional<Record> read_record(const platform::Path& folder);
// Durable once it returns: the draft is synced, then renamed over the record.
platform::OsStatus write_record(const platform::Path& folder, const Record& record);
void remove_record(const platform::Path& folder);
// A record left in a folder that is not moved aside (a crash, a restore by
// hand) goes, so that it cannot travel into a copy of the folder.
void remove_stale_record(const platform::Path& folder);

}  // namespace vvt::pref
