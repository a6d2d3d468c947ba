/*
 * Decides, line by line, when the renderer has finished licensing and whether it is still making
 * progress, so the caller can time the render out. Before licensing ends, the deadline counts from
 * the start (60 s). After it, the deadline counts from the licensing line or the last changed
 * progress text (600 s). handle_line moves that mark and returns any progress text or a licence
 * problem, while check_timeout only reads the state.
 */
#include "commands/render_monitor.hpp"

#include "commands/render_parse.hpp"
#include "platform/platform.hpp"

namespace vvt {

RenderMonitor::RenderMonitor(std::string version, TimePoint start)
    : version_(std::move(version)), start_(start), progress_mark_(start) {}

// Example: start at t=0 with no licensing line gives Licensing at t=61 s but None at t=60 s. If
// the last progress mark is at t=100 s, None holds through t=700 s and Progress appears just after
// it.
RenderMonitor::Timeout RenderMonitor::check_timeout(TimePoint now) const {
  if (licensing_done_) return now - progress_mark_ > kProgressLimit ? Timeout::Progress : Timeout::None;
  return now - start_ > kLicensingLimit ? Timeout::Licensing : Timeout::None;
}

RenderMonitor::LineResult RenderMonitor::handle_line(std::string_view line, TimePoint now) {
  console_line_.assign("[Debug] Stdout: ").append(line);
  platform::print_stdout(console_line_);
  LineResult result;

  if (!licensing_done_) {
    // The lower-cased copy is made only during licensing, for the case-insensitive checks.
    auto lower = platform::to_lowercase(line);
    if (is_licensing_done_line(line, lower)) {
      progress_mark_ = now;
      licensing_done_ = true;
      platform::print_stdout("[Debug] Licensing phase complete, switching to progress-based timeout monitoring");
    } else if (is_licence_problem_line(lower)) {
      result.licence_problem = true;
      // A licence problem returns at once, so that line is never parsed for a frame or progress.
      return result;
    }
  }

  // The frame number persists across lines, so a later progress line without a frame still uses
  // the last one seen.
  if (auto frame = extract_frame_number(line)) {
    last_frame_ = *frame;
    frame_known_ = true;
    platform::print_stdout("[Debug] Detected frame: " + std::to_string(*frame));
  }

  result.progress_text = parse_render_progress(line, version_, frame_known_, last_frame_);
  // Only a change after licensing counts as progress; texts from the
  // licensing phase are shown but never quoted by the time-out.
  if (result.progress_text && licensing_done_ && *result.progress_text != last_progress_text_) {
    progress_mark_ = now;
    last_progress_text_ = *result.progress_text;
    platform::print_stdout("[Debug] Progress updated: '" + last_progress_text_ + "'");
  }
  return result;
}

}  // namespace vvt
