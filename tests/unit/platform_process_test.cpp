// Child processes and threads, with a small fixture program as the child.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "support/support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace vvt::platform;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
constexpr std::uint32_t kCreateSuspended = 0x00000004;
constexpr std::uint32_t kCreateNoWindow = 0x08000000;
#endif

std::string fixture_path() { return VVT_ARGV_FIXTURE; }

Command fixture(std::initializer_list<std::string> args) {
  Command c = new_command(fixture_path());
  for (const auto& a : args) add_command_arg(c, a);
  return c;
}

TEST(PlatformProcess, ArgumentsArriveExactlyAsGiven) {
  // On Windows these go through the command-line quoting and the child's C runtime.
  const std::vector<std::string> args = {
      "",          "plain",        "with blank",     "tab\there",   "say \"hi\"",  "a\\\"b",
      "C:\\dir\\", "C:\\my dir\\", "trailing\\\\",   "\"",          "\\",          "/select,",
      "g_logfile=C:\\Users\\A B\\Desktop\\log.txt", "Output\\$prj", "J\xC3\xBCrgen \xE6\x97\xA5",
      "  ",        "a\"\"b",       "%PATH%",         "^&|<>",
  };
  Command c = new_command(fixture_path());
  add_command_arg(c, "args");
  for (const auto& a : args) add_command_arg(c, a);
  auto out = run_and_capture_output(c);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_TRUE(out->status.success()) << out->status.debug_text() << out->stderr_bytes;
  const auto received = nlohmann::json::parse(out->stdout_bytes).get<std::vector<std::string>>();
  EXPECT_EQ(received, args);
}

TEST(PlatformProcess, CapturesBothStreamsAndTheExitCode) {
  auto out = run_and_capture_output(fixture({"out-err", "to stdout", "to stderr"}));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(trim_whitespace(out->stdout_bytes), "to stdout");
  EXPECT_EQ(trim_whitespace(out->stderr_bytes), "to stderr");

  auto failed = run_and_capture_output(fixture({"exit", "128"}));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status.code, 128);
  EXPECT_FALSE(failed->status.success());
  EXPECT_EQ(failed->status.debug_text(), "ExitStatus(exit code: 128)");

  auto status = run_and_wait_status(fixture({"exit", "7"}));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
}

TEST(PlatformProcess, CaptureReadsBothPipesAtOnceAndGivesAnEmptyInput) {
  // Far more than a pipe buffer on each stream: reading one after the other would stall.
  auto out = run_and_capture_output(fixture({"flood", "5000"}));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success());
  EXPECT_GT(out->stdout_bytes.size(), 400000u);
  EXPECT_GT(out->stderr_bytes.size(), 400000u);
  EXPECT_NE(out->stdout_bytes.find("out 4999 "), std::string::npos);
  EXPECT_NE(out->stderr_bytes.find("err 4999 "), std::string::npos);

  auto in = run_and_capture_output(fixture({"stdin"}));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(trim_whitespace(in->stdout_bytes), "stdin bytes: 0");
}

TEST(PlatformProcess, StartFailureGivesTheSystemText) {
  vvt::test::TempDir dir;
  auto missing = spawn_child_process(new_command(dir.join("Commandline.exe")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found) << missing.error().message;
  EXPECT_NE(missing.error().message.find("(os error "), std::string::npos);

  auto bare = run_and_capture_output(new_command("vvt-no-such-program-anywhere"));
  ASSERT_FALSE(bare.has_value());
  EXPECT_TRUE(bare.error().not_found) << bare.error().message;
}

TEST(PlatformProcess, BareNamesAreSearchedOnPath) {
  const std::string old_path = read_env_var("PATH").has_value() ? *read_env_var("PATH") : "";
#ifdef _WIN32
  const std::string sep = ";";
#else
  const std::string sep = ":";
#endif
  vvt::test::ScopedEnv path("PATH", std::string(VVT_ARGV_FIXTURE_DIR) + sep + old_path);
  Command c = new_command("vvt_argv_fixture");
  add_command_arg(c, "args");
  add_command_arg(c, "found by name");
  auto out = run_and_capture_output(c);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(trim_whitespace(out->stdout_bytes), "[\"found by name\"]");
}

TEST(PlatformProcess, ANulInTheProgramAnArgumentOrTheFolderIsRefused) {
  // Cut at the NUL, each would still start the fixture, which writes the marker.
  vvt::test::TempDir dir;
  const std::string marker = dir.join("ran.txt");
  const std::string nul("\0x", 2);
  Command in_program = fixture({"touch-after", "0", marker});
  in_program.program += nul;
  Command in_argument = fixture({"touch-after", "0", marker + nul});
  Command in_folder = fixture({"touch-after", "0", marker});
  in_folder.working_dir = dir.path() + nul;
  for (const Command& c : {in_program, in_argument, in_folder}) {
    auto started = spawn_child_process(c);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, "nul byte found in provided data");
    auto captured = run_and_capture_output(c);
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(captured.error().message, "nul byte found in provided data");
  }
  EXPECT_FALSE(path_exists(marker));
}

#ifdef _WIN32
TEST(PlatformProcess, BareNamesAreNeverTakenFromTheCurrentFolder) {
  // Programs planted in the current folder under the names of Windows' tools,
  // and one under a name that exists nowhere else: none of them may run.
  vvt::test::TempDir dir;
  const std::string marker = dir.join("planted ran.txt");
  for (const char* name : {"taskkill.exe", "msinfo32.exe", "vvt_planted_only.exe"}) {
    ASSERT_TRUE(copy_file(fixture_path(), dir.join(name)));
  }
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::u8path(dir.path()));

  for (const char* tool : {"taskkill", "msinfo32"}) {
    SCOPED_TRACE(tool);
    Command c = new_command(tool);
    for (const char* a : {"touch-after", "0"}) add_command_arg(c, a);
    add_command_arg(c, marker);
    // Waited for, not read: wine's desktop process, which its msinfo32 may
    // start, keeps whatever output it is handed open for ever.
    c.stdout_mode = Stdio::Null;
    c.stderr_mode = Stdio::Null;
    auto ran = run_and_wait_status(c);  // a planted copy would have written the marker
    EXPECT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_FALSE(path_exists(marker));
  }
  auto planted_only = spawn_child_process(new_command("vvt_planted_only"));
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(planted_only.has_value());
  EXPECT_TRUE(planted_only.error().not_found) << planted_only.error().message;
}
#endif

TEST(PlatformProcess, WorkingFolderIsSet) {
  vvt::test::TempDir dir;
  Command c = fixture({"cwd"});
  c.working_dir = dir.path();
  auto out = run_and_capture_output(c);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // Compared by what the folder holds: the temporary folder's text may differ (links, 8.3 names).
  const std::string reported(trim_whitespace(out->stdout_bytes));
  vvt::test::write_text_file(dir.join("marker.txt"), "here");
  EXPECT_TRUE(path_exists(join_path(reported, "marker.txt"))) << reported << " vs " << dir.path();
}

TEST(PlatformProcess, PollKillAndWait) {
  Command c = fixture({"sleep", "30000"});
  c.stdout_mode = Stdio::Piped;
  c.creation_flags = 0x08000000;  // no console window; ignored on POSIX
  auto child = spawn_child_process(c);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_NE(child->id(), 0u);
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->success());
#ifdef _WIN32
  EXPECT_EQ(status->code, 1);
#else
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->signal, 9);
#endif
  // Once ended: the status stays, and a late kill is harmless.
  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value());
  ASSERT_TRUE(polled->has_value());
  EXPECT_EQ((*polled)->code, status->code);
  EXPECT_TRUE(child->kill().has_value());
  // The killed child's output ends.
  auto pipe = child->take_stdout();
  ASSERT_TRUE(pipe);
  LineReader lines(std::move(pipe));
  auto line = lines.next_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_FALSE(line->has_value());
}

TEST(PlatformProcess, PollSeesTheEndOfAShortChild) {
  auto child = spawn_child_process(fixture({"exit", "3"}));
  ASSERT_TRUE(child.has_value());
  std::optional<ExitStatus> ended;
  for (int i = 0; i < 3000 && !ended; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value());
    ended = *polled;
    if (!ended) sleep_thread(10ms);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 3);
  EXPECT_EQ(child->wait()->code, 3);
}

TEST(PlatformProcess, StdoutLinesWhileRunningThenTheRest) {
  Command c = fixture({"flood", "3"});
  c.stdout_mode = Stdio::Piped;
  c.stderr_mode = Stdio::Piped;
  auto child = spawn_child_process(c);
  ASSERT_TRUE(child.has_value());
  LineReader lines(child->take_stdout());
  auto first = lines.next_line();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->rfind("out 0 ", 0), 0u) << **first;
  EXPECT_FALSE(child->take_stdout());  // already taken
  // collect_output reads what the child still holds: standard error here.
  auto rest = child->collect_output();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->status.success());
  EXPECT_TRUE(rest->stdout_bytes.empty());
  EXPECT_NE(rest->stderr_bytes.find("err 2 "), std::string::npos);
  EXPECT_NE(rest->stderr_bytes.find("\n"), std::string::npos);
}

TEST(PlatformProcess, AStoppedPipeEndsItsReadAndBreaksItsWriter) {
  vvt::test::TempDir dir;
  const std::string broken = dir.join("broken.txt");
  Command c = fixture({"write-until-broken", "30000", broken});
  c.stdout_mode = Stdio::Piped;
  auto child = spawn_child_process(c);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  std::shared_ptr<ReadPipe> pipe = child->take_stdout();
  ASSERT_TRUE(pipe);
  auto stop = make_pipe_stoppable(*pipe);
  ASSERT_TRUE(stop.has_value()) << stop.error().message;

  // A reader that takes everything until its read says the stream has ended.
  std::atomic<bool> some{false}, ended{false};
  std::thread reader([&] {
    char buffer[256];
    for (;;) {
      auto got = pipe->read(buffer, sizeof buffer);
      if (!got || *got == 0) break;
      some = true;
    }
    ended = true;
  });
  for (int i = 0; i < 1000 && !some; ++i) sleep_thread(10ms);
  EXPECT_TRUE(some.load());
  (*stop)->stop();
  (*stop)->stop();  // a second stop changes nothing
  // Bounded even if the stop failed: the fixture gives up after 30 s.
  reader.join();
  EXPECT_TRUE(ended.load());
  char byte;
  auto after = pipe->read(&byte, 1);
  EXPECT_TRUE(after.has_value() && *after == 0);  // every later read is at the end too
  // The writer's next write fails, as with any reader gone.
  auto exited = wait_child_for(*child, 20s);
  ASSERT_TRUE(exited.has_value());
  EXPECT_TRUE(*exited);
  EXPECT_EQ(child->wait()->code, 0);
  EXPECT_TRUE(path_exists(broken));

  // Only a child's pipes can be stopped.
  class Other : public ReadPipe {
    OsResult<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
  } other;
  EXPECT_FALSE(make_pipe_stoppable(other).has_value());
}

TEST(PlatformProcess, BoundedWaitForAChildLeavesItsExitToCollect) {
  // The child ends once the test lets it.
  vvt::test::TempDir dir;
  const std::string go = dir.join("go");
  auto child = spawn_child_process(fixture({"touch-when", go, dir.join("done")}));
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child_has_ended(child->id()));
  auto early = wait_child_for(*child, 20ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(*early);
  vvt::test::write_text_file(go, "");
  auto later = wait_child_for(*child, 30s);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(*later);
  // Ended but not yet collected: still told apart, and try_wait has the status.
  EXPECT_TRUE(child_has_ended(child->id()));
  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value() && polled->has_value());
  EXPECT_EQ((*polled)->code, 0);
  auto again = wait_child_for(*child, 20s);
  EXPECT_TRUE(again.has_value() && *again);
  // No child of ours has this id.
  EXPECT_FALSE(child_has_ended(2147483644u));
}

TEST(PlatformProcess, ReleasedChildRunsOnUntracked) {
  vvt::test::TempDir dir;
  const std::string go = dir.join("go"), marker = dir.join("released.txt");
  {
    // It writes the marker only once let go, or after 60 s by itself: a
    // release that waited for it would find the marker written.
    auto child = spawn_child_process(fixture({"touch-when", go, marker}));
    ASSERT_TRUE(child.has_value());
    child->release();
    EXPECT_FALSE(path_exists(marker)) << "the release waited for the child";
  }
  vvt::test::write_text_file(go, "");
  EXPECT_TRUE(vvt::test::wait_until([&] { return path_exists(marker); }));
  sleep_thread(100ms);  // let it finish writing before the folder goes
}

// A child sees its three standard streams and nothing else of ours: not the
// descriptors or handles that the window's libraries leave inheritable, and
// so not what a program that outlives the tool would keep open.
TEST(PlatformProcess, AChildGetsOnlyItsOwnStreams) {
  vvt::test::TempDir dir;
  const std::string file = dir.join("ours.txt");
  vvt::test::write_text_file(file, "inherited");
#ifdef _WIN32
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const std::wstring wide(file.begin(), file.end());  // an ASCII path
  HANDLE ours = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &inheritable, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(ours, INVALID_HANDLE_VALUE);
  Command c = fixture({"read-handle", std::to_string(reinterpret_cast<std::uintptr_t>(ours))});
  const std::string alone = "no such handle";
#else
  const int ours = ::open(file.c_str(), O_RDONLY);  // without close-on-exec
  ASSERT_GE(ours, 3);
  Command c = fixture({"fds"});
  const std::string alone = "[]";
#endif
  for (const Stdio err : {Stdio::Piped, Stdio::Null}) {
    c.stderr_mode = err;
    c.stdout_mode = Stdio::Piped;
    auto child = spawn_child_process(c);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto out = child->collect_output();
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(trim_whitespace(out->stdout_bytes), alone);
  }
#ifdef _WIN32
  CloseHandle(ours);
#else
  ::close(ours);
#endif
}

#ifdef _WIN32
TEST(PlatformProcess, CreationFlagsReachTheSystem) {
  // A suspended child does not run until resumed: no output, still running.
  Command c = fixture({"out-err", "should not appear", "x"});
  c.stdout_mode = Stdio::Piped;
  c.creation_flags = kCreateSuspended | kCreateNoWindow;
  auto child = spawn_child_process(c);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  sleep_thread(300ms);
  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto out = child->collect_output();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "");
}
#endif

TEST(PlatformThreads, StackSizeIsHonouredAndFailuresAreReported) {
  std::atomic<int> used{0};
  // Needs well over the default stack of a thread.
  auto big = spawn_thread_with_stack(8 * 1024 * 1024, [&] {
    volatile char block[6 * 1024 * 1024];
    for (std::size_t i = 0; i < sizeof block; i += 4096) block[i] = 1;
    used = block[4096];
  });
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_TRUE(big->join());
  EXPECT_EQ(used.load(), 1);

  auto throwing = spawn_thread_with_stack(64 * 1024, [] { throw std::runtime_error("context failed"); });
  ASSERT_TRUE(throwing.has_value());
  EXPECT_FALSE(throwing->join());

  // A handle dropped without joining leaves the thread to finish on its own.
  std::atomic<bool> done{false};
  {
    auto detached = spawn_thread_with_stack(64 * 1024, [&] {
      sleep_thread(50ms);
      done = true;
    });
    ASSERT_TRUE(detached.has_value());
  }
  for (int i = 0; i < 200 && !done; ++i) sleep_thread(10ms);
  EXPECT_TRUE(done.load());
  EXPECT_GE(logical_processor_count(), 1u);
}

}  // namespace
