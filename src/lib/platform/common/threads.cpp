/*
 * Sleeps the calling thread, returning at once for zero or negative durations.
 */
#include <thread>

#include "platform/platform.hpp"

namespace vvt::platform {

void sleep_thread(std::chrono::milliseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

}  // namespace vvt::platform
