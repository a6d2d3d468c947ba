// scan_lvx_installations: installations under the program-files folder,
// each paired with its preference folder, newest first.
#include "commands/scan.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/platform.hpp"

namespace vvt {

namespace {

// A folder under the program-files root counts only when its name begins with
// kInstallationFolderStart. kVersionPrefix, the same text with a trailing space, is removed to
// leave the version, and it is put back before the version to find the matching preference
// folders.
constexpr std::string_view kInstallationFolderStart = "Varnix Lumivex";
constexpr std::string_view kVersionPrefix = "Varnix Lumivex ";
// The scan root only when the ProgramFiles variable cannot be read.
constexpr std::string_view kDefaultProgramFiles = "C:\\Program Files";
constexpr std::string_view kLogTag = "[Debug][find_app_data] ";

// One executable looked for in each installation folder, with how it is launched and the suffix
// that marks its preference folder's name; the first program's suffix is empty.
struct Program {
  std::string_view file_name;
  LaunchType launch_type;
  std::string_view suffix;
};

constexpr Program kPrograms[] = {
    {"Lumivex.exe", LaunchType::LVX, ""},
    {"Lumivex Crewcast Server.exe", LaunchType::CWServer, "_s"},
    {"Lumivex Crewcast Client.exe", LaunchType::CWClient, "_c"},
};

// One console line built in a buffer the caller keeps, so the scan's tens of
// thousands of lines allocate nothing each.
template <class... Parts>
void debug_line(std::string& line, const Parts&... parts) {
  // assign, not append: each line overwrites the last in the same buffer, reusing its capacity.
  line.assign(kLogTag);
  (line.append(parts), ...);
  platform::print_stdout(line);
}

std::string_view truth(bool b) { return b ? "true" : "false"; }

// Decimal digits only, at most 4294967295; leading zeros are fine.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit accumulator never overflows: "4294967296" fails on
    // its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string remove_all(std::string text, std::string_view what) {
  // Searching resumes at the erase position, not at the start: removing "ab" from "aabb" erases at
  // 1, leaving "ab", and the next search from 1 finds nothing, so the result is "ab".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) text.erase(pos, what.size());
  return text;
}

// Only folders count; links and junctions are never followed into.
template <class F>
void for_each_folder(const std::string& root, F&& visit) {
  // Depth 1 visits only the root's direct children. Entries the walk could not read are skipped,
  // and a visit returning false stops the walk.
  for (const auto& entry : platform::walk_directory(root, 1)) {
    if (!entry || entry->kind != platform::FileKind::Directory) continue;
    if (!visit(*entry)) return;
  }
}

}  // namespace

VersionKey version_sort_key(std::string_view version) {
  // Only the part before the first dot counts. Four or more characters beginning with '2' are a
  // year: "2025.1" gives Year 2025, and "2x25" gives Unknown without trying the release form.
  std::string_view part = version.substr(0, version.find('.'));
  if (part.size() >= 4 && part[0] == '2') {
    if (auto n = parse_decimal_u32(part)) return {VersionKind::Year, *n};
    return {};
  }
  // 'R', an optional '+', then digits: "R26" and "R+26" both give Release 26, while "R" or "R+"
  // alone gives Unknown.
  if (part.size() > 1 && part[0] == 'R') {
    std::string_view digits = part.substr(1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (auto n = parse_decimal_u32(digits)) return {VersionKind::Release, *n};
  }
  return {};
}

void sort_installations_newest_first(std::vector<LvxInstallation>& list) {
  // Unknown is never before anything, Year is before Release and Unknown, and Release is before
  // Unknown. Within a kind the higher number comes first, so Year 2025 precedes Year 2024, which
  // precedes Release 30.
  auto before = [](const VersionKey& a, const VersionKey& b) {
    if (a.kind == VersionKind::Unknown) return false;
    if (a.kind != b.kind) return a.kind == VersionKind::Year || b.kind == VersionKind::Unknown;
    return a.number > b.number;
  };
  // Keys once per record, not once per comparison.
  std::vector<std::pair<VersionKey, LvxInstallation>> keyed;
  keyed.reserve(list.size());
  // Records are moved into keyed, and list keeps its moved-from slots until the loop below moves
  // the sorted records back, so list's size never changes.
  for (auto& item : list) keyed.emplace_back(version_sort_key(item.version), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) { return before(a.first, b.first); });
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
}

PreferenceFolders list_preference_folders(std::string_view app_data) {
  PreferenceFolders folders;
  // An empty APPDATA leaves root_exists false, and find_app_data_in then answers empty text.
  if (app_data.empty()) return folders;
  std::string root = platform::join_path(app_data, "Varnix");
  if (!platform::read_metadata(root)) return folders;
  folders.root_exists = true;
  for_each_folder(root, [&](const platform::WalkEntry& entry) {
    folders.entries.push_back({platform::os_text_to_string_lossy(platform::walk_entry_file_name(entry)),
                               platform::os_text_to_string_lossy(entry.path)});
    return true;
  });
  return folders;
}

std::string find_app_data(std::string_view version, std::string_view app_data, std::string_view suffix) {
  return find_app_data_in(list_preference_folders(app_data), version, suffix);
}

std::string find_app_data_in(const PreferenceFolders& folders, std::string_view version, std::string_view suffix) {
  std::string line;
  line.reserve(256);
  debug_line(line, "Searching for version: '", version, "', suffix: '", suffix, "'");
  // result views a path stored in folders, which outlives it, and is copied into the returned
  // string at the end.
  std::string_view result;
  if (folders.root_exists) {
    std::string prefix = std::string(kVersionPrefix) + std::string(version);
    debug_line(line, "Using prefix base: '", prefix, "'");
    for (const auto& folder : folders.entries) {
      const std::string_view name = folder.name;
      debug_line(line, "Considering dir: '", name, "'");
      if (!name.starts_with(prefix)) continue;
      std::string_view remainder = name.substr(prefix.size());
      bool starts = !remainder.empty() && remainder[0] == '_';
      if (suffix.empty()) {
        debug_line(line, "Remainder: '", remainder, "'");
        debug_line(line, "Remainder starts with '_': ", truth(starts));
        // With no suffix, the remainder must be '_' followed by text with no further '_': "_x"
        // matches and "_x_s" does not, so the main program never takes a suffixed folder.
        bool standard = starts && remainder.substr(1).find('_') == std::string_view::npos;
        debug_line(line, "Is standard format (no extra suffix): ", truth(standard));
        if (standard) {
          debug_line(line, "Match found! Path: '", folder.path, "'");
          result = folder.path;
          break;
        }
      } else if (name.ends_with(suffix)) {
        debug_line(line, "Remainder (suffixed): '", remainder, "'");
        debug_line(line, "Suffixed remainder starts with '_': ", truth(starts));
        if (starts && remainder.size() > suffix.size()) {
          debug_line(line, "Suffixed match found! Path: '", folder.path, "'");
          result = folder.path;
          break;
        }
      }
    }
  }
  debug_line(line, "Returning path: '", result, "'");
  return std::string(result);
}

CommandResult<std::vector<LvxInstallation>> scan_lvx_installations(const AppHandlePtr&) {
  auto program_files = platform::read_env_var("ProgramFiles");
  std::string root = program_files ? *program_files : std::string(kDefaultProgramFiles);
  auto app_data_var = platform::read_env_var("APPDATA");
  std::string app_data = app_data_var ? *app_data_var : std::string();

  std::vector<LvxInstallation> found;
  // Listed once, when the first program is found, for every program after it.
  std::optional<PreferenceFolders> preferences;
  for_each_folder(root, [&](const platform::WalkEntry& entry) {
    std::string name = platform::os_text_to_string_lossy(platform::walk_entry_file_name(entry));
    if (!name.starts_with(kInstallationFolderStart)) return true;
    auto last = platform::path_file_name(entry.path);
    // The version is the last path component with every kVersionPrefix removed; an unreadable
    // component gives an empty version.
    std::string version = remove_all(last ? platform::os_text_to_string_lossy(*last) : std::string(), kVersionPrefix);
    for (const Program& program : kPrograms) {
      std::string executable = platform::join_path(entry.path, program.file_name);
      if (!platform::read_metadata(executable)) continue;
      if (!preferences) preferences = list_preference_folders(app_data);
      // One record per executable found, so one installation folder can give up to three records
      // sharing one version.
      found.push_back(LvxInstallation{version, platform::os_text_to_string_lossy(executable),
                                      find_app_data_in(*preferences, version, program.suffix), program.launch_type});
    }
    return true;
  });

  sort_installations_newest_first(found);
  // The empty check comes after sorting: a scan that finds nothing is an error, not an empty
  // answer.
  if (found.empty()) return unexpected(std::string("No Lumivex installations found."));
  return found;
}

}  // namespace vvt
