// viduruz-invoke: runs the host's real dispatcher and runtime without a window.
//
//   viduruz-invoke [SEAMS] COMMAND ['{"key":...}']
//   viduruz-invoke [SEAMS] --script      (lines "DELAY_MS COMMAND [JSON]" on stdin)
//
// Prints "event NAME JSON" for every event, then "ok JSON" / "err JSON" (in
// script mode "ok N JSON" / "err N JSON", N the line number), and waits for
// the background tasks (at most 30 s) before it exits.
//
// SEAMS (test values the product never takes from a user):
//   --seam-global-log-dir=DIR  --seam-pref-check-delay-ms=N
//   --seam-workers=N           --seam-clock-scale=N   --seam-assets-dir=DIR
//
//   viduruz-invoke [SEAMS] --finish-preference-reset PID START...
//     runs the body of the finisher (viduruz-restore-preferences) here, so
//     that --stop-at-line can stop it at any of its steps
//
// A process that hangs where it stands, as a window stopped or stuck on a
// network folder would, holding what it holds:
//   --stop-at-line=TEXT --stop-marker=PATH   once a console line beginning
//   with TEXT is printed, writes PATH and stops (SIGSTOP; on Windows the
//   printing thread sleeps until the process is ended)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.hpp"
#else
#include <csignal>
#endif

#include "commands/pref_reset.hpp"
#include "host/app_handle.hpp"
#include "app/dispatch.hpp"
#include "host/runtime.hpp"
#include "host/seams.hpp"
#include "platform/platform.hpp"

namespace {

using namespace vvt;
using Clock = std::chrono::steady_clock;

class DriverApp : public AppHandle {
 public:
  std::string assets_dir;

  bool emit_to_page(std::string_view event, const std::string& payload_json) override {
    platform::print_stdout("event " + std::string(event) + " " + payload_json);
    return true;
  }

  std::optional<std::string> resolve_embedded_asset(std::string_view path) override {
    if (assets_dir.empty()) return std::nullopt;
    std::string relative(path);
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    auto bytes = platform::read_file_bytes(platform::join_path(assets_dir, relative));
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  std::optional<std::string> embedded_file(std::string_view path) override { return resolve_embedded_asset(path); }

  bool has_window(std::string_view) override { return false; }
  void pick_file(std::vector<FileFilter>, PickedFile) override {}
};

struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t answered = 0;
  bool last_ok = false;
};

class PrintingResponder : public Responder {
 public:
  PrintingResponder(Outcome& outcome, std::string tag) : outcome_(outcome), tag_(std::move(tag)) {}
  void resolve(std::string json_value) override { finish(true, json_value); }
  void reject(std::string json_value) override { finish(false, json_value); }

 private:
  void finish(bool ok, const std::string& value) {
    platform::print_stdout(std::string(ok ? "ok " : "err ") + tag_ + value);
    std::lock_guard lock(outcome_.mutex);
    ++outcome_.answered;
    outcome_.last_ok = ok;
    outcome_.changed.notify_all();
  }
  Outcome& outcome_;
  std::string tag_;
};

int usage() {
  std::fprintf(stderr,
               "usage: viduruz-invoke [--seam-...=VALUE] COMMAND ['{json args}']\n"
               "       viduruz-invoke [--seam-...=VALUE] --script < calls\n");
  return 2;
}

bool parse_args(const std::string& text, std::optional<nlohmann::json>& out) {
  if (text.empty()) {
    out = nlohmann::json::object();
    return true;
  }
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return false;
  out = std::move(v);
  return true;
}

// Dispatches one call; the answer is printed by its responder.
void call(const AppHandlePtr& app, Outcome& outcome, const std::string& name, std::optional<nlohmann::json> args,
          const std::string& tag) {
  InvokeCall c;
  c.name = name;
  c.args = std::move(args);
  c.responder = std::make_shared<PrintingResponder>(outcome, tag);
  if (!dispatch_command(app, std::move(c))) {
    platform::print_stdout("err " + tag + nlohmann::json(command_not_found_text(name)).dump());
    std::lock_guard lock(outcome.mutex);
    ++outcome.answered;
    outcome.last_ok = false;
  }
}

void wait_for_answers(Outcome& outcome, std::size_t count) {
  std::unique_lock lock(outcome.mutex);
  outcome.changed.wait(lock, [&] { return outcome.answered >= count; });
}

int run(const std::vector<std::string>& argv) {
  auto app = std::make_shared<DriverApp>();
  std::vector<std::string> rest;
  std::string stop_at_line, stop_marker;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    auto value_of = [&](const char* prefix) -> std::optional<std::string> {
      std::string p = prefix;
      if (a.rfind(p, 0) == 0) return a.substr(p.size());
      return std::nullopt;
    };
    if (auto v = value_of("--seam-global-log-dir=")) {
      seams::set_global_log_dir(*v);
    } else if (auto v = value_of("--seam-pref-check-delay-ms=")) {
      seams::set_pref_check_delay(std::chrono::milliseconds(std::stoll(*v)));
    } else if (auto v = value_of("--seam-workers=")) {
      Runtime::set_core_workers(static_cast<unsigned>(std::stoul(*v)));
    } else if (auto v = value_of("--seam-clock-scale=")) {
      seams::set_clock_scale(static_cast<unsigned>(std::stoul(*v)));
    } else if (auto v = value_of("--seam-assets-dir=")) {
      app->assets_dir = *v;
    } else if (auto v = value_of("--stop-at-line=")) {
      stop_at_line = *v;
    } else if (auto v = value_of("--stop-marker=")) {
      stop_marker = *v;
    } else if (a.rfind("--seam-", 0) == 0) {
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty() || stop_at_line.empty() != stop_marker.empty()) return usage();
  if (!stop_at_line.empty()) {
    platform::set_console_sink([stop_at_line, stop_marker](bool, std::string_view line) {
      if (!line.starts_with(stop_at_line)) return;
      (void)platform::write_file(stop_marker, "stopped\n");
#ifdef _WIN32
      for (;;) Sleep(INFINITE);
#else
      std::raise(SIGSTOP);
#endif
    });
  }

  if (rest[0] == "--finish-preference-reset") {
    const int code = finish_preference_reset({rest.begin() + 1, rest.end()});
    platform::flush_console();
    return code;
  }

  Outcome outcome;
  if (rest[0] == "--script") {
    if (rest.size() != 1) return usage();
    struct Scheduled {
      long long delay_ms;
      std::size_t line;
      std::string name;
      std::optional<nlohmann::json> args;
    };
    std::vector<Scheduled> calls;
    std::string line;
    std::size_t number = 0;
    while (std::getline(std::cin, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      std::istringstream in(line);
      Scheduled s;
      s.line = number;
      if (!(in >> s.delay_ms >> s.name)) return usage();
      std::string json_text;
      std::getline(in, json_text);
      json_text.erase(0, json_text.find_first_not_of(" \t"));
      if (!parse_args(json_text, s.args)) return usage();
      calls.push_back(std::move(s));
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.delay_ms < b.delay_ms; });
    auto start = Clock::now();
    for (auto& s : calls) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(s.delay_ms));
      call(app, outcome, s.name, std::move(s.args), std::to_string(s.line) + " ");
    }
    wait_for_answers(outcome, calls.size());
    Runtime::shared().wait_idle(std::chrono::seconds(30));
    std::fflush(stdout);
    return 0;
  }

  if (rest.size() > 2) return usage();
  std::optional<nlohmann::json> args;
  if (!parse_args(rest.size() == 2 ? rest[1] : "", args)) return usage();
  call(app, outcome, rest[0], std::move(args), "");
  wait_for_answers(outcome, 1);
  Runtime::shared().wait_idle(std::chrono::seconds(30));
  std::fflush(stdout);
  return outcome.last_ok ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
// The wide command line: the narrow one goes through the ANSI code page and
// loses what it cannot hold.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(vvt::platform::win32::from_wide(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
