#include "app/window_handle.hpp"

#include "app/dispatch.hpp"

namespace vvt {

namespace {

class WindowAppHandle : public AppHandle {
 public:
  explicit WindowAppHandle(std::weak_ptr<fw::App> app) : app_(std::move(app)) {}

  bool emit_to_page(std::string_view event, const std::string& payload_json) override {
    auto app = app_.lock();
    return app && app->emit_to_page(event, payload_json);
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
    if (!app) return;
    std::vector<fw::FileFilter> dialog_filters;
    for (FileFilter& f : filters) dialog_filters.push_back({std::move(f.name), std::move(f.extensions)});
    app->pick_file(std::move(dialog_filters), std::move(deliver));
  }

 private:
  std::weak_ptr<fw::App> app_;
};

}  // namespace

AppHandlePtr window_app_handle(const std::shared_ptr<fw::App>& app) { return std::make_shared<WindowAppHandle>(app); }

bool dispatch_window_command(const std::shared_ptr<fw::App>& app, fw::InvokeCall call) {
  return dispatch_command(window_app_handle(app), std::move(call));
}

}  // namespace vvt
