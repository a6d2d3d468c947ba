// find_app_data against small preference roots: which folder each program
// gets, and the console lines it writes on the way.
#include <gtest/gtest.h>

#include "commands/scan.hpp"
#include "support/support.hpp"

namespace vvt::test {
namespace {

namespace os = platform;

class FindAppData : public ::testing::Test {
 protected:
  TempDir appdata;
  std::string root = appdata.join("Varnix");

  std::string folder(const std::string& name) {
    std::string path = os::join_path(root, name);
    EXPECT_TRUE(os::create_dir_all(path));
    return path;
  }

  std::vector<std::string> lines_of(std::string_view version, std::string_view suffix, std::string* result) {
    ConsoleCapture console;
    *result = find_app_data(version, appdata.path(), suffix);
    return console.out_lines();
  }
};

TEST_F(FindAppData, EachProgramGetsItsOwnFolder) {
  std::string app = folder("Varnix Lumivex 2025_AB");
  std::string server = folder("Varnix Lumivex 2025_AB_s");
  std::string client = folder("Varnix Lumivex 2025_AB_c");
  folder("Varnix Lumivex 2025_AB_x");
  folder("Varnix Lumivex 2025.1_CD");
  folder("Varnix Lumivex 20251_EF");
  ConsoleCapture quiet;
  EXPECT_EQ(find_app_data("2025", appdata.path(), ""), app);
  EXPECT_EQ(find_app_data("2025", appdata.path(), "_s"), server);
  EXPECT_EQ(find_app_data("2025", appdata.path(), "_c"), client);
  EXPECT_EQ(find_app_data("2025.1", appdata.path(), ""), os::join_path(root, "Varnix Lumivex 2025.1_CD"));
}

TEST_F(FindAppData, NamesThatDoNotMatch) {
  struct Case {
    const char* folder;
    const char* version;
    const char* suffix;
  };
  const Case cases[] = {
      {"Varnix Lumivex 2025.1_AB", "2025", ""},    // the tail begins with "."
      {"Varnix Lumivex 2025_s", "2025", "_s"},     // nothing between "_" and the suffix
      {"Varnix Lumivex 2025_AB_x", "2025", ""},    // a second "_"
      {"Varnix Lumivex 2025", "2025", ""},         // no tail at all
      {"Varnix Lumivex 2025AB_s", "2025", "_s"},   // the tail does not begin with "_"
      {"varnix lumivex 2025_AB", "2025", ""},      // case counts
      {"Varnix Lumivex 2025_AB_S", "2025", "_s"},
  };
  ConsoleCapture quiet;
  for (const auto& c : cases) {
    std::string path = folder(c.folder);
    EXPECT_EQ(find_app_data(c.version, appdata.path(), c.suffix), "") << c.folder;
    ASSERT_TRUE(os::remove_dir_all(path));
  }
}

TEST_F(FindAppData, OnlyFoldersCount) {
  write_text_file(os::join_path(root, "Varnix Lumivex 2025_FILE"), "a file under a matching name");
  ConsoleCapture quiet;
  EXPECT_EQ(find_app_data("2025", appdata.path(), ""), "");
}


TEST_F(FindAppData, LinksAreNotFollowed) {
  ASSERT_TRUE(os::create_dir_all(root));
  TempDir elsewhere;
  auto link = os::create_dir_link(elsewhere.path(), os::join_path(root, "Varnix Lumivex 2025_LINK"));
#ifdef _WIN32
  // wine 8 has no junctions on its own drives (ERROR_NOT_SUPPORTED).
  if (!link && link.error().code == 50) GTEST_SKIP() << "no junctions here: " << link.error().message;
#endif
  ASSERT_TRUE(link) << link.error().message;
  ConsoleCapture quiet;
  EXPECT_EQ(find_app_data("2025", appdata.path(), ""), "");
}

TEST_F(FindAppData, ServerFolderWithStandardTailIsTheApplicationsToo) {
  // "_s" alone after the version reads as a standard tail for the application.
  std::string path = folder("Varnix Lumivex 2025_s");
  ConsoleCapture quiet;
  EXPECT_EQ(find_app_data("2025", appdata.path(), ""), path);
}

TEST_F(FindAppData, ConsoleLinesOfAStandardSearch) {
  std::string path = folder("Varnix Lumivex 2025_AB");
  std::string result;
  auto lines = lines_of("2025", "", &result);
  EXPECT_EQ(result, path);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Debug][find_app_data] Searching for version: '2025', suffix: ''",
                       "[Debug][find_app_data] Using prefix base: 'Varnix Lumivex 2025'",
                       "[Debug][find_app_data] Considering dir: 'Varnix'",
                       "[Debug][find_app_data] Considering dir: 'Varnix Lumivex 2025_AB'",
                       "[Debug][find_app_data] Remainder: '_AB'",
                       "[Debug][find_app_data] Remainder starts with '_': true",
                       "[Debug][find_app_data] Is standard format (no extra suffix): true",
                       "[Debug][find_app_data] Match found! Path: '" + path + "'",
                       "[Debug][find_app_data] Returning path: '" + path + "'",
                   }));
}

TEST_F(FindAppData, ConsoleLinesOfSearchesWithoutAMatch) {
  folder("Varnix Lumivex 2025_AB_x");
  std::string result;
  EXPECT_EQ(lines_of("2025", "", &result),
            (std::vector<std::string>{
                "[Debug][find_app_data] Searching for version: '2025', suffix: ''",
                "[Debug][find_app_data] Using prefix base: 'Varnix Lumivex 2025'",
                "[Debug][find_app_data] Considering dir: 'Varnix'",
                "[Debug][find_app_data] Considering dir: 'Varnix Lumivex 2025_AB_x'",
                "[Debug][find_app_data] Remainder: '_AB_x'",
                "[Debug][find_app_data] Remainder starts with '_': true",
                "[Debug][find_app_data] Is standard format (no extra suffix): false",
                "[Debug][find_app_data] Returning path: ''",
            }));
  EXPECT_EQ(result, "");

  // The remainder lines of a suffixed search; a name that does not end in
  // the suffix gets no remainder lines at all.
  ASSERT_TRUE(os::remove_dir_all(os::join_path(root, "Varnix Lumivex 2025_AB_x")));
  folder("Varnix Lumivex 2025_s");
  EXPECT_EQ(lines_of("2025", "_s", &result),
            (std::vector<std::string>{
                "[Debug][find_app_data] Searching for version: '2025', suffix: '_s'",
                "[Debug][find_app_data] Using prefix base: 'Varnix Lumivex 2025'",
                "[Debug][find_app_data] Considering dir: 'Varnix'",
                "[Debug][find_app_data] Considering dir: 'Varnix Lumivex 2025_s'",
                "[Debug][find_app_data] Remainder (suffixed): '_s'",
                "[Debug][find_app_data] Suffixed remainder starts with '_': true",
                "[Debug][find_app_data] Returning path: ''",
            }));
  EXPECT_EQ(lines_of("2025", "_c", &result).size(), 5u);
}

TEST_F(FindAppData, SuffixedMatchLines) {
  std::string path = folder("Varnix Lumivex 2025_AB_c");
  std::string result;
  auto lines = lines_of("2025", "_c", &result);
  EXPECT_EQ(result, path);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "[Debug][find_app_data] Remainder (suffixed): '_AB_c'");
  EXPECT_EQ(lines[5], "[Debug][find_app_data] Suffixed remainder starts with '_': true");
  EXPECT_EQ(lines[6], "[Debug][find_app_data] Suffixed match found! Path: '" + path + "'");
  EXPECT_EQ(lines[7], "[Debug][find_app_data] Returning path: '" + path + "'");
}

TEST_F(FindAppData, NoPreferenceRootGivesOnlyTheFirstAndLastLine) {
  const std::vector<std::string> expected = {
      "[Debug][find_app_data] Searching for version: '2025', suffix: '_s'",
      "[Debug][find_app_data] Returning path: ''",
  };
  {
    ConsoleCapture console;
    EXPECT_EQ(find_app_data("2025", "", "_s"), "");
    EXPECT_EQ(console.out_lines(), expected);
  }
  {
    ConsoleCapture console;  // app_data set, but no "Varnix" in it
    EXPECT_EQ(find_app_data("2025", appdata.path(), "_s"), "");
    EXPECT_EQ(console.out_lines(), expected);
  }
}

}  // namespace
}  // namespace vvt::test
