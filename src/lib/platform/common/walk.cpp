// The directory walk, built on read_dir and read_metadata of each platform.
#include "platform/platform.hpp"

namespace vvt::platform {

namespace {

// dir's entries get `depth`, and each directory is pushed before its own contents. Kinds come from
// read_dir without following links, so a linked folder is reported as a Symlink and not entered.
// An error is recorded in place and the walk goes on with the siblings.
void walk_into(const Path& dir, int depth, int max_depth, std::vector<OsResult<WalkEntry>>& out) {
  auto entries = read_dir(dir);
  if (!entries) {
    out.push_back(unexpected(entries.error()));
    return;
  }
  for (auto& entry : *entries) {
    if (!entry) {
      out.push_back(unexpected(entry.error()));
      continue;
    }
    if (!entry->kind) {
      out.push_back(unexpected(entry->kind.error()));
      continue;
    }
    const FileKind kind = *entry->kind;
    if (kind == FileKind::Directory && depth < max_depth) {
      // The path is copied here because the recursion below still needs it; the other branch can
      // move it.
      out.push_back(WalkEntry{entry->path, depth, kind});
      walk_into(entry->path, depth + 1, max_depth, out);
    } else {
      out.push_back(WalkEntry{std::move(entry->path), depth, kind});
    }
  }
}

}  // namespace

std::vector<OsResult<WalkEntry>> walk_directory(const Path& root, int max_depth) {
  std::vector<OsResult<WalkEntry>> out;
  // The root is read with links followed, so a root that is a link to a folder is still walked.
  auto meta = read_metadata(root);
  if (!meta) {
    out.push_back(unexpected(meta.error()));
    return out;
  }
  out.push_back(WalkEntry{root, 0, meta->kind});
  // A max_depth of 0 gives only the root. With 2, the root's entries come at depth 1 and their
  // entries at depth 2, but folders at depth 2 are not opened.
  if (meta->kind == FileKind::Directory && max_depth > 0) walk_into(root, 1, max_depth, out);
  return out;
}

}  // namespace vvt::platform
