// File operations built on the per-platform ones.
#include "platform/platform.hpp"

namespace vvt::platform {

OsResult<std::string> read_file_to_string(const Path& path) {
  auto data = read_file_bytes(path);
  if (!data) return data;
  if (!is_valid_utf8(*data)) {
    OsError e;
    e.message = "stream did not contain valid UTF-8";
    return unexpected(std::move(e));
  }
  return data;
}

}  // namespace vvt::platform
