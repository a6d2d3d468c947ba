// Build-time generator: turns the page's files into a table of Brotli
// streams with a perfect-hash lookup, and the manifest into the compiled
// application context.
//
//   vvt_embed assets FUNCTION OUT.cpp SUMMARY.json DIR...
//   vvt_embed context OUT.cpp MANIFEST_DIR ICON.ico
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/phf.hpp"

namespace fs = std::filesystem;
using vvt::fw::phf::Hashes;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (read_file(path) == text) return;
  }
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw Failure("cannot write " + path.string());
}

// A C++ string literal holding exactly these bytes (3-digit octal escapes so
// no following character is taken into an escape).
std::string cpp_literal(std::string_view bytes, std::size_t wrap = 0) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
      line += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      line += 4;
    }
    if (wrap && line >= wrap) {
      out += "\"\n\"";
      line = 0;
    }
  }
  out += "\"";
  return out;
}

std::string compress(const std::string& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::string out(size, '\0');
  // Window bits 22: a 4 MiB window for every stream.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw Failure("Brotli compression failed");
  out.resize(size);
  return out;
}

struct Entry {
  std::string path;
  std::string stored;
  std::size_t size;
};

struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slot_of;  // entry index -> slot
};

PerfectHash build_hash(const std::vector<Entry>& entries) {
  const std::size_t n = entries.size();
  const std::size_t buckets = vvt::fw::phf::bucket_count(n);
  for (std::uint64_t attempt = 1; attempt < 1000; ++attempt) {
    PerfectHash result;
    result.key = vvt::fw::phf::mix(attempt * 0x9e3779b97f4a7c15ULL);
    std::vector<Hashes> hashes;
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) {
      hashes.push_back(vvt::fw::phf::hash(entries[i].path, result.key));
      members[hashes.back().bucket % buckets].push_back(i);
    }
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return members[a].size() > members[b].size(); });
    result.displacements.assign(buckets, {0, 0});
    result.slot_of.assign(n, 0);
    std::vector<bool> taken(n, false);
    bool ok = true;
    for (std::size_t b : order) {
      bool placed = members[b].empty();
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::size_t> slots;
          bool fits = true;
          for (std::size_t i : members[b]) {
            const std::size_t s = vvt::fw::phf::slot(hashes[i], d1, d2, n);
            if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) {
            taken[slots[k]] = true;
            result.slot_of[members[b][k]] = slots[k];
          }
          result.displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return result;
  }
  throw Failure("no perfect hash found for the page's files");
}

int make_assets(const std::string& function, const fs::path& out, const fs::path& summary,
                const std::vector<fs::path>& roots) {
  std::map<std::string, fs::path> files;
  for (const fs::path& root : roots) {
    if (!fs::is_directory(root)) throw Failure("not a folder: " + root.string());
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::string rel = "/" + fs::relative(it->path(), root).generic_string();
      if (!files.emplace(rel, it->path()).second) throw Failure("two files for " + rel);
    }
  }
  std::vector<Entry> entries;
  std::size_t stored_total = 0, size_total = 0;
  for (const auto& [path, source] : files) {
    std::string bytes = read_file(source);
    Entry e{path, compress(bytes), bytes.size()};
    stored_total += e.stored.size();
    size_total += e.size;
    entries.push_back(std::move(e));
  }
  const PerfectHash hash = build_hash(entries);

  std::string code =
      "// Generated by vvt_embed from the page's files; do not edit.\n"
      "#include \"framework/assets.hpp\"\n\nnamespace vvt::fw {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    code += "const unsigned char kData" + std::to_string(i) + "[] =\n" + cpp_literal(entries[i].stored, 120) + ";\n\n";
  std::vector<std::size_t> by_slot(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) by_slot[hash.slot_of[i]] = i;
  code += "const EmbeddedFile kFiles[] = {\n";
  for (std::size_t i : by_slot) {
    code += "  {" + cpp_literal(entries[i].path) + ", kData" + std::to_string(i) + ", " +
            std::to_string(entries[i].stored.size()) + ", " + std::to_string(entries[i].size) + "},\n";
  }
  if (entries.empty()) code += "  {\"\", nullptr, 0, 0},\n";
  code += "};\n\nconst std::uint32_t kDisplacements[][2] = {\n";
  for (auto [d1, d2] : hash.displacements) code += "  {" + std::to_string(d1) + ", " + std::to_string(d2) + "},\n";
  code += "};\n\n}  // namespace\n\nconst AssetTable& " + function + "() {\n"
          "  static const AssetTable table{kFiles, " + std::to_string(entries.size()) + ", " +
          std::to_string(hash.key) + "ULL, kDisplacements, " + std::to_string(hash.displacements.size()) +
          "};\n  return table;\n}\n\n}  // namespace vvt::fw\n";
  write_if_changed(out, code);

  nlohmann::ordered_json s;
  s["files"] = entries.size();
  s["stored_bytes"] = stored_total;
  s["bytes"] = size_total;
  for (const Entry& e : entries) s["entries"].push_back({{"path", e.path}, {"stored", e.stored.size()}, {"bytes", e.size}});
  write_if_changed(summary, s.dump(2) + "\n");
  return 0;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) throw Failure("icon: truncated file");
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) throw Failure("icon: truncated file");
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

// The first image of an .ico file as 32 x 32 RGBA, rows from the top.
std::string decode_icon(const fs::path& path) {
  if (!fs::exists(path))
    throw Failure("the window icon " + path.string() + " is missing (its first image must be 32 x 32, uncompressed 32-bit)");
  const std::string b = read_file(path);
  if (le16(b, 0) != 0 || le16(b, 2) != 1 || le16(b, 4) == 0) throw Failure("icon: " + path.string() + " is not an .ico file");
  const int width = std::uint8_t(b.at(6)) ? std::uint8_t(b[6]) : 256;
  const int height = std::uint8_t(b.at(7)) ? std::uint8_t(b[7]) : 256;
  if (width != 32 || height != 32) throw Failure("icon: the first image is not 32 x 32");
  const std::uint32_t offset = le32(b, 18);
  if (b.compare(offset, 4, "\x89PNG") == 0) throw Failure("icon: the first image is PNG-compressed; it must be a 32-bit bitmap");
  const std::uint32_t header = le32(b, offset);
  const std::int32_t dib_width = static_cast<std::int32_t>(le32(b, offset + 4));
  const std::int32_t dib_height = static_cast<std::int32_t>(le32(b, offset + 8));
  const std::uint16_t bits = le16(b, offset + 14);
  const std::uint32_t compression = le32(b, offset + 16);
  if (dib_width != 32 || (dib_height != 64 && dib_height != 32)) throw Failure("icon: unexpected bitmap size");
  if (bits != 32 || (compression != 0 && compression != 3)) throw Failure("icon: the first image must be uncompressed 32-bit");
  const std::size_t pixels = offset + header + (compression == 3 ? 12 : 0);
  const std::size_t mask = pixels + 32 * 32 * 4;
  if (mask > b.size()) throw Failure("icon: truncated image");
  std::string rgba(32 * 32 * 4, '\0');
  bool any_alpha = false;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const std::size_t src = pixels + (std::size_t(31 - y) * 32 + x) * 4;  // bottom-up BGRA
      const std::size_t dst = (std::size_t(y) * 32 + x) * 4;
      rgba[dst] = b[src + 2];
      rgba[dst + 1] = b[src + 1];
      rgba[dst + 2] = b[src];
      rgba[dst + 3] = b[src + 3];
      any_alpha = any_alpha || b[src + 3] != 0;
    }
  }
  // Old icons leave alpha empty and use the AND mask for transparency.
  if (!any_alpha && mask + 32 * 4 <= b.size()) {
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const bool transparent = (std::uint8_t(b[mask + std::size_t(31 - y) * 4 + x / 8]) >> (7 - x % 8)) & 1;
        rgba[(std::size_t(y) * 32 + x) * 4 + 3] = transparent ? 0 : char(0xff);
      }
  }
  return rgba;
}

void resolve_set(const nlohmann::json& sets, const std::string& name, std::set<std::string>& out, int depth = 0) {
  if (depth > 16) throw Failure("permission sets include each other: " + name);
  auto it = sets.find(name);
  if (it == sets.end()) throw Failure("unknown permission set " + name);
  const std::string plugin = it->value("plugin", "");
  for (const auto& c : it->value("commands", nlohmann::json::array()))
    out.insert("plugin:" + plugin + "|" + c.get<std::string>());
  for (const auto& i : it->value("includes", nlohmann::json::array())) resolve_set(sets, i.get<std::string>(), out, depth + 1);
}

std::string cpp_bool(bool b) { return b ? "true" : "false"; }

int make_context(const fs::path& out, const fs::path& manifest, const fs::path& icon_path) {
  const nlohmann::json app = nlohmann::json::parse(read_file(manifest / "app.json"));
  const nlohmann::json sets = nlohmann::json::parse(read_file(manifest / "permissions.json")).at("sets");
  const std::string icon = decode_icon(icon_path);

  unsigned major = 0, minor = 0, patch = 0;
  const std::string version = app.at("version").get<std::string>();
  if (std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3) throw Failure("version is not x.y.z: " + version);

  std::string code =
      "// Generated by vvt_embed from manifest/; do not edit.\n"
      "#include \"framework/context.hpp\"\n\nnamespace vvt::fw {\n\nnamespace {\nconst unsigned char kWindowIcon[] =\n" +
      cpp_literal(icon, 120) + ";\n}  // namespace\n\nAppContext build_app_context() {\n  AppContext c;\n";
  const std::string product = app.at("productName").get<std::string>();
  code += "  c.product_name = " + cpp_literal(product) + ";\n";
  code += "  c.identifier = " + cpp_literal(app.at("identifier").get<std::string>()) + ";\n";
  code += "  c.package = PackageInfo{" + cpp_literal(product) + ", Version{" + std::to_string(major) + ", " +
          std::to_string(minor) + ", " + std::to_string(patch) + "}, " +
          cpp_literal(app.at("packageName").get<std::string>()) + "};\n";
  for (const auto& w : app.at("windows")) {
    code += "  {\n    WindowConfig w;\n";
    code += "    w.label = " + cpp_literal(w.at("label").get<std::string>()) + ";\n";
    code += "    w.url = " + cpp_literal(w.value("url", "index.html")) + ";\n";
    code += "    w.title = " + cpp_literal(w.value("title", product)) + ";\n";
    code += "    w.width = " + std::to_string(w.value("width", 800)) + ";\n";
    code += "    w.height = " + std::to_string(w.value("height", 600)) + ";\n";
    if (w.contains("minWidth")) code += "    w.min_width = " + std::to_string(w["minWidth"].get<int>()) + ";\n";
    if (w.contains("minHeight")) code += "    w.min_height = " + std::to_string(w["minHeight"].get<int>()) + ";\n";
    // The WebKitGTK window acts on all of these but two:
    // - dragDropEnabled: it reports no drag-and-drop events, since the page
    //   listens to none; its navigation policy keeps a dropped file from
    //   replacing the page either way.
    // - zoomHotkeysEnabled: WebKitGTK has no zoom keys of its own, so the
    //   window never zooms by key, as the manifest's false asks.
    const std::pair<const char*, const char*> flags[] = {
        {"center", "center"},           {"resizable", "resizable"},     {"maximizable", "maximizable"},
        {"minimizable", "minimizable"}, {"closable", "closable"},       {"decorations", "decorations"},
        {"visible", "visible"},         {"focus", "focus"},             {"dragDropEnabled", "drag_drop"},
        {"incognito", "incognito"},     {"zoomHotkeysEnabled", "zoom_hotkeys"}};
    for (auto [key, field] : flags)
      if (w.contains(key)) code += std::string("    w.") + field + " = " + cpp_bool(w[key].get<bool>()) + ";\n";
    code += "    c.windows.push_back(std::move(w));\n  }\n";
  }
  const auto& csp = app.at("security").at("csp");
  if (!csp.is_null()) code += "  c.csp = " + cpp_literal(csp.get<std::string>()) + ";\n";
  if (app.contains("plugins") && app["plugins"].contains("fs"))
    code += "  c.fs_require_literal_leading_dot = " +
            cpp_bool(app["plugins"]["fs"].value("requireLiteralLeadingDot", true)) + ";\n";
  code += "  c.window_icon = kWindowIcon;\n  c.window_icon_size = " + std::to_string(icon.size()) + ";\n";
  code += "  c.assets = &embedded_assets();\n";

  std::vector<fs::path> capability_files;
  for (const auto& e : fs::directory_iterator(manifest / "capabilities"))
    if (e.path().extension() == ".json") capability_files.push_back(e.path());
  std::sort(capability_files.begin(), capability_files.end());
  for (const fs::path& file : capability_files) {
    const nlohmann::json cap = nlohmann::json::parse(read_file(file));
    std::set<std::string> commands;
    for (const auto& p : cap.at("permissions")) resolve_set(sets, p.get<std::string>(), commands);
    code += "  {\n    Capability cap;\n    cap.identifier = " + cpp_literal(cap.at("identifier").get<std::string>()) + ";\n";
    for (const auto& w : cap.at("windows")) code += "    cap.windows.push_back(" + cpp_literal(w.get<std::string>()) + ");\n";
    code += "    cap.local_only = " + cpp_bool(cap.value("local", true)) + ";\n";
    code += "    cap.commands = {\n";
    for (const std::string& c : commands) code += "      " + cpp_literal(c) + ",\n";  // std::set keeps them sorted
    code += "    };\n    c.capabilities.push_back(std::move(cap));\n  }\n";
  }
  code += "  return c;\n}\n\n}  // namespace vvt::fw\n";
  write_if_changed(out, code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 5 && args[0] == "assets") {
      std::vector<fs::path> roots(args.begin() + 4, args.end());
      return make_assets(args[1], args[2], args[3], roots);
    }
    if (args.size() == 4 && args[0] == "context") return make_context(args[1], args[2], args[3]);
    std::cerr << "usage: vvt_embed assets FUNCTION OUT.cpp SUMMARY.json DIR... | vvt_embed context OUT.cpp MANIFEST_DIR ICON.ico\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vvt_embed: " << e.what() << "\n";
    return 1;
  }
}
