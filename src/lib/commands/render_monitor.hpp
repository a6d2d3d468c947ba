// The decisions of the test render's monitoring loop, kept apart from the
// child process so the licensing and progress time-outs can be checked
// against any clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vvt {

class RenderMonitor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kLicensingLimit{60};
  static constexpr std::chrono::seconds kProgressLimit{600};

  enum class Timeout { None, Licensing, Progress };

  struct LineResult {
    bool licence_problem = false;             // the renderer says it has no usable licence
    std::optional<std::string> progress_text;  // to send to the page
  };

  RenderMonitor(std::string version, TimePoint start);

  // Strictly more than the limit counts.
  Timeout check_timeout(TimePoint now) const;
  // Handles one line of standard output, printing the render's debug lines.
  LineResult handle_line(std::string_view line, TimePoint now);

  bool licensing_done() const { return licensing_done_; }
  const std::string& last_progress_text() const { return last_progress_text_; }

 private:
  std::string version_;
  TimePoint start_;
  TimePoint progress_mark_;
  bool licensing_done_ = false;
  std::string last_progress_text_;
  bool frame_known_ = false;
  std::uint32_t last_frame_ = 0;
  std::string console_line_;  // kept from line to line: no allocation for each
};

}  // namespace vvt
