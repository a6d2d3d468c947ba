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
//   hang            sleeps until killed
//   crash           aborts
//   exit CODE       ends with CODE (the end of the script ends with 0)
//
// Without arguments: the licence-choice console. Settings in
// "<self>.standin": licence_prf=PATH (writes that licensetype.prf file),
// exit_code=N, run_ms=N (-1 = until killed).
#include <iostream>
#include <sstream>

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

void err_line(const std::string& text) {
  std::cerr << text << '\n';
  std::cerr.flush();
}

std::string image_path(const std::string& image_template, const std::string& name) {
  std::string path = image_template;
  const std::string token = "$prj";
  auto pos = path.find(token);
  if (pos == std::string::npos) return path + name + ".png";
  return path.replace(pos, token.size(), name + ".png");
}

long long number_or(const std::string& text, long long fallback) {
  try {
    return std::stoll(text);
  } catch (...) {
    return fallback;
  }
}

int play_scene(const RenderArgs& r) {
  std::ifstream in(path_from_utf8(*r.scene), std::ios::binary);
  if (!in) {
    err_line("ERROR: Could not load file: " + *r.scene);
    return 1;
  }
  std::string line;
  while (std::getline(in, line)) {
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
    } else if (command == "hang") {
      std::cout.flush();
      sleep_forever();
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
  record_call(path_from_utf8(path_to_utf8(self) + ".calls"), args);

  if (args.empty()) return licence_console(self);
  RenderArgs r = parse_render_args(args);
  if (!r.scene) {
    err_line("ERROR: No scene given. Usage: Commandline.exe -render SCENE [options]");
    return 2;
  }
  return play_scene(r);
}
