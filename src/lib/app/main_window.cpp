// The window "main": looked up once at set-up, cleaned up after on close.
#include "app/run.hpp"
#include "commands/pref_reset.hpp"
#include "commands/render.hpp"
#include "platform/platform.hpp"

namespace vvt {

Expected<void, std::string> setup_app(fw::App& app) {
  auto window = app.get_webview_window("main");
  if (!window) fw::fatal_exit("the window \"main\" was not found when setting up the app");
  window->on_window_event(on_main_window_close);
  return {};
}

void on_main_window_close(const fw::WindowEvent& event) {
  if (event.kind != fw::WindowEventKind::CloseRequested) return;
  platform::print_stdout("[INFO] Application window is closing, performing cleanup...");
  cleanup_preference_reset();
  cleanup_active_render();
  platform::flush_console();
}

}  // namespace vvt
