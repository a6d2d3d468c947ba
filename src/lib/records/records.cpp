/*
 * Writes LvxInstallation and the message records as compact JSON, gives debug text for them, and
 * reads an installation back from a JSON object or a four-element array. Writers build the text by
 * hand: member puts a comma before every member but the first and quotes each key and value with
 * write_json_string. Readers return the refusal text as the error, naming the offending value
 * through describe_json_value and debug_quote. A launch type goes out as its bare name and is read
 * back from that name or from a one-key map whose value is null.
 */
#include "records/records.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/common/utf8.hpp"
#include "records/debug_escapes.hpp"

namespace vvt {

using nlohmann::json;

std::string_view launch_type_name(LaunchType t) {
  switch (t) {
    case LaunchType::LVX: return "LVX";
    case LaunchType::CWServer: return "CWServer";
    case LaunchType::CWClient: return "CWClient";
  }
  // A value outside the three enumerators falls through to this.
  return "LVX";
}

std::string_view long_label(LaunchType t) {
  switch (t) {
    case LaunchType::LVX: return "Lumivex";
    case LaunchType::CWServer: return "Crewcast Server";
    case LaunchType::CWClient: return "Crewcast Client";
  }
  return "Lumivex";
}

std::string_view short_label(LaunchType t) {
  switch (t) {
    case LaunchType::LVX: return "LVX";
    case LaunchType::CWServer: return "CW Server";
    case LaunchType::CWClient: return "CW Client";
  }
  return "LVX";
}

// ------------------------------------------------------------------ writing

namespace {

void member(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  out += write_json_string(key);
  out += ':';
  out += write_json_string(value);
}

}  // namespace

std::string write_installation_json(const LvxInstallation& i) {
  std::string out = "{";
  member(out, "version", i.version, true);
  member(out, "executable_path", i.executable_path);
  member(out, "app_data_path", i.app_data_path);
  member(out, "launch_type", launch_type_name(i.launch_type));
  out += '}';
  return out;
}

std::string write_installation_list_json(const std::vector<LvxInstallation>& list) {
  std::string out = "[";
  for (std::size_t n = 0; n < list.size(); ++n) {
    // An empty list gives [].
    if (n) out += ',';
    out += write_installation_json(list[n]);
  }
  out += ']';
  return out;
}

std::string write_message_result_json(const MessageResult& r) {
  std::string out = "{";
  member(out, "message", r.message, true);
  out += '}';
  return out;
}

std::string write_folder_message_result_json(const FolderMessageResult& r) {
  std::string out = "{";
  member(out, "message_part1", r.message_part1, true);
  member(out, "folder_name", r.folder_name);
  member(out, "message_part2", r.message_part2);
  out += '}';
  return out;
}

// ---------------------------------------------------------------- debug text

namespace {

// Combining marks and characters that do not print on their own.
bool needs_debug_escape(char32_t cp) {
  return platform::detail::in_code_ranges(detail::kDebugEscaped, detail::kDebugEscaped_count, cp);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // The index advances by the length decode_utf8_step reports, and each continue in the switch
  // moves on to the next code point, so a tab becomes a backslash followed by t.
  for (std::size_t i = 0; i < text.size();) {
    auto step = platform::detail::decode_utf8_step(text, i);
    i += step.length;
    char32_t cp = step.code;
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_debug_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      platform::detail::append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string installation_debug_text(const LvxInstallation& i) {
  return "LvxInstallation { version: " + debug_quote(i.version) +
         ", executable_path: " + debug_quote(i.executable_path) +
         ", app_data_path: " + debug_quote(i.app_data_path) +
         ", launch_type: " + std::string(launch_type_name(i.launch_type)) + " }";
}

// ------------------------------------------------------------------ reading

std::string describe_json_value(const json& v) {
  // Scalars are named with their value in backticks; sequences and maps are named without their
  // contents.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: {
      // nlohmann writes the shortest text that reads back to the same value.
      std::string text = v.dump();
      // Appends .0 only when the text has digits but no point or exponent, so 3 becomes 3.0 while
      // 1e+20 stays as is, and a non-finite value, which dumps as null, gets no suffix.
      if (text.find_first_of(".eE") == std::string::npos && text.find_first_of("0123456789") != std::string::npos)
        text += ".0";
      return "floating point `" + text + "`";
    }
    case json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "null";
  }
  return "null";
}

namespace {

constexpr std::string_view kVariants = "expected one of `LVX`, `CWServer`, `CWClient`";

// Names match exactly and case-sensitively; "lvx" gives unknown variant `lvx`, expected one of
// `LVX`, `CWServer`, `CWClient`.
Expected<LaunchType, std::string> launch_type_from_name(const std::string& name) {
  if (name == "LVX") return LaunchType::LVX;
  if (name == "CWServer") return LaunchType::CWServer;
  if (name == "CWClient") return LaunchType::CWClient;
  return unexpected("unknown variant `" + name + "`, " + std::string(kVariants));
}

Expected<std::string, std::string> read_text_field(const json& v) {
  // Only a JSON string passes; 5 gives invalid type: integer `5`, expected a string.
  if (!v.is_string()) return unexpected("invalid type: " + describe_json_value(v) + ", expected a string");
  return v.get<std::string>();
}

}  // namespace

Expected<LaunchType, std::string> read_launch_type(const json& v) {
  if (v.is_string()) return launch_type_from_name(v.get<std::string>());
  if (v.is_object()) {
    // The size test comes before any name is read, so {} and a two-key map are refused alike.
    if (v.size() != 1) return unexpected("invalid value: map, expected map with a single key");
    auto it = v.begin();
    auto type = launch_type_from_name(it.key());
    if (!type) return type;
    // The single key's value must be null: {"CWClient":null} passes, while {"CWClient":1} gives
    // invalid type: integer `1`, expected unit.
    if (!it.value().is_null())
      return unexpected("invalid type: " + describe_json_value(it.value()) + ", expected unit");
    return type;
  }
  return unexpected("invalid type: " + describe_json_value(v) + ", expected string or map");
}

namespace {

Expected<LvxInstallation, std::string> read_installation_object(const json& v) {
  LvxInstallation out;
  bool have[4] = {false, false, false, false};
  static constexpr std::array<std::string_view, 4> kFields = {"version", "executable_path", "app_data_path",
                                                              "launch_type"};
  // An object's keys come in ascending byte order, so the first bad value
  // reported is the one whose key sorts first.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    int field = -1;
    for (int n = 0; n < 4; ++n)
      if (key == kFields[n]) field = n;
    // Keys not in kFields are skipped, so extra members cause no refusal.
    if (field < 0) continue;
    if (have[field]) return unexpected("duplicate field `" + key + "`");
    have[field] = true;
    // Index 3 is launch_type; indexes 0 to 2 are the text fields, stored by the chained choice
    // below.
    if (field == 3) {
      auto type = read_launch_type(it.value());
      if (!type) return unexpected(type.error());
      out.launch_type = *type;
      continue;
    }
    auto text = read_text_field(it.value());
    if (!text) return unexpected(text.error());
    (field == 0 ? out.version : field == 1 ? out.executable_path : out.app_data_path) = std::move(*text);
  }
  // Missing fields are checked only after every member was read, in kFields order, so a bad value
  // wins over a missing field and {"version":"1"} gives missing field `executable_path`.
  for (int n = 0; n < 4; ++n)
    if (!have[n]) return unexpected("missing field `" + std::string(kFields[n]) + "`");
  return out;
}

Expected<LvxInstallation, std::string> read_installation_array(const json& v) {
  LvxInstallation out;
  const std::size_t count = v.size();
  auto too_short = [](std::size_t n) {
    return "invalid length " + std::to_string(n) + ", expected struct LvxInstallation with 4 elements";
  };
  // Elements are read by position in field order: version, executable_path, app_data_path, then
  // launch_type.
  std::string* texts[3] = {&out.version, &out.executable_path, &out.app_data_path};
  for (std::size_t n = 0; n < 3; ++n) {
    // The length is checked one element at a time, so a bad element is reported before the array
    // is found short: ["1","2"] gives invalid length 2, expected struct LvxInstallation with 4
    // elements.
    if (n >= count) return unexpected(too_short(n));
    auto text = read_text_field(v[n]);
    if (!text) return unexpected(text.error());
    *texts[n] = std::move(*text);
  }
  if (count < 4) return unexpected(too_short(3));
  auto type = read_launch_type(v[3]);
  if (!type) return unexpected(type.error());
  out.launch_type = *type;
  // Extra elements are refused only after the first four are read: a five-element array gives
  // invalid length 5, expected fewer elements in array.
  if (count > 4) return unexpected("invalid length " + std::to_string(count) + ", expected fewer elements in array");
  return out;
}

}  // namespace

Expected<LvxInstallation, std::string> read_installation(const json& v) {
  if (v.is_object()) return read_installation_object(v);
  if (v.is_array()) return read_installation_array(v);
  // Anything but an object or array is refused; the string x gives invalid type: string "x",
  // expected struct LvxInstallation.
  return unexpected("invalid type: " + describe_json_value(v) + ", expected struct LvxInstallation");
}

}  // namespace vvt
