// Our desktop web-view host framework: an application built from plugins, a
// command handler and a setup hook, one web view per window, and the event
// loop that ends the process when the last window has closed.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/backend.hpp"
#include "framework/bridge.hpp"
#include "framework/context.hpp"
#include "framework/invoke.hpp"
#include "util/expected.hpp"

namespace vvt::fw {

class App;

struct WindowEvent {
  WindowEventKind kind;
};

class WebviewWindow {
 public:
  const std::string& label() const { return label_; }
  // The handler stays for the window's lifetime; main thread.
  void on_window_event(std::function<void(const WindowEvent&)> handler);

 private:
  friend class App;
  std::string label_;
  std::unique_ptr<NativeWindow> native_;
  std::shared_ptr<PageChannel> channel_;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
  // A script of the channel's is running in the page (main thread only).
  bool evaluating_ = false;
  std::uint64_t evaluations_ = 0;
};

struct PluginCall {
  App& app;
  WebviewWindow& window;
  std::string doc;      // the calling document's token
  std::string command;  // without the "plugin:NAME|" prefix
  nlohmann::json args;
  std::shared_ptr<Responder> responder;
};
using PluginCommand = std::function<void(PluginCall&)>;

struct Plugin {
  std::string name;
  std::string init_script;  // runs in every page before the page's own scripts
  std::map<std::string, PluginCommand, std::less<>> commands;
};

Plugin init_opener_plugin(bool link_script);
Plugin init_shell_plugin();
Plugin init_dialog_plugin();
Plugin init_fs_plugin();
Plugin init_process_plugin();
Plugin init_os_plugin();

// Takes a call of a name that is not a plugin command; false when the name is
// not its own (the framework then refuses it as not found).
using InvokeHandler = std::function<bool(const std::shared_ptr<App>&, InvokeCall)>;
using SetupHook = std::function<Expected<void, std::string>(App&)>;

struct AppBuilder {
  std::vector<Plugin> plugins;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;

  AppBuilder& add_plugin(Plugin plugin);
  AppBuilder& set_invoke_handler(InvokeHandler handler);
  AppBuilder& set_setup_hook(SetupHook hook);
};

inline AppBuilder create_app_builder() { return {}; }

// Builds the application and runs its event loop on this thread. At the
// first turn of the loop the configured windows are created, then the setup
// hook runs. When the last window has closed the process ends with code 0;
// only a failure to build the application comes back.
Expected<void, std::string> build_and_run_app(AppBuilder builder, AppContext context,
                                              std::unique_ptr<Backend> backend = make_default_backend());

// Ends the process at once with code 101, after the message on stderr.
[[noreturn]] void fatal_exit(std::string_view message);

class App : public std::enable_shared_from_this<App> {
 public:
  App(AppBuilder builder, AppContext context, std::unique_ptr<Backend> backend);

  // Main thread.
  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label);
  const AppContext& context() const { return context_; }
  Backend& backend() { return *backend_; }
  bool has_plugin(std::string_view name) const;

  // Any thread unless noted.
  // Sends a named event with a JSON payload to every listener of every page;
  // false when no page could take it.
  bool emit_to_page(std::string_view event, const std::string& payload_json);
  // An embedded file's decompressed bytes by path, with the page lookup's
  // fall-backs (ending at "index.html"), or none.
  std::optional<std::string> resolve_embedded_asset(std::string_view path);
  // The embedded file with exactly this path (one leading "/" supplied).
  std::optional<std::string> embedded_file(std::string_view path);
  bool has_window(std::string_view label);
  // Main thread: a native file-open dialog, modal to the app while it is
  // open. `deliver` gets the choice (none when cancelled) once, on another
  // thread; without the dialog plugin it is dropped uncalled.
  using PickedFile = std::function<void(std::optional<std::string>)>;
  void pick_file(std::vector<FileFilter> filters, PickedFile deliver);

  // Sends an event to the page of one window; false when there is none.
  bool emit_to_window(std::string_view label, std::string_view event, const std::string& payload_json);

  // The steps of build_and_run_app, exposed for the backend-free tests.
  Expected<void, std::string> create_windows();
  Expected<void, std::string> run_setup();
  void handle_page_message(const std::shared_ptr<WebviewWindow>& window, const std::string& text, bool from_app_page);
  // The web view committed a new document.
  void page_reset(const std::shared_ptr<WebviewWindow>& window);
  void flush(const std::shared_ptr<WebviewWindow>& window);
  // What the bridge's document starts carry (see bridge_script).
  const std::string& start_key() const { return start_key_; }

 private:
  std::string init_script() const;
  void run_page_message(const std::shared_ptr<WebviewWindow>& window, const std::string& text, bool from_app_page);
  void hold_messages();
  void release_messages();
  void close_requested(const std::shared_ptr<WebviewWindow>& window, bool& proceed);
  void destroyed(const std::string& label);
  void emit_window_event(WebviewWindow& window, WindowEventKind kind);
  bool run_event_plugin(PluginCall& call);

  AppBuilder builder_;
  AppContext context_;
  std::unique_ptr<Backend> backend_;
  const std::string start_key_ = make_start_key();

  mutable std::mutex windows_mutex_;  // emit_to_page and has_window come from any thread
  std::map<std::string, std::shared_ptr<WebviewWindow>, std::less<>> windows_;

  // While a modal dialog runs its own loop, page messages and the web view's
  // new documents wait here, in the order they came: a document's calls
  // then meet the document they were made in.
  struct HeldMessage {
    std::weak_ptr<WebviewWindow> window;
    bool new_document = false;
    std::string text;
    bool from_app_page = false;
  };
  int message_holds_ = 0;
  std::deque<HeldMessage> held_messages_;
  std::vector<std::string> held_closes_;
};

}  // namespace vvt::fw
