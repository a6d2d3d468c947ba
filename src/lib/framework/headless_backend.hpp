// A backend without a display: posted work waits until run_pending(), pages
// are scripts recorded per window. Drives the framework in tests.
#pragma once

#include <deque>
#include <mutex>

#include "framework/backend.hpp"

namespace vvt::fw {

class HeadlessBackend : public Backend {
 public:
  struct Window : NativeWindow {
    WindowConfig config;
    NativeWindowHooks hooks;
    std::vector<std::string> scripts;
    int close_requests = 0;
    bool destroyed = false;
    HeadlessBackend* backend = nullptr;
    // The page runs a script as soon as the posted work is run, or, while
    // `busy`, once the test calls finish_scripts().
    bool busy = false;
    std::vector<std::function<void()>> running;
    void evaluate_script(const std::string& script, std::function<void()> done) override {
      scripts.push_back(script);
      if (!done) return;
      if (busy)
        running.push_back(std::move(done));
      else
        backend->post_to_main(std::move(done));
    }
    void finish_scripts() {
      auto done = std::move(running);
      running.clear();
      for (auto& d : done) backend->post_to_main(std::move(d));
    }
    void request_close() override { ++close_requests; }
    // What the window system does on a click of the close button.
    void user_close() {
      if (!destroyed && hooks.on_close_requested()) {
        destroyed = true;
        auto hook = hooks.on_destroyed;  // may free this window
        hook();
      }
    }
  };

  Expected<void, std::string> init(const AppContext&, AssetServer serve) override {
    serve_ = std::move(serve);
    return {};
  }
  Expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowConfig& config, const AppContext&,
                                                                     const std::string& init_script,
                                                                     NativeWindowHooks hooks) override {
    if (fail_windows) return unexpected(std::string("no window for you"));
    auto w = std::make_unique<Window>();
    w->config = config;
    w->hooks = std::move(hooks);
    w->backend = this;
    this->init_script = init_script;
    windows.push_back(w.get());
    return std::unique_ptr<NativeWindow>(std::move(w));
  }
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  // Runs what was posted, including what that posts, until nothing is left.
  void run_pending() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }
  void run_loop() override { run_pending(); }
  void quit_loop() override { quit = true; }
  void show_open_dialog(const std::vector<FileFilter>& filters,
                        const std::function<void(std::optional<std::string>)>& done) override {
    dialog_filters = filters;
    if (during_dialog) during_dialog();
    done(dialog_answer);
  }
  void close_open_dialog() override { ++dialog_closes; }
  Expected<void, std::string> open_url(const std::string& url) override {
    opened_urls.push_back(url);
    return {};
  }

  std::optional<ResolvedAsset> serve(const std::string& path) { return serve_ ? serve_(path) : std::nullopt; }

  std::vector<Window*> windows;  // owned by the framework's windows
  std::string init_script;
  bool fail_windows = false;
  bool quit = false;
  std::optional<std::string> dialog_answer;
  std::vector<FileFilter> dialog_filters;
  std::function<void()> during_dialog;
  int dialog_closes = 0;
  std::vector<std::string> opened_urls;

 private:
  AssetServer serve_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace vvt::fw
