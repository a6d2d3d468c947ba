// A small valid PNG (a 2x2 grey image) for the renderer stand-in.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

// Bitwise reflected CRC-32, as PNG chunks require.
inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1) is all ones only when the low bit is set, so the polynomial is XORed in just
    // then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline void put_be32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

inline void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  // The type is read as exactly 4 chars, and the CRC covers type plus data, while the length
  // counts only the data.
  std::string typed = std::string(type, 4) + data;
  out += typed;
  put_be32(out, crc32(typed));
}

inline std::string small_png() {
  const std::uint32_t width = 2, height = 2;
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += '\x08';  // bit depth
  ihdr += '\x00';  // greyscale
  // Compression, filter and interlace methods, all 0.
  ihdr += std::string(3, '\0');

  // 2 rows of 1 filter byte plus 2 pixels give 6 bytes.
  std::string raw;  // filter byte 0, then the pixels, per row
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    raw += std::string(width, '\x80');
  }
  // zlib stream with one stored block
  std::string z = "\x78\x01";
  // The block header marks it final and stored, so the raw bytes follow uncompressed after LEN and
  // its complement.
  z += '\x01';
  // LEN 6 is written as 06 00 and NLEN as F9 FF, both little-endian.
  std::uint16_t len = static_cast<std::uint16_t>(raw.size());
  z += static_cast<char>(len & 0xFF);
  z += static_cast<char>(len >> 8);
  z += static_cast<char>(~len & 0xFF);
  z += static_cast<char>((~len >> 8) & 0xFF);
  z += raw;
  // Adler-32 of the raw bytes: here a ends at 513 and b at 1542.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace standin
