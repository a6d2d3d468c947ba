#include "commands/pref_record.hpp"

#include <charconv>
#include <sstream>

namespace vvt::pref {

namespace os = platform;

namespace {

// Written into "Varnix" before the test moves it aside, so that it travels
// with the folder: a "Varnix_old" without it is put back only where no
// "Varnix" stands beside it.
// It names the folder it was written for (a copy of the folder is not it)
// and the programs the test started on it, which every run and window of
// the tool waits for; before a program starts, the launch under way.
constexpr const char* kRecordName = ".varnix-viduruz-preference-reset";
// Written first and renamed over the record, so a crash leaves the old
// record or the new one, never half of one.
constexpr const char* kRecordDraftName = ".varnix-viduruz-preference-reset.new";
constexpr const char* kRecordText =
    "Varnix Viduruz Tool moved this folder aside for its preference reset test. Revert & Cleanup, or closing "
    "the tool, renames it back to 'Varnix' and removes this file.\n";
constexpr std::string_view kFolderKey = "folder: ";
constexpr std::string_view kLaunchKey = "launch: ";
constexpr std::string_view kProgramKey = "program: ";

// Kept to one line; with `no_tab`, free of the tab that ends a launch's version.
std::string one_line(std::string text, bool no_tab = false) {
  for (auto& c : text)
    if (c == '\n' || c == '\r' || (no_tab && c == '\t')) c = ' ';
  return text;
}

bool parse_pid(const std::string& text, std::uint32_t& pid) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string record_text(const Record& record) {
  std::string text = kRecordText;
  if (record.folder) text += std::string(kFolderKey) + *record.folder + "\n";
  for (const auto& l : record.launches) {
    text += std::string(kLaunchKey) + std::to_string(l.pid) + " " + l.start_time + " " + one_line(l.version, true) +
            "\t" + one_line(l.executable) + "\n";
  }
  for (const auto& p : record.programs)
    text += std::string(kProgramKey) + std::to_string(p.pid) + " " + p.start_time + " " + one_line(p.version) + "\n";
  return text;
}

Record parse_record(std::string_view text) {
  Record record;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(kFolderKey)) {
      if (line.size() > kFolderKey.size()) record.folder = line.substr(kFolderKey.size());
    } else if (line.starts_with(kLaunchKey)) {
      std::istringstream fields(line.substr(kLaunchKey.size()));
      RecordedLaunch l;
      std::string pid, rest;
      if (!(fields >> pid >> l.start_time) || !parse_pid(pid, l.pid)) continue;
      std::getline(fields >> std::ws, rest);
      const auto tab = rest.find('\t');
      if (tab == std::string::npos || tab + 1 == rest.size()) continue;
      l.version = rest.substr(0, tab);
      l.executable = rest.substr(tab + 1);
      record.launches.push_back(std::move(l));
    } else if (line.starts_with(kProgramKey)) {
      std::istringstream fields(line.substr(kProgramKey.size()));
      RecordedProgram p;
      std::string pid;
      if (!(fields >> pid >> p.start_time) || !parse_pid(pid, p.pid)) continue;
      std::getline(fields >> std::ws, p.version);
      record.programs.push_back(std::move(p));
    }
  }
  return record;
}

std::optional<Record> read_record(const os::Path& folder) {
  const os::Path path = os::join_path(folder, kRecordName);
  auto meta = os::read_link_metadata(path);
  if (!meta || meta->kind != os::FileKind::File) return std::nullopt;
  auto text = os::read_file_bytes(path);
  // Unreadable: a record all the same, but one that names no folder.
  return text ? parse_record(*text) : Record{};
}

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

void remove_record(const os::Path& folder) {
  (void)os::remove_file(os::join_path(folder, kRecordName));
  (void)os::remove_file(os::join_path(folder, kRecordDraftName));
}

void remove_stale_record(const os::Path& folder) {
  if (auto record = os::read_link_metadata(os::join_path(folder, kRecordName));
      record && record->kind == os::FileKind::File)
    remove_record(folder);
  else if (os::read_link_metadata(os::join_path(folder, kRecordDraftName)))
    (void)os::remove_file(os::join_path(folder, kRecordDraftName));
}

}  // namespace vvt::pref
