// Text helpers, command-line quoting, exit-status text, the line reader and
// date formatting: the portable parts of the platform layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

using namespace vvt::platform;

namespace {

// The UTF-8 bytes of U+FFFD, which the lossy decoding cases expect once for each invalid part of
// the input.
const std::string kReplacement = "\xEF\xBF\xBD";

// Lowercasing is not byte by byte: the output can be longer than the input (a two-byte capital
// becomes three bytes plus a combining dot), it can reach code points outside the BMP, and capital
// sigma becomes final or medial depending on its neighbours.
TEST(PlatformText, LowercaseUsesFullUnicodeMapping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Commandline.EXE", "commandline.exe"},
      {"\xC3\x84RGER \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},            // ÄRGER ÖL
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                         // İ -> i + combining dot
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                    // ẞ -> ß
      {"\xD0\x9E\xD0\xA8\xD0\x98\xD0\x91\xD0\x9A\xD0\x90", "\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"},  // ОШИБКА
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                        // Deseret, outside the BMP
      {"\xE2\x84\xAA", "k"},                                           // Kelvin sign
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},                  // no case: unchanged
      // Capital sigma: final at a word's end, not at its start or inside.
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                        // ΟΣ -> ος
      {"\xCE\x9F\xCE\xA3 \xCE\x91", "\xCE\xBF\xCF\x82 \xCE\xB1"},      // ΟΣ Α
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                        // ΣΑ -> σα
      {"\xCE\xA3", "\xCF\x83"},                                        // Σ alone
      {"\xCE\x9F'\xCE\xA3.", "\xCE\xBF'\xCF\x82."},                    // apostrophe is case-ignorable
  };
  // Streaming the input into the failure message identifies which row failed.
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.in), c.out) << c.in;
}

// trim_whitespace strips both ends and trim_start_whitespace only the front, so the start column
// keeps the trailing white space. Only characters with the Unicode White_Space property count: a
// zero-width space survives, a stray 0xFF byte is kept rather than dropped or replaced, and input
// made only of white space trims to empty.
TEST(PlatformText, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, both, start;
  } cases[] = {
      {"  a b \t\r\n", "a b", "a b \t\r\n"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80"},                 // NBSP, ideographic space
      {"\xC2\x85\xE2\x80\xA8x\xE2\x80\x8A", "x", "x\xE2\x80\x8A"},     // NEL, line separator, hair space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {" \xFF ", "\xFF", "\xFF "},                                      // invalid bytes are kept
      {" \t ", "", ""},
      {"", "", ""},
  };
  // Each row checks both trims against the same input, so the two functions must agree on what
  // counts as white space.
  for (const auto& c : cases) {
    EXPECT_EQ(trim_whitespace(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start_whitespace(c.in), c.start) << c.in;
  }
}

// One replacement character stands for each maximal invalid subpart, not for each bad byte or each
// bad sequence. For example, "\xC0\xAF" gives two replacements because 0xC0 can never begin a
// sequence, so each byte is its own subpart. "\xE2\x82" gives only one, because it is a valid
// prefix cut short.
TEST(PlatformText, LossyDecodingReplacesEachMaximalInvalidPart) {
  const std::string R = kReplacement;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      // The example of the Unicode standard (U+FFFD per maximal subpart).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                      // overlong
      {"\xE0\x80\xAF", R + R + R},              // overlong, three bytes
      {"\xED\xA0\x80", R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xE2\x82", R},                          // cut short at the end
      {"\xF0\x9F\x98", R},
      {"x\xFFy", "x" + R + "y"},
      // Long ASCII runs around the bad bytes, checked eight bytes at a time.
      {"Progress: 50% 12345\xFF", "Progress: 50% 12345" + R},
      {"1234567\xE2\x82\xAC and more ASCII", "1234567\xE2\x82\xAC and more ASCII"},
      {"12345678\xED\xA0\x80 tail", "12345678" + R + R + R + " tail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
    // The OS-text conversion must give the same result as the plain lossy decoder for every row.
    EXPECT_EQ(os_text_to_string_lossy(c.in), c.out);
    // A row's input is valid exactly when decoding leaves it unchanged, so every row also serves
    // as a validity case.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
  // U+10FFFF, encoded as F4 8F BF BF, is the highest valid code point, while the F4 90 row above
  // it is refused.
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
}

// Arguments without space, tab or quote pass through unchanged, backslashes included, and an empty
// argument becomes "". Inside a quoted argument, a run of backslashes before a quote is doubled
// and the quote gets one more backslash. For example, a\"b becomes a\\\"b. A trailing backslash is
// doubled only when the argument is quoted, so that the closing quote stays a real quote.
TEST(PlatformCommandLine, QuotesArgumentsByTheStandardWindowsRules) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "\"C:\\Program Files\\x.exe\""},
      {{"/F", "/PID", "42"}, "\"C:\\Program Files\\x.exe\" /F /PID 42"},
      {{""}, "\"C:\\Program Files\\x.exe\" \"\""},
      {{"a b", "tab\there"}, "\"C:\\Program Files\\x.exe\" \"a b\" \"tab\there\""},
      {{"g_logfile=C:\\Users\\A B\\log.txt"}, "\"C:\\Program Files\\x.exe\" \"g_logfile=C:\\Users\\A B\\log.txt\""},
      {{"say \"hi\""}, "\"C:\\Program Files\\x.exe\" \"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "\"C:\\Program Files\\x.exe\" a\\\\\\\"b"},           // a\"b -> a\\\"b
      {{"C:\\dir\\"}, "\"C:\\Program Files\\x.exe\" C:\\dir\\"},          // unquoted: trailing backslash kept
      {{"C:\\my dir\\"}, "\"C:\\Program Files\\x.exe\" \"C:\\my dir\\\\\""},  // quoted: doubled before the quote
      {{"/select,", "C:\\a\\b"}, "\"C:\\Program Files\\x.exe\" /select, C:\\a\\b"},
      {{"Output\\$prj"}, "\"C:\\Program Files\\x.exe\" Output\\$prj"},
  };
  for (const auto& c : cases) {
    // A new command for each row keeps arguments from building up across rows. The program path
    // contains a space and appears quoted in every expected line.
    Command command = new_command("C:\\Program Files\\x.exe");
    for (const auto& a : c.args) add_command_arg(command, a);
    EXPECT_EQ(windows_command_line(command), c.line);
  }
}

// The status is built as {code, signalled flag, signal}. When the flag is set, the text shows the
// signal and leaves out the code, and success() is false even though the code is nonzero.
TEST(PlatformProcessText, ExitStatusDebugTextShowsTheCode) {
  EXPECT_EQ((ExitStatus{0, false, 0}).debug_text(), "ExitStatus(exit code: 0)");
  EXPECT_EQ((ExitStatus{-1073741819, false, 0}).debug_text(), "ExitStatus(exit code: -1073741819)");
  EXPECT_EQ((ExitStatus{137, true, 9}).debug_text(), "ExitStatus(signal: 9)");
  EXPECT_FALSE((ExitStatus{137, true, 9}).success());
  EXPECT_TRUE((ExitStatus{0, false, 0}).success());
}

// A pipe that hands out prepared chunks, then an optional error.
class ChunkPipe : public ReadPipe {
 public:
  // Once the chunks run out, every read reports end of input by returning 0, or returns an error
  // with code 32 if fail_at_end is set.
  explicit ChunkPipe(std::deque<std::string> chunks, bool fail_at_end = false)
      : chunks_(std::move(chunks)), fail_at_end_(fail_at_end) {}
  // A read never spans two chunks, so each chunk boundary ends a read. A chunk longer than size is
  // handed out over several reads.
  OsResult<std::size_t> read(char* buffer, std::size_t size) override {
    if (chunks_.empty()) {
      if (fail_at_end_) return vvt::unexpected(OsError{"broken pipe (os error 32)", 32});
      return std::size_t{0};
    }
    std::string& front = chunks_.front();
    // For example, with size 3 the chunk "st\n\ncrlf\r" (9 bytes) is returned as "st\n", then
    // "\ncr", then "lf\r".
    const std::size_t n = std::min(size, front.size());
    std::copy_n(front.data(), n, buffer);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> chunks_;
  bool fail_at_end_;
};

// next_line returns an expected wrapping an optional: an error means a read failed, and an empty
// optional means end of input. The loop stops on either, but EXPECT_TRUE turns an error into a
// test failure.
std::vector<std::string> all_lines(LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next_line();
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    lines.push_back(**line);
  }
  return lines;
}

TEST(PlatformLineReader, SplitsLinesAcrossChunksAndBuffers) {
  const std::vector<std::string> expected = {"first", "", "crlf", "long line beyond the buffer", "no break at end"};
  // A 3-byte buffer forces most lines to be put together from several refills, while 8192 bytes
  // takes each chunk in one read. Both must give the same lines: "\r\n" split across chunks ends
  // "crlf" without the \r, the empty line is kept, and trailing text with no newline still counts
  // as a line.
  for (std::size_t buffer : {std::size_t{3}, std::size_t{8192}}) {
    LineReader reader(std::make_unique<ChunkPipe>(std::deque<std::string>{
                          "fir", "st\n\ncrlf\r", "\nlong line beyond", " the buffer\nno break at end"}),
                      buffer);
    EXPECT_EQ(all_lines(reader), expected) << "buffer " << buffer;
    // The end stays the end.
    auto again = reader.next_line();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

// Invalid bytes come back unchanged rather than replaced. After the last line, the pipe's error
// reaches the caller with its OS code.
TEST(PlatformLineReader, KeepsInvalidBytesAndReportsReadErrors) {
  LineReader reader(std::make_unique<ChunkPipe>(std::deque<std::string>{"ok\n\xFF\xFE\n"}, true));
  EXPECT_EQ(**reader.next_line(), "ok");
  EXPECT_EQ(**reader.next_line(), "\xFF\xFE");
  auto failed = reader.next_line();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 32);

  // A pipe that ends at once yields no lines at all, not a single empty line.
  LineReader empty(std::make_unique<ChunkPipe>(std::deque<std::string>{}));
  EXPECT_TRUE(all_lines(empty).empty());
}

// tm_mon counts from zero (2 is March, 11 is December) and tm_year counts from 1900. %H and %M pad
// to two digits, so 9 and 5 give "0905", and %% gives a literal percent sign. tm_wday is set
// directly and 1 gives Monday.
TEST(PlatformTime, FormatsEnglishNamesWhateverTheLocale) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_wday = 1;
  EXPECT_EQ(format_date_time(tm, "%B %Y - %H%M"), "March 2025 - 0905");
  EXPECT_EQ(format_date_time(tm, "%d %b %A 100%%"), "03 Mar Monday 100%");
  tm.tm_mon = 11;
  tm.tm_hour = 23;
  EXPECT_EQ(format_date_time(tm, "%B%H"), "December23");
  // "%Y" has at least four digits.
  for (const auto& [year, text] : {std::pair{999, "0999"}, std::pair{7, "0007"}, std::pair{12345, "12345"}}) {
    tm.tm_year = year - 1900;
    EXPECT_EQ(format_date_time(tm, "%Y"), text);
  }
}

TEST(PlatformTime, LocalTimeOfAFileTimeRoundTrips) {
  const std::time_t now = std::time(nullptr);
  auto tm = to_local_date_time(std::chrono::sys_seconds(std::chrono::seconds(now)));
  ASSERT_TRUE(tm.has_value());
  // mktime reads a broken-down time as local time and may normalize its argument, so it works on a
  // copy. Getting back exactly now shows the conversion matches the C library's local time zone.
  std::tm copy = *tm;
  EXPECT_EQ(std::mktime(&copy), now);
}

// While a sink is set, print_stdout and print_stderr pass each line and its stream to the
// callback. Four threads writing 50 lines each must produce 200 entries, each a whole line. The
// mutex here guards only the vector, not the lines themselves.
TEST(PlatformConsole, LinesStayWholeAcrossThreads) {
  std::mutex m;
  std::vector<std::pair<bool, std::string>> seen;
  set_console_sink([&](bool to_stderr, std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(to_stderr, std::string(line));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        const std::string line = "[INFO] thread " + std::to_string(t) + " line " + std::to_string(i);
        if (t % 2 == 0)
          print_stdout(line);
        else
          print_stderr(line);
      }
    });
  for (auto& th : threads) th.join();
  // An empty function clears the sink, so the print that follows must not reach seen and the count
  // stays 200.
  set_console_sink({});
  print_stdout("[INFO] after the sink is off");
  ASSERT_EQ(seen.size(), 200u);
  for (const auto& [to_stderr, line] : seen) {
    ASSERT_EQ(line.rfind("[INFO] thread ", 0), 0u) << line;
    // Index 14 is just past "[INFO] thread ", where the one-digit thread number sits.
    // Even-numbered threads wrote to stdout and odd ones to stderr.
    const int t = line[14] - '0';
    EXPECT_EQ(to_stderr, t % 2 == 1) << line;
  }
}

}  // namespace
