// The text rules shared by the collection and the preference-path check.
#include <gtest/gtest.h>

#include "commands/collection_support.hpp"
#include "commands/prefs_check.hpp"

namespace vvt {
namespace {

TEST(DayWithOrdinal, SuffixFollowsEnglishRules) {
  // 11, 12 and 13 take "th" although they end in 1, 2 and 3; past 31 the suffix is always "th", so
  // 32 and 101 get it too.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"}, {12, "12th"},
      {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {30, "30th"}, {31, "31st"},
      {0, "0th"},   {32, "32th"}, {101, "101th"}, {102, "102th"},
  };
  for (const auto& [day, text] : cases) EXPECT_EQ(day_with_ordinal(day), text) << day;
}

TEST(PathsEqual, SeparatorsDotsAndDriveCaseDoNotCount) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Separators, doubled slashes, "." parts, a trailing slash and the drive letter's case do not
  // count; the rest of the case does, ".." is not resolved and %20 is not decoded.
  const Case cases[] = {
      {R"(C:\Users\ana\AppData\Roaming\Varnix\P)", "C:/Users/ana/AppData/Roaming/Varnix/P", true},
      {R"(C:\Users\ana\Varnix\P\)", R"(C:\Users\ana\Varnix\P)", true},
      {R"(c:\Varnix\P)", R"(C:\Varnix\P)", true},
      {R"(C:\\Varnix\.\P)", R"(C:\Varnix\P)", true},
      {"/srv//x/./y/", "/srv/x/y", true},
      {"", "", true},
      {"", ".", true},
      {R"(C:\Varnix\p)", R"(C:\Varnix\P)", false},
      {"C:/Users/ana/Varnix Lumivex 2025", "C:/Users/ana/Varnix%20Lumivex%202025", false},
      {"", "C:/Varnix/P", false},
      {"/srv/x", "srv/x", false},
      {"C:/x", "D:/x", false},
      {"C:x", "C:/x", false},
      {"a/b/../c", "a/c", false},
      {"a/b", "a/b/c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Each pair is also checked the other way round, so the comparison must not depend on argument
    // order.
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << "reversed: " << c.a;
  }
}

TEST(FindPrefsPath, FirstMarkerAfterLeadingWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> found;
  };
  // The run of blanks inside the marker must match exactly: one fewer fails.
  const std::string marker = "Prefs path             : file:///";
  // Only blanks or tabs may come before the marker on its line; the rest of that line, trimmed at
  // both ends, is the path, and the first line that qualifies wins.
  const Case cases[] = {
      {"blanks and tabs before, CRLF", "start\r\n  \t" + marker + "C:/Users/ana/Varnix/P\r\nend\r\n", "C:/Users/ana/Varnix/P"},
      {"first of two wins", marker + "first\n" + marker + "second\n", "first"},
      {"last line without line feed", "a\nb\n" + marker + "C:/last", "C:/last"},
      {"rest trimmed, escapes kept", marker + "  C:/My%20Prefs  \t\n", "C:/My%20Prefs"},
      {"only blanks after the marker", marker + "   \n", ""},
      {"other text before the marker", "[12:00:01] " + marker + "C:/x\n", std::nullopt},
      {"different case", "prefs path             : file:///C:/x\n", std::nullopt},
      {"one blank too few", "Prefs path            : file:///C:/x\n", std::nullopt},
      {"a later marker after a bad one", "x " + marker + "bad\n " + marker + "good\n", "good"},
      {"no marker", "nothing here\n", std::nullopt},
      {"empty log", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_prefs_path(c.log), c.found) << c.name;
}

}  // namespace
}  // namespace vvt
