// What a window backend (WebKitGTK now; WebView2 later) gives the framework.
// Everything here is called on the main thread unless it says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "framework/context.hpp"
#include "util/expected.hpp"

namespace vvt::fw {

// One named entry of a file dialog's type list: "*" matches every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

enum class WindowEventKind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, DragDrop, ThemeChanged };

struct NativeWindowHooks {
  // A page posted a call; `from_app_page` when the web view shows the app's own origin.
  std::function<void(std::string text, bool from_app_page)> on_page_message;
  // The web view started a new document (a reload included): the earlier
  // document's listeners are gone, and so is whatever waited for its calls.
  std::function<void()> on_page_reset;
  // The user or the page asked to close. True lets the window go.
  std::function<bool()> on_close_requested;
  std::function<void(WindowEventKind)> on_event;
  std::function<void()> on_destroyed;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Runs a script in the page; `done`, when given, is called on the main
  // thread once the page has run it (or could not), also for a document
  // that went meanwhile.
  virtual void evaluate_script(const std::string& script, std::function<void()> done = nullptr) = 0;
  // Asks to close, as the user would (the close hook runs).
  virtual void request_close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  using AssetServer = std::function<std::optional<ResolvedAsset>(const std::string& path)>;
  // Connects to the display and registers the app's origin.
  virtual Expected<void, std::string> init(const AppContext& context, AssetServer serve) = 0;
  virtual Expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowConfig& config,
                                                                             const AppContext& context,
                                                                             const std::string& init_script,
                                                                             NativeWindowHooks hooks) = 0;
  // Any thread; runs `fn` on the main thread, in the order posted.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Shows a native file-open dialog; calls `done` once with the choice, or
  // none when cancelled. Returns when the dialog has closed.
  virtual void show_open_dialog(const std::vector<FileFilter>& filters,
                                const std::function<void(std::optional<std::string>)>& done) = 0;
  // Closes the dialog show_open_dialog shows now, as if cancelled; nothing
  // when none is open.
  virtual void close_open_dialog() = 0;
  // The system's default handler for a URL.
  virtual Expected<void, std::string> open_url(const std::string& url) = 0;
};

// The backend of this build.
std::unique_ptr<Backend> make_default_backend();

}  // namespace vvt::fw
