#include "commands/render_parse.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vvt {
namespace {

struct FrameCase {
  std::string line;
  std::optional<std::uint32_t> frame;
};

TEST(ExtractFrameNumber, SampleLines) {
  const FrameCase cases[] = {
      {"Rendering frame 12 of 50", 12u},
      {"Frame 7: Update", 7u},
      {"Frame 7 : Update", std::nullopt},
      // The first form decides once present, even when the second would read.
      {"Frame 3: Update, Rendering frame 12", std::nullopt},
      {"Rendering frame +5 of 9", 5u},
      {"Rendering frame -5 of 9", std::nullopt},
      {"Rendering frame 4294967295 of 9", 4294967295u},
      {"Rendering frame 4294967296 of 9", std::nullopt},
      {"Rendering frame  of 9", std::nullopt},
      {": Update then Frame 8", std::nullopt},
      {"rendering frame 5 of 9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_frame_number(c.line), c.frame) << c.line;
}

struct ProgressCase {
  std::string line;
  std::optional<std::uint32_t> frame;  // the last frame, when known
  std::optional<std::string> text;
};

TEST(ParseRenderProgress, SampleLines) {
  const ProgressCase cases[] = {
      {"Application start License acquired", std::nullopt, "Initializing Commandline Renderer 2025.1"},
      {"Halvane Initialized", 3u, "Halvane renderer initialized"},
      {"License acquired", std::nullopt, "License verified"},
      {"Block 3/10 rendered by device 0", std::nullopt, "Rendering block 3 of 10 (30%)"},
      {"Block 3/10 rendered by device 0", 2u, "Frame 2: Rendering block 3 of 10 (30%)"},
      {"Block 2/3 rendered by device", std::nullopt, "Rendering block 2 of 3 (66%)"},
      {"Block 4294967295/4294967295 rendered by device", std::nullopt,
       "Rendering block 4294967295 of 4294967295 (100%)"},
      {"Block 3/0 rendered by device", std::nullopt, std::nullopt},
      {"Block 3/0 rendered by device, Rendering Phase: Finalize", std::nullopt, "Finalizing render..."},
      {"Block 3/x rendered by device", std::nullopt, std::nullopt},
      {"Rendering blocks... resolution: 1920x1080, samples 64", std::nullopt, "Rendering 1920x1080 image blocks..."},
      {"Rendering blocks... resolution: , samples 64", std::nullopt, "Rendering  image blocks..."},
      {"Rendering blocks... resolution: 1920x1080", std::nullopt, "Rendering image blocks..."},
      {"Progress: 100%", std::nullopt, "Progress: 100%"},
      {"Progress: +7%", 4u, "Frame 4: 7%"},
      {"Progress: 101%", std::nullopt, std::nullopt},
      {"Progress: 50", std::nullopt, std::nullopt},
      {" Progress: 50%", std::nullopt, std::nullopt},
      {"Loading Project:", std::nullopt, "Loading project file..."},
      {"Loading Project:   ", std::nullopt, "Loading project file..."},
      {"Loading Project: C:\\", std::nullopt, "Loading project: scene file"},
      {"Loading Project: C:\\scenes\\..", std::nullopt, "Loading project: scene file"},
      {"Loading Project: C:\\My Scenes\\Test Render.lvx", std::nullopt, "Loading project: Render.lvx"},
      {"Loading Project: D:/work/city.lvx", std::nullopt, "Loading project: city.lvx"},
      {"Loading Project: \\\\server\\share", std::nullopt, "Loading project: scene file"},
      {"Loading Project: \\\\server\\share\\a.lvx\\", std::nullopt, "Loading project: a.lvx"},
      {"Rendering Phase: Setup", std::nullopt, "Setting up render..."},
      {"Rendering Phase: Setup", 4u, "Frame 4: Setting up render..."},
      {"Scanning Scene", 1u, "Frame 1: Scanning scene objects..."},
      {"Updating Materials", std::nullopt, "Processing materials..."},
      {"Preparing for Rendering", std::nullopt, "Preparing render data..."},
      {"Rendering Phase: Global Illumination", std::nullopt, "Computing global illumination..."},
      {"Rendering Phase: Main Render", 9u, "Frame 9: Rendering image blocks..."},
      {"Rendering Phase: Finalize", 9u, "Finalizing render..."},
      {"Rendering successful: C:\\out.png", 9u, "Render completed successfully!"},
      {"rendering phase: setup", std::nullopt, std::nullopt},
      {"Something else entirely", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_render_progress(c.line, "2025.1", c.frame.has_value(), c.frame.value_or(0)), c.text)
        << c.line << (c.frame ? " (frame known)" : "");
  }
}

TEST(ParseRenderProgress, LastTokenSplitsAtUnicodeWhiteSpace) {
  // U+3000 (ideographic space) separates like a blank; U+00E9 does not.
  EXPECT_EQ(parse_render_progress("Loading Project: C:\\a\xE3\x80\x80" "caf\xC3\xA9.lvx", "1", false, 0),
            "Loading project: caf\xC3\xA9.lvx");
}

// Fixture: a test folder on a Desktop, with the renderer's log in it.
class ClassifyRenderError : public ::testing::Test {
 protected:
  test::TempDir desktop;
  std::string folder = desktop.join("Varnix Viduruz Commandline Test (ann)");
  std::string log = platform::join_path(folder, "Commandline_2025_log.txt");
  std::string hint = " A detailed console log has been saved to the 'Varnix Viduruz Commandline Test (ann)' folder on "
                     "your Desktop - please send this to Varnix Viduruz.";

  void SetUp() override { ASSERT_TRUE(platform::create_dir_all(folder)); }
  void write_log(std::string_view text) { test::write_text_file(log, text); }
};

const std::string kLicenceText =
    "LICENSE_ERROR: The Commandline renderer reported a license problem. Please choose a license method for the "
    "Commandline renderer, then run the test again.";
const std::string kFallback = "Render failed. Please check your scene file and render settings, then try again.";

TEST_F(ClassifyRenderError, ErrorOutputDecidesFirst) {
  write_log("Error: ignored because standard error already says enough\n");
  struct Case {
    std::string error_output;
    std::string expected;
  };
  const Case cases[] = {
      {"ERROR: LICENSE EXPIRED", kLicenceText},
      {"Enter the license method [1-3]:", kLicenceText},
      // The licence test comes before the table, and the table order beats
      // the position in the text.
      {"Halvane Error: no license", kLicenceText},
      {"File not found: tex.png\nOut of memory", "Render Error: Render failed due to insufficient memory or disk space." + hint},
      {"Halvane Error 7", "Render Error: Halvane renderer encountered an error." + hint},
      {"COULD NOT LOAD FILE x.lvx", "Render Error: The scene file could not be loaded. Please ensure the file exists and "
                                    "is a valid Lumivex project."},
      {"Aborting the render", "Render Error: Render was aborted due to an error." + hint},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_render_error(c.error_output, log), c.expected) << c.error_output;
}

TEST_F(ClassifyRenderError, HintOnlyWhileTheLogExists) {
  EXPECT_EQ(classify_render_error("Halvane Error", log), "Render Error: Halvane renderer encountered an error.");
  EXPECT_EQ(classify_render_error("", log), kFallback);
  EXPECT_EQ(log_folder_hint(log), "");
  write_log("");
  EXPECT_EQ(log_folder_hint(log), hint);
}

TEST_F(ClassifyRenderError, LogSteps) {
  struct Case {
    std::string log_text;
    std::string expected;
  };
  const Case cases[] = {
      {"Loading\nNo License Model Defined\n", kLicenceText},
      {"warning: low disk\nDisk full\n", "Render Error: Insufficient disk space. Please free up space and try again."},
      {"start\r\n  Error: texture missing  \r\nERROR: second\n", "Render Error: Error: texture missing" + hint},
      {"Unhandled Exception at 0x0\nstep failed\n", "Render Error: An exception occurred during rendering." + hint},
      {"step one\n\tShader compile FAILED for mat_3 \r\n", "Render Error: Shader compile FAILED for mat_3" + hint},
      {"all good\n", kFallback + hint},
      // A log that is not valid text counts as unreadable, but it exists.
      {"bad \xFF\xFE bytes error:\n", kFallback + hint},
  };
  for (const auto& c : cases) {
    write_log(c.log_text);
    EXPECT_EQ(classify_render_error("", log), c.expected) << c.log_text;
  }
}

TEST_F(ClassifyRenderError, ErrorOutputPatternBeatsLogLicence) {
  write_log("license not found\n");
  EXPECT_EQ(classify_render_error("Permission denied", log),
            "Render Error: Permission denied accessing file. Please check file permissions and try again.");
  EXPECT_EQ(classify_render_error("nothing known", log), kLicenceText);
}

TEST(LicensingLines, DoneAndProblemPhrases) {
  struct Case {
    std::string line;
    bool done;
    bool problem;
  };
  const Case cases[] = {
      {"Progress: 5%", true, false},
      {"progress: 5%", false, false},
      {"RENDERING PHASE: Setup", true, false},
      {"Loading project: a.lvx", true, false},
      {"scanning scene", true, false},
      {"Updating Materials", true, false},
      {"HALVANE INITIALIZED", true, false},
      {"License acquired", false, false},
      {"Error running authentication", false, true},
      {"No license model defined", false, true},
      {"LICENSE NOT FOUND", false, true},
      {"Please enter the license method", false, true},
      {"license expired", false, false},  // only standard error and the log know this one
  };
  for (const auto& c : cases) {
    auto lower = platform::to_lowercase(c.line);
    EXPECT_EQ(is_licensing_done_line(c.line, lower), c.done) << c.line;
    EXPECT_EQ(is_licence_problem_line(lower), c.problem) << c.line;
  }
}

}  // namespace
}  // namespace vvt
