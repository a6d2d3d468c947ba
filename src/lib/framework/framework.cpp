/*
 * Runs the app: it keeps one window record per label, each pairing a native window with the
 * PageChannel that queues answers and events for its page. Page messages come in through the
 * native hooks, are parsed and checked against the current document and the capabilities, then go
 * to the built-in event plugin, a registered plugin's command, or the program's invoke handler.
 * Queued answers reach the page as one script at a time through flush. While a modal dialog holds
 * messages, incoming calls, document resets and window closes wait in order and are replayed once
 * the last hold is released.
 */
#include "framework/framework.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/platform.hpp"
#include "util/poison_mutex.hpp"

namespace vvt::fw {

namespace {

// Accepts only non-empty names made of ASCII letters, digits, '-', '/', ':' and '_': "app:ready"
// passes, "a b" and "" are refused.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// For example ("event", "listen", "expected a string") gives "invalid args `event` for command
// `listen`: expected a string".
std::string arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace

// Prints the message to stderr, then ends the process with status 101.
void fatal_exit(std::string_view message) {
  platform::print_stderr(message);
  platform::exit_process(101);
}

// Handlers are kept in the order they are added, and emit_window_event calls them in that order.
void WebviewWindow::on_window_event(std::function<void(const WindowEvent&)> handler) {
  handlers_.push_back(std::move(handler));
}

AppBuilder& AppBuilder::add_plugin(Plugin plugin) {
  plugins.push_back(std::move(plugin));
  return *this;
}
// A later call replaces the handler set earlier; the builder is returned so calls can be chained.
AppBuilder& AppBuilder::set_invoke_handler(InvokeHandler handler) {
  invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::set_setup_hook(SetupHook hook) {
  setup_hook = std::move(hook);
  return *this;
}

App::App(AppBuilder builder, AppContext context, std::unique_ptr<Backend> backend)
    : builder_(std::move(builder)), context_(std::move(context)), backend_(std::move(backend)) {}

// Null when no window has this label, for example after it was destroyed.
std::shared_ptr<WebviewWindow> App::get_webview_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// A linear search over the plugins by name; pick_file uses it to check for the dialog plugin.
bool App::has_plugin(std::string_view name) const {
  for (const Plugin& p : builder_.plugins)
    if (p.name == name) return true;
  return false;
}

bool App::emit_to_page(std::string_view event, const std::string& payload_json) {
  // The channels are copied out under the lock so that emit runs without holding windows_mutex_.
  std::vector<std::shared_ptr<PageChannel>> channels;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) channels.push_back(window->channel_);
  }
  bool sent = false;
  // emit is written before `|| sent` so every channel is still sent the event after one has
  // accepted it; the result is true when any channel accepted.
  for (auto& channel : channels) sent = channel->emit(std::string(event), payload_json) || sent;
  return sent;
}

bool App::emit_to_window(std::string_view label, std::string_view event, const std::string& payload_json) {
  std::shared_ptr<PageChannel> channel;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    // An unknown label gives false without emitting anything.
    if (it == windows_.end()) return false;
    channel = it->second->channel_;
  }
  return channel->emit(std::string(event), payload_json);
}

std::optional<std::string> App::resolve_embedded_asset(std::string_view path) {
  // Without an asset table nothing resolves; otherwise only the resolved bytes are returned.
  if (!context_.assets) return std::nullopt;
  auto found = resolve_asset(*context_.assets, path);
  if (!found) return std::nullopt;
  return std::move(found->bytes);
}

std::optional<std::string> App::embedded_file(std::string_view path) {
  if (!context_.assets) return std::nullopt;
  // Adds a leading slash when missing: "index.html" becomes "/index.html", while "/a.js" is kept
  // as is and "" becomes "/".
  std::string key = path.substr(0, 1) == "/" ? std::string(path) : "/" + std::string(path);
  const EmbeddedFile* file = find_embedded_file(*context_.assets, key);
  if (!file) return std::nullopt;
  return decompress_embedded_file(*file);
}

bool App::has_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  return windows_.count(label) > 0;
}

void App::hold_messages() {
  // Holds nest: the counter is raised first, so a second hold while a dialog is open needs a
  // second release before anything is replayed.
  ++message_holds_;
  std::lock_guard lock(windows_mutex_);
  for (auto& [label, window] : windows_) window->channel_->hold();
}

void App::release_messages() {
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) window->channel_->release();
  }
  // Every channel is released at each call, but only the outermost release goes on to schedule the
  // replay.
  if (--message_holds_ > 0) return;
  // What arrived meanwhile runs once the current dispatch has returned.
  backend_->post_to_main([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->message_holds_ > 0) return;
    // One at a time from the front: a held call may open the dialog again,
    // and what arrives meanwhile queues behind the calls still waiting.
    while (self->message_holds_ == 0 && !self->held_messages_.empty()) {
      HeldMessage held = std::move(self->held_messages_.front());
      self->held_messages_.pop_front();
      auto w = held.window.lock();
      // A window destroyed while its messages waited just loses them.
      if (!w) continue;
      // A held page reset is replayed in its place in the queue, so calls posted before it are
      // judged against the earlier document and later ones against the new one.
      if (held.new_document)
        w->channel_->new_document();
      else
        self->run_page_message(w, held.text, held.from_app_page);
    }
    // A replayed call opened a dialog again: flushing and the deferred closes wait for that
    // dialog's release.
    if (self->message_holds_ > 0) return;
    // What waited for the replay goes out now, to the documents it left current.
    std::vector<std::shared_ptr<WebviewWindow>> windows;
    {
      std::lock_guard lock(self->windows_mutex_);
      for (auto& [label, window] : self->windows_) windows.push_back(window);
    }
    for (auto& w : windows) self->flush(w);
    // The list is moved out and cleared before any close is requested, because a request can run
    // close_requested and queue a label again.
    auto closes = std::move(self->held_closes_);
    self->held_closes_.clear();
    for (const std::string& label : closes) {
      if (auto w = self->get_webview_window(label)) w->native_->request_close();
    }
  });
}

// Holds all pages' messages while the dialog is shown; the callback writes locals by reference,
// and if it has not run by the time show_open_dialog returns, answered stays false and deliver is
// dropped.
void App::pick_file(std::vector<FileFilter> filters, PickedFile deliver) {
  // Without the dialog plugin there is no dialog facility: deliver is dropped.
  if (!has_plugin("dialog")) return;
  std::optional<std::string> choice;
  bool answered = false;
  hold_messages();
  backend_->show_open_dialog(filters, [&](std::optional<std::string> picked) {
    choice = std::move(picked);
    answered = true;
  });
  release_messages();
  if (!answered) return;
  // The choice reaches the waiting caller from the dialog facility's thread.
  std::thread([deliver = std::move(deliver), choice = std::move(choice)]() mutable { deliver(std::move(choice)); })
      .detach();
}

// The bridge script with this app's start key, followed by each plugin's non-empty init script in
// plugin order, each after a newline.
std::string App::init_script() const {
  std::string script = bridge_script(start_key_);
  for (const Plugin& p : builder_.plugins) {
    if (!p.init_script.empty()) script += "\n" + p.init_script;
  }
  return script;
}

// Makes every configured window in order and stops at the first backend failure, leaving the
// windows already made registered. Every hook and the channel's wake hold only weak pointers, so a
// hook that fires after the App or window is gone does nothing.
Expected<void, std::string> App::create_windows() {
  const std::string script = init_script();
  for (const WindowConfig& config : context_.windows) {
    auto window = std::make_shared<WebviewWindow>();
    window->label_ = config.label;
    std::weak_ptr<WebviewWindow> weak_window = window;
    std::weak_ptr<App> weak_app = weak_from_this();
    Backend* backend = backend_.get();
    // The wake callback runs on a producer's thread; it only posts, and the flush itself runs on
    // the main thread.
    window->channel_ = std::make_shared<PageChannel>([backend, weak_app, weak_window] {
      backend->post_to_main([weak_app, weak_window] {
        auto app = weak_app.lock();
        auto w = weak_window.lock();
        if (app && w) app->flush(w);
      });
    });

    NativeWindowHooks hooks;
    hooks.on_page_message = [weak_app, weak_window](std::string text, bool from_app_page) {
      auto app = weak_app.lock();
      auto w = weak_window.lock();
      if (app && w) app->handle_page_message(w, text, from_app_page);
    };
    hooks.on_page_reset = [weak_app, weak_window] {
      auto app = weak_app.lock();
      auto w = weak_window.lock();
      if (app && w) app->page_reset(w);
    };
    hooks.on_close_requested = [weak_app, weak_window] {
      auto app = weak_app.lock();
      auto w = weak_window.lock();
      // With the App or window gone the close goes ahead.
      bool proceed = true;
      if (app && w) app->close_requested(w, proceed);
      return proceed;
    };
    hooks.on_event = [weak_app, weak_window](WindowEventKind kind) {
      auto app = weak_app.lock();
      auto w = weak_window.lock();
      if (app && w) app->emit_window_event(*w, kind);
    };
    const std::string label = config.label;
    // Captures the label rather than the window, so the hook can still find and remove the entry
    // by name.
    hooks.on_destroyed = [weak_app, label] {
      if (auto app = weak_app.lock()) app->destroyed(label);
    };

    auto native = backend_->create_window(config, context_, script, std::move(hooks));
    if (!native) return unexpected(std::move(native).error());
    window->native_ = std::move(*native);
    // The window is registered only after its native window exists.
    std::lock_guard lock(windows_mutex_);
    windows_[config.label] = window;
  }
  return {};
}

Expected<void, std::string> App::run_setup() {
  if (!builder_.setup_hook) return {};
  return builder_.setup_hook(*this);
}

void App::emit_window_event(WebviewWindow& window, WindowEventKind kind) {
  const WindowEvent event{kind};
  // A fault in a window-event handler is fatal: the loop cannot go on sanely.
  try {
    for (auto& handler : window.handlers_) handler(event);
  } catch (const PoisonedLock& e) {
    fatal_exit(std::string("fatal error in a window-event handler: ") + e.what());
  } catch (const std::exception& e) {
    fatal_exit(std::string("fatal error in a window-event handler: ") + e.what());
  }
}

void App::close_requested(const std::shared_ptr<WebviewWindow>& window, bool& proceed) {
  // While a dialog holds messages the close is refused and the dialog closed; each label is queued
  // once, and the close is asked again after the replay in release_messages.
  if (message_holds_ > 0) {
    // A modal dialog is open: it is closed, and the window's close follows
    // once it has gone, with its clean-ups.
    if (std::find(held_closes_.begin(), held_closes_.end(), window->label_) == held_closes_.end())
      held_closes_.push_back(window->label_);
    proceed = false;
    backend_->close_open_dialog();
    return;
  }
  emit_window_event(*window, WindowEventKind::CloseRequested);
  proceed = true;
}

// Removes the window under the lock, closes its channel so later answers and events are dropped,
// tells the handlers it was destroyed, and ends the main loop when it was the last window.
void App::destroyed(const std::string& label) {
  std::shared_ptr<WebviewWindow> window;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    window = it->second;
    windows_.erase(it);
    last = windows_.empty();
  }
  window->channel_->close();
  emit_window_event(*window, WindowEventKind::Destroyed);
  if (last) backend_->quit_loop();
}

void App::flush(const std::shared_ptr<WebviewWindow>& window) {
  // Answers and events made while a dialog was open wait until the messages
  // held with them have been replayed: a document replaced meanwhile is
  // retired only then, and what is addressed to it must not reach the page
  // that replaced it. The replay flushes when it has done.
  if (!held_messages_.empty()) return;
  // One script at a time: what comes while the page runs it waits, and goes
  // as one script when it has done, so however fast a command sends, the
  // page's work follows what it can take, and its input is never queued
  // behind a backlog of scripts.
  if (window->evaluating_) return;
  std::string script = window->channel_->take_script();
  if (script.empty() || !window->native_) return;
  window->evaluating_ = true;
  // Each evaluation gets a new serial; only the callback of the latest one clears evaluating_. For
  // example, script serial 1 is sent, page_reset raises the counter to 2 and a new flush sends
  // serial 3: when callback 1 arrives it sees 3, leaves evaluating_ set, and its flush call
  // returns at once.
  const std::uint64_t serial = ++window->evaluations_;
  std::weak_ptr<App> weak_app = weak_from_this();
  std::weak_ptr<WebviewWindow> weak_window = window;
  window->native_->evaluate_script(script, [weak_app, weak_window, serial] {
    auto app = weak_app.lock();
    auto w = weak_window.lock();
    if (!app || !w) return;
    if (w->evaluations_ == serial) w->evaluating_ = false;
    app->flush(w);
  });
}

// Serves listen, unlisten, emit and emit_to. True means the call was answered, including by a
// rejection for a bad argument; false, for any other command, lets the registered plugins try it.
bool App::run_event_plugin(PluginCall& call) {
  const nlohmann::json& args = call.args;
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string()) {
      call.responder->reject(write_json_string(arg_error(key, call.command, "expected a string")));
      return std::nullopt;
    }
    // "target" is a window label, not an event name, so it skips the name check but must still be
    // a string.
    if (!valid_event_name(it->get_ref<const std::string&>()) && std::string_view(key) != "target") {
      call.responder->reject(write_json_string(arg_error(key, call.command, "event names may only hold letters, digits, '-', '/', ':' and '_'")));
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  auto int_arg = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end() || !it->is_number_integer()) {
      call.responder->reject(write_json_string(arg_error(key, call.command, "expected an integer")));
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  };
  auto payload = [&]() -> std::string {
    auto it = args.is_object() ? args.find("payload") : args.end();
    // A missing payload, or args that are not an object, send JSON null.
    return it == args.end() ? "null" : it->dump();
  };

  if (call.command == "listen") {
    auto event = text_arg("event");
    if (!event) return true;
    auto handler = int_arg("handler");
    if (!handler) return true;
    // The page gets the new listener's id as the answer, which it passes back as eventId to
    // unlisten.
    call.responder->resolve(std::to_string(call.window.channel_->add_listener(call.doc, *event, *handler)));
    return true;
  }
  if (call.command == "unlisten") {
    auto event = text_arg("event");
    if (!event) return true;
    auto id = int_arg("eventId");
    if (!id) return true;
    call.window.channel_->remove_listener(call.doc, *event, *id);
    call.responder->resolve("null");
    return true;
  }
  if (call.command == "emit") {
    auto event = text_arg("event");
    if (!event) return true;
    // Resolved with null even when no window took the event.
    emit_to_page(*event, payload());
    call.responder->resolve("null");
    return true;
  }
  if (call.command == "emit_to") {
    auto target = text_arg("target");
    if (!target) return true;
    auto event = text_arg("event");
    if (!event) return true;
    emit_to_window(*target, *event, payload());
    call.responder->resolve("null");
    return true;
  }
  return false;
}

void App::handle_page_message(const std::shared_ptr<WebviewWindow>& window, const std::string& text,
                              bool from_app_page) {
  // While a dialog holds messages, or a replay is still pending, new messages queue behind the
  // held ones so their order is kept.
  if (message_holds_ > 0 || !held_messages_.empty()) {
    held_messages_.push_back({window, false, text, from_app_page});
    return;
  }
  run_page_message(window, text, from_app_page);
}

// The web view replaced the page's document: the current one is retired in the channel.
void App::page_reset(const std::shared_ptr<WebviewWindow>& window) {
  // A script sent to the document that went is not waited for: what
  // queued behind it goes now.
  const bool was_evaluating = window->evaluating_;
  // The serial is raised so the late callback of the abandoned script cannot clear evaluating_ for
  // one sent afterwards.
  if (was_evaluating) {
    window->evaluating_ = false;
    ++window->evaluations_;
  }
  if (message_holds_ > 0 || !held_messages_.empty()) {
    held_messages_.push_back({window, true, {}, false});
    return;  // the replay flushes
  }
  window->channel_->new_document();
  // The flush only follows when a script was pending, since that is when queued items could have
  // waited behind it.
  if (was_evaluating) flush(window);
}

void App::run_page_message(const std::shared_ptr<WebviewWindow>& window, const std::string& text,
                           bool from_app_page) {
  auto message = parse_page_message(text);
  // A malformed message still carries the token read before the fault, so it is judged against the
  // current document like any call.
  const std::string& doc = message ? message->doc : message.error().doc;
  if (message && message->starts_document) {
    // Without the key it was posted by a script of the page, not by a new
    // document's bridge: the document shown stays current.
    if (message->start_key != start_key_)
      platform::print_stdout("[WARN] A document's start that its bridge did not send was dropped");
    else if (!window->channel_->start_document(doc))
      platform::print_stdout("[WARN] A call of an earlier document of the page was dropped");
    // A start never runs as a call; a wrong key or a retired token only logs a warning.
    return;
  }
  // Checked before a malformed message is answered, so a malformed message from a retired or
  // unknown document gets no answer at all.
  if (!window->channel_->admits_document(doc)) {
    // Sent just before the page was reloaded, or with a token no document of
    // the page has: nobody waits for it.
    platform::print_stdout("[WARN] A call of an earlier document of the page was dropped" +
                           (message ? ": " + message->cmd : std::string()));
    return;
  }
  if (!message) {
    const MalformedMessage& bad = message.error();
    // With an id the call is rejected through the channel; without one the reason goes straight to
    // the page's bridge, outside the channel's queue.
    if (bad.id) {
      window->channel_->answer(bad.doc, *bad.id, false, write_json_string(bad.reason));
    } else if (window->native_) {
      window->native_->evaluate_script("window.__VIDURUZ__&&window.__VIDURUZ__._malformed(" + write_json_string(bad.reason) + ")");
    }
    return;
  }
  const std::string name = message->cmd;
  auto responder = std::make_shared<PageResponder>(window->channel_, message->doc, message->id, name);

  try {
    if (name.starts_with("plugin:")) {
      if (!acl_admits(context_.capabilities, window->label_, from_app_page, name)) {
        responder->reject(write_json_string("Command " + name + " not allowed by ACL"));
        return;
      }
      // Strips "plugin:"; "plugin:dialog|open" gives plugin "dialog" and command "open", while
      // "plugin:event" without a bar gives an empty command.
      const std::string_view rest = std::string_view(name).substr(7);
      const std::size_t bar = rest.find('|');
      const std::string_view plugin = bar == std::string_view::npos ? rest : rest.substr(0, bar);
      PluginCall call{*this, *window, message->doc,
                      std::string(bar == std::string_view::npos ? "" : rest.substr(bar + 1)), std::move(message->args),
                      responder};
      // A command of "event" that the built-in handler does not serve still falls through to any
      // registered plugin named "event".
      if (plugin == "event" && run_event_plugin(call)) return;
      // The first plugin with this name that has the command runs it; one lacking it lets a later
      // plugin of the same name try.
      for (Plugin& p : builder_.plugins) {
        if (p.name != plugin) continue;
        auto command = p.commands.find(call.command);
        if (command != p.commands.end()) {
          command->second(call);
          return;
        }
      }
      responder->reject(write_json_string("Command " + name + " is not implemented by this host"));
      return;
    }
    // The program's own commands serve the app's own page only.
    if (!from_app_page) {
      responder->reject(write_json_string("Command " + name + " not allowed by ACL"));
      return;
    }
    // With no invoke handler, every non-plugin command is answered as not found.
    bool handled = false;
    if (builder_.invoke_handler) {
      InvokeCall call;
      call.name = name;
      call.args = std::move(message->args);
      call.responder = responder;
      call.events = std::make_shared<PageEvents>(window->channel_, message->doc);
      handled = builder_.invoke_handler(shared_from_this(), std::move(call));
    }
    if (!handled) responder->reject(write_json_string(command_not_found_text(name)));
  } catch (const std::exception& e) {
    responder->reject(write_json_string("Command " + name + " failed: " + e.what()));
  }
}

// Fails only when the backend is missing or cannot start; otherwise it runs the main loop and ends
// the process with status 0 once the loop returns.
Expected<void, std::string> build_and_run_app(AppBuilder builder, AppContext context, std::unique_ptr<Backend> backend) {
  if (!backend) return unexpected(std::string("no window backend in this build"));
  auto app = std::make_shared<App>(std::move(builder), std::move(context), std::move(backend));
  std::weak_ptr<App> weak = app;
  // The resolver captures the App weakly, so the backend, which the App owns, holds no strong
  // reference back to it.
  auto ready = app->backend().init(app->context(), [weak](const std::string& path) -> std::optional<ResolvedAsset> {
    auto self = weak.lock();
    if (!self || !self->context().assets) return std::nullopt;
    return resolve_asset(*self->context().assets, path);
  });
  if (!ready) return unexpected(std::move(ready).error());

  // The windows and the setup hook belong to the loop's first turn.
  app->backend().post_to_main([app] {
    auto created = app->create_windows();
    if (!created) fatal_exit("Failed to setup app: " + created.error());
    auto setup = app->run_setup();
    if (!setup) fatal_exit("Failed to setup app: " + setup.error());
  });
  // Returns after quit_loop, which destroyed calls when the last window goes.
  app->backend().run_loop();
  // The last window has closed. Background tasks are not waited for.
  platform::exit_process(0);
}

}  // namespace vvt::fw
