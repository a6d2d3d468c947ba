#include "support/support.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/dispatch.hpp"
#include "records/records.hpp"

namespace vvt::test {

// The earlier value is read before anything changes; a nullopt value unsets the variable, and a
// variable that had no value before is unset again by the destructor.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  auto old = platform::read_env_var(name_);
  if (old) old_ = *old;
  if (value) {
    platform::set_env_var(name_, *value);
  } else {
    platform::unset_env_var(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    platform::set_env_var(name_, *old_);
  } else {
    platform::unset_env_var(name_);
  }
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The per-process counter keeps two folders made in one process apart even if random_device
  // repeats a value.
  std::string name = "vvt-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
  path_ = platform::join_path(platform::get_temp_dir(), name);
  if (auto made = platform::create_dir_all(path_); !made) {
    throw std::runtime_error("cannot create " + path_ + ": " + made.error().message);
  }
}

// A failed removal is ignored, since a destructor must not throw.
TempDir::~TempDir() { (void)platform::remove_dir_all(path_); }

// Polls every 5 ms; ready is called at least once, even with a zero limit, and false comes only
// after the limit has passed with ready still false.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void write_text_file(const std::string& path, std::string_view text) {
  // The result of creating the parent is ignored; only a failed write throws.
  if (auto parent = platform::path_parent(path); parent && !parent->empty()) {
    (void)platform::create_dir_all(*parent);
  }
  if (auto written = platform::write_file(path, text); !written) {
    throw std::runtime_error("cannot write " + path + ": " + written.error().message);
  }
}

std::string read_text_file(const std::string& path) {
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) throw std::runtime_error("cannot read " + path + ": " + bytes.error().message);
  return *bytes;
}

void set_local_mtime(const std::string& path, int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1, mktime decides whether daylight saving applies, so the fields are read as local
  // wall-clock time.
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  std::filesystem::last_write_time(std::filesystem::path(std::u8string(path.begin(), path.end())),
                                   std::chrono::file_clock::from_sys(when));
}

#ifndef _WIN32
// A non-root caller is used as is, with no switch; under root the "nobody" account is taken, and
// nullopt comes when it is missing or maps to uid 0.
std::optional<OrdinaryUser> ordinary_user() {
  if (::geteuid() != 0) return OrdinaryUser{::geteuid(), ::getegid(), false};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
  return OrdinaryUser{nobody->pw_uid, nobody->pw_gid, true};
}

void give_to_ordinary_user(const OrdinaryUser& user, const std::string& path) {
  if (!user.switch_needed) return;
  auto give = [&](const std::filesystem::path& p) {
    // lchown changes a symlink itself rather than its target.
    if (::lchown(p.c_str(), user.uid, user.gid) != 0)
      throw std::runtime_error("cannot give " + p.string() + " to uid " + std::to_string(user.uid));
  };
  give(path);
  // symlink_status keeps a link to a folder from being descended; the recursive iterator does not
  // follow folder links by default either.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

std::optional<std::string> run_as_ordinary_user(const OrdinaryUser& user, const std::function<std::string()>& body) {
  // This exit code tells a failed user switch apart from any other failure of the child.
  constexpr int kCannotSwitch = 77;
  int result_pipe[2];
  if (::pipe(result_pipe) != 0) return "no pipe for the child's answer";
  // Flushing before fork keeps output still buffered in the parent from being written a second
  // time by the child.
  platform::flush_console();
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    ::close(result_pipe[0]);
    ::alarm(60);  // a body that hangs ends here, as a failure
    // setgroups needs privilege, and the group must change before the user id, because once the
    // uid is dropped the gid can no longer be changed.
    if (user.switch_needed &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
         ::setresuid(user.uid, user.uid, user.uid) != 0))
      ::_exit(kCannotSwitch);
    // The body runs in the child, so its changes to memory never reach the parent; only the
    // returned string crosses the pipe.
    const std::string answer = body();
    (void)!::write(result_pipe[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(result_pipe[1]);
  std::string answer;
  char buffer[4096];
  // EOF comes only once the child's write end closes at its exit, since the parent closed its own
  // copy; EINTR is retried and other errors end the read.
  for (ssize_t n; (n = ::read(result_pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(result_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by the alarm is not WIFEXITED, so it lands in the abnormal case.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSwitch) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally";
  return answer;
}
#endif

std::string standin_path(std::string_view name) {
  std::string path = platform::join_path(VVT_STANDINS_DIR, name);
#ifdef _WIN32
  path += ".exe";
#endif
  return path;
}

// Events can arrive from other threads, so they are recorded under the mutex; the return is always
// true.
bool RecordingApp::emit_to_page(std::string_view event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload_json);
  return true;
}

// A leading slash is ignored on both sides, so "/index.html" matches a stored "index.html"; the
// first match in assets order wins.
std::optional<std::string> RecordingApp::resolve_embedded_asset(std::string_view path) {
  std::string key(path);
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  for (const auto& [name, bytes] : assets) {
    std::string stored = name;
    if (!stored.empty() && stored.front() == '/') stored.erase(0, 1);
    if (stored == key) return bytes;
  }
  return std::nullopt;
}

// The test's assets have no fall-backs, so both lookups are the same.
std::optional<std::string> RecordingApp::embedded_file(std::string_view path) { return resolve_embedded_asset(path); }

bool RecordingApp::has_window(std::string_view label) { return window_present && label == "main"; }

void RecordingApp::pick_file(std::vector<FileFilter> filters, PickedFile deliver) {
  last_filters = std::move(filters);
  if (!dialog_answer) return;  // the facility failed: deliver is dropped unused
  auto answer = *dialog_answer;
  // Delivery happens on a detached thread, after pick_file has returned.
  std::thread([deliver = std::move(deliver), answer] { deliver(answer); }).detach();
}

std::vector<std::pair<std::string, std::string>> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// A payload that parses as a JSON string yields that string; any other payload, including
// unparseable text, stays as its raw JSON, so "\"hi\"" gives hi while {"a":1} stays as is.
std::vector<std::string> RecordingApp::event_texts(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [event, payload] : events()) {
    if (event != name) continue;
    auto v = nlohmann::json::parse(payload, nullptr, false);
    out.push_back(v.is_string() ? v.get<std::string>() : payload);
  }
  return out;
}

namespace {

struct WaitingResponder : Responder {
  std::mutex mutex;
  std::condition_variable done;
  Answer answer;

  void resolve(std::string json_value) override { finish(true, std::move(json_value)); }
  void reject(std::string json_value) override { finish(false, std::move(json_value)); }

  // Only the first resolve or reject is stored; later ones only raise answer_count. Invalid JSON
  // gives a discarded value rather than an exception.
  void finish(bool ok, std::string raw) {
    std::lock_guard lock(mutex);
    if (answer.answer_count++ == 0) {
      answer.ok = ok;
      answer.raw = raw;
      answer.value = nlohmann::json::parse(raw, nullptr, false);
      answer.answered = true;
    }
    done.notify_all();
  }
};

}  // namespace

Answer invoke(const AppHandlePtr& app, const std::string& name, const std::optional<nlohmann::json>& args,
              std::chrono::milliseconds timeout, bool* handled) {
  auto responder = std::make_shared<WaitingResponder>();
  InvokeCall call;
  call.name = name;
  call.args = args;
  call.responder = responder;
  bool was_handled = dispatch_command(app, std::move(call));
  if (handled) *handled = was_handled;
  // An unhandled command gets an immediate not-found answer, with no wait.
  if (!was_handled) {
    Answer refused;
    refused.answered = true;
    refused.raw = write_json_string(command_not_found_text(name));
    refused.value = nlohmann::json(command_not_found_text(name));
    return refused;
  }
  std::unique_lock lock(responder->mutex);
  // On timeout, answered stays false. The shared responder outlives this call, so a late answer
  // still has somewhere to go.
  responder->done.wait_for(lock, timeout, [&] { return responder->answer.answered; });
  return responder->answer;
}

namespace {

// Shared by every ConsoleCapture: a second capture clears the lines of the first, and either
// destructor removes the sink for both.
std::mutex g_capture_mutex;
std::vector<std::string> g_out;
std::vector<std::string> g_err;

}  // namespace

ConsoleCapture::ConsoleCapture() {
  {
    std::lock_guard lock(g_capture_mutex);
    g_out.clear();
    g_err.clear();
  }
  platform::set_console_sink([](bool to_stderr, std::string_view line) {
    std::lock_guard lock(g_capture_mutex);
    (to_stderr ? g_err : g_out).emplace_back(line);
  });
}

// The collected lines remain readable until the next capture clears them.
ConsoleCapture::~ConsoleCapture() { platform::set_console_sink({}); }

std::vector<std::string> ConsoleCapture::out_lines() const {
  std::lock_guard lock(g_capture_mutex);
  return g_out;
}

std::vector<std::string> ConsoleCapture::err_lines() const {
  std::lock_guard lock(g_capture_mutex);
  return g_err;
}

}  // namespace vvt::test
