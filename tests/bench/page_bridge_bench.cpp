// The page bridge under a flood, without a display:
//
//   page_bridge_bench held [N] > /dev/null     N calls made while the file
//       dialog is open (default 80000): the time from the dialog's close
//       until every one of them has been answered, once and in order.
//   page_bridge_bench tokens [N] > /dev/null   N calls each with its own
//       1 KB document token (default 200000), twice: the resident memory
//       before and after each round.
//
// The console lines go to standard output; the figures to standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "framework/framework.hpp"
#include "framework/headless_backend.hpp"

namespace {

using namespace vvt::fw;

AppContext bench_context() {
  AppContext c;
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  c.windows.push_back(w);
  return c;
}

struct Bench {
  Bench() {
    auto owned = std::make_unique<HeadlessBackend>();
    backend = owned.get();
    AppBuilder builder;
    builder.add_plugin(init_dialog_plugin());
    builder.set_invoke_handler([](const std::shared_ptr<App>&, InvokeCall call) {
      call.responder->resolve("null");
      return true;
    });
    app = std::make_shared<App>(std::move(builder), bench_context(), std::move(owned));
    if (!app->create_windows()) std::exit(2);
    native = backend->windows.at(0);
  }
  // What the bridge posts as its document starts.
  void start(const std::string& doc) {
    native->hooks.on_page_message(
        "{\"doc\":\"" + doc + "\",\"start\":true,\"key\":\"" + app->start_key() + "\"}", true);
  }
  void post(long long id, const std::string& doc) {
    native->hooks.on_page_message(
        "{\"id\":" + std::to_string(id) + ",\"doc\":\"" + doc + "\",\"cmd\":\"get_os_username\"}", true);
  }
  // The answers in the recorded scripts, checked to be 1..n in order.
  bool answered_in_order(long long n) {
    long long next = 1;
    const std::string head = "b._answer(\"doc\",";
    for (const std::string& script : native->scripts) {
      for (std::size_t at = script.find(head); at != std::string::npos; at = script.find(head, at + 1)) {
        if (std::atoll(script.c_str() + at + head.size()) != next) return false;
        ++next;
      }
    }
    return next == n + 1;
  }

  HeadlessBackend* backend;
  std::shared_ptr<App> app;
  HeadlessBackend::Window* native;
};

double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

int held(long long n) {
  Bench b;
  b.start("doc");
  b.backend->during_dialog = [&] {
    for (long long id = 1; id <= n; ++id) b.post(id, "doc");
  };
  const auto start = std::chrono::steady_clock::now();
  b.app->pick_file({}, [](std::optional<std::string>) {});
  b.backend->run_pending();
  const auto end = std::chrono::steady_clock::now();
  if (!b.answered_in_order(n)) {
    std::fprintf(stderr, "the held calls were not each answered once, in order\n");
    return 1;
  }
  std::fprintf(stderr, "%lld held calls answered in %.3f s\n", n,
               std::chrono::duration<double>(end - start).count());
  return 0;
}

int tokens(long long n) {
  Bench b;
  b.start("doc");
  b.post(1, "doc");
  b.backend->run_pending();
  const std::string pad(1000, 'x');
  std::fprintf(stderr, "resident before: %.1f MB\n", resident_mb());
  for (int round = 1; round <= 2; ++round) {
    for (long long i = 0; i < n; ++i) b.post(i + 2, pad + std::to_string(round) + "-" + std::to_string(i));
    b.backend->run_pending();
    b.native->scripts.clear();
    std::fprintf(stderr, "resident after round %d of %lld tokens: %.1f MB\n", round, n, resident_mb());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "held") return held(argc > 2 ? std::atoll(argv[2]) : 80000);
  if (kind == "tokens") return tokens(argc > 2 ? std::atoll(argv[2]) : 200000);
  std::fprintf(stderr, "usage: page_bridge_bench held|tokens [N]\n");
  return 2;
}
