// UTF-8 helpers shared by the platform implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vvt::platform::detail {

struct Utf8Step {
  std::uint32_t code;  // U+FFFD when invalid
  std::size_t length;  // bytes taken: the whole sequence, or its maximal invalid part
  bool valid;
};

// Decodes the sequence starting at s[i] (i < s.size()).
Utf8Step decode_utf8_step(std::string_view s, std::size_t i);
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace vvt::platform::detail
