// Console lines seen from outside: a child prints through the platform layer
// and ends in each of the program's ways; nothing may be lost, split or
// reordered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/support.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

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

TEST(Console, ALineIsAddedWholeOrNotAtAll) {
  // Under a cap on single allocations, the 23 MiB lines go out whole and the
  // 30 MiB ones are refused before any of them is added, on both streams.
  Output out = run_fixture("huge-lines");
  EXPECT_EQ(out.status.code, 0);
  const std::string fits(std::size_t{23} << 20, 'a');
  const std::vector<std::string> expected{"before", fits, "refused", fits, "refused", "after"};
  const auto lines = lines_of(out.stdout_bytes);
  std::string seen;
  for (const auto& line : lines) seen += "\n" + line.substr(0, 12) + " (" + std::to_string(line.size()) + " bytes)";
  EXPECT_TRUE(lines == expected) << seen;
}

TEST(Console, ALineEndAlreadyInTheTextStaysOne) {
  // Windows writes line ends as CR LF, but not a second CR before one.
  Output out = run_fixture("line-ends");
  const std::string long_line(65535, 'x');
#ifdef _WIN32
  EXPECT_EQ(out.stdout_bytes, "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\n" + long_line + "\r\nseven\r\n");
#else
  EXPECT_EQ(out.stdout_bytes, "one\r\ntwo\nthree\nfour\nfive\r\nsix\n" + long_line + "\r\nseven\n");
#endif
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

std::string child_line(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "CHILD-LINE-%04d", i);
  return text;
}

TEST(Console, AChildStartedAfterLinesWritesAfterThem) {
  Command command = new_command(VVT_CONSOLE_FIXTURE);
  add_command_arg(command, "child");
  add_command_arg(command, "after");
  auto out = run_and_capture_output(command);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.code, 0);
  std::vector<std::string> expected{"before 0", "before 1", "before 2"};
  for (int i = 0; i < 400; ++i) expected.push_back(child_line(i));
  expected.push_back("after");
  EXPECT_EQ(lines_of(out->stdout_bytes), expected);
}

// The child's standard output read slowly, so that its pipe is full much
// of the time.
std::string read_slowly(const std::vector<std::string>& args, int& code) {
  Command command = new_command(VVT_CONSOLE_FIXTURE);
  for (const auto& a : args) add_command_arg(command, a);
  command.stdout_mode = Stdio::Piped;
  auto started = spawn_child_process(command);
  EXPECT_TRUE(started.has_value());
  if (!started) return {};
  auto pipe = started->take_stdout();
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = pipe->read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    bytes.append(buffer, *n);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  auto status = started->wait();
  code = status ? status->code : -1;
  return bytes;
}

TEST(Console, AChildWritingAtTheSameTimeCutsIntoNoLine) {
  // Where a write larger than the pipe takes is split, the child's lines
  // get in between.
  int code = -1;
  const std::string bytes = read_slowly({"child", "alongside"}, code);
  EXPECT_EQ(code, 0);

  auto lines = lines_of(bytes);
  int parent = 0, child = 0, bad = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < 3) {
      EXPECT_EQ(lines[i], "before " + std::to_string(i));
    } else if (lines[i] == "parent line " + std::to_string(parent) + std::string(24, '.')) {
      ++parent;
    } else if (lines[i] == child_line(child)) {
      ++child;
    } else if (++bad <= 5) {
      ADD_FAILURE() << "line " << i << " cut or out of order: " << lines[i];
    }
  }
  EXPECT_GE(parent, 20000);
  EXPECT_EQ(child, 400);
  EXPECT_EQ(bad, 0);
}

TEST(Console, ALineIsOutWithinMomentsWhileNothingElseHappens) {
  Command command = new_command(VVT_CONSOLE_FIXTURE);
  add_command_arg(command, "idle");
  command.stdout_mode = Stdio::Piped;
  auto child = spawn_child_process(command);
  ASSERT_TRUE(child.has_value());
  LineReader reader(child->take_stdout());
  const auto start = std::chrono::steady_clock::now();
  auto line = reader.next_line();  // the fixture ends after 60 s at the latest
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->value_or("(end of output)"), "waiting");
  // Generous for the child's start on a loaded machine; a line held until
  // the end waits 60 s.
  EXPECT_LT(waited, std::chrono::seconds(30));
  (void)child->kill();
  (void)child->wait();
}

#ifdef _WIN32

TEST(Console, AConsoleStopEventWritesTheHeldLinesAndEndsAsTheDefaultHandlerWould) {
  // The fixture calls the handler itself: wine sends no console event to a
  // program without a console.
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) expected.push_back("held " + std::to_string(i));
  Output out = run_fixture("ctrl-break");
  EXPECT_EQ(static_cast<std::uint32_t>(out.status.code), 0xC000013Au);  // STATUS_CONTROL_C_EXIT
  EXPECT_EQ(lines_of(out.stdout_bytes), expected);
}

#else

TEST(Console, AFullNonBlockingOutputIsWaitedForNotDropped) {
  int code = -1;
  auto lines = lines_of(read_slowly({"nonblocking"}, code));
  EXPECT_EQ(code, 0);
  ASSERT_EQ(lines.size(), 50000u);
  for (int i = 0; i < 50000; ++i) ASSERT_EQ(lines[i], "event render_progress " + std::to_string(i));
}

// The fixture with its standard output sent to a file, as a user does.
Child start_to_file(const std::string& file, const std::vector<std::string>& fixture_args) {
  Command command = new_command("/bin/sh");
  for (std::string a : {"-c", "f=$1; shift; exec \"$@\" >\"$f\" 2>&1", "sh", file.c_str(), VVT_CONSOLE_FIXTURE})
    add_command_arg(command, a);
  for (const auto& a : fixture_args) add_command_arg(command, a);
  auto child = spawn_child_process(command);
  if (!child) throw std::runtime_error("cannot start the fixture: " + child.error().message);
  return std::move(*child);
}

TEST(Console, AStopSignalWritesTheHeldLinesAndEndsAsTheSignalWould) {
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) expected.push_back("held " + std::to_string(i));
  const std::pair<const char*, int> stops[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};
  for (const auto& [name, number] : stops) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const std::string file = dir.join("out.txt");
    Child child = start_to_file(file, {"stop-self", name});
    auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->signaled) << status->debug_text();
    EXPECT_EQ(status->signal, number);
    EXPECT_EQ(lines_of(test::read_text_file(file)), expected);
  }
}

TEST(Console, AStopFromOutsideWhilePrintingLeavesWholeLinesInOrder) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    test::TempDir dir;
    const std::string file = dir.join("out.txt");
    Child child = start_to_file(file, {"until-stopped"});
    // Stopped once it has written something: in the middle of its work.
    auto written = [&] {
      auto meta = read_metadata(file);
      return meta && meta->size > 0;
    };
    for (int i = 0; i < 1000 && !written(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::kill(static_cast<pid_t>(child.id()), number), 0);
    auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->signaled) << status->debug_text();
    EXPECT_EQ(status->signal, number);
    const std::string bytes = test::read_text_file(file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    std::map<std::string, int> next;
    for (const auto& line : lines_of(bytes)) {
      auto at = line.find(" line ");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(line.substr(at + 6), std::to_string(next[line.substr(0, at)]++)) << line;
    }
  }
}

#endif

}  // namespace
}  // namespace vvt::platform
