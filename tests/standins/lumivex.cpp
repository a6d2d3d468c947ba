// Stand-in for the suite's desktop programs (copied as "Lumivex.exe",
// "Lumivex Crewcast Server.exe", "Lumivex Crewcast Client.exe").
//
// Every start appends its arguments as a JSON array to "<self>.calls".
// Settings in "<self>.standin" (key=value): prefs_path, log_delay_ms,
// run_ms, run_until, exit_code, hold_open, save_at_exit, start_defaults.
//
// With a "g_logfile=PATH" argument it writes a console log to PATH that holds
// the "Prefs path" line when prefs_path is set, then appends PATH as a line
// to "<self>.logged", also when the write failed. Without arguments it creates
// APPDATA\Varnix with one default preference folder when it is missing
// (unless start_defaults=0). With save_at_exit=REL it writes default
// preferences to APPDATA\Varnix\REL after run_ms, as a program that saves
// its preferences when it exits, and then "<self>.saved". With
// run_until=PATH it runs until PATH exists (at most run_ms, 60 s unless set).
#include <iostream>

#include "standin_common.hpp"

namespace {

using namespace standin;

const std::string kInstallPrefix = "Varnix Lumivex ";

std::string console_log(const std::map<std::string, std::string>& settings, const std::string& program) {
  std::string log;
  log += "[00:00:00.001] " + program + " starting\n";
  log += "[00:00:00.002] Console output enabled\n";
  log += "[00:00:00.010] License diagnostic: enabled\n";
  log += "[00:00:00.011] Proxy debugging: enabled\n";
  log += "[00:00:00.020] System information\n";
  auto prefs = settings.find("prefs_path");
  if (prefs != settings.end()) {
    log += "        Prefs path             : file:///" + prefs->second + "\n";
  }
  log += "        Temp path              : file:///tmp\n";
  log += "[00:00:00.120] Loading plugins...\n";
  log += "[00:00:00.340] Halvane renderer ready\n";
  log += "[00:00:00.350] Application started\n";
  return log;
}

// The version the default preference folder is named after: the
// installation folder's, as the real program knows its own version.
std::string own_version(const fs::path& self) {
  std::string folder = path_to_utf8(self.parent_path().filename());
  if (folder.rfind(kInstallPrefix, 0) == 0 && folder.size() > kInstallPrefix.size()) {
    return folder.substr(kInstallPrefix.size());
  }
  return "2025";
}

void save_preferences_at_exit(const std::string& relative) {
  auto appdata = env("APPDATA");
  if (!appdata || appdata->empty()) return;
  fs::path file = path_from_utf8(*appdata) / "Varnix" / path_from_utf8(relative);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  write_bytes(file, "[General]\nfirst_start=true\n");
}

void create_default_preferences(const fs::path& self) {
  auto appdata = env("APPDATA");
  if (!appdata || appdata->empty()) return;
  fs::path root = path_from_utf8(*appdata) / "Varnix";
  std::error_code ec;
  if (fs::exists(root, ec)) return;
  fs::path prefs = root / path_from_utf8(kInstallPrefix + own_version(self) + "_DEFAULT");
  fs::create_directories(prefs / "halvane" / "log", ec);
  write_bytes(prefs / "preferences.ini", "[General]\nfirst_start=true\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  fs::path self = own_path(argv);
  std::string self_text = path_to_utf8(self);
  record_call(path_from_utf8(self_text + ".calls"), args);
  auto settings = read_settings(path_from_utf8(self_text + ".standin"));

  auto hold = settings.find("hold_open");
  if (hold != settings.end()) {
    fs::path held = path_from_utf8(hold->second);
    if (held.is_relative()) held = self.parent_path() / held;
    hold_open(held);
  }

  std::optional<std::string> logfile;
  for (const auto& arg : args) {
    if (arg.rfind("g_logfile=", 0) == 0) logfile = arg.substr(10);
  }

  if (logfile) {
    sleep_ms(setting_number(settings, "log_delay_ms", 0));
    write_bytes(path_from_utf8(*logfile), console_log(settings, path_to_utf8(self.filename())));
    // Tells a test that the log is as complete as it will be.
    append_line(path_from_utf8(self_text + ".logged"), *logfile);
  } else if (args.empty() && setting_number(settings, "start_defaults", 1) != 0) {
    create_default_preferences(self);
  }

  if (auto until = settings.find("run_until"); until != settings.end()) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(setting_number(settings, "run_ms", 60000));
    std::error_code ec;
    while (!fs::exists(path_from_utf8(until->second), ec) && std::chrono::steady_clock::now() < end) sleep_ms(20);
  } else {
    sleep_ms(setting_number(settings, "run_ms", 0));
  }
  if (auto save = settings.find("save_at_exit"); save != settings.end()) {
    save_preferences_at_exit(save->second);
    write_bytes(path_from_utf8(self_text + ".saved"), "");
  }
  return static_cast<int>(setting_number(settings, "exit_code", 0));
}
