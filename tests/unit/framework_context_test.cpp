// The application context compiled from manifest/: identity, the one window,
// security and plugin settings, the window icon and the page's capability.
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/context.hpp"
#include "framework/framework.hpp"
#include "framework/headless_backend.hpp"

namespace {

using namespace vvt::fw;

TEST(AppContext, IdentityAndPackage) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Varnix Viduruz Tool");
  EXPECT_EQ(c.package.name, "Varnix Viduruz Tool");
  EXPECT_EQ(c.package.package_name, "varnix-support-tool");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.package.version.patch, 0u);
  // The identifier must contain at least one dot; the streamed value shows the actual identifier
  // when this fails.
  EXPECT_NE(c.identifier.find('.'), std::string::npos) << c.identifier;
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.fs_require_literal_leading_dot);
  // 32 × 32 × 4 gives 4096 bytes, so the icon buffer must be exactly that long.
  EXPECT_EQ(c.window_icon_size, 32u * 32u * 4u);
  ASSERT_NE(c.window_icon, nullptr);
  // An icon buffer made only of zero bytes fails here, so the icon must hold real data.
  EXPECT_TRUE(std::any_of(c.window_icon, c.window_icon + c.window_icon_size, [](unsigned char b) { return b != 0; }));
  // This compares addresses, so assets must point at the very object embedded_assets() returns,
  // not a copy.
  EXPECT_EQ(c.assets, &embedded_assets());
}

TEST(AppContext, TheOneWindow) {
  const AppContext c = build_app_context();
  // ASSERT stops the test here, so windows[0] below is never read from an empty list.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Varnix Viduruz Tool");
  EXPECT_EQ(w.width, 650);
  EXPECT_EQ(w.height, 725);
  EXPECT_EQ(w.min_width, 625);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_TRUE(w.visible && w.focus && w.drag_drop);
  EXPECT_FALSE(w.incognito || w.zoom_hotkeys);
}

TEST(AppContext, CapabilityOfTheMainWindow) {
  const AppContext c = build_app_context();
  ASSERT_EQ(c.capabilities.size(), 1u);
  const Capability& cap = c.capabilities[0];
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(cap.local_only);
  EXPECT_EQ(cap.commands.size(), 103u);
  // The command list must be in ascending order.
  EXPECT_TRUE(std::is_sorted(cap.commands.begin(), cap.commands.end()));
  // Each prefix length, 13 and 14, matches its literal exactly, so any shell or dialog command
  // fails the check; a shorter command just compares whole.
  for (std::string_view command : cap.commands) {
    EXPECT_NE(command.substr(0, 13), "plugin:shell|") << command;
    EXPECT_NE(command.substr(0, 14), "plugin:dialog|") << command;
  }
  struct Case {
    const char* window;
    bool app_page;
    const char* command;
    bool admitted;
  };
  // The last two rows show that a command admitted for the main window's app page is refused when
  // app_page is false or the window label differs.
  const Case cases[] = {
      {"main", true, "plugin:event|listen", true},     {"main", true, "plugin:event|unlisten", true},
      {"main", true, "plugin:opener|open_url", true},  {"main", true, "plugin:shell|open", false},
      {"main", true, "plugin:shell|execute", false},   {"main", true, "plugin:dialog|open", false},
      {"main", false, "plugin:event|listen", false},   {"other", true, "plugin:event|listen", false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(acl_admits(c.capabilities, k.window, k.app_page, k.command), k.admitted) << k.window << " " << k.command;
}

// The built-in scene is asked for by its exact name: the page lookup's
// fall-back to index.html must never stand in for it.
TEST(AppContext, ExactFileLookupHasNoFallBacks) {
  // A headless backend lets the App be built without opening any real window.
  auto app = std::make_shared<App>(AppBuilder{}, build_app_context(), std::make_unique<HeadlessBackend>());
  auto scene = app->embedded_file("Test Render.lvx");
  ASSERT_TRUE(scene.has_value());
  // A leading slash must resolve to the same file as the bare name.
  EXPECT_EQ(scene, app->embedded_file("/Test Render.lvx"));
  EXPECT_EQ(scene, app->resolve_embedded_asset("Test Render.lvx"));
  EXPECT_FALSE(app->embedded_file("No Such Scene.lvx").has_value());
  // Unknown names get no value from embedded_file, while resolve_embedded_asset returns the
  // index.html entry instead.
  EXPECT_EQ(app->resolve_embedded_asset("No Such Scene.lvx"), app->embedded_file("index.html"));
}

}  // namespace
