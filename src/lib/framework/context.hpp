// The application context: everything the framework needs besides the
// builder, fixed when the program is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.hpp"

namespace vvt::fw {

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // below the page root
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool drag_drop = true;  // not acted on by the WebKitGTK window (tools/embed.cpp says why)
  bool incognito = false;
  bool zoom_hotkeys = false;  // likewise
};

// Admits plugin commands to the windows whose label matches one of
// `windows` ("*" matches any run of characters), for the app's own page
// only when `local_only`.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local_only = true;
  std::vector<std::string_view> commands;  // sorted
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;
  bool fs_require_literal_leading_dot = true;
  // 32 x 32 RGBA, row by row from the top.
  const unsigned char* window_icon = nullptr;
  std::size_t window_icon_size = 0;
  const AssetTable* assets = nullptr;
  std::vector<Capability> capabilities;
};

// Generated from manifest/ at build time.
AppContext build_app_context();

// "*" in a pattern matches any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether a capability grants `command` to this window and page.
bool acl_admits(const std::vector<Capability>& capabilities, std::string_view window_label,
                bool from_app_page, std::string_view command);

}  // namespace vvt::fw
