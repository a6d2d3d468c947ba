// What the tool relies on between its processes: a folder lock that waits
// (for a bounded time), is not inherited and ends with its holder; a folder
// identity that a rename keeps and a copy does not, compared with what
// earlier versions wrote; a start time that tells a running process from an
// ended or reused one; and whether any process of a program runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/platform.hpp"
#include "support/support.hpp"

#ifdef _WIN32
#include "platform/win32/wide.hpp"
#endif

namespace {

namespace os = vvt::platform;
using vvt::test::TempDir;
using namespace std::chrono_literals;

template <class T>
std::string text_or(const os::OsResult<T>& r, std::string fallback) {
  return r ? *r : fallback;
}

os::Command fixture(std::vector<std::string> args) {
  os::Command c = os::new_command(VVT_ARGV_FIXTURE);
  c.args = std::move(args);
  c.stdout_mode = os::Stdio::Null;
  return c;
}

TEST(FolderIdentity, KeptByARenameNotByACopy) {
  TempDir dir;
  const auto folder = dir.join("Varnix"), moved = dir.join("Varnix_old"), copy = dir.join("Copy");
  ASSERT_TRUE(os::create_dir_all(folder));
  auto before = os::folder_identity(folder);
  ASSERT_TRUE(before) << before.error().message;
  ASSERT_TRUE(os::rename_path(folder, moved));
  EXPECT_EQ(text_or(os::folder_identity(moved), "?"), *before);
  ASSERT_TRUE(os::create_dir_all(copy));
  EXPECT_NE(text_or(os::folder_identity(copy), *before), *before);
  EXPECT_FALSE(os::folder_identity(folder));  // gone
  EXPECT_TRUE(os::same_folder_identity(*before, *before));
}

TEST(FolderIdentity, ComparesWhatBothTextsHold) {
  struct Case {
    const char* recorded;
    const char* current;
    bool same;
  };
  const Case cases[] = {
      {"file=812;born=1700000000.123456789", "file=812;born=1700000000.123456789", true},
      {"file=812;born=1700000000.123456789", "file=813;born=1700000000.123456789", false},
      // The file number given again to a later folder.
      {"file=812;born=1700000000.123456789", "file=812;born=1700000999.000000001", false},
      // A file system that gives no birth time (or gave none then).
      {"file=812;born=1700000000.123456789", "file=812", true},
      {"file=812", "file=812;born=1700000000.123456789", true},
      // Earlier versions: the device in front, given anew by each mount.
      {"40:812", "file=812;born=1700000000.123456789", true},
      {"41:812", "file=812", true},
      {"40:813", "file=812;born=1700000000.123456789", false},
      {"0000abcd:0000000000001234", "file=0000000000001234;born=133500000000000000", true},
      {"812", "file=812", false},
      {"", "file=812", false},
      {":812", "file=812", false},
      {"file=", "file=", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::same_folder_identity(c.recorded, c.current), c.same) << c.recorded << " / " << c.current;
}

TEST(ProcessStartTime, TellsARunningProcessFromAnEndedOrReusedOne) {
  auto child = os::spawn_child_process(fixture({"sleep", "60000"}));
  ASSERT_TRUE(child);
  const std::uint32_t pid = child->id();
  auto start = os::process_start_time(pid);
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_EQ(text_or(os::process_start_time(pid), "?"), *start);
  EXPECT_TRUE(os::process_still_running(pid, *start));
  EXPECT_FALSE(os::process_still_running(pid, *start + "1"));  // the id, given to a later process
  EXPECT_FALSE(os::process_still_running(pid, ""));
  EXPECT_FALSE(os::process_still_running(0, *start));

  // Ended but not yet reaped (a zombie; on Windows a handle still open).
  ASSERT_TRUE(child->kill());
  bool zombie_seen_ended = false;
  for (int i = 0; i < 500 && !zombie_seen_ended; ++i) {
    zombie_seen_ended = !os::process_still_running(pid, *start);
    if (!zombie_seen_ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(zombie_seen_ended);
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(os::process_still_running(pid, *start));
}

TEST(InterprocessLock, WaitsForItsHolderAndIsNotInherited) {
  TempDir dir;
  std::optional<os::InterprocessLock> held;
  {
    auto lock = os::lock_between_processes(dir.path(), 0ms);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(*lock) << "a free lock was not taken at once";
    held = std::move(*lock);
  }
  // A program started meanwhile must not keep the lock after we let go.
  auto child = os::spawn_child_process(fixture({"sleep", "60000"}));
  ASSERT_TRUE(child);

  std::atomic<bool> taken{false};
  auto second = std::async(std::launch::async, [&] {
    auto lock = os::lock_between_processes(dir.path(), 60s);
    taken = true;
    return lock && *lock;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(taken) << "taken while held";
  held.reset();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "still waiting after the holder let go";
  EXPECT_TRUE(second.get());
  (void)child->kill();
  (void)child->wait();
}

TEST(InterprocessLock, EndsWithAKilledHolder) {
  TempDir dir;
  const auto marker = dir.join("held");
  os::Command holder = os::new_command(VVT_LOCK_FIXTURE);
  holder.args = {dir.path(), marker};
  auto child = os::spawn_child_process(holder);
  ASSERT_TRUE(child);
  for (int i = 0; i < 1500 && !os::path_exists(marker); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(os::path_exists(marker)) << "the holder never took the lock";

  // A holder that never lets go: the wait ends with the time allowed, empty-handed.
  auto bounded = os::lock_between_processes(dir.path(), 200ms);
  ASSERT_TRUE(bounded) << bounded.error().message;
  EXPECT_FALSE(*bounded) << "taken while another process held it";

  auto waiter = std::async(std::launch::async, [&] {
    auto lock = os::lock_between_processes(dir.path(), 60s);
    return lock && *lock;
  });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "taken while another process held it";
  ASSERT_TRUE(child->kill());
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "not released by the holder's death";
  EXPECT_TRUE(waiter.get());
  (void)child->wait();
}

TEST(ProgramRunning, TellsWhetherAnyProcessOfAProgramRuns) {
  TempDir dir;
  const auto program = dir.join("Lumivex.exe"), other = dir.join("Other.exe");
  ASSERT_TRUE(os::copy_file(VVT_ARGV_FIXTURE, program));
  ASSERT_TRUE(os::copy_file(VVT_ARGV_FIXTURE, other));
  EXPECT_FALSE(os::program_running(program));
  os::Command c = os::new_command(program);
  c.args = {"sleep", "60000"};
  c.stdout_mode = os::Stdio::Null;
  auto child = os::spawn_child_process(c);
  ASSERT_TRUE(child);
  EXPECT_TRUE(os::program_running(program));
  EXPECT_FALSE(os::program_running(other));
  EXPECT_FALSE(os::program_running(dir.join("Missing.exe")));
  // Ended, but not reaped yet (on Windows, its handle still open).
  ASSERT_TRUE(child->kill());
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !os::program_running(program);
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended);
  (void)child->wait();
}

#ifdef _WIN32
TEST(InterprocessLock, OneMutexNameForEverySpellingOfAFolder) {
  const std::string name = os::interprocess_lock_name("C:\\Users\\Ana\\AppData\\Roaming");
  EXPECT_TRUE(name.starts_with("Local\\")) << name;
  EXPECT_EQ(name.find('\\', 6), std::string::npos) << name;
  for (const char* same : {"c:\\users\\ana\\appdata\\roaming", "C:/Users/Ana/AppData/Roaming/",
                           "C:\\Users\\Ana\\AppData\\Roaming\\\\", "\\\\?\\C:\\Users\\Ana\\AppData\\Roaming",
                           "C:\\Users\\Ana\\AppData\\Local\\..\\Roaming"})
    EXPECT_EQ(os::interprocess_lock_name(same), name) << same;
  EXPECT_NE(os::interprocess_lock_name("C:\\Users\\Bo\\AppData\\Roaming"), name);
}

// Another spelling of the folder (a drive letter made for it as subst
// does, a link on the way) names the same lock, and a holder by one keeps
// out every other. lock_spellings_test.sh lays the spellings out under wine
// and lists them in VVT_LOCK_SPELLINGS, "|" between, the folder's own first.
TEST(InterprocessLock, EverySpellingOfAFolderSharesItsLock) {
  auto listed = os::read_env_var("VVT_LOCK_SPELLINGS");
  if (!listed) GTEST_SKIP() << "no other spellings laid out (lock_spellings_test.sh does)";
  std::vector<std::string> spellings;
  for (std::size_t from = 0, bar; from <= listed->size(); from = bar + 1) {
    bar = std::min(listed->find('|', from), listed->size());
    spellings.push_back(listed->substr(from, bar - from));
  }
  ASSERT_GE(spellings.size(), 2u) << *listed;
  for (const auto& s : spellings) {
    EXPECT_EQ(os::interprocess_lock_name(s), os::interprocess_lock_name(spellings[0])) << s;
    EXPECT_TRUE(os::interprocess_lock_name(s).find("path-") == std::string::npos) << s << " was not opened";
  }

  TempDir dir;
  const auto marker = dir.join("held");
  os::Command holder = os::new_command(VVT_LOCK_FIXTURE);
  holder.args = {spellings[1], marker};
  auto child = os::spawn_child_process(holder);
  ASSERT_TRUE(child);
  for (int i = 0; i < 1500 && !os::path_exists(marker); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(os::path_exists(marker)) << "the holder never took the lock";
  for (const auto& s : spellings) {
    auto lock = os::lock_between_processes(s, 200ms);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_FALSE(*lock) << "taken by way of " << s << " while held by way of " << spellings[1];
  }
  ASSERT_TRUE(child->kill());
  (void)child->wait();
  auto free = os::lock_between_processes(spellings[0], 30s);
  ASSERT_TRUE(free) << free.error().message;
  EXPECT_TRUE(*free);
}

// Running unlocked beside whoever took the name would not be safe.
TEST(InterprocessLock, ANameTakenByAnotherKindOfObjectCountsAsHeld) {
  TempDir dir;
  vvt::platform::win32::Handle squatter(
      CreateEventW(nullptr, TRUE, FALSE, vvt::platform::win32::to_wide(os::interprocess_lock_name(dir.path())).c_str()));
  ASSERT_TRUE(squatter.valid());
  auto lock = os::lock_between_processes(dir.path(), 200ms);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_FALSE(*lock);
  squatter.reset();
  auto free = os::lock_between_processes(dir.path(), 0ms);
  ASSERT_TRUE(free) << free.error().message;
  EXPECT_TRUE(*free);
}
#endif

}  // namespace
