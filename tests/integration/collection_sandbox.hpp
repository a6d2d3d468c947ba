// A throwaway machine for the collection and its preference-path check: a
// preference folder with logs and a bug report, a global log folder, an
// installation whose program is the desktop stand-in, a Desktop, and the
// stand-ins' tools first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime.hpp"
#include "host/seams.hpp"
#include "records/records.hpp"
#include "support/support.hpp"

namespace vvt::test {

namespace os = platform;

inline bool is_dir(const os::Path& p) {
  auto m = os::read_link_metadata(p);
  return m && m->kind == os::FileKind::Directory;
}

// Forward slashes, as the program writes its preference path.
inline std::string forward_slashes(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

struct CollectionSandbox {
  // The check's own wait is not what these tests look at: the gate below
  // holds the check until the program has written its log, however slowly
  // it starts.
  static constexpr std::chrono::milliseconds kCheckDelay{0};
  // How long the gate waits for the program, and a collection for its check.
  static constexpr std::chrono::milliseconds kProgramLimit{std::chrono::seconds(30)};
  static constexpr std::chrono::milliseconds kCheckLimit{kProgramLimit + std::chrono::seconds(30)};

  TempDir dir;
  std::string app_data = dir.join("AppData");
  std::string varnix = os::join_path(app_data, "Varnix");
  std::string prefs = os::join_path(varnix, "Varnix Lumivex 2025.1_Pro");
  std::string global_logs = dir.join("ProgramData");
  std::string install = dir.join("Varnix Lumivex 2025.1");
  std::string exe = os::join_path(install, "Lumivex.exe");
  std::string target = os::join_path(dir.join("Desktop"), "Varnix Viduruz Log Files (ana)");
  std::string calls_dir = dir.join("calls");
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  // Cleared, the check also waits until the test sets it again.
  std::shared_ptr<std::atomic<bool>> check_may_read = std::make_shared<std::atomic<bool>>(true);

  CollectionSandbox() {
    write_text_file(os::join_path(prefs, "halvane/log/halvane.log"), "assumed renderer log\n");
    write_text_file(os::join_path(prefs, "halvane/log/old/2024.log"), "older log\n");
    write_text_file(os::join_path(prefs, "_bugreports/_BugReport.txt"), "assumed bug report\n");
    set_local_mtime(os::join_path(prefs, "_bugreports/_BugReport.txt"), 2025, 3, 22, 9, 5);
    write_text_file(os::join_path(global_logs, "global.log"), "machine-wide log\n");
    write_text_file(os::join_path(global_logs, "crash/dump.txt"), "dump\n");
    EXPECT_TRUE(os::create_dir_all(install));
    EXPECT_TRUE(os::copy_file(standin_path("lumivex"), exe));
    EXPECT_TRUE(os::create_dir_all(calls_dir));
    set_standin("prefs_path=" + forward_slashes(prefs) + "\n");
    env.push_back(std::make_unique<ScopedEnv>("VVT_STANDIN_CALLS_DIR", calls_dir));
#ifndef _WIN32
    // Windows' tools are stand-ins here; wine brings its own.
    std::string path = os::join_path(VVT_STANDINS_DIR, "bin");
    if (auto old = os::read_env_var("PATH")) path += ":" + *old;
    env.push_back(std::make_unique<ScopedEnv>("PATH", path));
#endif
    seams::set_global_log_dir(global_logs);
    seams::set_pref_check_delay(kCheckDelay);
    seams::set_pref_check_gate([logged = exe + ".logged", may_read = check_may_read](const std::string& log) {
      const bool ready = wait_until([&] { return *may_read && has_line(logged, log); }, kProgramLimit);
      if (!ready) std::cerr << "the check went on without the program's word that it wrote " << log << "\n";
    });
  }

  ~CollectionSandbox() {
    // Nothing of this run may still be working when the folder goes.
    *check_may_read = true;
    Runtime::shared().wait_idle(kCheckLimit);
    seams::set_global_log_dir("C:\\ProgramData\\Halvane\\Log");
    seams::set_pref_check_delay(std::chrono::milliseconds(5000));
    seams::set_pref_check_gate(nullptr);
  }

  // Whether `file` holds `line` as one of its lines.
  static bool has_line(const std::string& file, const std::string& line) {
    auto text = os::read_file_to_string(file);
    if (!text) return false;
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l == line) return true;
    }
    return false;
  }

  void set_standin(const std::string& settings) { write_text_file(exe + ".standin", settings); }

  LvxInstallation installation(LaunchType type = LaunchType::LVX) const {
    return {"2025.1", exe, prefs, type};
  }

  nlohmann::json args(const LvxInstallation& inst, const std::string& target_path) const {
    return {{"installation", nlohmann::json::parse(write_installation_json(inst))}, {"targetPath", target_path}};
  }

  // Runs the collection through the dispatcher and waits for its check to end.
  Answer collect(const LvxInstallation& inst, const std::string& target_path) {
    Answer answer = invoke(app, "collect_data_and_launch_app", args(inst, target_path));
    EXPECT_TRUE(answer.answered);
    EXPECT_TRUE(Runtime::shared().wait_idle(kCheckLimit));
    return answer;
  }
  Answer collect() { return collect(installation(), target); }

  std::vector<std::string> lines() const { return app->event_texts("status_update"); }

  // The collection's own lines, without the check's.
  std::vector<std::string> collection_lines() const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l == "Starting preference path check (5s delay)...") break;
      out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> check_lines() const {
    std::vector<std::string> all = lines(), out;
    bool in = false;
    for (auto& l : all) {
      if (l == "Starting preference path check (5s delay)...") in = true;
      if (in) out.push_back(l);
    }
    return out;
  }

  // The argument lists the program was started with.
  std::vector<nlohmann::json> program_calls() const {
    std::vector<nlohmann::json> out;
    auto text = os::read_file_to_string(exe + ".calls");
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      if (end > start) out.push_back(nlohmann::json::parse(text->substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
};

// "{error}" in a template stands for any non-empty text.
inline bool matches_template(const std::string& text, const std::string& tmpl) {
  const std::string hole = "{error}";
  std::vector<std::string> chunks;
  std::size_t start = 0;
  for (std::size_t at; (at = tmpl.find(hole, start)) != std::string::npos; start = at + hole.size())
    chunks.push_back(tmpl.substr(start, at - start));
  chunks.push_back(tmpl.substr(start));
  if (chunks.size() == 1) return text == tmpl;
  if (!text.starts_with(chunks.front())) return false;
  std::size_t pos = chunks.front().size();
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    std::size_t found = text.find(chunks[i], pos + 1);
    if (found == std::string::npos) return false;
    pos = found + chunks[i].size();
  }
  const std::string& last = chunks.back();
  return text.size() >= pos + 1 + last.size() && text.ends_with(last);
}

inline void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want,
                         const std::string& context) {
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) same = matches_template(got[i], want[i]);
  if (!same) {
    std::string g, w;
    for (auto& l : got) g += "  " + l + "\n";
    for (auto& l : want) w += "  " + l + "\n";
    ADD_FAILURE() << context << "\ngot:\n" << g << "want:\n" << w;
  }
}

}  // namespace vvt::test
