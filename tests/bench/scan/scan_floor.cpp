// The floor of the installation scan: the least a program must do to print
// the same console lines and find the same records for a machine of valid
// UTF-8 names. It lists each folder once with readdir, tests the programs
// with stat and writes every line through stdout's own buffer.
//
//   scan_floor [RECORDS]     $ProgramFiles and $APPDATA as the scan reads them
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Record {
  std::string version, executable, app_data;
  const char* launch_type;
  int kind;  // 0 year, 1 release, 2 other
  std::uint64_t number;
};

struct Folder {
  std::string name, path;
};

void line(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
          std::string_view e = {}) {
  std::fwrite("[Debug][find_app_data] ", 1, 23, stdout);
  for (auto part : {a, b, c, d, e}) std::fwrite(part.data(), 1, part.size(), stdout);
  std::fputc('\n', stdout);
}

// Folders only (links are not), the listed folder's own name first.
std::vector<Folder> folders_of(const std::string& dir, std::string_view own_name) {
  std::vector<Folder> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  out.push_back({std::string(own_name), dir});
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    std::string path = dir + "/" + e->d_name;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) out.push_back({std::string(name), std::move(path)});
  }
  closedir(d);
  return out;
}

const char* truth(bool b) { return b ? "true" : "false"; }

std::string find_app_data(const std::vector<Folder>* prefs, const std::string& version, std::string_view suffix) {
  line("Searching for version: '", version, "', suffix: '", suffix, "'");
  std::string result;
  if (prefs) {
    std::string prefix = "Varnix Lumivex " + version;
    line("Using prefix base: '", prefix, "'");
    for (const Folder& f : *prefs) {
      std::string_view name = f.name;
      line("Considering dir: '", name, "'");
      if (name.substr(0, prefix.size()) != prefix) continue;
      std::string_view rest = name.substr(prefix.size());
      bool starts = !rest.empty() && rest[0] == '_';
      if (suffix.empty()) {
        line("Remainder: '", rest, "'");
        line("Remainder starts with '_': ", truth(starts));
        bool standard = starts && rest.substr(1).find('_') == std::string_view::npos;
        line("Is standard format (no extra suffix): ", truth(standard));
        if (standard) {
          line("Match found! Path: '", f.path, "'");
          result = f.path;
          break;
        }
      } else if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
        line("Remainder (suffixed): '", rest, "'");
        line("Suffixed remainder starts with '_': ", truth(starts));
        if (starts && rest.size() > suffix.size()) {
          line("Suffixed match found! Path: '", f.path, "'");
          result = f.path;
          break;
        }
      }
    }
  }
  line("Returning path: '", result, "'");
  return result;
}

void key_of(Record& r) {
  std::string_view part = std::string_view(r.version).substr(0, r.version.find('.'));
  r.kind = 2;
  auto number = [&](std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return false;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 0xFFFFFFFFull) return false;
    r.number = n;
    return true;
  };
  if (part.size() >= 4 && part[0] == '2') {
    if (number(part)) r.kind = 0;
  } else if (part.size() > 1 && part[0] == 'R') {
    auto digits = part.substr(1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (number(digits)) r.kind = 1;
  }
}

// The names in this machine need no escaping beyond these two.
std::string json(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

__attribute__((noinline)) std::vector<Record> measured_scan() {
  const char* pf = std::getenv("ProgramFiles");
  const char* ad = std::getenv("APPDATA");
  std::string root = pf ? pf : "C:\\Program Files";
  std::string app_data = ad ? ad : "";

  std::vector<Folder> prefs;
  bool prefs_listed = false, have_prefs = false;
  struct Program {
    const char* file;
    const char* type;
    const char* suffix;
  };
  const Program programs[] = {{"Lumivex.exe", "LVX", ""},
                              {"Lumivex Crewcast Server.exe", "CWServer", "_s"},
                              {"Lumivex Crewcast Client.exe", "CWClient", "_c"}};
  std::vector<Record> found;
  for (const Folder& f : folders_of(root, root)) {
    if (f.name.compare(0, 14, "Varnix Lumivex") != 0) continue;
    std::string version = f.name;
    for (auto at = version.find("Varnix Lumivex "); at != std::string::npos; at = version.find("Varnix Lumivex ", at))
      version.erase(at, 15);
    for (const Program& p : programs) {
      std::string exe = f.path + "/" + p.file;
      struct stat st;
      if (stat(exe.c_str(), &st) != 0) continue;
      if (!prefs_listed && !app_data.empty()) {
        prefs = folders_of(app_data + "/Varnix", "Varnix");
        have_prefs = !prefs.empty();
      }
      prefs_listed = true;
      Record r{version, exe, find_app_data(have_prefs ? &prefs : nullptr, version, p.suffix), p.type, 2, 0};
      key_of(r);
      found.push_back(std::move(r));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Record& a, const Record& b) {
    if (a.kind == 2 || a.kind > b.kind) return false;
    return a.kind < b.kind || a.number > b.number;
  });
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  auto found = measured_scan();
  std::fflush(stdout);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (found.empty()) return 1;
  std::fprintf(stderr, "%.3f\n", ms);
  if (argc > 1) {
    std::string out = "[";
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Record& r = found[i];
      if (i) out += ',';
      out += "{\"version\":" + json(r.version) + ",\"executable_path\":" + json(r.executable) +
             ",\"app_data_path\":" + json(r.app_data) + ",\"launch_type\":\"" + r.launch_type + "\"}";
    }
    out += "]";
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    std::fputs(out.c_str(), f);
    std::fclose(f);
  }
  return 0;
}
