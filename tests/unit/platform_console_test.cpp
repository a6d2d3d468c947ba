// Console lines seen from outside: a child prints through the platform layer
// and ends in each of the program's ways; nothing may be lost, split or
// reordered.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace vvt::platform {
namespace {

std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the Windows console's line end
    lines.push_back(line);
  }
  return lines;
}

Output run_fixture(const std::string& mode) {
  Command command = new_command(VVT_CONSOLE_FIXTURE);
  add_command_arg(command, mode);
  auto out = run_and_capture_output(command);
  EXPECT_TRUE(out.has_value());
  return out ? *out : Output{};
}

TEST(Console, EveryEndKeepsEveryLineInOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) expected.push_back("out " + std::to_string(i) + std::string(20, '.'));
  expected.push_back("err");
  for (int i = 0; i < 3; ++i) expected.push_back("tail " + std::to_string(i));

  const std::pair<const char*, int> ends[] = {{"return", 0}, {"exit0", 0}, {"exit101", 101}};
  for (const auto& [mode, code] : ends) {
    SCOPED_TRACE(mode);
    Output out = run_fixture(mode);
    EXPECT_EQ(out.status.code, code);
    EXPECT_EQ(lines_of(out.stdout_bytes), expected);
  }
}

TEST(Console, LinesFromSeveralThreadsStayWholeAndInTheirOrder) {
  Output out = run_fixture("threads");
  std::map<std::string, int> next;  // thread -> the line number it must print next
  auto lines = lines_of(out.stdout_bytes);
  ASSERT_EQ(lines.size(), 80000u);
  for (const auto& line : lines) {
    auto at = line.find(" line ");
    ASSERT_NE(at, std::string::npos) << line;
    std::string thread = line.substr(0, at);
    EXPECT_EQ(line.substr(at + 6), std::to_string(next[thread]++)) << line;
  }
  EXPECT_EQ(next.size(), 4u);
}

}  // namespace
}  // namespace vvt::platform
