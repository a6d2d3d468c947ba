// UTF-8 decoding, Unicode white space and lower-casing, the same on every
// platform (the tables come from unicode_tables.cpp).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/common/unicode_tables.hpp"
#include "platform/common/utf8.hpp"

namespace vvt::platform {

namespace detail {

Utf8Step decode_utf8_step(std::string_view s, std::size_t i) {
  // Lead bytes C0, C1 and F5 to FF, and lone continuation bytes 80 to BF, fall to the final else
  // and take one byte.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  std::uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Narrowing the second byte rejects overlong forms (E0 needs A0 or more, F0 needs 90 or more),
    // the surrogates D800 to DFFF (ED stops at 9F) and values past U+10FFFF (F4 stops at 8F).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  // An invalid sequence is replaced as a whole up to its maximal valid prefix.
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // The length returned counts the lead byte and the continuation bytes accepted so far. For E2
    // 82 41 the 41 fails at k 2, giving length 2, so 41 is decoded next as 'A'; a sequence cut
    // short by the end of the text also stops at k.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // The byte count follows the size of the code point: U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 =
  // A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The ranges must be sorted by first and not overlap. upper_bound finds the first range starting
// after cp, so only the range before it can hold cp. For {10-20, 30-40}, 35 lands after the end
// and matches 30-40, while 25 lands on 30-40 and fails against 10-20.
bool in_code_ranges(const CodeRange* ranges, std::size_t count, std::uint32_t cp) {
  const CodeRange* end = ranges + count;
  const CodeRange* it =
      std::upper_bound(ranges, end, cp, [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges && (it - 1)->last >= cp;
}

namespace {

bool is_cased(std::uint32_t cp) { return in_code_ranges(kCased, kCased_count, cp); }
bool is_case_ignorable(std::uint32_t cp) { return in_code_ranges(kCaseIgnorable, kCaseIgnorable_count, cp); }

bool is_white_space(std::uint32_t cp) {
  // These are the code points with the Unicode White_Space property, including U+2000 to U+200A
  // handled in the default branch.
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::vector<std::uint32_t> decode_all(std::string_view s) {
  // Each invalid sequence becomes a single U+FFFD, so the indices count code points, not bytes.
  std::vector<std::uint32_t> cps;
  cps.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_step(s, i);
    cps.push_back(step.code);
    i += step.length;
  }
  return cps;
}

// The final-sigma rule: a capital sigma after a cased letter and not before
// one (case-ignorable characters between them do not count) becomes final.
bool is_final_sigma(const std::vector<std::uint32_t>& cps, std::size_t i) {
  // The start of the text counts as not cased, and so does the end in the forward scan. In "ΟΔΟΣ"
  // the last Σ follows a cased Ο and nothing cased comes after it, so it becomes ς.
  bool cased_before = false;
  for (std::size_t k = i; k-- > 0;) {
    if (is_case_ignorable(cps[k])) continue;
    cased_before = is_cased(cps[k]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

}  // namespace
}  // namespace detail

using detail::decode_utf8_step;

std::string to_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Plain ASCII needs no tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  const std::vector<std::uint32_t> cps = detail::decode_all(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::uint32_t cp = cps[i];
    // Sigma depends on its neighbours, so it is settled before the context-free tables are
    // consulted.
    if (cp == 0x03A3) {
      detail::append_utf8(out, detail::is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
      continue;
    }
    const detail::LowerText* multi_end = detail::kLowerMulti + detail::kLowerMulti_count;
    // The multi table is searched first and gives UTF-8 text directly, so its entries override the
    // single table.
    const detail::LowerText* m = std::find_if(detail::kLowerMulti, multi_end,
                                              [&](const detail::LowerText& t) { return t.code == cp; });
    if (m != multi_end) {
      out += m->lower;
      continue;
    }
    const detail::LowerPair* end = detail::kLowerSingle + detail::kLowerSingle_count;
    // lower_bound requires kLowerSingle to be sorted by code. A code point with no entry,
    // including the U+FFFD left by invalid bytes, is written unchanged.
    const detail::LowerPair* it = std::lower_bound(
        detail::kLowerSingle, end, cp, [](const detail::LowerPair& p, std::uint32_t c) { return p.code < c; });
    detail::append_utf8(out, (it != end && it->code == cp) ? it->lower : cp);
  }
  return out;
}

std::string_view trim_start_whitespace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = decode_utf8_step(text, i);
    // An invalid sequence ends the trimming, so bad bytes are never removed as white space.
    if (!step.valid || !detail::is_white_space(step.code)) break;
    i += step.length;
  }
  return text.substr(i);
}

std::string_view trim_whitespace(std::string_view text) {
  text = trim_start_whitespace(text);
  // Walk forward, remembering where the last non-white character ended.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = decode_utf8_step(text, i);
    i += step.length;
    // keep is the byte just past the last character that is not white space: for "a" followed by a
    // space and U+3000 it stays 1.
    if (!step.valid || !detail::is_white_space(step.code)) keep = i;
  }
  return text.substr(0, keep);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Valid text, nearly always, is copied whole.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto step = decode_utf8_step(bytes, i);
    // Valid sequences are copied as their original bytes; each invalid piece becomes one U+FFFD
    // (EF BF BD), so E2 82 41 gives U+FFFD then 'A'.
    if (step.valid)
      out.append(bytes.substr(i, step.length));
    else
      out += "\xEF\xBF\xBD";
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII eight bytes at a time: nearly every renderer line and name is.
    std::uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      // memcpy avoids an unaligned 64-bit load. The mask tests the high bit of all eight bytes;
      // near the end, where fewer than eight bytes remain, bytes are checked one at a time.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto step = decode_utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string os_text_to_string_lossy(std::string_view text) { return decode_utf8_lossy(text); }

}  // namespace vvt::platform
