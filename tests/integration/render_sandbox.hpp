// A throwaway machine for the renderer commands: an installation with the
// Commandline stand-in, a user profile, a temporary folder and, on POSIX,
// the Windows tools' stand-ins first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#endif

#include "host/render_state.hpp"
#include "support/support.hpp"

namespace vvt::test {

// The renderer of the first render registered, if any.
inline std::optional<std::uint32_t> registered_render() {
  auto state = shared_render_state().lock();
  if (state->renders.empty()) return std::nullopt;
  return state->renders.front().process_id;
}

// The first render registered has seen its renderer's exit, or none is.
inline bool exit_seen() {
  auto state = shared_render_state().lock();
  return state->renders.empty() || state->renders.front().exited;
}

// The renderers of every render registered, in the order they came.
inline std::vector<std::uint32_t> registered_renders() {
  std::vector<std::uint32_t> ids;
  for (const auto& r : shared_render_state().lock()->renders) ids.push_back(r.process_id);
  return ids;
}

// An entry as a started render makes, for the stop and the close to find.
inline std::uint64_t register_render(std::uint32_t pid) {
  auto state = shared_render_state().lock();
  RenderRegistration entry;
  entry.key = state->next_key++;
  entry.process_id = pid;
  state->renders.push_back(entry);
  return entry.key;
}

// JSON arrays, one a line, as the stand-ins record their arguments.
inline std::vector<nlohmann::json> read_calls(const std::string& path) {
  std::vector<nlohmann::json> calls;
  if (!platform::path_exists(path)) return calls;
  std::istringstream in(read_text_file(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
  }
  return calls;
}

inline nlohmann::json args_of(std::initializer_list<std::string> args) { return nlohmann::json(std::vector<std::string>(args)); }

// True when no running process has this id: looked up, never ended.
inline bool process_ended(std::uint32_t pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  bool exited = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return exited;
#else
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// True once the process has ended, also when nobody has collected it yet
// (a zombie on POSIX, which kill() still reaches).
inline bool process_exited(std::uint32_t pid) {
#ifdef _WIN32
  return process_ended(pid);
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
#endif
}

// The threads of this process.
inline std::size_t own_thread_count() {
#ifdef _WIN32
  std::size_t count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
#else
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++count;
  return count;
#endif
}

// This process's resident memory, in bytes.
inline std::size_t own_resident_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize : 0;
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
  return 0;
#endif
}

// True once the process has ended, so a renderer left behind is reported
// rather than cleaned up.
inline bool process_gone(std::uint32_t pid) {
  return wait_until([pid] { return process_ended(pid); }, std::chrono::seconds(5));
}

// Ends a process the test itself left behind (a helper of a stand-in).
inline void end_process(std::uint32_t pid) {
#ifdef _WIN32
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

class RendererSandbox {
 public:
  RendererSandbox(std::string version = "2025") : version_(std::move(version)) {
    install_dir = platform::join_path(root.join("Program Files"), "Varnix Lumivex " + version_);
    executable = platform::join_path(install_dir, "Lumivex.exe");
    renderer = platform::join_path(install_dir, "Commandline.exe");
    write_text_file(executable, "");
    EXPECT_TRUE(platform::copy_file(standin_path("commandline"), renderer));
    profile = root.join("Users");
    temp = root.join("Temp");
    calls_dir = root.join("calls");
    EXPECT_TRUE(platform::create_dir_all(temp));
    EXPECT_TRUE(platform::create_dir_all(calls_dir));
    set("USERNAME", "tester");
    set("USERPROFILE", profile);
    set("TMPDIR", temp);
    set("TMP", temp);
    set("TEMP", temp);
    set("APPDATA", root.join("AppData"));
    set("VVT_STANDIN_CALLS_DIR", calls_dir);
#ifndef _WIN32
    set("XDG_RUNTIME_DIR", std::nullopt);  // the built-in scene's folder is then in `temp`
    auto path = platform::read_env_var("PATH");
    set("PATH", platform::join_path(VVT_STANDINS_DIR, "bin") + ":" + (path ? *path : std::string("/usr/bin:/bin")));
#endif
    test_folder = platform::join_path(platform::join_path(profile, "Desktop"), "Varnix Viduruz Commandline Test (tester)");
    output_folder = platform::join_path(test_folder, "Output");
    log_file = platform::join_path(test_folder, "Commandline_" + version_ + "_log.txt");
  }

  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  nlohmann::json installation() const {
    return {{"version", version_}, {"executable_path", executable}, {"app_data_path", ""}, {"launch_type", "LVX"}};
  }

  std::string write_scene(const std::string& name, std::string_view script) const {
    auto path = root.join(name);
    write_text_file(path, script);
    return path;
  }

  std::vector<nlohmann::json> renderer_calls() const { return read_calls(renderer + ".calls"); }
  // What the POSIX stand-ins of Windows' tools were asked (wine's own tools record nothing).
  std::vector<nlohmann::json> tool_calls(const std::string& tool) const {
    return read_calls(platform::join_path(calls_dir, tool + ".calls"));
  }

  TempDir root;
  std::string install_dir, executable, renderer, profile, temp, calls_dir;
  std::string test_folder, output_folder, log_file;

 private:
  std::string version_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vvt::test
