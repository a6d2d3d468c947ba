// The installation scan: the command, and its parts for the scan itself and
// its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_result.hpp"
#include "records/records.hpp"

namespace vvt {

CommandResult<std::vector<LvxInstallation>> scan_lvx_installations(const AppHandlePtr& app);

enum class VersionKind { Year, Release, Unknown };

struct VersionKey {
  VersionKind kind = VersionKind::Unknown;
  std::uint32_t number = 0;  // 0 for Unknown
  bool operator==(const VersionKey&) const = default;
};

// Year versions ("2025", "2025.1") before releases ("R26"), each highest
// first; everything else after them.
VersionKey version_sort_key(std::string_view version);

// Stable: equal keys keep the order in which the scan found them.
void sort_installations_newest_first(std::vector<LvxInstallation>& list);

// The preference folder of one program of one installation under
// app_data\Varnix, or empty text. Writes "[Debug][find_app_data] " lines.
std::string find_app_data(std::string_view version, std::string_view app_data, std::string_view suffix);

// The folders of app_data\Varnix as one scan sees them, the root itself
// first; a scan lists them once for all its programs.
struct PreferenceFolders {
  struct Folder {
    std::string name;  // the last component, as text
    std::string path;
  };
  bool root_exists = false;
  std::vector<Folder> entries;
};
PreferenceFolders list_preference_folders(std::string_view app_data);
// find_app_data over folders listed before.
std::string find_app_data_in(const PreferenceFolders& folders, std::string_view version, std::string_view suffix);

}  // namespace vvt
