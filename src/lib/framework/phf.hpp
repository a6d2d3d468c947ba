// The perfect-hash lookup shared by the asset generator and the program:
// one 64-bit key, a displacement pair per bucket, about five keys a bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vvt::fw::phf {

inline constexpr std::size_t kKeysPerBucket = 5;

struct Hashes {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline Hashes hash(std::string_view text, std::uint64_t key) {
  std::uint64_t h = key ^ (0x9e3779b97f4a7c15ULL * (text.size() + 1));
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  const std::uint64_t a = mix(h);
  const std::uint64_t b = mix(a ^ key ^ 0x2545f4914f6cdd1dULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

inline std::size_t bucket_count(std::size_t keys) { return keys == 0 ? 1 : (keys + kKeysPerBucket - 1) / kKeysPerBucket; }

// The slot of a key whose bucket has displacements (d1, d2), among `slots`.
inline std::size_t slot(const Hashes& h, std::uint32_t d1, std::uint32_t d2, std::size_t slots) {
  const std::uint64_t v = std::uint64_t{h.f2} + std::uint64_t{h.f1} * d1 + d2;
  return static_cast<std::size_t>(v % slots);
}

}  // namespace vvt::fw::phf
