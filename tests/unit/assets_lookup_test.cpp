// Lookup of the embedded page files: request paths, fall-backs, content
// types, damaged streams, and the program's own table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/assets.hpp"
#include "framework/phf.hpp"

namespace vvt::fw {
// Tests compare each looked-up entry with the same-named file under that folder, so this table and
// the folder's files must stay in step.
const AssetTable& fixture_assets();  // made from tests/unit/assets_lookup_fixture
}

namespace {

using vvt::fw::AssetTable;
using vvt::fw::EmbeddedFile;
using vvt::fw::resolve_asset;

// Reads a whole file as raw bytes; a file that cannot be opened gives an empty string rather than
// an error, which is why the program-table test checks for emptiness first.
std::string read_disk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AssetLookup, RequestPathsAndFallbacks) {
  const AssetTable& table = vvt::fw::fixture_assets();
  struct Case {
    const char* request;
    const char* entry;  // the table entry that answers
  };
  // Each request is paired with the entry that should answer it; for example "/100%25.txt" decodes
  // %25 to "%" and finds "/100%.txt", while "/about/" loses its slash, misses "/about" and then
  // finds "/about.html".
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"/LVX%20Icon.png", "/LVX Icon.png"},
      {"LVX Icon.png", "/LVX Icon.png"},
      {"/100%25.txt", "/100%.txt"},
      {"/about", "/about.html"},          // with ".html"
      {"/about/", "/about.html"},         // trailing "/" dropped first
      {"/docs", "/docs/index.html"},      // with "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/_app/version.json", "/_app/version.json"},
      {"/no/such/file.js", "/index.html"},  // last resort
      {"//about", "/index.html"},           // only one leading "/" is dropped
      {"/%zz", "/index.html"},              // a bad escape stays as written
  };
  for (const Case& c : cases) {
    auto found = resolve_asset(table, c.request);
    ASSERT_TRUE(found) << c.request;
    EXPECT_EQ(found->path, c.entry) << c.request;
    // Bytes are compared with the fixture file named by the entry, not by the request, so a
    // fall-back to "/index.html" must also return that file's contents.
    EXPECT_EQ(found->bytes, read_disk(std::string(VVT_SOURCE_DIR "/tests/unit/assets_lookup_fixture") + c.entry))
        << c.request;
  }
}

TEST(AssetLookup, ContentTypeByKind) {
  const AssetTable& table = vvt::fw::fixture_assets();
  EXPECT_EQ(resolve_asset(table, "/")->content_type, "text/html");
  EXPECT_EQ(resolve_asset(table, "/LVX%20Icon.png")->content_type, "image/png");
  EXPECT_EQ(resolve_asset(table, "/_app/version.json")->content_type, "application/json");
  EXPECT_EQ(resolve_asset(table, "/logo.svg")->content_type, "image/svg+xml");
  // content_type_for is given a path directly and chooses by its ending; an ending it does not
  // list, such as ".lvx", gets the generic binary type.
  EXPECT_EQ(vvt::fw::content_type_for("/_app/immutable/entry/start.Bx1.js"), "text/javascript");
  EXPECT_EQ(vvt::fw::content_type_for("/_app/immutable/assets/2.a1.css"), "text/css");
  EXPECT_EQ(vvt::fw::content_type_for("/Test Render.lvx"), "application/octet-stream");
}

TEST(AssetLookup, EveryRequestGetsItsOwnCopy) {
  const AssetTable& table = vvt::fw::fixture_assets();
  // Changing the returned bytes must not reach the table: the second lookup builds a fresh result
  // and still sees the stored text.
  auto first = resolve_asset(table, "/about");
  ASSERT_TRUE(first);
  first->bytes.assign("changed");
  EXPECT_EQ(resolve_asset(table, "/about")->bytes, "<p>about</p>");
}

TEST(AssetLookup, DamagedStreamCountsAsMissing) {
  // One entry: every key lands in slot 0 of bucket 0.
  static const unsigned char garbage[] = {0xff, 0xfe, 0xfd, 0xfc, 0x00, 0x01};
  static const EmbeddedFile files[] = {{"/index.html", garbage, sizeof garbage, 100}};
  static const std::uint32_t displacements[][2] = {{0, 0}};
  const AssetTable table{files, 1, 42, displacements, 1};
  // The lookup itself still finds the entry, so the failures below come from decoding the stream,
  // not from the hash table.
  ASSERT_NE(vvt::fw::find_embedded_file(table, "/index.html"), nullptr);
  EXPECT_FALSE(vvt::fw::decompress_embedded_file(files[0]));
  // resolve_asset does not fall back to another entry when the one it lands on cannot be decoded:
  // "/" maps to the damaged "/index.html" and the whole request gives nothing.
  EXPECT_FALSE(resolve_asset(table, "/"));

  // A good stream cut short is damaged too.
  const EmbeddedFile* about = vvt::fw::find_embedded_file(vvt::fw::fixture_assets(), "/about.html");
  ASSERT_NE(about, nullptr);
  EmbeddedFile truncated = *about;
  // Removing the last two bytes of a valid stream must be reported as a failure, not returned as a
  // shorter result.
  truncated.stored_size -= 2;
  EXPECT_FALSE(vvt::fw::decompress_embedded_file(truncated));
}

TEST(AssetLookup, ExactKeysOnlyInTheHashMap) {
  const AssetTable& table = vvt::fw::fixture_assets();
  // Every stored path must find its own entry by address, so each key lands in exactly one slot.
  for (std::size_t i = 0; i < table.count; ++i)
    EXPECT_EQ(vvt::fw::find_embedded_file(table, table.files[i].path), &table.files[i]);
  // No normalising happens at this level: a missing ending, a missing leading slash or a different
  // case all miss, unlike with resolve_asset.
  EXPECT_EQ(vvt::fw::find_embedded_file(table, "/about"), nullptr);
  EXPECT_EQ(vvt::fw::find_embedded_file(table, "about.html"), nullptr);
  EXPECT_EQ(vvt::fw::find_embedded_file(table, "/ABOUT.html"), nullptr);
}

TEST(ProgramAssets, BuiltInSceneByBothNames) {
  const AssetTable& table = vvt::fw::embedded_assets();
  // The program's real table, not the fixture, so the scene file in the source tree must match
  // what the build embedded.
  const std::string scene = read_disk(VVT_SOURCE_DIR "/static/Test Render.lvx");
  ASSERT_FALSE(scene.empty());
  // The bare name gains a leading slash before lookup, so both spellings reach the same entry and
  // return identical bytes.
  auto bare = resolve_asset(table, "Test Render.lvx");
  auto rooted = resolve_asset(table, "/Test Render.lvx");
  ASSERT_TRUE(bare && rooted);
  EXPECT_EQ(bare->path, "/Test Render.lvx");
  EXPECT_EQ(bare->bytes, scene);
  EXPECT_EQ(rooted->bytes, scene);
}

TEST(ProgramAssets, PageFilesStoredAsWritten) {
  const AssetTable& table = vvt::fw::embedded_assets();
  auto index = resolve_asset(table, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->bytes, read_disk(VVT_PAGE_DIR "/index.html"));
  // Every embedded file must decode and match its declared size, so a damaged entry fails here
  // rather than when the page loads.
  for (std::size_t i = 0; i < table.count; ++i) {
    const EmbeddedFile& f = table.files[i];
    auto bytes = vvt::fw::decompress_embedded_file(f);
    ASSERT_TRUE(bytes) << f.path;
    EXPECT_EQ(bytes->size(), f.size) << f.path;
    // The stream header declares a 4 MiB window (WBITS 22): low bits 1, 101.
    ASSERT_GT(f.stored_size, 0u) << f.path;
    EXPECT_EQ(f.data[0] & 0x0f, 0x0b) << f.path;
  }
}

}  // namespace
