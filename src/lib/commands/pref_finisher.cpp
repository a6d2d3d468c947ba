// The finisher: what the close could not do while a program of the test ran.
#include <charconv>
#include <chrono>
#include <thread>

#include "commands/pref_reset.hpp"
#include "platform/platform.hpp"

namespace vvt {

namespace os = platform;
using pref::RunningProgram;
using pref::Session;

namespace {

// A window that hangs holding the folders is waited for this many times,
// each for the sessions' own bound.
constexpr int kBusyTries = 3;

// Until every one has ended. A launch's writer is waited for by its id;
// after it, any process of the launch's program may be the one it started.
void wait_until_ended(const std::vector<RunningProgram>& programs) {
  for (const auto& p : programs) {
    while (!os::wait_for_process_end(p.pid, p.start_time, std::chrono::hours(1))) {
    }
    if (p.executable) {
      while (os::program_running(*p.executable)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
}

bool names_any(const pref::Record& record, const std::vector<RunningProgram>& programs) {
  for (const auto& p : programs) {
    for (const auto& r : record.programs)
      if (r.pid == p.pid && r.start_time == p.start_time) return true;
    for (const auto& l : record.launches)
      if (l.pid == p.pid && l.start_time == p.start_time) return true;
  }
  return false;
}

}  // namespace

int finish_preference_reset(const std::vector<std::string>& args) {
  std::vector<RunningProgram> given;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    RunningProgram p;
    const auto& pid = args[i];
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), p.pid);
    if (ec != std::errc() || end != pid.data() + pid.size() || args[i + 1].empty()) break;
    p.start_time = args[i + 1];
    given.push_back(std::move(p));
  }
  if (given.empty() || given.size() * 2 != args.size()) {
    os::print_stderr("usage: viduruz-restore-preferences PROCESS_ID START_TIME [PROCESS_ID START_TIME]...");
    return 2;
  }

  std::vector<RunningProgram> waiting = given;
  for (int busy = 0;;) {
    if (!waiting.empty()) {
      os::print_stdout("[INFO] Waiting for the programs started by the preference reset test to end before "
                       "restoring the original preferences");
      // Never while holding the folders: other windows go on meanwhile.
      wait_until_ended(waiting);
      waiting.clear();
    }
    auto session = Session::open(pref::Opener::Command);
    if (!session) {
      if (session.error().why == Session::Refusal::Busy && ++busy < kBusyTries) continue;
      os::print_stdout("[ERROR] " + refusal_text(session.error()));
      return 1;
    }
    if (session->moved != pref::Moved::ByThisTool) {
      os::print_stdout("[INFO] The original preferences were put back already; nothing left to do");
      return 0;
    }
    // Put back and moved aside again since: that test is its window's.
    if (!session->record || !names_any(*session->record, given)) {
      os::print_stdout("[INFO] The preference reset test in effect is not the one this restore waited for; "
                       "nothing left to do");
      return 0;
    }
    // Programs another window's test started meanwhile are waited for too.
    waiting = pref::running_test_programs(*session);
    if (!waiting.empty()) continue;

    os::print_stdout("[INFO] Starting preference reset cleanup.");
    auto reverted = revert_in_session(*session);
    if (!reverted) {
      os::print_stdout("[ERROR] " + reverted.error());
      return 1;
    }
    os::print_stdout("[INFO] " + reverted->message);
    return 0;
  }
}

}  // namespace vvt
