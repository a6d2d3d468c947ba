// File operations built on the per-platform ones.
#include <memory>
#include <mutex>

#include "platform/common/removal_hook.hpp"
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

namespace {

std::mutex g_listed_hook_mutex;
std::shared_ptr<const std::function<void(const Path&)>> g_listed_hook;

}  // namespace

void set_remove_dir_listed_hook(std::function<void(const Path& folder)> hook) {
  std::lock_guard lock(g_listed_hook_mutex);
  g_listed_hook = hook ? std::make_shared<const std::function<void(const Path&)>>(std::move(hook)) : nullptr;
}

void detail::folder_listed_for_removal(const Path& folder) {
  std::shared_ptr<const std::function<void(const Path&)>> hook;
  {
    std::lock_guard lock(g_listed_hook_mutex);
    hook = g_listed_hook;
  }
  if (hook) (*hook)(folder);
}

}  // namespace vvt::platform
