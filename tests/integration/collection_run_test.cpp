// collect_data_and_launch_app through the dispatcher, in a sandbox with the
// desktop-program stand-in.
#include "collection_sandbox.hpp"

namespace vvt::test {
namespace {

const std::string kBuiltIn = "LVX 2025.1 Built In Halvane Log";
const std::string kConsoleLog = "LVX 2025.1 Console Log.txt";
const std::string kStamped = "_BugReport (March 22nd 2025 - 0905).txt";

std::vector<std::string> lines_until_launch(const CollectionSandbox& s, const std::vector<std::string>& copies) {
  std::vector<std::string> out = {"Using target directory: " + s.target, "Attempting initial log copy for Lumivex 2025.1"};
  out.insert(out.end(), copies.begin(), copies.end());
  out.insert(out.end(), {"Copying global Halvane logs", "Generating system info...", "Launching Lumivex 2025.1..."});
  return out;
}

TEST(Collection, CompleteRunFillsEveryEntryAndLaunchesWithDiagnosticArguments) {
  CollectionSandbox s;
  // An earlier collection's folder is reused: same names replaced, nothing removed.
  write_text_file(os::join_path(s.target, "notes.txt"), "mine");
  write_text_file(os::join_path(s.target, "_BugReport.txt"), "stale");
  write_text_file(os::join_path(os::join_path(s.target, kBuiltIn), "earlier.log"), "earlier");

  Answer answer = s.collect();
  ASSERT_TRUE(answer.ok) << answer.raw;
  EXPECT_EQ(answer.raw,
            R"j({"message_part1":"Lumivex launch initiated.\n\nZip the ","folder_name":"Varnix Viduruz Log Files (ana)",)j"
            R"j("message_part2":" folder on your Desktop when complete and send it back to Varnix Viduruz."})j");

  expect_lines(s.collection_lines(),
               lines_until_launch(s, {"Initial built-in Halvane logs copied.", "Initial _BugReport.txt copied.",
                                      "Initial timestamped bug report copied."}),
               "collection");
  expect_lines(s.check_lines(),
               {"Starting preference path check (5s delay)...", "Checking console log for actual preferences path...",
                "Found actual prefs path: " + forward_slashes(s.prefs), "Initial preferences path confirmed as correct."},
               "check");

  const auto in = [&](std::string_view a, std::string_view b = {}) {
    auto p = os::join_path(s.target, a);
    return b.empty() ? p : os::join_path(p, b);
  };
  EXPECT_EQ(read_text_file(in(kBuiltIn, "halvane.log")), "assumed renderer log\n");
  EXPECT_EQ(read_text_file(in(kBuiltIn, "old/2024.log")), "older log\n");
  EXPECT_EQ(read_text_file(in(kBuiltIn, "earlier.log")), "earlier");
  EXPECT_EQ(read_text_file(in("_BugReport.txt")), "assumed bug report\n");
  EXPECT_EQ(read_text_file(in(kStamped)), "assumed bug report\n");
  EXPECT_EQ(read_text_file(in("Halvane Log", "global.log")), "machine-wide log\n");
  EXPECT_EQ(read_text_file(in("Halvane Log", "crash/dump.txt")), "dump\n");
  EXPECT_EQ(read_text_file(in("notes.txt")), "mine");
  EXPECT_NE(read_text_file(in(kConsoleLog)).find("Prefs path             : file:///"), std::string::npos);

  auto calls = s.program_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], nlohmann::json({"g_console=true", "g_licenseDiagnostic=true", "g_proxyDebugging=true",
                                      "g_warning=true", "g_logfile=" + in(kConsoleLog)}));
#ifdef _WIN32
  // wine's own msinfo32 is started; it writes no report.
#else
  EXPECT_TRUE(wait_until([&] { return os::path_exists(in("SystemInfo.nfo")); }, CollectionSandbox::kProgramLimit));
  EXPECT_EQ(read_text_file(os::join_path(s.calls_dir, "msinfo32.calls")),
            nlohmann::json({"/nfo", in("SystemInfo.nfo")}).dump() + "\n");
#endif
}

TEST(Collection, LabelsFollowTheLaunchTypeAndFolderNameIgnoresTrailingSeparator) {
  CollectionSandbox s;
  Answer answer = s.collect(s.installation(LaunchType::CWClient), s.target + os::kSeparator);
  ASSERT_TRUE(answer.ok) << answer.raw;
  EXPECT_EQ(answer.value["message_part1"], "Crewcast Client launch initiated.\n\nZip the ");
  EXPECT_EQ(answer.value["folder_name"], "Varnix Viduruz Log Files (ana)");
  auto lines = s.collection_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Attempting initial log copy for Crewcast Client 2025.1");
  EXPECT_EQ(lines.back(), "Launching Crewcast Client 2025.1...");
  EXPECT_TRUE(is_dir(os::join_path(s.target, "CW Client 2025.1 Built In Halvane Log")));
  EXPECT_TRUE(os::path_exists(os::join_path(s.target, "CW Client 2025.1 Console Log.txt")));
}

TEST(Collection, EmptyAppDataPathSkipsInitialCopiesButStillLaunches) {
  CollectionSandbox s;
  LvxInstallation inst = s.installation();
  inst.app_data_path = "";
  Answer answer = s.collect(inst, s.target);
  ASSERT_TRUE(answer.ok) << answer.raw;
  expect_lines(s.collection_lines(), lines_until_launch(s, {"App data path invalid, skipping initial log copy."}),
               "collection");
  EXPECT_TRUE(os::path_exists(os::join_path(os::join_path(s.target, "Halvane Log"), "global.log")));
  EXPECT_EQ(s.program_calls().size(), 1u);
}

TEST(Collection, MissingBugReportSkipsBothCopies) {
  CollectionSandbox s;
  ASSERT_TRUE(os::remove_dir_all(os::join_path(s.prefs, "_bugreports")));
  ASSERT_TRUE(s.collect().ok);
  expect_lines(s.collection_lines(),
               lines_until_launch(s, {"Initial built-in Halvane logs copied.",
                                      "Initial bug report not found: " + os::join_path(s.prefs, "_bugreports/_BugReport.txt")}),
               "collection");
}

TEST(Collection, BugReportThatCannotBeCopiedStillGetsItsTimestampedCopyAndOnlyThatIsRemembered) {
  CollectionSandbox s;
  // A folder in the way makes the plain copy fail.
  write_text_file(os::join_path(os::join_path(s.target, "_BugReport.txt"), "in-the-way"), "x");
  // The program reports an empty preference folder: the check removes what was remembered.
  const auto real = os::join_path(s.varnix, "Varnix Lumivex 2025.1_Other");
  ASSERT_TRUE(os::create_dir_all(real));
  s.set_standin("prefs_path=" + forward_slashes(real) + "\n");

  ASSERT_TRUE(s.collect().ok);
  expect_lines(s.collection_lines(),
               lines_until_launch(s, {"Initial built-in Halvane logs copied.", "Failed to copy initial _BugReport.txt.",
                                      "Initial timestamped bug report copied."}),
               "collection");
  const auto real_fwd = forward_slashes(real);
  expect_lines(s.check_lines(),
               {"Starting preference path check (5s delay)...", "Checking console log for actual preferences path...",
                "Found actual prefs path: " + real_fwd, "Preference path mismatch detected! Correcting copied logs...",
                "Removed initially copied Halvane logs.", "Removed initially copied timestamped bug report.",
                "Correct Halvane log path not found: " + os::join_path(real_fwd, "halvane/log"),
                "Correct bug report path not found: " + os::join_path(real_fwd, "_bugreports/_BugReport.txt")},
               "check");
  EXPECT_TRUE(os::path_exists(os::join_path(os::join_path(s.target, "_BugReport.txt"), "in-the-way")));
  EXPECT_FALSE(os::path_exists(os::join_path(s.target, kStamped)));
}

TEST(Collection, RendererLogFolderThatIsAFileLeavesAnEmptyCopy) {
  CollectionSandbox s;
  const auto log = os::join_path(s.prefs, "halvane/log");
  ASSERT_TRUE(os::remove_dir_all(log));
  write_text_file(log, "a file where the folder should be");
  ASSERT_TRUE(s.collect().ok);
  expect_lines(s.collection_lines(),
               lines_until_launch(s, {"Initial Halvane log copy failed: {error}", "Initial _BugReport.txt copied.",
                                      "Initial timestamped bug report copied."}),
               "collection");
  auto listing = os::read_dir(os::join_path(s.target, kBuiltIn));
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());
}

TEST(Collection, FolderLinkInsideACopiedTreeIsNotEntered) {
  CollectionSandbox s;
  const auto elsewhere = s.dir.join("elsewhere");
  write_text_file(os::join_path(elsewhere, "private.txt"), "not a log");
  if (auto linked = os::create_dir_link(elsewhere, os::join_path(os::join_path(s.prefs, "halvane/log"), "linked")); !linked)
    GTEST_SKIP() << "no folder links here: " << linked.error().message;
  ASSERT_TRUE(s.collect().ok);
  auto lines = s.collection_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(matches_template(lines[2], "Initial Halvane log copy failed: {error}")) << lines[2];
  EXPECT_FALSE(os::path_exists(os::join_path(os::join_path(os::join_path(s.target, kBuiltIn), "linked"), "private.txt")));
  EXPECT_EQ(read_text_file(os::join_path(elsewhere, "private.txt")), "not a log");
}

TEST(Collection, GlobalLogFolderMissingOrNotAFolderIsReportedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    bool make_file;
    std::string line;
  };
  const Case cases[] = {
      {"missing", false, "Global Halvane log path not found: {dir}"},
      {"a file", true, "Failed to copy global Halvane logs: {error}"},
  };
  for (const auto& c : cases) {
    CollectionSandbox s;
    const auto dir = s.dir.join("NoLogs");
    if (c.make_file) write_text_file(dir, "x");
    seams::set_global_log_dir(dir);
    ASSERT_TRUE(s.collect().ok) << c.name;
    std::string line = c.line;
    if (auto at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, dir);
    auto lines = s.collection_lines();
    ASSERT_EQ(lines.size(), 9u) << c.name;
    EXPECT_EQ(lines[5], "Copying global Halvane logs") << c.name;
    EXPECT_TRUE(matches_template(lines[6], line)) << c.name << ": " << lines[6];
    EXPECT_EQ(lines[7], "Generating system info...") << c.name;
    EXPECT_EQ(s.program_calls().size(), 1u) << c.name;
  }
}

TEST(Collection, Msinfo32ThatCannotStartEndsTheRunBeforeTheLaunch) {
#ifdef _WIN32
  GTEST_SKIP() << "wine finds its own msinfo32 in the system folder before PATH";
#else
  CollectionSandbox s;
  const auto empty_bin = s.dir.join("empty-bin");
  ASSERT_TRUE(os::create_dir_all(empty_bin));
  ScopedEnv path("PATH", empty_bin);
  Answer answer = s.collect();
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(matches_template(answer.error(), "Failed to spawn msinfo32: {error}")) << answer.error();
  auto lines = s.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Generating system info...");
  EXPECT_TRUE(s.program_calls().empty());
  EXPECT_TRUE(os::path_exists(os::join_path(s.target, "_BugReport.txt")));
  EXPECT_TRUE(os::path_exists(os::join_path(os::join_path(s.target, "Halvane Log"), "global.log")));
#endif
}

TEST(Collection, ProgramThatCannotStartIsAnErrorAndNoCheckFollows) {
  CollectionSandbox s;
  const auto not_a_program = os::join_path(s.install, "notes.txt");
  write_text_file(not_a_program, "not a program");
  for (const auto& exe : {os::join_path(s.install, "Missing.exe"), not_a_program}) {
    s.app = std::make_shared<RecordingApp>();
    LvxInstallation inst = s.installation();
    inst.executable_path = exe;
    Answer answer = s.collect(inst, s.target);
    EXPECT_FALSE(answer.ok) << exe;
    EXPECT_TRUE(matches_template(answer.error(), "Failed to launch Lumivex: {error}")) << answer.error();
    auto lines = s.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Launching Lumivex 2025.1...") << exe;
  }
#ifndef _WIN32
  // msinfo32 was started before the failed launch.
  EXPECT_TRUE(wait_until([&] { return os::path_exists(os::join_path(s.calls_dir, "msinfo32.calls")); },
                         CollectionSandbox::kProgramLimit));
#endif
}

TEST(Collection, TargetThatCannotBeCreatedSendsNothing) {
  CollectionSandbox s;
  const auto blocker = s.dir.join("blocker");
  write_text_file(blocker, "a file");
  Answer answer = s.collect(s.installation(), os::join_path(blocker, "Varnix Viduruz Log Files (ana)"));
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(matches_template(answer.error(), "Failed to create target directory: {error}")) << answer.error();
  EXPECT_TRUE(s.lines().empty());
  EXPECT_TRUE(s.program_calls().empty());
}

}  // namespace
}  // namespace vvt::test
