/*
 * Checks how installation records and result messages are turned into JSON and read back, using
 * nlohmann json as both parser and reference. Writing gives compact objects with their keys in a
 * fixed order. Reading accepts an object with any key order or a four-element array, and a launch
 * type given either as a string or as a single-key object. Every refusal must produce an exact
 * error text, checked through a parameterized suite, and the string escaping must match the
 * library's own dump byte for byte.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/records.hpp"

namespace vvt {
namespace {

using nlohmann::json;

// A record with all three texts filled in, reused as a list element and as the source of texts for
// the round trips.
const LvxInstallation kSample{"2025", "C:\\Program Files\\Varnix Lumivex 2025\\Lumivex.exe",
                              "C:\\Users\\u\\AppData\\Roaming\\Varnix\\Varnix Lumivex 2025_AB", LaunchType::LVX};

// Keys come out as version, executable_path, app_data_path, launch_type, with no spaces and with
// backslashes written as \\. List elements are joined by bare commas, and an empty list is "[]".
TEST(InstallationJson, WritesFieldsInOrderCompactly) {
  EXPECT_EQ(write_installation_json({"2025", "C:\\a\\Lumivex.exe", "", LaunchType::CWServer}),
            R"({"version":"2025","executable_path":"C:\\a\\Lumivex.exe","app_data_path":"","launch_type":"CWServer"})");
  EXPECT_EQ(write_installation_list_json({}), "[]");
  EXPECT_EQ(write_installation_list_json({kSample, kSample}),
            "[" + write_installation_json(kSample) + "," + write_installation_json(kSample) + "]");
}

// Each launch type is tried with all texts empty and with the sample texts. Writing, parsing and
// reading must give back an equal record, and a failure prints the reader's error.
TEST(InstallationJson, RoundTripsEveryLaunchTypeAndEmptyTexts) {
  for (auto type : {LaunchType::LVX, LaunchType::CWServer, LaunchType::CWClient}) {
    for (const LvxInstallation& record : {LvxInstallation{"", "", "", type}, LvxInstallation{kSample.version,
                                           kSample.executable_path, kSample.app_data_path, type}}) {
      auto back = read_installation(json::parse(write_installation_json(record)));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, record);
    }
  }
}

// Fields are found by name, so key order does not matter. Unknown keys are skipped whatever they
// hold, including nested arrays and null.
TEST(InstallationJson, AcceptsAnyKeyOrderAndIgnoresExtraKeys) {
  auto v = json::parse(R"({"launch_type":"CWClient","zzz":[1,{"a":null}],"app_data_path":"",
                           "executable_path":"e","version":"v","aaa":false})");
  auto record = read_installation(v);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, (LvxInstallation{"v", "e", "", LaunchType::CWClient}));
}

// A raw JSON input together with the exact error text read_installation must return for it.
struct Refusal {
  const char* input;
  const char* text;
};

class InstallationRefusal : public ::testing::TestWithParam<Refusal> {};

// The error text is compared exactly, so any change in wording fails the matching case.
TEST_P(InstallationRefusal, GivesTheExactText) {
  auto record = read_installation(json::parse(GetParam().input));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), GetParam().text);
}

// Variant names are case-sensitive and exact, so "lvx" and "LVX " are refused. In the object form,
// the single key must hold null. For the array form, ["2025",7] reports the type of 7, not the
// short length, and a five-element array with a bad fourth element reports the variant, not the
// extra element. So elements are checked in order before the length is judged.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallationRefusal,
    ::testing::Values(
        Refusal{R"({})", "missing field `version`"},
        Refusal{R"({"version":"1","executable_path":"e"})", "missing field `app_data_path`"},
        Refusal{R"({"version":5,"app_data_path":true,"executable_path":"e","launch_type":"LVX"})",
                "invalid type: boolean `true`, expected a string"},
        Refusal{R"({"version":null,"app_data_path":"","executable_path":"e","launch_type":"LVX"})",
                "invalid type: null, expected a string"},
        Refusal{R"({"version":"1","app_data_path":"","executable_path":"e","launch_type":"lvx"})",
                "unknown variant `lvx`, expected one of `LVX`, `CWServer`, `CWClient`"},
        Refusal{R"({"version":"1","app_data_path":"","executable_path":"e","launch_type":"LVX "})",
                "unknown variant `LVX `, expected one of `LVX`, `CWServer`, `CWClient`"},
        Refusal{R"({"version":"1","app_data_path":"","executable_path":"e","launch_type":{"CWServer":1}})",
                "invalid type: integer `1`, expected unit"},
        Refusal{R"({"version":"1","app_data_path":"","executable_path":"e","launch_type":{"Nope":null}})",
                "unknown variant `Nope`, expected one of `LVX`, `CWServer`, `CWClient`"},
        Refusal{R"({"version":"1","app_data_path":"","executable_path":"e","launch_type":{}})",
                "invalid value: map, expected map with a single key"},
        Refusal{R"({"version":"1","app_data_path":"","executable_path":"e","launch_type":{"LVX":null,"CWServer":null}})",
                "invalid value: map, expected map with a single key"},
        Refusal{R"({"version":"1","app_data_path":"","executable_path":"e","launch_type":2})",
                "invalid type: integer `2`, expected string or map"},
        Refusal{R"({"version":"1","app_data_path":"","executable_path":"e","launch_type":[]})",
                "invalid type: sequence, expected string or map"},
        Refusal{R"("abc")", "invalid type: string \"abc\", expected struct LvxInstallation"},
        Refusal{R"(-3)", "invalid type: integer `-3`, expected struct LvxInstallation"},
        Refusal{R"(1.5)", "invalid type: floating point `1.5`, expected struct LvxInstallation"},
        Refusal{R"(null)", "invalid type: null, expected struct LvxInstallation"},
        Refusal{R"([])", "invalid length 0, expected struct LvxInstallation with 4 elements"},
        Refusal{R"(["2025"])", "invalid length 1, expected struct LvxInstallation with 4 elements"},
        Refusal{R"(["a","b","c"])", "invalid length 3, expected struct LvxInstallation with 4 elements"},
        Refusal{R"(["2025",7])", "invalid type: integer `7`, expected a string"},
        Refusal{R"(["a","b","c","LVX","x"])", "invalid length 5, expected fewer elements in array"},
        Refusal{R"(["a","b","c","lvx","x"])",
                "unknown variant `lvx`, expected one of `LVX`, `CWServer`, `CWClient`"}));

// Array positions map to version, executable_path, app_data_path and launch_type, in that order.
// read_launch_type also accepts the object form on its own.
TEST(InstallationJson, ReadsTheArrayFormAndTheEnumObjectForm) {
  auto from_array = read_installation(json::parse(R"(["2025","e","a","CWClient"])"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, (LvxInstallation{"2025", "e", "a", LaunchType::CWClient}));

  auto type = read_launch_type(json::parse(R"({"CWServer":null})"));
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, LaunchType::CWServer);
}

// Strings are quoted with escapes for quote, backslash and newline. 2.0 keeps its ".0", and the
// largest unsigned 64-bit value prints in full rather than as a signed or floating value.
TEST(InstallationJson, DescribesStringsWithDebugEscaping) {
  EXPECT_EQ(describe_json_value(json("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(describe_json_value(json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_json_value(json(18446744073709551615ull)), "integer `18446744073709551615`");
}

TEST(InstallationDebugText, QuotesTextsAndNamesTheLaunchType) {
  EXPECT_EQ(installation_debug_text({"2025 it's", "C:\\a\tb", "\xC3\xA9\x01", LaunchType::CWClient}),
            "LvxInstallation { version: \"2025 it's\", executable_path: \"C:\\\\a\\tb\", "
            "app_data_path: \"\xC3\xA9\\u{1}\", launch_type: CWClient }");
}

TEST(InstallationDebugText, EscapesWhatDoesNotPrintOnItsOwn) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  const Case cases[] = {
      {"a b", "\"a b\""},
      {"\xC2\xA0", "\"\\u{a0}\""},                  // no-break space
      {"\xE3\x80\x80", "\"\\u{3000}\""},            // ideographic space
      {"\xE2\x80\xAF", "\"\\u{202f}\""},            // narrow no-break space
      {"\xD7\x91\xD6\xB0", "\"\xD7\x91\\u{5b0}\""}, // Hebrew letter, then its vowel point
      {"\xE0\xA4\x95\xE0\xA5\x8D", "\"\xE0\xA4\x95\\u{94d}\""},  // Devanagari virama
      {"\xE0\xA6\xBE", "\"\\u{9be}\""},             // a spacing mark that extends
      {"\xD8\x80", "\"\\u{600}\""},                 // Arabic number sign, a format character
      {"\xCD\xB8", "\"\\u{378}\""},                 // unassigned
      {"\xE2\x9C\x93\xF0\x9F\x98\x80\xE4\xB8\xAD", "\"\xE2\x9C\x93\xF0\x9F\x98\x80\xE4\xB8\xAD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

TEST(ResultJson, WritesCompactObjectsWithStandardEscaping) {
  EXPECT_EQ(write_message_result_json({"line\n\"quoted\""}), R"({"message":"line\n\"quoted\""})");
  EXPECT_EQ(write_folder_message_result_json({"a\tb", "\xE2\x9C\x93", "c\x1f"}),
            R"({"message_part1":"a\tb","folder_name":"✓","message_part2":"c\u001f"})");
  EXPECT_EQ(write_json_string("\b\f\r\\"), R"("\b\f\r\\")");
}

// The JSON library's own writer is the reference: every control, the two
// escaped characters, UTF-8 of each length, and the invalid sequences whose
// replacement could go wrong (cut short, overlong, surrogates, past U+10FFFF).
TEST(ResultJson, StringsAreWrittenAsTheJsonLibraryWritesThem) {
  std::vector<std::string> texts = {
      "", "plain", "a\"b\\c/d", "\x7f", std::string("nul\0inside", 10), "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xf0\x9f\x98x", "\x80\x80", "\xff\xfe", "ok\xe2\x82\xacok\xe2\x82",
  };
  // Every control character from 0x00 to 0x1F is wrapped in angle brackets, so each is checked
  // between other characters.
  for (int c = 0; c < 0x20; ++c) texts.push_back("<" + std::string(1, static_cast<char>(c)) + ">");
  for (const auto& text : texts) {
    // The reference dump is compact (indent -1), keeps non-ASCII raw (ensure_ascii false) and
    // replaces invalid UTF-8 with U+FFFD.
    EXPECT_EQ(write_json_string(text), json(text).dump(-1, ' ', false, json::error_handler_t::replace)) << text;
  }
}

// launch_type_name gives the same variant spelling the JSON reader accepts, separate from the long
// and short display labels.
TEST(LaunchTypeLabels, AreFixedTexts) {
  EXPECT_EQ(long_label(LaunchType::CWServer), "Crewcast Server");
  EXPECT_EQ(short_label(LaunchType::CWServer), "CW Server");
  EXPECT_EQ(long_label(LaunchType::LVX), "Lumivex");
  EXPECT_EQ(short_label(LaunchType::CWClient), "CW Client");
  EXPECT_EQ(launch_type_name(LaunchType::CWClient), "CWClient");
}

}  // namespace
}  // namespace vvt
