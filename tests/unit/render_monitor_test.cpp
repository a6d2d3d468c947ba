/*
 * Feeds timestamped output lines to RenderMonitor and checks its timeouts, the progress texts it
 * derives and the debug lines it prints. A licensing phase runs first, and its limit counts from
 * construction no matter which lines arrive. Certain lines end that phase, after which a progress
 * limit counts from the last change of progress text. Frame numbers taken from frame lines prefix
 * later texts, and debug output is captured through ConsoleCapture.
 */
#include "commands/render_monitor.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vvt {
namespace {

using namespace std::chrono_literals;
using Timeout = RenderMonitor::Timeout;

// An arbitrary fixed start one hour past the clock's epoch; every time below is an offset from it.
const RenderMonitor::TimePoint t0{std::chrono::hours(1)};

// The licensing limit is 60 s and includes its end point: exactly 60 s gives None, one nanosecond
// later gives Licensing.
TEST(RenderMonitor, LicensingTimeOutCountsFromTheStartWhateverArrives) {
  RenderMonitor monitor("2025", t0);
  EXPECT_EQ(monitor.handle_line("Application start", t0 + 30s).progress_text, "Initializing Commandline Renderer 2025");
  EXPECT_EQ(monitor.handle_line("License acquired", t0 + 59s).progress_text, "License verified");
  EXPECT_FALSE(monitor.licensing_done());
  EXPECT_EQ(monitor.check_timeout(t0 + 60s), Timeout::None);
  EXPECT_EQ(monitor.check_timeout(t0 + 60s + 1ns), Timeout::Licensing);
}

// The progress limit is 600 s from the last changed text. The text set at 100 s is not moved by
// the repeat at 500 s or the noise at 600 s, so the limit falls at 700 s. A new text at 700 s
// moves it to 1300 s.
TEST(RenderMonitor, ProgressTimeOutCountsFromTheLastChange) {
  RenderMonitor monitor("2025", t0);
  monitor.handle_line("Loading Project: C:\\a.lvx", t0 + 50s);  // ends licensing
  ASSERT_TRUE(monitor.licensing_done());
  EXPECT_EQ(monitor.check_timeout(t0 + 200s), Timeout::None);  // the licensing limit no longer applies
  EXPECT_EQ(monitor.last_progress_text(), "Loading project: a.lvx");

  monitor.handle_line("Progress: 10%", t0 + 100s);
  // The same text again, and lines without a text, move nothing.
  monitor.handle_line("Progress: 10%", t0 + 500s);
  monitor.handle_line("noise", t0 + 600s);
  EXPECT_EQ(monitor.check_timeout(t0 + 700s), Timeout::None);
  EXPECT_EQ(monitor.check_timeout(t0 + 700s + 1ns), Timeout::Progress);
  EXPECT_EQ(monitor.last_progress_text(), "Progress: 10%");

  monitor.handle_line("Progress: 11%", t0 + 700s);
  EXPECT_EQ(monitor.check_timeout(t0 + 1300s), Timeout::None);
  EXPECT_EQ(monitor.check_timeout(t0 + 1301s), Timeout::Progress);
}

// The line that ends licensing keeps its own text, but texts from before it are dropped. If that
// line yields no text, the remembered text is empty.
TEST(RenderMonitor, TextsFromTheLicensingPhaseAreNotRemembered) {
  RenderMonitor monitor("2025", t0);
  monitor.handle_line("License acquired", t0);
  monitor.handle_line("Halvane Initialized", t0 + 1s);  // ends licensing; its own text counts
  EXPECT_EQ(monitor.last_progress_text(), "Halvane renderer initialized");

  RenderMonitor quiet("2025", t0);
  quiet.handle_line("License acquired", t0);
  quiet.handle_line("Rendering Phase: nothing parsed", t0 + 1s);
  EXPECT_TRUE(quiet.licensing_done());
  EXPECT_EQ(quiet.last_progress_text(), "");
}

// Licence phrases are flagged only while licensing runs, and the line that ends licensing must
// match its case exactly.
TEST(RenderMonitor, LicencePhrasesCountOnlyDuringLicensing) {
  RenderMonitor monitor("2025", t0);
  EXPECT_TRUE(monitor.handle_line("ERROR RUNNING AUTHENTICATION", t0).licence_problem);

  RenderMonitor past("2025", t0);
  past.handle_line("progress: 5%", t0);  // lower case does not end licensing
  EXPECT_FALSE(past.licensing_done());
  past.handle_line("Progress: 5%", t0);
  EXPECT_FALSE(past.handle_line("license not found", t0).licence_problem);
}

// "Rendering frame 3 of 10" sets frame 3, and block 1 of 4 becomes 25%. "Frame 4: Update" moves
// the frame to 4 for the next progress line.
TEST(RenderMonitor, FrameNumbersShapeLaterTexts) {
  RenderMonitor monitor("2025", t0);
  EXPECT_EQ(monitor.handle_line("Progress: 5%", t0).progress_text, "Progress: 5%");
  monitor.handle_line("Rendering frame 3 of 10", t0);
  EXPECT_EQ(monitor.handle_line("Block 1/4 rendered by device 0", t0).progress_text,
            "Frame 3: Rendering block 1 of 4 (25%)");
  monitor.handle_line("Frame 4: Update", t0);
  EXPECT_EQ(monitor.handle_line("Progress: 6%", t0).progress_text, "Frame 4: 6%");
}

// Each line is echoed first. "Scanning Scene" then ends licensing and sets a text prefixed with
// the detected frame.
TEST(RenderMonitor, PrintsTheRendersDebugLines) {
  test::ConsoleCapture console;
  RenderMonitor monitor("2025", t0);
  monitor.handle_line("Rendering frame 2 of 3", t0);
  monitor.handle_line("Scanning Scene", t0);
  EXPECT_EQ(console.out_lines(), (std::vector<std::string>{
                                     "[Debug] Stdout: Rendering frame 2 of 3",
                                     "[Debug] Detected frame: 2",
                                     "[Debug] Stdout: Scanning Scene",
                                     "[Debug] Licensing phase complete, switching to progress-based timeout monitoring",
                                     "[Debug] Progress updated: 'Frame 2: Scanning scene objects...'",
                                 }));
}

}  // namespace
}  // namespace vvt
