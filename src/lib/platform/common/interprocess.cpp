// Folder identities compared across versions of the tool and across mounts.
#include <optional>

#include "platform/platform.hpp"

namespace vvt::platform {

namespace {

struct Identity {
  std::string_view file;
  std::optional<std::string_view> born;
};

// "file=N;born=T" (born where the file system gives it), or an earlier
// version's "DEVICE:N", whose device is not compared.
std::optional<Identity> parse_identity(std::string_view text) {
  Identity identity;
  if (!text.starts_with("file=")) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() ||
        text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    identity.file = text.substr(colon + 1);
    return identity;
  }
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (field.starts_with("file="))
      identity.file = field.substr(5);
    else if (field.starts_with("born="))
      identity.born = field.substr(5);
  }
  if (identity.file.empty()) return std::nullopt;
  return identity;
}

}  // namespace

bool same_folder_identity(std::string_view recorded, std::string_view current) {
  const auto a = parse_identity(recorded), b = parse_identity(current);
  if (!a || !b || a->file != b->file) return false;
  // A file number can be given again to a later folder; its birth time tells.
  return !a->born || !b->born || *a->born == *b->born;
}

}  // namespace vvt::platform
