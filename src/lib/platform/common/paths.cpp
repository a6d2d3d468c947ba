// Path text handling. The rules follow the usual component model: a path is
// an optional prefix (Windows: "C:", "\\server\share", "\\?\..."), an
// optional root separator, then components; "." inside a path is ignored.
#include <vector>

#include "platform/platform.hpp"

namespace vvt::platform {

bool is_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

namespace {

struct Component {
  std::size_t begin;
  std::size_t length;
  enum Kind { Normal, CurDir, ParentDir } kind;
};

struct Parsed {
  std::size_t prefix_length = 0;
  bool unc_like = false;  // a prefix that makes the path absolute on its own
  bool has_root = false;
  std::size_t root_end = 0;  // end of prefix + root separator
  std::vector<Component> components;
};

#ifdef _WIN32
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the next component of a prefix such as "server" in \\server\share.
std::size_t until_separator(std::string_view p, std::size_t from, bool backslash_only) {
  std::size_t i = from;
  while (i < p.size() && !(backslash_only ? p[i] == '\\' : is_separator(p[i]))) ++i;
  return i;
}

void parse_prefix(std::string_view p, Parsed& out) {
  if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') {
    out.prefix_length = 2;
    return;
  }
  if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") {
    // Verbatim: only backslashes separate.
    std::string_view rest = p.substr(4);
    std::size_t end;
    if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\" || rest.substr(0, 4) == "unc\\")) {
      end = until_separator(p, 8, true);
      if (end < p.size()) end = until_separator(p, end + 1, true);
    } else if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':') {
      end = 6;
    } else {
      end = until_separator(p, 4, true);
    }
    out.prefix_length = end;
    out.unc_like = true;
    return;
  }
  if (p.size() >= 4 && p.substr(0, 4) == "\\\\.\\") {
    out.prefix_length = until_separator(p, 4, false);
    out.unc_like = true;
    return;
  }
  if (p.size() >= 3 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2])) {
    std::size_t end = until_separator(p, 2, false);
    if (end < p.size()) end = until_separator(p, end + 1, false);
    out.prefix_length = end;
    out.unc_like = true;
  }
}
#endif

// Without components: only the prefix and the root (no allocation).
Parsed parse(std::string_view p, bool with_components = true) {
  Parsed out;
#ifdef _WIN32
  parse_prefix(p, out);
#endif
  std::size_t i = out.prefix_length;
  if (i < p.size() && is_separator(p[i])) {
    out.has_root = true;
    ++i;
  }
#ifdef _WIN32
  // A UNC or device prefix always carries its root.
  if (out.unc_like) out.has_root = true;
#endif
  out.root_end = i;
  if (!with_components) return out;
  bool first = true;
  while (i < p.size()) {
    while (i < p.size() && is_separator(p[i])) ++i;
    if (i >= p.size()) break;
    std::size_t start = i;
    while (i < p.size() && !is_separator(p[i])) ++i;
    std::string_view part = p.substr(start, i - start);
    if (part == ".") {
      // Kept only at the very start of a relative path without a prefix.
      if (first && !out.has_root && out.prefix_length == 0)
        out.components.push_back({start, 1, Component::CurDir});
    } else if (part == "..") {
      out.components.push_back({start, 2, Component::ParentDir});
    } else {
      out.components.push_back({start, part.size(), Component::Normal});
    }
    first = false;
  }
  return out;
}

}  // namespace

bool is_absolute(std::string_view path) {
  const Parsed parsed = parse(path, false);
#ifdef _WIN32
  return parsed.unc_like || (parsed.prefix_length > 0 && parsed.has_root);
#else
  return parsed.has_root;
#endif
}

Path join_path(std::string_view base, std::string_view part) {
  const Parsed added = parse(part, false);
#ifdef _WIN32
  if (added.prefix_length > 0) return Path(part);
  if (added.has_root) {
    // Keeps only the drive or share of the base.
    return Path(base.substr(0, parse(base, false).prefix_length)) + Path(part);
  }
#else
  if (added.has_root) return Path(part);
#endif
  Path out;
  out.reserve(base.size() + 1 + part.size());
  out.append(base);
  bool need_separator = !out.empty() && !is_separator(out.back());
#ifdef _WIN32
  // "C:" + "x" is "C:x", relative to that drive's current folder.
  const Parsed parsed_base = parse(base, false);
  if (parsed_base.prefix_length == 2 && base.size() == 2) need_separator = false;
#endif
  if (need_separator) out += kSeparator;
  out += part;
  return out;
}

std::optional<Path> path_parent(std::string_view path) {
  const Parsed parsed = parse(path);
  if (parsed.components.empty()) return std::nullopt;
  std::size_t end = parsed.components.back().begin;
  while (end > parsed.root_end && is_separator(path[end - 1])) --end;
  return Path(path.substr(0, end));
}

std::optional<std::string> path_file_name(std::string_view path) {
  const Parsed parsed = parse(path);
  if (parsed.components.empty()) return std::nullopt;
  const Component& last = parsed.components.back();
  if (last.kind != Component::Normal) return std::nullopt;
  return std::string(path.substr(last.begin, last.length));
}

std::string walk_entry_file_name(const WalkEntry& entry) {
  // The last run of non-separators after the root is the name unless it is
  // "." or ".."; only those need the whole component model.
  const std::string_view path = entry.path;
  const Parsed head = parse(path, false);
  std::size_t end = path.size();
  while (end > head.root_end && is_separator(path[end - 1])) --end;
  std::size_t begin = end;
  while (begin > head.root_end && !is_separator(path[begin - 1])) --begin;
  const std::string_view last = path.substr(begin, end - begin);
  if (last.empty() || last == "..") return entry.path;
  if (last != ".") return std::string(last);
  if (auto name = path_file_name(path)) return *name;
  return entry.path;
}

}  // namespace vvt::platform
