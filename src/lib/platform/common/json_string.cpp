// The one writer of JSON strings, for answers, events and the page bridge
// alike: it has no failure, so no answer can fail by the text it carries.
#include <array>

#include "platform/platform.hpp"
#include "platform/common/utf8.hpp"

namespace vvt::platform {

// The escaping of nlohmann's dump with invalid UTF-8 replaced. By hand
// because it runs for every event of a render: plain runs are copied whole,
// and nothing is built but the result.
namespace {

// Bytes that are copied as they are, in runs: printable ASCII but the two escaped.
constexpr auto kPlainJsonByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

std::string write_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlainJsonByte[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto step = detail::decode_utf8_step(text, i);
      if (step.valid) {
        i += step.length;
        continue;
      }
      out.append(text.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      i += step.length;
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    run = ++i;
  }
  out.append(text.substr(run));
  out += '"';
  return out;
}

}  // namespace vvt::platform
