/*
 * Adapts the framework's application to the commands' AppHandle. Each window command call gets a
 * fresh WindowAppHandle built from the call's events, and dispatch_command runs the command with
 * it. The handle holds the application only weakly, so each forwarded call first locks it. Once
 * the application is gone, a call does nothing or answers empty or false.
 */
#include "app/window_handle.hpp"

#include "app/dispatch.hpp"

namespace vvt {

namespace {

class WindowAppHandle : public AppHandle {
 public:
  WindowAppHandle(std::weak_ptr<fw::App> app, std::shared_ptr<fw::CallerEvents> caller)
      : app_(std::move(app)), caller_(std::move(caller)) {}

  // The two emits differ only in the delivery mode handed to the caller's events.
  bool emit_to_page(std::string_view event, const std::string& payload_json) override {
    return emit(event, payload_json, fw::EventDelivery::Each);
  }
  bool emit_latest_to_page(std::string_view event, const std::string& payload_json) override {
    return emit(event, payload_json, fw::EventDelivery::Latest);
  }
  std::optional<std::string> resolve_embedded_asset(std::string_view path) override {
    auto app = app_.lock();
    return app ? app->resolve_embedded_asset(path) : std::nullopt;
  }
  std::optional<std::string> embedded_file(std::string_view path) override {
    auto app = app_.lock();
    return app ? app->embedded_file(path) : std::nullopt;
  }
  bool has_window(std::string_view label) override {
    auto app = app_.lock();
    return app && app->has_window(label);
  }
  void pick_file(std::vector<FileFilter> filters, PickedFile deliver) override {
    auto app = app_.lock();
    // With the application gone, deliver is dropped uncalled; browse_for_file relies on that to
    // let go of its sender.
    if (!app) return;
    std::vector<fw::FileFilter> dialog_filters;
    for (FileFilter& f : filters) dialog_filters.push_back({std::move(f.name), std::move(f.extensions)});
    app->pick_file(std::move(dialog_filters), std::move(deliver));
  }

 private:
  // A command's events go to the document that called it, as its answer
  // does: a page reloaded meanwhile does not mix them with its own.
  bool emit(std::string_view event, const std::string& payload_json, fw::EventDelivery delivery) {
    // The delivery mode applies only on the caller route; the fallback to the whole page ignores
    // it.
    if (caller_) return caller_->emit(event, payload_json, delivery);
    auto app = app_.lock();
    return app && app->emit_to_page(event, payload_json);
  }

  std::weak_ptr<fw::App> app_;
  std::shared_ptr<fw::CallerEvents> caller_;
};

}  // namespace

AppHandlePtr window_app_handle(const std::shared_ptr<fw::App>& app, std::shared_ptr<fw::CallerEvents> caller) {
  return std::make_shared<WindowAppHandle>(app, std::move(caller));
}

bool dispatch_window_command(const std::shared_ptr<fw::App>& app, fw::InvokeCall call) {
  auto handle = window_app_handle(app, call.events);
  return dispatch_command(handle, std::move(call));
}

}  // namespace vvt
