/*
 * Turns lines of the command-line renderer's output into short progress texts and frame numbers,
 * and turns a failed run's standard error and console log into one message for the user. Each
 * progress line is first reduced to a mask of the capital letters it holds, so most marker tests
 * are settled by one AND before any substring search. A failure is classified by licence phrases
 * first, then an ordered table of error patterns, tried on standard error before the log, and then
 * by generic log lines. The UTF-8 and Windows path helpers pull a project file name out of a
 * "Loading Project:" line.
 */
#include "commands/render_parse.hpp"

#include <array>
#include <vector>

#include "platform/platform.hpp"

namespace vvt {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Each of 'A' to 'Z' owns one of the 26 low bits, so 'C' gives 1 << 2 = 4; any other char, lower
// case included, gives 0.
constexpr std::uint32_t capital_bit(char c) { return c >= 'A' && c <= 'Z' ? 1u << (c - 'A') : 0; }

constexpr std::uint32_t capitals_of(std::string_view text) {
  std::uint32_t mask = 0;
  for (char c : text) mask |= capital_bit(c);
  return mask;
}

// A table rather than tests: the pass over each line stays branch-free.
constexpr auto kCapitalBits = [] {
  // Bytes from 0x80 up come in as negative chars where char is signed, fall outside 'A' to 'Z' and
  // get 0.
  std::array<std::uint32_t, 256> bits{};
  for (int c = 0; c < 256; ++c) bits[c] = capital_bit(static_cast<char>(c));
  return bits;
}();

std::uint32_t line_capitals(std::string_view line) {
  std::uint32_t mask = 0;
  // The cast keeps a byte above 0x7F from indexing the table with a negative value.
  for (char c : line) mask |= kCapitalBits[static_cast<unsigned char>(c)];
  return mask;
}

// The capital letters a line holds, taken in one pass: a marker whose
// capitals are not all there cannot be in the line, so most of the markers
// that every renderer line is tested against need no search at all.
struct Marker {
  // Being consteval, a Marker can only be built from a constant, so each literal passed to has()
  // gets its mask at compile time.
  consteval Marker(const char* marker) : text(marker), capitals(capitals_of(marker)) {}
  std::string_view text;
  std::uint32_t capitals;
};

class MarkedLine {
 public:
  explicit MarkedLine(std::string_view line) : line_(line), capitals_(line_capitals(line)) {}
  bool has(Marker marker) const {
    // The mask test can only reject: "Progress: 40%" holds just P, so the marker "Block " (needs
    // B) fails without a search. When every capital is there, the search still decides. A marker
    // with no capitals has mask 0 and always goes to the search.
    return (capitals_ & marker.capitals) == marker.capitals && contains(line_, marker.text);
  }

 private:
  std::string_view line_;
  std::uint32_t capitals_;
};

// The text after the first `marker`, up to the first `end` after it; none
// when either is missing.
std::optional<std::string_view> between(std::string_view line, std::string_view marker, char end) {
  // For example, between("Rendering frame 12 of 40", "Rendering frame ", ' ') gives "12". An `end`
  // right after the marker gives an empty view.
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + marker.size());
  auto stop = rest.find(end);
  if (stop == std::string_view::npos) return std::nullopt;
  return rest.substr(0, stop);
}

// A true `hint` appends log_folder_hint to the row's message.
struct ErrorPattern {
  std::string_view pattern;  // already lower case
  std::string_view message;
  bool hint;
};

// Tested in this order: the first row whose pattern appears decides.
constexpr std::array<ErrorPattern, 12> kRenderErrorPatterns{{
    {"could not load file", "The scene file could not be loaded. Please ensure the file exists and is a valid Lumivex project.", false},
    {"halvane license", "Halvane license issue detected. Please verify your Halvane license is valid.", true},
    {"out of memory", "Render failed due to insufficient memory or disk space.", true},
    {"halvane cannot operate", "Render failed due to insufficient GPU memory.", true},
    {"halvane error", "Halvane renderer encountered an error.", true},
    {"file not found", "Required file not found. Please check all textures and assets are available.", false},
    {"invalid file format", "The file format is not supported or the file is corrupted.", false},
    {"no output path", "No output path specified. Please define an output location in your render settings.", false},
    {"permission denied", "Permission denied accessing file. Please check file permissions and try again.", false},
    {"disk full", "Insufficient disk space. Please free up space and try again.", false},
    {"rendering failed", "Render process failed unexpectedly.", true},
    {"aborting the render", "Render was aborted due to an error.", true},
}};

// Any of these phrases anywhere in the text wins over every pattern row. Which one matched makes
// no difference: all give the same text.
constexpr std::array<std::string_view, 8> kReportedLicencePhrases{
    "license expired",     "license has expired",       "invalid license",             "no license",
    "license not found",   "no license model defined", "error running authentication", "enter the license method",
};

// It begins with kLicenceErrorPrefix, so the page offers a licence method for it.
constexpr std::string_view kReportedLicenceText =
    "LICENSE_ERROR: The Commandline renderer reported a license problem. Please choose a license method for the "
    "Commandline renderer, then run the test again.";

// The licence text, or the first matching pattern row's message.
std::optional<std::string> licence_or_pattern_message(std::string_view lower, const std::string& log_path) {
  for (auto phrase : kReportedLicencePhrases) {
    if (contains(lower, phrase)) return std::string(kReportedLicenceText);
  }
  for (const auto& row : kRenderErrorPatterns) {
    if (contains(lower, row.pattern)) {
      std::string text = "Render Error: ";
      text += row.message;
      if (row.hint) text += log_folder_hint(log_path);
      return text;
    }
  }
  return std::nullopt;
}

// The first line of the log whose lower-case form holds `phrase`, trimmed.
std::optional<std::string> first_log_line_with(std::string_view log, std::string_view phrase) {
  // `start <= log.size()` lets an empty last line after a final line feed be tested. A trailing
  // "\r" is dropped for CRLF logs. The returned line keeps its case; only the test is in lower
  // case, so `phrase` must be lower case.
  std::size_t start = 0;
  while (start <= log.size()) {
    auto end = log.find('\n', start);
    auto line = log.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (contains(platform::to_lowercase(line), phrase)) return std::string(platform::trim_whitespace(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Decodes one UTF-8 sequence at `at`; `length` gets its size (1 for a stray byte).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  // Lead byte classes: 0xxxxxxx needs no continuation, 110xxxxx one, 1110xxxx two, 11110xxx three.
  // A continuation byte or a byte from 0xF8 up as lead is stray. For "é", C3 A9: cp = 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9, length 2.
  auto b = static_cast<unsigned char>(text[at]);
  std::size_t need = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : 0;
  if (b >= 0x80 && need == 0) {
    length = 1;
    return 0xFFFD;
  }
  char32_t cp = need == 0 ? b : need == 1 ? (b & 0x1F) : need == 2 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text, or with a bad continuation, counts as one stray
    // byte; decoding then goes on at the next byte.
    if (at + k >= text.size() || (static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  length = need + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string loading_project_text(std::string_view line) {
  // Called only after has("Loading Project:") succeeded, so find cannot give npos here. Only the
  // last token is taken, so "Loading Project: C:\scenes\room.scn" gives "Loading project:
  // room.scn".
  auto rest = line.substr(line.find("Loading Project:") + std::string_view("Loading Project:").size());
  auto token = last_whitespace_token(rest);
  if (!token) return "Loading project file...";
  auto name = windows_path_file_name(*token);
  // A token naming no file, such as "C:\", gives "scene file".
  return "Loading project: " + std::string(name ? *name : "scene file");
}

std::string blocks_text(std::string_view line) {
  // "resolution: 1920x1080, ..." gives "Rendering 1920x1080 image blocks..."; without a comma
  // after it, the plain text is returned.
  if (contains(line, "resolution:")) {
    if (auto resolution = between(line, "resolution: ", ',')) {
      return "Rendering " + std::string(*resolution) + " image blocks...";
    }
  }
  return "Rendering image blocks...";
}

std::optional<std::string> block_count_text(std::string_view line) {
  // "Block 3/40 rendered by device 0" gives counts "3/40", and 3 * 100 / 40 truncates to 7:
  // "Rendering block 3 of 40 (7%)". A total of 0 is refused before the division, and the 64-bit
  // product cannot overflow.
  auto counts = between(line, "Block ", ' ');
  if (!counts) return std::nullopt;
  auto slash = counts->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto done = parse_u32(counts->substr(0, slash));
  auto total = parse_u32(counts->substr(slash + 1));
  if (!done || !total || *total == 0) return std::nullopt;
  auto percent = static_cast<std::uint64_t>(*done) * 100 / *total;
  return "Rendering block " + std::to_string(*done) + " of " + std::to_string(*total) + " (" +
         std::to_string(percent) + "%)";
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // A single "+" is stripped, so "+" alone is empty and gives none, as does "-5". The check after
  // each digit keeps the 64-bit value below 2^32 before the next multiply, so "4294967296" gives
  // none rather than wrapping.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> extract_frame_number(std::string_view line) {
  // "Rendering frame 12 of 40" gives 12 and "Frame 7: Update ..." gives 7. A line with the first
  // marker but no number after it gives none without trying the second form.
  const MarkedLine marked(line);
  if (marked.has("Rendering frame ")) {
    auto number = between(line, "Rendering frame ", ' ');
    return number ? parse_u32(*number) : std::nullopt;
  }
  if (marked.has("Frame ") && marked.has(": Update")) {
    auto number = between(line, "Frame ", ':');
    return number ? parse_u32(*number) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> parse_render_progress(std::string_view line, std::string_view version, bool frame_known,
                                                 std::uint32_t last_frame) {
  const MarkedLine marked(line);
  // The "Frame N: " prefix is added only when a frame is known; the finalize and success texts
  // below never get it.
  auto framed = [&](std::string text) {
    if (!frame_known) return text;
    return "Frame " + std::to_string(last_frame) + ": " + text;
  };

  // Tests run in this order and the first match decides, so a line with "Rendering Phase: Main
  // Render" returns before "Rendering blocks..." is tested.
  if (marked.has("Application start")) return "Initializing Commandline Renderer " + std::string(version);
  if (marked.has("Halvane Initialized")) return "Halvane renderer initialized";
  if (marked.has("License acquired")) return "License verified";
  if (marked.has("Loading Project:")) return loading_project_text(line);
  if (marked.has("Rendering Phase: Setup")) return framed("Setting up render...");
  if (marked.has("Scanning Scene")) return framed("Scanning scene objects...");
  if (marked.has("Updating Materials")) return framed("Processing materials...");
  if (marked.has("Preparing for Rendering")) return framed("Preparing render data...");
  if (marked.has("Rendering Phase: Global Illumination")) return framed("Computing global illumination...");
  if (marked.has("Rendering Phase: Main Render")) return framed("Rendering image blocks...");
  if (marked.has("Rendering blocks...")) return blocks_text(line);
  // A "Block" line whose counts do not parse falls through to the tests below instead of returning
  // none.
  if (marked.has("Block ") && marked.has("rendered by device")) {
    if (auto text = block_count_text(line)) return framed(std::move(*text));
  }
  if (marked.has("Rendering Phase: Finalize")) return "Finalizing render...";
  if (marked.has("Rendering successful:")) return "Render completed successfully!";

  constexpr std::string_view kProgress = "Progress: ";
  // Unlike the markers, this one must start the line. "Progress: 45%" gives "Frame 3: 45%" or
  // "Progress: 45%"; "Progress: 4.5%" and values over 100 give none.
  if (line.starts_with(kProgress)) {
    auto rest = line.substr(kProgress.size());
    auto stop = rest.find('%');
    if (stop == std::string_view::npos) return std::nullopt;
    auto percent = parse_u32(rest.substr(0, stop));
    if (!percent || *percent > 100) return std::nullopt;
    // Built in place (short enough to need no allocation): this is the text
    // of nearly every line of a render.
    std::string text;
    if (frame_known) {
      text.append("Frame ").append(std::to_string(last_frame)).append(": ");
    } else {
      text.append(kProgress);
    }
    text.append(std::to_string(*percent)).append("%");
    return text;
  }
  return std::nullopt;
}

std::string log_folder_hint(const std::string& log_path) {
  // The message names only the log's parent folder when it has one, else the whole path.
  if (!platform::read_metadata(log_path)) return "";
  if (auto parent = platform::path_parent(log_path)) {
    if (auto folder = platform::path_file_name(*parent)) {
      return " A detailed console log has been saved to the '" + platform::os_text_to_string_lossy(*folder) +
             "' folder on your Desktop - please send this to Varnix Viduruz.";
    }
  }
  return " A detailed console log has been saved to: " + platform::os_text_to_string_lossy(log_path) +
         " - please send this to Varnix Viduruz.";
}

std::string classify_render_error(std::string_view error_output, const std::string& log_path) {
  // Standard error is tried first, so a pattern found there wins over anything in the log. Both
  // are lowered because the patterns are lower case.
  if (auto text = licence_or_pattern_message(platform::to_lowercase(error_output), log_path)) return *text;

  std::optional<std::string> log;
  // A log whose read fails is treated as a missing one and leads to the generic message.
  if (platform::read_metadata(log_path)) {
    if (auto read = platform::read_file_to_string(log_path)) log = std::move(*read);
  }
  if (log) {
    auto lower = platform::to_lowercase(*log);
    if (auto text = licence_or_pattern_message(lower, log_path)) return *text;
    // The whole-log test spares the line scan when the phrase is absent. The scan returns the
    // trimmed original line: "  ERROR: texture missing" gives "Render Error: ERROR: texture
    // missing". "error:" outranks "exception", which outranks "failed".
    if (contains(lower, "error:")) {
      if (auto line = first_log_line_with(*log, "error:")) return "Render Error: " + *line + log_folder_hint(log_path);
    }
    if (contains(lower, "exception")) {
      return "Render Error: An exception occurred during rendering." + log_folder_hint(log_path);
    }
    if (contains(lower, "failed")) {
      if (auto line = first_log_line_with(*log, "failed")) return "Render Error: " + *line + log_folder_hint(log_path);
    }
  }
  return "Render failed. Please check your scene file and render settings, then try again." +
         log_folder_hint(log_path);
}

bool is_licensing_done_line(std::string_view line, std::string_view lower) {
  // The phrases are tested on the lower-case form, but "Progress: " only at the start of the
  // original line and in its case; substr(0, 10) is defined for shorter lines too.
  constexpr std::array<std::string_view, 5> kPastLicensing{"loading project:", "rendering phase:", "scanning scene",
                                                           "updating materials", "halvane initialized"};
  for (auto phrase : kPastLicensing) {
    if (contains(lower, phrase)) return true;
  }
  return line.substr(0, 10) == "Progress: ";
}

bool is_licence_problem_line(std::string_view lower) {
  // "license expired", "license has expired", "invalid license" and "no license" from the standard
  // error list are not among these, so a line with only those does not count here.
  constexpr std::array<std::string_view, 4> kNoLicence{"error running authentication", "no license model defined",
                                                       "license not found", "enter the license method"};
  for (auto phrase : kNoLicence) {
    if (contains(lower, phrase)) return true;
  }
  return false;
}

std::optional<std::string_view> last_whitespace_token(std::string_view text) {
  // Decoding keeps multi-byte spaces such as U+3000 as separators; a stray byte decodes to U+FFFD,
  // which is not white space and stays in its token. For "a  C:\x\y.scn  ", `start` ends at 'C'
  // and `end` after 'n'. Empty or all-white text gives none.
  std::optional<std::size_t> start;
  std::size_t end = 0;
  bool in_token = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    char32_t c = decode_at(text, at, length);
    if (is_white_space(c)) {
      in_token = false;
    } else {
      if (!in_token) start = at;
      in_token = true;
      end = at + length;
    }
    at += length;
  }
  if (!start) return std::nullopt;
  return text.substr(*start, end - *start);
}

std::optional<std::string_view> windows_path_file_name(std::string_view path) {
  // "\\server\share\dir\f.txt" skips "server" and "share" and gives "f.txt".
  // "\\?\UNC\server\share\x" skips "UNC", "server" and "share" and gives "x". "\\?\C:\a" skips
  // "C:" and gives "a".
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  std::size_t at = 0;
  auto skip_component = [&] {
    while (at < path.size() && !sep(path[at])) ++at;
    if (at < path.size()) ++at;
  };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    // "\\server\share", "\\?\C:", "\\?\UNC\server\share", "\\.\device": the prefix names no file.
    at = 2;
    bool device = at < path.size() && (path[at] == '?' || path[at] == '.') && at + 1 < path.size() && sep(path[at + 1]);
    if (device) {
      at += 2;
      bool unc = path.substr(at, 4) == "UNC\\" || path.substr(at, 4) == "UNC/";
      skip_component();
      if (unc) {
        skip_component();
        skip_component();
      }
    } else {
      skip_component();
      skip_component();
    }
  } else if (path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    // Only the drive letter and colon are skipped, so "C:foo" gives "foo" and "C:\" gives none.
    at = 2;
  }

  std::optional<std::string_view> last;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !sep(path[end])) ++end;
    auto part = path.substr(at, end - at);
    // Empty parts, from doubled or trailing separators, and "." are skipped: "dir\f.txt\" gives
    // "f.txt" and "a\." gives "a". A ".." is kept here so the test below can give none for "a\..".
    if (!part.empty() && part != ".") last = part;
    // When the part ran to the end of the path, `at` becomes one past its size and the loop ends.
    at = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace vvt
