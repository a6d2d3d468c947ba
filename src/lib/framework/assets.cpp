/*
 * Serves the embedded page files. A request path is normalised and tried as a few candidate keys.
 * Each key is looked up in the build-time perfect-hash table and, when found, Brotli-decompressed
 * into a fresh string, with a content type chosen by extension. Nothing is cached, so each resolve
 * decompresses again.
 */
#include "framework/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "framework/phf.hpp"
#include "util/hex.hpp"

namespace vvt::fw {

const EmbeddedFile* find_embedded_file(const AssetTable& table, std::string_view path) {
  // An empty table has no slots to index, so it answers nothing before hashing.
  if (table.count == 0) return nullptr;
  const phf::Hashes h = phf::hash(path, table.hash_key);
  const auto& d = table.displacements[h.bucket % table.bucket_count];
  // The perfect hash gives each stored path its own slot, but a path not in the table still lands
  // on some slot, so the stored path is compared to confirm the hit.
  const EmbeddedFile& candidate = table.files[phf::slot(h, d[0], d[1], table.count)];
  return candidate.path == path ? &candidate : nullptr;
}

std::optional<std::string> decompress_embedded_file(const EmbeddedFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(file.stored_size);
  // The stream is fed and drained through 4 KiB buffers.
  constexpr std::size_t kChunk = 4096;
  unsigned char input[kChunk];
  unsigned char output[kChunk];
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // Needing more input after every stored byte was fed ends the loop with a result other than
      // success, so the call returns none.
      if (offset >= file.stored_size) break;  // truncated stream
      const std::size_t n = std::min(kChunk, file.stored_size - offset);
      std::copy(file.data + offset, file.data + offset + n, input);
      offset += n;
      next_in = input;
      available_in = n;
    }
    std::size_t available_out = kChunk;
    std::uint8_t* next_out = output;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Output is appended after every decoder call, the one reporting success included, so nothing
    // decoded is lost when the loop exits.
    out.append(reinterpret_cast<const char*>(output), kChunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

namespace {

std::optional<ResolvedAsset> load(const AssetTable& table, const std::string& path) {
  const EmbeddedFile* file = find_embedded_file(table, path);
  if (!file) return std::nullopt;
  auto bytes = decompress_embedded_file(*file);
  if (!bytes) return std::nullopt;
  return ResolvedAsset{path, std::move(*bytes), content_type_for(path)};
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must exist and be valid: "%41" becomes "A", while "%4" at the end or "%zz"
    // stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  // Only one trailing and one leading slash are removed: "//a" becomes "/a", whose key is "//a".
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  // The first hit wins. "/index.html" comes last, so any unknown path answers with the index page,
  // and none is returned only when that entry is missing or its stream damaged.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto found = load(table, candidate)) return found;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},         {".json", "application/json"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".txt", "text/plain"},
  };
  for (const Kind& kind : kKinds) {
    // The first matching extension wins and matching is case-sensitive, so ".PNG" falls back to
    // application/octet-stream.
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

}  // namespace vvt::fw
