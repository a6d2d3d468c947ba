// The WebKitGTK 4.1 window backend.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "framework/backend.hpp"
#include "framework/bridge.hpp"
#include "platform/platform.hpp"

namespace vvt::fw {

namespace {

// The custom scheme that serves the embedded assets. Every window loads under kOrigin, which is
// this scheme with the host "localhost", and a page whose address lacks that prefix does not count
// as the app's own.
constexpr const char* kScheme = "viduruz";
constexpr const char* kOrigin = "viduruz://localhost/";
// Set only by the end-to-end tests: lets a WebDriver session drive the window.
constexpr const char* kAutomationVariable = "VARNIX_VIDURUZ_AUTOMATION";
// Marks the windows this backend made (object data key).
constexpr const char* kOwnWindow = "viduruz-window";

// A view with no URI yet (null) counts as foreign. The result goes with each page message as
// from_app_page, so the framework can tell the app's document from any other.
bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(kOrigin);
}

// Owns one top-level GTK window and its web view, and passes their signals to the framework
// through the hooks. alive_ turns false once GTK has destroyed the window; after that every public
// operation does nothing.
class GtkNativeWindow : public NativeWindow {
 public:
  GtkNativeWindow(GtkWidget* window, WebKitWebView* view, NativeWindowHooks hooks)
      : window_(window), view_(view), hooks_(std::move(hooks)) {}

  // If this object dies before the window does, the handlers are disconnected first, so the
  // destroy signal raised by gtk_widget_destroy cannot call back into an object being torn down.
  // If GTK already destroyed the window, alive_ is false and nothing is touched.
  ~GtkNativeWindow() override {
    if (!alive_) return;
    disconnect();
    gtk_widget_destroy(window_);
  }

  // Must run once, right after construction, with the content manager the view was built with.
  // Every handler gets this object as user data, which is what lets disconnect remove them all by
  // data alone.
  void connect(WebKitUserContentManager* content) {
    content_ = content;
    g_signal_connect(content, "script-message-received::viduruz", G_CALLBACK(on_script_message), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  }

  // A page gone or a window destroyed makes this a no-op, and a given callback is then never run.
  void evaluate_script(const std::string& script, std::function<void()> done) override {
    if (!alive_) return;
    if (!done) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return;
    }
    // WebKit calls back once the page has run it, or with an error when it
    // could not (a document gone, a web process lost).
    auto* pending = new std::function<void()>(std::move(done));
    // The callback is boxed on the heap and passed as user data. The completion lambda takes it
    // back into a unique_ptr, so it is freed exactly once, right after it runs.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> finished(static_cast<std::function<void()>*>(data));
          GError* error = nullptr;
          // The result value and any error are released unread. The caller learns only that the
          // evaluation ended, not whether it succeeded.
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
          if (error) g_error_free(error);
          (*finished)();
        },
        pending);
  }

  // gtk_window_close acts like the title bar's close button. It raises delete-event, so the
  // request still goes through on_close_requested, which may refuse it.
  void request_close() override {
    if (alive_) gtk_window_close(GTK_WINDOW(window_));
  }

  WebKitWebView* view() const { return view_; }

 private:
  // Removes every handler this object connected on the content manager, the view and the window.
  // It runs before this object destroys the window or when GTK destroys it, so no later signal can
  // reach this object.
  void disconnect() {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
  }

  // The window shows only the application's own page: a file dropped on it,
  // or a page script sending it elsewhere, would otherwise replace the tool.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Other decision types, such as response decisions, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && std::string_view(uri).starts_with(kOrigin))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    if (jsc_value_is_string(value)) {
      // Read as JSON, not as text: the text conversion stops at the first
      // unpaired surrogate, the JSON writer escapes each one.
      if (char* json = jsc_value_to_json(value, 0)) {
        // When the JSON cannot be read back as text, the message goes on as empty text, like a
        // non-string one.
        text = posted_text_from_json(json).value_or("");
        g_free(json);
      }
    }
    // A non-text message is handed on as is: the framework answers it as malformed.
    self->hooks_.on_page_message(std::move(text), is_app_page(self->view_));
  }

  // Returning TRUE stops GTK's default handling, so the window stays open. FALSE lets GTK destroy
  // the window, which later fires on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    return self->hooks_.on_close_requested() ? FALSE : TRUE;
  }

  // window.close() in the page, or a WebDriver session closing the window.
  static void on_view_close(WebKitWebView*, gpointer data) {
    // The view's close signal has no default action that removes the window, so the window is
    // destroyed here once the framework agrees.
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (self->hooks_.on_close_requested()) gtk_widget_destroy(self->window_);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // Disconnecting and clearing alive_ come first, so the destructor that may follow skips
    // gtk_widget_destroy on a window already being destroyed.
    self->disconnect();
    self->alive_ = false;
    // The hook may free this object.
    auto hook = std::move(self->hooks_.on_destroyed);
    hook();
  }

  // configure-event reports both size and position. The cached values start at impossible ones, so
  // the first event reports both Resized and Moved. For example, a first event of 800x600 at (0,0)
  // sends both; a later one of 800x600 at (10,0) sends only Moved.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (event->width != self->width_ || event->height != self->height_) {
      self->width_ = event->width;
      self->height_ = event->height;
      self->hooks_.on_event(WindowEventKind::Resized);
    }
    if (event->x != self->x_ || event->y != self->y_) {
      self->x_ = event->x;
      self->y_ = event->y;
      self->hooks_.on_event(WindowEventKind::Moved);
    }
    // FALSE lets GTK handle the event as well.
    return FALSE;
  }

  static gboolean on_focus(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkNativeWindow*>(data)->hooks_.on_event(WindowEventKind::Focused);
    return FALSE;
  }

  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    static_cast<GtkNativeWindow*>(data)->hooks_.on_event(WindowEventKind::ScaleFactorChanged);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Only the committed stage marks a new document in the view; the started, redirected and
    // finished stages are ignored.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkNativeWindow*>(data)->hooks_.on_page_reset();
  }

  GtkWidget* window_;
  WebKitWebView* view_;
  WebKitUserContentManager* content_ = nullptr;
  NativeWindowHooks hooks_;
  bool alive_ = true;
  int width_ = -1, height_ = -1, x_ = INT32_MIN, y_ = INT32_MIN;
};

// init must run before create_window. It registers the scheme on the default web context, which
// every view created here shares, so one registration serves every window.
class GtkBackend : public Backend {
 public:
  Expected<void, std::string> init(const AppContext& context, AssetServer serve) override {
    // gtk_init_check returns false when no display can be opened. The failure then comes back as
    // an error instead of the process aborting.
    if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("failed to initialise GTK: cannot open the display"));
    // The page is dark; so is what GTK draws for it, such as a select's list
    // of options, which otherwise opens as a light menu over it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // Every GDK event now passes through on_gdk_event, which either reroutes it or hands it to
    // GTK's normal dispatch.
    gdk_event_handler_set(on_gdk_event, nullptr, nullptr);
    serve_ = std::move(serve);
    product_ = context.product_name;
    version_ = context.package.version;
    csp_ = context.csp;
    web_context_ = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Marking the scheme as secure and CORS-enabled lets the app's pages count as a secure context
    // and fetch from their own scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    // Automation is turned on by the variable merely being set, whatever value it holds.
    automation_ = platform::read_env_var(kAutomationVariable).has_value();
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return {};
  }

  Expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowConfig& config,
                                                                     const AppContext& context,
                                                                     const std::string& init_script,
                                                                     NativeWindowHooks hooks) override {
    // The content manager carries the framework's init script and the message handler the page
    // posts to. The script is injected into the top frame only, at document start, so it runs
    // before any of the page's own scripts. The manager's own reference is dropped on failure, or
    // once the view holds it.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (!webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageHandlerName).c_str())) {
      g_object_unref(content);
      return unexpected(std::string("failed to register the page's message handler"));
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A document kept in the page cache would come back on Back or Forward
    // with its old state and its retired token, and its calls be dropped:
    // every document shown is loaded afresh.
    webkit_settings_set_enable_page_cache(settings, FALSE);

    // Every view uses the shared default context. An incognito window is made ephemeral, so its
    // browsing data is kept only in memory.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              automation_ ? TRUE : FALSE, "is-ephemeral",
                                              config.incognito ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    if (!view) {
      g_object_unref(content);
      return unexpected(std::string("failed to create the web view"));
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // This mark is what on_gdk_event checks to recognise windows made here.
    g_object_set_data(G_OBJECT(window), kOwnWindow, GINT_TO_POINTER(1));
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, config.width, config.height);
    gtk_window_set_resizable(w, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(w, config.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(w, config.closable ? TRUE : FALSE);
    if (!config.maximizable || !config.minimizable) {
      // GTK 3 has no setter of its own: the window manager's hints list the
      // actions the window allows (most X11 window managers honour them). Set
      // after GTK's own, which this list replaces.
      int functions = GDK_FUNC_MOVE;
      if (config.resizable) functions |= GDK_FUNC_RESIZE;
      if (config.closable) functions |= GDK_FUNC_CLOSE;
      if (config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
      if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
      g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(GPOINTER_TO_INT(data)));
                       }),
                       GINT_TO_POINTER(functions));
    }
    if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // Applied only when at least one minimum is set. A missing side becomes -1 (no request) in the
    // size request and 0 in the geometry hint. For example, min_width 400 alone gives a 400x-1
    // request and a 400x0 hint.
    if (config.min_width || config.min_height) {
      // The web view's request keeps the inner area at least this large.
      gtk_widget_set_size_request(view, config.min_width.value_or(-1), config.min_height.value_or(-1));
      GdkGeometry hints{};
      hints.min_width = config.min_width.value_or(0);
      hints.min_height = config.min_height.value_or(0);
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // Only a 32x32 RGBA icon of exactly 4096 bytes is used; any other size is skipped. The pixbuf
    // points into context.window_icon rather than copying it, and the window keeps the pixbuf, so
    // those bytes must stay alive as long as the window.
    if (context.window_icon && context.window_icon_size == 32 * 32 * 4) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                 nullptr, nullptr);
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), view);

    auto native = std::make_unique<GtkNativeWindow>(window, WEBKIT_WEB_VIEW(view), std::move(hooks));
    native->connect(content);
    g_object_unref(content);  // the web view holds it
    // The first view created becomes the one an automation session drives. If it is destroyed,
    // on_view_destroyed clears it and the next window created takes its place.
    if (!automation_view_) automation_view_ = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), this);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kOrigin) + config.url).c_str());
    // An invisible window is not shown here, and focus applies only to a visible one.
    if (config.visible) {
      gtk_widget_show_all(window);
      if (config.focus) gtk_window_present(w);
    }
    return std::unique_ptr<NativeWindow>(std::move(native));
  }

  // The task is boxed and run once by the main loop at default priority. The destroy notify frees
  // it after it has run, or if the source is removed before it runs.
  void post_to_main(std::function<void()> fn) override {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // run_loop blocks this thread until quit_loop is called.
  void run_loop() override { gtk_main(); }
  void quit_loop() override { gtk_main_quit(); }

  // gtk_native_dialog_run spins a nested loop until the user chooses, so done is called
  // synchronously, before this returns. The previous dialog_ is saved and restored around the run,
  // so close_open_dialog always reaches the innermost running dialog.
  void show_open_dialog(const std::vector<FileFilter>& filters,
                        const std::function<void(std::optional<std::string>)>& done) override {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    for (const FileFilter& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // An extension of "*" matches every file; any other becomes a suffix pattern, e.g. "png"
      // gives "*.png".
      for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the reference
    }
    GtkFileChooserNative* outer = dialog_;
    dialog_ = dialog;
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    dialog_ = outer;
    std::optional<std::string> picked;
    // Any response other than accept (cancel, the window closed, or a hide from close_open_dialog)
    // yields none. Accept also yields none when the choice has no local file name. The name is
    // converted lossily from the OS encoding.
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        picked = platform::os_text_to_string_lossy(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    done(std::move(picked));
  }

  // Has an effect only while show_open_dialog is running; otherwise dialog_ is null and nothing
  // happens.
  void close_open_dialog() override {
    // Ends the dialog's run as if cancelled.
    if (dialog_) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog_));
  }

  // The system's default handler for the URI opens it. On failure, the message carries the URL and
  // GLib's reason, or "unknown error" when GLib gives none.
  Expected<void, std::string> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return unexpected("Failed to open " + url + ": " + message);
  }

 private:
  // Each request is answered from the framework's AssetServer by path, with an empty path when
  // WebKit gives none. With no server, or no asset for the path, the request ends with a not-found
  // error.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = self->serve_ ? self->serve_(path ? path : "") : std::nullopt;
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The asset's bytes move into a heap string owned by the GBytes. It is freed by the lambda
    // when the last reference, held through the stream WebKit reads, goes away.
    auto* bytes = new std::string(std::move(asset->bytes));
    GBytes* data_bytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                    [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data_bytes)));
    const std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Also as a header, so the page's fetch() sees the type too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (self->csp_) soup_message_headers_append(headers, "Content-Security-Policy", self->csp_->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    // Every served asset is answered with status 200; the only other outcome is the not-found
    // error above.
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only the local references are dropped here; WebKit keeps what it still needs.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data_bytes);
  }

  // While a modal dialog is up, GTK drops a close request of every other
  // window of its group, so the title bar's close button of the tool's window
  // would do nothing: such a request goes to that window's own handler.
  static void on_gdk_event(GdkEvent* event, gpointer) {
    // Only a delete event is rerouted, and only on a window this backend made whose group holds a
    // grab from another top-level. gtk_widget_event runs that window's delete-event handler; when
    // it returns FALSE, meaning the close is allowed, the window is destroyed as GTK would. The
    // extra reference keeps the widget alive through its handlers.
    if (event->type == GDK_DELETE) {
      gpointer data = nullptr;
      gdk_window_get_user_data(event->any.window, &data);
      GtkWidget* widget = data ? GTK_WIDGET(data) : nullptr;
      if (widget && GTK_IS_WINDOW(widget) && g_object_get_data(G_OBJECT(widget), kOwnWindow)) {
        GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(widget)));
        if (grab && gtk_widget_get_toplevel(grab) != widget) {
          g_object_ref(widget);
          if (!gtk_widget_event(widget, event)) gtk_widget_destroy(widget);
          g_object_unref(widget);
          return;
        }
      }
    }
    // Every other event goes through GTK's normal dispatch.
    gtk_main_do_event(event);
  }

  static void on_view_destroyed(GtkWidget* view, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // Clearing the pointer means create-web-view can never return a destroyed view; until another
    // window is created, a session gets null.
    if (self->automation_view_ == WEBKIT_WEB_VIEW(view)) self->automation_view_ = nullptr;
  }

  // The session reports the product name and version from the context, and its requests for a web
  // view are answered by on_create_web_view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->product_.c_str());
    webkit_application_info_set_version(info, self->version_.major, self->version_.minor, self->version_.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  // The session drives the window's own web view; it never gets another.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkBackend*>(data)->automation_view_;
  }

  AssetServer serve_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* automation_view_ = nullptr;
  GtkFileChooserNative* dialog_ = nullptr;  // the file dialog while it runs
  bool automation_ = false;
  std::string product_;
  Version version_;
  std::optional<std::string> csp_;
};

}  // namespace

// The factory used as build_and_run_app's default backend.
std::unique_ptr<Backend> make_default_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace vvt::fw
