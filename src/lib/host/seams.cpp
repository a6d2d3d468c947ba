#include "host/seams.hpp"

#include <atomic>
#include <mutex>

namespace vvt::seams {
namespace {

std::mutex g_mutex;
std::string g_global_log_dir = "C:\\ProgramData\\Halvane\\Log";
std::string g_pref_finisher;
std::atomic<long long> g_pref_check_delay_ms{5000};
std::atomic<long long> g_pref_lock_wait_ms{10000};
std::atomic<long long> g_clock_offset_ns{0};
std::atomic<unsigned> g_clock_scale{1};
const std::chrono::steady_clock::time_point g_clock_origin = std::chrono::steady_clock::now();

// Hooks are copied out under the lock and run outside it.
template <class T>
T locked_copy(const T& value) {
  std::lock_guard lock(g_mutex);
  return value;
}

template <class T>
void locked_set(T& value, T next) {
  std::lock_guard lock(g_mutex);
  value = std::move(next);
}

PrefCheckGate g_pref_check_gate;
LicenceCheckWait g_licence_check_wait;

}  // namespace

std::string global_log_dir() {
  std::lock_guard lock(g_mutex);
  return g_global_log_dir;
}

void set_global_log_dir(std::string dir) {
  std::lock_guard lock(g_mutex);
  g_global_log_dir = std::move(dir);
}

std::chrono::milliseconds pref_check_delay() { return std::chrono::milliseconds(g_pref_check_delay_ms.load()); }
void set_pref_check_delay(std::chrono::milliseconds delay) { g_pref_check_delay_ms = delay.count(); }

std::chrono::milliseconds pref_lock_wait() { return std::chrono::milliseconds(g_pref_lock_wait_ms.load()); }
void set_pref_lock_wait(std::chrono::milliseconds wait) { g_pref_lock_wait_ms = wait.count(); }

std::string pref_finisher() { return locked_copy(g_pref_finisher); }
void set_pref_finisher(std::string program) { locked_set(g_pref_finisher, std::move(program)); }

std::chrono::steady_clock::time_point monotonic_now() {
  auto real = std::chrono::steady_clock::now() - g_clock_origin;
  return g_clock_origin + real * g_clock_scale.load() + std::chrono::nanoseconds(g_clock_offset_ns.load());
}

void advance_clock(std::chrono::milliseconds by) {
  g_clock_offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

void set_clock_scale(unsigned factor) { g_clock_scale = factor == 0 ? 1 : factor; }

PrefCheckGate pref_check_gate() { return locked_copy(g_pref_check_gate); }
void set_pref_check_gate(PrefCheckGate gate) { locked_set(g_pref_check_gate, std::move(gate)); }

LicenceCheckWait licence_check_wait() { return locked_copy(g_licence_check_wait); }
void set_licence_check_wait(LicenceCheckWait wait) { locked_set(g_licence_check_wait, std::move(wait)); }

}  // namespace vvt::seams
