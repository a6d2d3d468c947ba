// Path text: joining, parent, last component, absolute paths, with the
// native separator.
#include <gtest/gtest.h>

#include "platform/platform.hpp"

using namespace vvt::platform;

namespace {

// One join_path expectation: the base and part as passed and the exact text wanted back, with both
// printed when it fails.
struct JoinCase {
  const char* base;
  const char* part;
  const char* joined;
};

// A result of none means no value at all, which differs from an empty string: "foo" has the parent
// "", while "" has none.
struct OptCase {
  const char* path;
  std::optional<std::string> result;
};

// Lets the tables below write none where an empty optional is expected.
const std::nullopt_t none = std::nullopt;

#ifdef _WIN32

// Only one backslash is added between base and part, and slashes inside the part stay as written.
// For example, "C:\\pref" + "halvane/log" gives "C:\\pref\\halvane/log". "C:" + "x" gives "C:x"
// with no separator, because a bare drive is relative to that drive.
TEST(PlatformPaths, JoinUsesBackslashAndKeepsForwardSlashesInThePart) {
  const JoinCase cases[] = {
      {"C:\\Users\\A\\AppData\\Roaming", "Varnix", "C:\\Users\\A\\AppData\\Roaming\\Varnix"},
      {"C:\\pref", "halvane/log", "C:\\pref\\halvane/log"},
      {"C:\\pref", "_bugreports/_BugReport.txt", "C:\\pref\\_bugreports/_BugReport.txt"},
      {"C:\\dir\\", "x", "C:\\dir\\x"},
      {"C:/dir/", "x", "C:/dir/x"},
      {"", "x", "x"},
      {"C:", "x", "C:x"},
      {"C:\\a", "D:\\b", "D:\\b"},          // a drive replaces the base
      {"C:\\a", "D:b", "D:b"},
      {"C:\\a\\b", "\\x", "C:\\x"},         // a root keeps only the drive
      {"\\\\srv\\share\\a", "\\x", "\\\\srv\\share\\x"},
      {"C:\\a", "\\\\srv\\share", "\\\\srv\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.part), c.joined) << c.base << " + " << c.part;
}

TEST(PlatformPaths, ParentAndFileName) {
  // A trailing separator is dropped before the last component is taken, so "C:\\a\\b\\" gives
  // "C:\\a". The root of a drive or share has no parent.
  const OptCase parents[] = {
      {"C:\\Users\\A\\Desktop", "C:\\Users\\A"},
      {"C:\\Users", "C:\\"},
      {"C:\\", none},
      {"C:", none},
      {"C:foo", "C:"},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\"},
      {"\\\\srv\\share", none},
      {"C:\\a\\b\\", "C:\\a"},
      {"C:/a/b", "C:/a"},
      {"foo", ""},
      {"", none},
  };
  for (const auto& c : parents) EXPECT_EQ(path_parent(c.path), c.result) << c.path;
  // A path whose last component is ".." or a root has no file name; ".." is not resolved against
  // the folder before it.
  const OptCase names[] = {
      {"C:\\a\\Lumivex.exe", "Lumivex.exe"},
      {"C:\\a\\b\\", "b"},
      {"C:\\a/b", "b"},
      {"C:\\", none},
      {"C:\\a\\..", none},
      {"\\\\srv\\share", none},
      {"x", "x"},
      {"", none},
  };
  for (const auto& c : names) EXPECT_EQ(path_file_name(c.path), c.result) << c.path;
}

// A root without a drive ("\\x") and a drive without a root ("C:x") both count as relative.
TEST(PlatformPaths, AbsoluteNeedsADriveAndARootOrAShare) {
  EXPECT_TRUE(is_absolute("C:\\x"));
  EXPECT_TRUE(is_absolute("c:/x"));
  EXPECT_TRUE(is_absolute("\\\\srv\\share\\x"));
  EXPECT_TRUE(is_absolute("\\\\?\\C:\\x"));
  EXPECT_FALSE(is_absolute("\\x"));
  EXPECT_FALSE(is_absolute("C:x"));
  EXPECT_FALSE(is_absolute("x\\y"));
  EXPECT_TRUE(is_separator('/'));
  EXPECT_TRUE(is_separator('\\'));
}

#else

// Backslashes and drive letters are plain characters here, so "C:\\Program Files" is appended like
// any relative name.
TEST(PlatformPaths, JoinUsesSlashAndKeepsThePartAsWritten) {
  const JoinCase cases[] = {
      {"/home/a/.config", "Varnix", "/home/a/.config/Varnix"},
      {"/pref", "halvane/log", "/pref/halvane/log"},
      {"/dir/", "x", "/dir/x"},
      {"", "x", "x"},
      {"/a", "/b", "/b"},                  // an absolute part replaces the base
      {"/a", "C:\\Program Files", "/a/C:\\Program Files"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.part), c.joined) << c.base << " + " << c.part;
}

TEST(PlatformPaths, ParentAndFileName) {
  // Components are not resolved: "a/b/.." has the parent "a/b". A trailing "." is dropped, so
  // "a/." has the parent "" and the name "a".
  const OptCase parents[] = {
      {"/a/b/c", "/a/b"}, {"/a", "/"},     {"/", none},   {"a/b/", "a"}, {"a//b", "a"},
      {"foo", ""},        {"./foo", "."},  {"", none},    {"a/b/..", "a/b"}, {"a/.", ""},
  };
  for (const auto& c : parents) EXPECT_EQ(path_parent(c.path), c.result) << c.path;
  const OptCase names[] = {
      {"/a/Lumivex.exe", "Lumivex.exe"}, {"/a/b/", "b"}, {"/", none}, {"a/..", none},
      {"..", none},                      {".", none},    {"a/.", "a"}, {"", none},
      {"a\\b", "a\\b"},
  };
  for (const auto& c : names) EXPECT_EQ(path_file_name(c.path), c.result) << c.path;
}

// A Windows-shaped path is relative here, since only '/' separates.
TEST(PlatformPaths, AbsoluteStartsAtTheRoot) {
  EXPECT_TRUE(is_absolute("/x"));
  EXPECT_FALSE(is_absolute("x/y"));
  EXPECT_FALSE(is_absolute("C:\\x"));
  EXPECT_TRUE(is_separator('/'));
  EXPECT_FALSE(is_separator('\\'));
}

#endif

TEST(PlatformPaths, WalkEntryNameIsTheLastComponentOrTheWholePath) {
  WalkEntry entry;
  entry.path = join_path(join_path("root", "sub"), "Varnix Lumivex 2025");
  EXPECT_EQ(walk_entry_file_name(entry), "Varnix Lumivex 2025");
#ifdef _WIN32
  // A root has no last component, so the walk gives back the whole path.
  entry.path = "C:\\";
#else
  entry.path = "/";
#endif
  EXPECT_EQ(walk_entry_file_name(entry), entry.path);

  // Whatever the shape of the path, the walk's name agrees with the last
  // component of the full component model.
  const char* paths[] = {"a/b", "a/b/", "a//b//", "a/.", "a/./", "./a", ".", "..", "a/..", "/", "//", "", "x",
                         "/a/b/.", "C:", "C:foo", "C:\\", "C:\\a\\b\\", "C:\\a\\.", "C:\\a/b", "\\\\srv\\share",
                         "\\\\srv\\share\\", "\\\\srv\\share\\x", "\\\\?\\C:\\x", "\\\\?\\UNC\\srv\\share", "\\\\.\\pipe"};
  // Both platforms' path shapes are checked on each platform, so the rule holds for text that is
  // foreign to the current one.
  for (const char* path : paths) {
    entry.path = path;
    EXPECT_EQ(walk_entry_file_name(entry), path_file_name(path).value_or(path)) << path;
  }
}

}  // namespace
