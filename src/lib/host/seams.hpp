// Values tests may replace. The product never changes them: there is no
// option, file or variable through which a user could.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vvt::seams {

// The renderer's machine-wide log folder ("C:\ProgramData\Halvane\Log").
std::string global_log_dir();
void set_global_log_dir(std::string dir);

// How long the preference-path check waits after the launch (5 s).
std::chrono::milliseconds pref_check_delay();
void set_pref_check_delay(std::chrono::milliseconds delay);

// How long the preference-reset test, its revert and the close clean-up wait
// for another window (or this one) working on the preference folders (10 s).
std::chrono::milliseconds pref_lock_wait();
void set_pref_lock_wait(std::chrono::milliseconds wait);

// The program the close starts to put the preferences back once the test's
// programs have ended (empty: "viduruz-restore-preferences" beside the
// running program).
std::string pref_finisher();
void set_pref_finisher(std::string program);

// The monotonic clock of the render monitor. Tests may move it forward or
// make it run faster so time-outs need no real minutes.
std::chrono::steady_clock::time_point monotonic_now();
void advance_clock(std::chrono::milliseconds by);
void set_clock_scale(unsigned factor);

// Runs after the preference-path check's delay, before the check reads the
// console log it is given, so a test can hold the check until the program
// has written that log. None by default.
using PrefCheckGate = std::function<void(const std::string& console_log)>;
PrefCheckGate pref_check_gate();
void set_pref_check_gate(PrefCheckGate gate);

// Runs in place of the licence console's 500 ms wait before the opening
// looks once at the renderer it started, given the renderer's process id,
// so a test can wait for the renderer's own start or end. None by default.
using LicenceCheckWait = std::function<void(std::uint32_t process_id)>;
LicenceCheckWait licence_check_wait();
void set_licence_check_wait(LicenceCheckWait wait);

}  // namespace vvt::seams
