// Helpers shared by the tests: throwaway folders, a scoped environment, an
// app handle that records what the host sends, and calls through the real
// dispatcher.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "platform/platform.hpp"

namespace vvt::test {

// Sets (or, with none, unsets) an environment variable; restores it on exit.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string join(std::string_view part) const { return platform::join_path(path_, part); }

 private:
  std::string path_;
};

// Polls `ready` until it holds; false when `limit` passed first.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Writes a file, creating its folders first.
void write_text_file(const std::string& path, std::string_view text);
std::string read_text_file(const std::string& path);
// Sets a file's modification time to a local date and time.
void set_local_mtime(const std::string& path, int year, int month, int day, int hour, int minute, int second = 0);

#ifndef _WIN32
// An ordinary user for tests of what file modes forbid, which root ignores:
// "nobody" when this process is root, else this process's own user.
struct OrdinaryUser {
  unsigned uid = 0;
  unsigned gid = 0;
  bool switch_needed = false;  // this process is root
};
// None when this process is root and there is no "nobody" to become.
std::optional<OrdinaryUser> ordinary_user();
// Hands a file or folder with everything in it to that user (a no-op unless
// this process is root).
void give_to_ordinary_user(const OrdinaryUser& user, const std::string& path);
// Runs `body` in a forked child as that user and gives what it returns
// (empty text for success, else what went wrong; a body still running after
// 60 s is ended, as a failure); none when the child cannot become that user. Only system calls belong in `body`: the child of
// a process with threads inherits their locks.
std::optional<std::string> run_as_ordinary_user(const OrdinaryUser& user, const std::function<std::string()>& body);
#endif

// A built stand-in program ("Commandline", "lumivex", "taskkill", ...),
// with ".exe" on Windows.
std::string standin_path(std::string_view name);

// Records the events the host sends; serves assets and dialog answers set by the test.
class RecordingApp : public AppHandle {
 public:
  bool emit_to_page(std::string_view event, const std::string& payload_json) override;
  std::optional<std::string> resolve_embedded_asset(std::string_view path) override;
  std::optional<std::string> embedded_file(std::string_view path) override;
  bool has_window(std::string_view label) override;
  void pick_file(std::vector<FileFilter> filters, PickedFile deliver) override;

  // Events so far: (name, payload JSON).
  std::vector<std::pair<std::string, std::string>> events() const;
  // Payloads of one event, decoded from their JSON strings.
  std::vector<std::string> event_texts(std::string_view name) const;

  std::map<std::string, std::string> assets;  // path -> bytes
  bool window_present = true;
  // The dialog's answer; unset means the dialog facility fails (drops deliver).
  std::optional<std::optional<std::string>> dialog_answer;
  std::vector<FileFilter> last_filters;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct Answer {
  bool ok = false;            // resolved (true) or rejected (false)
  nlohmann::json value;       // the answer's JSON value
  std::string raw;            // the JSON text as sent
  bool answered = false;      // false when nothing came within the time limit
  int answer_count = 0;       // how many times the responder was called
  // The rejection text (the JSON string's value).
  std::string error() const { return value.is_string() ? value.get<std::string>() : raw; }
};

// Calls a command through dispatch_command and waits for its answer.
// `handled` reports dispatch_command's own result.
Answer invoke(const AppHandlePtr& app, const std::string& name,
              const std::optional<nlohmann::json>& args = nlohmann::json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(60), bool* handled = nullptr);

// Captures what print_stdout / print_stderr write while alive.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
};

}  // namespace vvt::test
