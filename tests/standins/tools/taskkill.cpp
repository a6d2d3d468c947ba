// Stand-in for taskkill on POSIX. VVT_STANDIN_TASKKILL_DELAY_MS=N makes it
// take N ms first, as Windows' own often does.
//   /F /PID n     SIGKILL to n: 0, or 128 when there is no such process
//   /F /IM NAME   SIGKILL to every process whose executable is NAME: 0 when
//                 at least one was ended, else 128. With VVT_STANDIN_CALLS_DIR
//                 set, only processes of the sandbox that holds that folder,
//                 so tests side by side never end each other's programs.
#include <signal.h>
#include <strings.h>
#include <sys/types.h>

#include <cerrno>
#include <iostream>

#include "tool_common.hpp"

namespace {

using namespace standin;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string last_component(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Image names compare as Windows compares them: without regard to case.
bool same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool process_is_named(const fs::path& proc_dir, const std::string& name) {
  std::string cmdline = read_all(proc_dir / "cmdline");
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (!argv0.empty() && same_name(last_component(argv0), name)) return true;
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  return !ec && same_name(exe.filename().string(), name);
}

// The sandbox this stand-in serves, named by its calls folder.
struct Sandbox {
  std::string calls;  // VVT_STANDIN_CALLS_DIR as set
  std::string root;   // the folder that holds it, with a trailing "/"
};

std::optional<Sandbox> own_sandbox() {
  auto calls = env("VVT_STANDIN_CALLS_DIR");
  if (!calls || calls->empty()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(path_from_utf8(*calls), ec);
  if (ec) return std::nullopt;
  return Sandbox{*calls, path_to_utf8(root.parent_path()) + "/"};
}

// A process of the sandbox: its executable lies there (a renderer copied
// into it), or it was started with the same calls folder (a shared tool).
bool belongs_to(const fs::path& proc_dir, const Sandbox& sandbox) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  if (!ec && path_to_utf8(exe).rfind(sandbox.root, 0) == 0) return true;
  const std::string environ = read_all(proc_dir / "environ");
  const std::string wanted = "VVT_STANDIN_CALLS_DIR=" + sandbox.calls;
  for (std::size_t at = 0; at < environ.size();) {
    std::size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(at, end - at, wanted) == 0) return true;
    at = end + 1;
  }
  return false;
}

int kill_pid(const std::string& text) {
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    std::cerr << "ERROR: The process \"" << text << "\" not found.\n";
    return 128;
  }
  std::cout << "SUCCESS: The process with PID " << pid << " has been terminated.\n";
  return 0;
}

int kill_image(const std::string& name) {
  int ended = 0;
  pid_t self = ::getpid();
  auto sandbox = own_sandbox();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid == self || !process_is_named(entry.path(), name)) continue;
    if (sandbox && !belongs_to(entry.path(), *sandbox)) continue;
    if (::kill(pid, SIGKILL) == 0) {
      std::cout << "SUCCESS: The process \"" << name << "\" with PID " << pid << " has been terminated.\n";
      ++ended;
    }
  }
  if (ended == 0) {
    std::cerr << "ERROR: The process \"" << name << "\" not found.\n";
    return 128;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  record_tool_call("taskkill", argv, args);
  if (auto delay = env("VVT_STANDIN_TASKKILL_DELAY_MS")) sleep_ms(std::atoll(delay->c_str()));
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (same_name(args[i], "/PID")) return kill_pid(args[i + 1]);
    if (same_name(args[i], "/IM")) return kill_image(args[i + 1]);
  }
  std::cerr << "ERROR: Invalid syntax.\n";
  return 1;
}
