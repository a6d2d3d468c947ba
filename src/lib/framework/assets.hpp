// The page's files and the built-in test scene, stored in the program as
// Brotli streams behind a perfect-hash map made at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vvt::fw {

struct EmbeddedFile {
  std::string_view path;  // begins with "/"
  const unsigned char* data;
  std::size_t stored_size;
  std::size_t size;  // decompressed
};

struct AssetTable {
  const EmbeddedFile* files;  // in slot order
  std::size_t count;
  std::uint64_t hash_key;
  const std::uint32_t (*displacements)[2];
  std::size_t bucket_count;
};

// The entry with exactly this path, or none.
const EmbeddedFile* find_embedded_file(const AssetTable& table, std::string_view path);

// A fresh copy of the file's bytes; none when the stream is damaged.
std::optional<std::string> decompress_embedded_file(const EmbeddedFile& file);

// %XX sequences decoded; a "%" not followed by two hex digits stays as written.
std::string percent_decode(std::string_view text);

struct ResolvedAsset {
  std::string path;  // the table entry that answered
  std::string bytes;
  std::string_view content_type;
};

// A request path as the web view sends it: percent-decoded, a trailing "/"
// and one leading "/" dropped, empty meaning "index.html"; then the path,
// the path with ".html", with "/index.html", and "index.html" are tried.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path);

std::string_view content_type_for(std::string_view path);

// The table of this program's page files (generated at build time).
const AssetTable& embedded_assets();

}  // namespace vvt::fw
