// The six plugins of the application. Each carries only what this host
// needs of it; admitted commands a plugin does not implement are answered
// with a refusal that says so.
#include <array>

#include "framework/framework.hpp"

namespace vvt::fw {

namespace {

// The opener's default permission admits these kinds of URL only.
bool url_in_opener_scope(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  for (std::string_view prefix : kPrefixes)
    if (url.starts_with(prefix)) return true;
  return false;
}

void open_url(PluginCall& call) {
  auto it = call.args.is_object() ? call.args.find("url") : call.args.end();
  if (!call.args.is_object() || it == call.args.end() || !it->is_string()) {
    call.responder->reject(write_json_string("invalid args `url` for command `open_url`: expected a string"));
    return;
  }
  const std::string url = it->get<std::string>();
  if (!url_in_opener_scope(url)) {
    call.responder->reject(write_json_string("Not allowed to open url " + url));
    return;
  }
  auto opened = call.app.backend().open_url(url);
  if (!opened) {
    call.responder->reject(write_json_string(opened.error()));
    return;
  }
  call.responder->resolve("null");
}

}  // namespace

Plugin init_opener_plugin(bool link_script) {
  Plugin p;
  p.name = "opener";
  if (link_script) p.init_script = opener_link_script();
  p.commands.emplace("open_url", open_url);
  return p;
}

// The page is granted nothing of the shell: the host starts programs itself.
Plugin init_shell_plugin() { return Plugin{"shell", {}, {}}; }

// Gives the host its file dialog (App::pick_file); the page is granted nothing.
Plugin init_dialog_plugin() { return Plugin{"dialog", {}, {}}; }

Plugin init_fs_plugin() { return Plugin{"fs", {}, {}}; }
Plugin init_process_plugin() { return Plugin{"process", {}, {}}; }
Plugin init_os_plugin() { return Plugin{"os", {}, {}}; }

}  // namespace vvt::fw
