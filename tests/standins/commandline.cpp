// Stand-in for the suite's command-line renderer (copied as "Commandline.exe").
//
// Every start appends its arguments as a JSON array to "<self>.calls".
//
// "-render SCENE [-oimage TEMPLATE] [-oformat F] [-halvane-log-console L]
// [g_logfile=PATH]" plays SCENE, a script of one command a line ("#" starts a
// comment line, blank lines are ignored):
//   out TEXT        a line on stdout (flushed)
//   err TEXT        a line on stderr
//   sleep MS
//   log TEXT        appends a line to the g_logfile= path
//   image NAME      writes a small PNG to TEMPLATE with "$prj" -> NAME.png
//   flood N TEXT    N lines "TEXT i" on stdout
//   flooderr N TEXT N lines "TEXT i" on stderr
//   blocks N [RATE] N lines "Block i/N rendered by device 0" on stdout, as
//                   fast as they can be written, or RATE lines a second
//   hang            sleeps until killed
//   waitfile PATH   waits until PATH exists (60 s at most), so a test decides
//                   when the script goes on
//   closeout        closes stdout and carries on with the script
//   helper MS [out|err BYTES EVERY [go] [noline]]
//                   starts a helper that inherits stdout and stderr, writes
//                   its process id to "<self>.helper" and runs MS; with a
//                   stream, it writes a line of about BYTES bytes there every
//                   EVERY ms (with "go", only once "<self>.go" exists; with
//                   "noline", BYTES bytes without a line feed), and once a
//                   write fails (the reader has gone) writes
//                   "<self>.helper-broken" and ends
//   crash           aborts
//   exit CODE       ends with CODE (the end of the script ends with 0)
//
// Without arguments: the licence-choice console. Settings in
// "<self>.standin": licence_prf=PATH (writes that licensetype.prf file),
// exit_code=N, run_ms=N (-1 = until killed).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#else
#include <signal.h>
#include <spawn.h>
#endif

#include "png.hpp"
#include "standin_common.hpp"

namespace {

using namespace standin;

struct RenderArgs {
  std::optional<std::string> scene;
  std::optional<std::string> image_template;
  std::optional<std::string> logfile;
};

RenderArgs parse_render_args(const std::vector<std::string>& args) {
  RenderArgs r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_next = i + 1 < args.size();
    if (a == "-render" && has_next) {
      r.scene = args[++i];
    } else if (a == "-oimage" && has_next) {
      r.image_template = args[++i];
    } else if ((a == "-oformat" || a == "-halvane-log-console") && has_next) {
      ++i;
    } else if (a.rfind("g_logfile=", 0) == 0) {
      r.logfile = a.substr(10);
    }
  }
  return r;
}

void out_line(const std::string& text) {
  std::cout << text << '\n';
  std::cout.flush();
}

void close_stdout() {
#ifdef _WIN32
  _close(1);
#else
  ::close(1);
#endif
}

void err_line(const std::string& text) {
  std::cerr << text << '\n';
  std::cerr.flush();
}

long long number_or(const std::string& text, long long fallback) {
  try {
    return std::stoll(text);
  } catch (...) {
    return fallback;
  }
}

// Another program holding the renderer's pipes, as a child of the renderer
// that outlives it would.
void start_pipe_holder(const fs::path& self, const std::string& settings) {
  std::vector<std::string> args{"--hold-pipes"};
  std::istringstream words(settings);
  for (std::string word; words >> word;) args.push_back(word);
#ifdef _WIN32
  HANDLE streams[] = {GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  for (HANDLE h : streams) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  std::wstring line = L"\"" + self.wstring() + L"\"";
  for (const auto& a : args) line += L" " + utf8_to_wide(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = streams[0];
  si.hStdError = streams[1];
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  const std::string program = self.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
#endif
}

// args: --hold-pipes MS [out|err BYTES EVERY [go] [noline]]
int hold_pipes(const fs::path& self, const std::vector<std::string>& args) {
#ifdef _WIN32
  const auto pid = static_cast<long long>(GetCurrentProcessId());
#else
  const auto pid = static_cast<long long>(::getpid());
  signal(SIGPIPE, SIG_IGN);  // a write to a pipe nobody reads fails instead
#endif
  write_bytes(path_from_utf8(path_to_utf8(self) + ".helper"), std::to_string(pid) + "\n");
  const long long ms = args.size() > 1 ? number_or(args[1], 0) : 0;
  if (args.size() < 5) {
    sleep_ms(ms);
    return 0;
  }
  std::FILE* stream = args[2] == "err" ? stderr : stdout;
  const auto bytes = static_cast<std::size_t>(std::max<long long>(number_or(args[3], 1), 1));
  const long long every = number_or(args[4], 100);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  const bool go = std::find(args.begin() + 5, args.end(), "go") != args.end();
  const bool noline = std::find(args.begin() + 5, args.end(), "noline") != args.end();
  if (go) {
    const fs::path go = path_from_utf8(path_to_utf8(self) + ".go");
    std::error_code ec;
    while (!fs::exists(go, ec) && std::chrono::steady_clock::now() < end) sleep_ms(5);
  }
  for (long long i = 1; std::chrono::steady_clock::now() < end; ++i) {
    std::string line = "helper tick " + std::to_string(i) + " ";
    if (line.size() < bytes) line.append(bytes - line.size(), 'x');
    if (!noline) line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
      write_bytes(path_from_utf8(path_to_utf8(self) + ".helper-broken"), "write failed\n");
      return 0;
    }
    sleep_ms(every);
  }
  return 0;
}

std::string image_path(const std::string& image_template, const std::string& name) {
  std::string path = image_template;
  const std::string token = "$prj";
  auto pos = path.find(token);
  if (pos == std::string::npos) return path + name + ".png";
  return path.replace(pos, token.size(), name + ".png");
}

int play_scene(const fs::path& self, const RenderArgs& r) {
  // Loaded whole and closed first, so a helper it starts inherits no handle
  // of the scene (which would keep it from being deleted on Windows).
  std::stringstream script;
  {
    std::ifstream in(path_from_utf8(*r.scene), std::ios::binary);
    if (!in) {
      err_line("ERROR: Could not load file: " + *r.scene);
      return 1;
    }
    script << in.rdbuf();
  }
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line.erase(0, first);
    auto blank = line.find(' ');
    std::string command = line.substr(0, blank);
    std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);

    if (command == "out") {
      out_line(rest);
    } else if (command == "err") {
      err_line(rest);
    } else if (command == "sleep") {
      sleep_ms(number_or(rest, 0));
    } else if (command == "log") {
      if (r.logfile) append_line(path_from_utf8(*r.logfile), rest);
    } else if (command == "image") {
      if (r.image_template) write_bytes(path_from_utf8(image_path(*r.image_template, rest)), small_png());
    } else if (command == "flood" || command == "flooderr") {
      auto sep = rest.find(' ');
      long long n = number_or(rest.substr(0, sep), 0);
      std::string text = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
      std::ostream& stream = command == "flood" ? std::cout : std::cerr;
      for (long long i = 1; i <= n; ++i) stream << text << ' ' << i << '\n';
      stream.flush();
    } else if (command == "blocks") {
      auto sep = rest.find(' ');
      const long long n = number_or(rest.substr(0, sep), 0);
      const long long rate = sep == std::string::npos ? 0 : number_or(rest.substr(sep + 1), 0);
      const std::string tail = "/" + std::to_string(n) + " rendered by device 0\n";
      const auto start = std::chrono::steady_clock::now();
      for (long long i = 1; i <= n; ++i) {
        std::cout << "Block " << i << tail;
        // Out a hundredth of a second's worth at a time.
        if (rate > 0 && i % std::max<long long>(rate / 100, 1) == 0) {
          std::cout.flush();
          std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
        }
      }
      std::cout.flush();
    } else if (command == "waitfile") {
      std::cout.flush();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::error_code ec;
      while (!fs::exists(path_from_utf8(rest), ec) && std::chrono::steady_clock::now() < end) sleep_ms(5);
    } else if (command == "hang") {
      std::cout.flush();
      sleep_forever();
    } else if (command == "closeout") {
      std::cout.flush();
      close_stdout();
    } else if (command == "helper") {
      start_pipe_holder(self, rest);
    } else if (command == "crash") {
      std::cout.flush();
      std::abort();
    } else if (command == "exit") {
      std::cout.flush();
      return static_cast<int>(number_or(rest, 0));
    } else {
      err_line("stand-in: unknown scene command: " + command);
    }
  }
  return 0;
}

int licence_console(const fs::path& self) {
  auto settings = read_settings(path_from_utf8(path_to_utf8(self) + ".standin"));
  out_line("Lumivex Commandline Renderer");
  out_line("No license model defined.");
  out_line("Enter the license method (1 = Node-locked, 2 = Floating, 3 = Cloud):");
  auto prf = settings.find("licence_prf");
  if (prf != settings.end()) {
    write_bytes(path_from_utf8(prf->second), "license_method=1\n");
    out_line("License method saved.");
  }
  long long run_ms = setting_number(settings, "run_ms", 0);
  if (run_ms < 0) sleep_forever();
  sleep_ms(run_ms);
  return static_cast<int>(setting_number(settings, "exit_code", 0));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  fs::path self = own_path(argv);
  if (!args.empty() && args[0] == "--hold-pipes") return hold_pipes(self, args);
  record_call(path_from_utf8(path_to_utf8(self) + ".calls"), args);

  if (args.empty()) return licence_console(self);
  RenderArgs r = parse_render_args(args);
  if (!r.scene) {
    err_line("ERROR: No scene given. Usage: Commandline.exe -render SCENE [options]");
    return 2;
  }
  return play_scene(self, r);
}
