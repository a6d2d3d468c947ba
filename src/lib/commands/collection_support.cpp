/*
 * Helpers for the diagnostics collection: a recursive folder copy, an ordinal day, and a
 * bug-report name built from the file's modification time. It also holds a separator-tolerant path
 * comparison and the status_update event that reports progress to the page.
 */
#include "commands/collection_support.hpp"

#include <vector>

#include "records/records.hpp"

namespace vvt {

namespace os = platform;

os::OsStatus copy_dir_all(const os::Path& from, const os::Path& to) {
  // to is created before from is listed, so a missing source still leaves an empty destination
  // folder behind.
  if (auto made = os::create_dir_all(to); !made) return made;
  auto listing = os::read_dir(from);
  if (!listing) return unexpected(listing.error());
  for (auto& item : *listing) {
    if (!item) return unexpected(item.error());
    const os::DirEntry& entry = *item;
    // An entry whose kind cannot be read ends the whole copy.
    if (!entry.kind) return unexpected(entry.kind.error());
    const os::Path target = os::join_path(to, entry.file_name);
    // A link to a folder is never entered: it goes to copy_file like a file.
    auto copied = *entry.kind == os::FileKind::Directory ? copy_dir_all(entry.path, target)
                                                         : os::copy_file(entry.path, target);
    if (!copied) return copied;
  }
  return {};
}

std::string day_with_ordinal(std::uint32_t day) {
  const char* suffix = "th";
  // Only 1, 21 and 31 take "st", so 11, 12 and 13 fall to the default: 11 gives "11th", while 22
  // gives "22nd".
  switch (day) {
    case 1: case 21: case 31: suffix = "st"; break;
    case 2: case 22: suffix = "nd"; break;
    case 3: case 23: suffix = "rd"; break;
    default: break;
  }
  return std::to_string(day) + suffix;
}

std::optional<std::string> timestamped_bug_report_name(const os::Path& report) {
  auto meta = os::read_metadata(report);
  if (!meta || !meta->modified) return std::nullopt;
  // The time is cut to whole seconds first; a day of 3 and a time of 09:05 yield "3rd" and "0905"
  // in the name.
  auto local = os::to_local_date_time(std::chrono::floor<std::chrono::seconds>(*meta->modified));
  if (!local) return std::nullopt;
  return "_BugReport (" + os::format_date_time(*local, "%B") + " " +
         day_with_ordinal(static_cast<std::uint32_t>(local->tm_mday)) + " " +
         os::format_date_time(*local, "%Y") + " - " + os::format_date_time(*local, "%H%M") + ").txt";
}

namespace {

bool is_slash(char c) { return c == '/' || c == '\\'; }

struct PathParts {
  char drive = 0;  // lower case; 0 when there is none
  int root = 0;    // leading separators: 0 relative, 1 rooted, 2 a "\\server\share" path
  std::vector<std::string_view> parts;
  bool operator==(const PathParts&) const = default;
};

PathParts split_path(std::string_view p) {
  PathParts out;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    out.drive = static_cast<char>(p[0] | 0x20);
    p.remove_prefix(2);
  }
  if (!p.empty() && is_slash(p[0])) {
    // Two leading separators count as a share root only without a drive: "\\srv\x" gives root 2,
    // "C:\\x" gives root 1.
    out.root = out.drive == 0 && p.size() >= 2 && is_slash(p[1]) ? 2 : 1;
  }
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && is_slash(p[i])) ++i;
    std::size_t start = i;
    while (i < p.size() && !is_slash(p[i])) ++i;
    std::string_view part = p.substr(start, i - start);
    // ".." stays a part, so "a/../b" and "b" compare unequal. "C:\Foo\.\bar\" and "c:/Foo/bar"
    // both split to drive c, root 1 and the parts Foo and bar.
    if (!part.empty() && part != ".") out.parts.push_back(part);
  }
  return out;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) { return split_path(a) == split_path(b); }

void report_status(const AppHandlePtr& app, std::string_view line) {
  if (app) app->emit_to_page("status_update", write_json_string(line));
}

}  // namespace vvt
