// The installation scan over a large machine: a program-files folder of
// 1,000 entries holding 50 installations (10 of them with the Crewcast server
// and client) and a preference root of 2,000 folders.
//
//   scan_bench [RUNS] > /dev/null     in-process runs on a fresh machine (figures on stderr)
//   scan_bench make DIR               lays the machine out in DIR
//   scan_bench once [RECORDS]         one scan of $ProgramFiles and $APPDATA; its time on
//                                     stderr, the records' JSON into RECORDS
//
// compare.sh runs "once" side by side with scan_floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "records/records.hpp"
#include "support/support.hpp"

namespace os = vvt::platform;
using Clock = std::chrono::steady_clock;

namespace {

int make_machine(const std::string& root) {
  std::string program_files = os::join_path(root, "Program Files");
  std::string varnix = os::join_path(os::join_path(root, "AppData"), "Varnix");
  std::string lumivex = vvt::test::standin_path("lumivex");

  int pref_folders = 0;
  auto pref = [&](const std::string& name) {
    if (!os::create_dir_all(os::join_path(varnix, name))) std::abort();
    ++pref_folders;
  };
  for (int i = 0; i < 50; ++i) {
    std::string version = i % 2 ? "20" + std::to_string(10 + i) : "R" + std::to_string(i);
    std::string folder = os::join_path(program_files, "Varnix Lumivex " + version);
    (void)os::create_dir_all(folder);
    std::vector<std::string> programs = {"Lumivex.exe"};
    if (i % 5 == 0) programs.insert(programs.end(), {"Lumivex Crewcast Server.exe", "Lumivex Crewcast Client.exe"});
    for (const auto& p : programs) {
      if (!os::copy_file(lumivex, os::join_path(folder, p))) std::abort();
    }
    pref("Varnix Lumivex " + version + "_A" + std::to_string(i));
    pref("Varnix Lumivex " + version + "_A" + std::to_string(i) + "_s");
    pref("Varnix Lumivex " + version + "_A" + std::to_string(i) + "_c");
    pref("Varnix Lumivex " + version + "_A" + std::to_string(i) + "_x");
  }
  for (int i = 0; i < 950; ++i) {
    std::string name = os::join_path(program_files, "Vendor " + std::to_string(i));
    if (i % 2) {
      vvt::test::write_text_file(name + ".txt", "x");
    } else {
      (void)os::create_dir_all(name);
    }
  }
  for (int i = 0; pref_folders < 2000; ++i) pref("Varnix Lumivex 19" + std::to_string(i % 90 + 10) + "_Z" + std::to_string(i));
  return pref_folders;
}

// Named so callgrind can count this part alone (--toggle-collect=*measured_scan*).
// The lines are out when the command has ended, as in the program.
__attribute__((noinline)) vvt::CommandResult<std::vector<vvt::LvxInstallation>> measured_scan() {
  auto list = vvt::scan_lvx_installations(nullptr);
  os::flush_console();
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "make") == 0) {
    make_machine(argv[2]);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "once") == 0) {
    auto start = Clock::now();
    auto list = measured_scan();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!list) return 1;
    std::fprintf(stderr, "%.3f\n", ms);
    if (argc > 2) {
      std::FILE* f = std::fopen(argv[2], "wb");
      if (!f) return 1;
      std::fputs(vvt::write_installation_list_json(*list).c_str(), f);
      std::fclose(f);
    }
    return 0;
  }

  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  vvt::test::TempDir dir;
  int pref_folders = make_machine(dir.path());
  vvt::test::ScopedEnv pf("ProgramFiles", dir.join("Program Files"));
  vvt::test::ScopedEnv ad("APPDATA", dir.join("AppData"));

  std::vector<double> ms;
  std::size_t records = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    auto list = measured_scan();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!list) std::abort();
    records = list->size();
  }
  std::sort(ms.begin(), ms.end());
  std::fprintf(stderr, "scan: %zu records, %d preference folders, %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n",
               records, pref_folders, runs, ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
