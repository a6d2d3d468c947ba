// The synchronous look-ups and system-information reports through the
// dispatcher. On POSIX, msinfo32 and system_profiler are the stand-ins on
// PATH; under wine, msinfo32 is wine's own and system_profiler is absent.
#include <gtest/gtest.h>

#include <memory>

#include "support/support.hpp"

namespace vvt::test {
namespace {

namespace os = platform;

// Points profile, home and call-record variables at a temporary tree. The overrides are held by
// pointer in a vector so the PATH one can be added on POSIX only.
struct Sandbox {
  TempDir dir;
  std::string profile = dir.join("Users/ana");
  std::string desktop = os::join_path(profile, "Desktop");
  std::string calls = dir.join("calls");
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::vector<std::unique_ptr<ScopedEnv>> env;

  // With tools_on_path false, PATH names a folder that is never created, so no tool can be found.
  explicit Sandbox(bool tools_on_path = true) {
    EXPECT_TRUE(os::create_dir_all(desktop));
    EXPECT_TRUE(os::create_dir_all(calls));
    env.push_back(std::make_unique<ScopedEnv>("USERPROFILE", profile));
    env.push_back(std::make_unique<ScopedEnv>("HOME", profile));
    env.push_back(std::make_unique<ScopedEnv>("VVT_STANDIN_CALLS_DIR", calls));
#ifndef _WIN32
    // Only the stand-ins' folder: a tool missing from it cannot be found.
    env.push_back(std::make_unique<ScopedEnv>("PATH", tools_on_path ? os::join_path(VVT_STANDINS_DIR, "bin")
                                                                     : dir.join("empty")));
#endif
  }

  Answer call(const std::string& name) {
    // Sends an empty argument object and allows up to two minutes for the answer.
    Answer answer = invoke(app, name, nlohmann::json::object(), std::chrono::seconds(120));
    EXPECT_TRUE(answer.answered) << name;
    return answer;
  }

  // Reads the tool's call record, one JSON line per call. A missing file means no calls, and text
  // after the last line feed is not parsed.
  std::vector<nlohmann::json> tool_calls(const std::string& tool) const {
    std::vector<nlohmann::json> out;
    std::string file = os::join_path(calls, tool + ".calls");
    if (!os::path_exists(file)) return out;
    std::string text = read_text_file(file);
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      out.push_back(nlohmann::json::parse(text.substr(pos, end - pos)));
    }
    return out;
  }
};

// The value must be exactly the given string; what labels each failure message.
void expect_ok(const Answer& a, const std::string& value, const char* what) {
  EXPECT_TRUE(a.ok) << what << ": " << a.raw;
  EXPECT_EQ(a.value, nlohmann::json(value)) << what;
}

void expect_error(const Answer& a, const std::string& text, const char* what) {
  EXPECT_FALSE(a.ok) << what << ": " << a.raw;
  EXPECT_EQ(a.error(), text) << what;
}

TEST(EnvironmentLookups, SetAndUnset) {
  Sandbox s;
  {
    // A name with a blank and a non-ASCII letter must come back unchanged.
    ScopedEnv user("USERNAME", "ana maría");
    expect_ok(s.call("get_os_username"), "ana maría", "USERNAME set");
    expect_ok(s.call("get_user_profile_path"), s.profile, "USERPROFILE set");
    expect_ok(s.call("get_home_dir_path"), s.profile, "HOME set");
  }
  // The inner block's overrides have ended; now all three variables are removed.
  ScopedEnv user("USERNAME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  expect_error(s.call("get_os_username"), "Failed to get USERNAME: environment variable not found", "USERNAME unset");
  // An unset profile or home yields a fixed fallback path, while an unset USERNAME is an error.
  expect_ok(s.call("get_user_profile_path"), "C:\\Users\\username", "USERPROFILE unset");
  expect_ok(s.call("get_home_dir_path"), "/Users/username", "HOME unset");
}

TEST(SystemInfoWindows, WritesTheReportOnTheDesktop) {
  Sandbox s;
  // The report goes to MSInfo32.txt on the profile's Desktop, and the answer names that path.
  std::string report = os::join_path(s.desktop, "MSInfo32.txt");
  expect_ok(s.call("generate_system_info_windows"), "System information saved to " + report, "report");
#ifndef _WIN32
  // msinfo32 is called once, with /report and the report path as its arguments.
  EXPECT_EQ(s.tool_calls("msinfo32"), (std::vector<nlohmann::json>{{"/report", report}}));
  EXPECT_NE(read_text_file(report).find("System Summary"), std::string::npos);
#endif
}

TEST(SystemInfoWindows, Failures) {
  {
    Sandbox s;
    ScopedEnv profile("USERPROFILE", std::nullopt);
    // Without USERPROFILE the command fails before msinfo32 starts, so no call is recorded.
    expect_error(s.call("generate_system_info_windows"), "Could not find USERPROFILE path", "USERPROFILE unset");
#ifndef _WIN32
    EXPECT_TRUE(s.tool_calls("msinfo32").empty());
#endif
  }
#ifndef _WIN32
  {
    Sandbox s;
    // A nonzero exit code from the tool is reported as an incomplete run.
    ScopedEnv code("VVT_STANDIN_MSINFO32_EXIT", "3");
    expect_error(s.call("generate_system_info_windows"), "msinfo32 failed to complete", "exit code 3");
  }
  {
    Sandbox s(/*tools_on_path=*/false);
    Answer a = s.call("generate_system_info_windows");
    EXPECT_FALSE(a.ok);
    // rfind at position 0 checks the prefix; the size check requires some reason text after it.
    EXPECT_EQ(a.error().rfind("Failed to execute msinfo32: ", 0), 0u) << a.raw;
    EXPECT_GT(a.error().size(), std::string("Failed to execute msinfo32: ").size());
  }
#endif
}

#ifndef _WIN32
TEST(SystemInfoMac, AnswersTheReportAndCopiesItToTheDesktop) {
  Sandbox s;
  Answer a = s.call("generate_system_info_mac");
  ASSERT_TRUE(a.ok) << a.raw;
  // The answer's value is the report text itself.
  std::string report = a.value.get<std::string>();
  EXPECT_NE(report.find("Hardware Overview:"), std::string::npos);
  EXPECT_EQ(report.find("diagnostics on stderr"), std::string::npos);  // stderr is not part of it
  EXPECT_EQ(read_text_file(os::join_path(s.desktop, "SystemInfo.txt")), report);
  // system_profiler is called once, with four data types.
  EXPECT_EQ(s.tool_calls("system_profiler"),
            (std::vector<nlohmann::json>{
                {"SPHardwareDataType", "SPSoftwareDataType", "SPDisplaysDataType", "SPStorageDataType"}}));

  // An older report is replaced, not appended to.
  write_text_file(os::join_path(s.desktop, "SystemInfo.txt"), std::string(10000, 'x'));
  // The second run must leave only the new report, not the 10000 old characters followed by it.
  ASSERT_TRUE(s.call("generate_system_info_mac").ok);
  EXPECT_EQ(read_text_file(os::join_path(s.desktop, "SystemInfo.txt")), report);
}

TEST(SystemInfoMac, TheFileIsOptional) {
  Sandbox s;
  {
    // Without HOME no desktop file is written, yet the answer succeeds and nothing goes to stderr.
    ScopedEnv home("HOME", std::nullopt);
    ConsoleCapture console;
    Answer a = s.call("generate_system_info_mac");
    EXPECT_TRUE(a.ok) << a.raw;
    EXPECT_TRUE(console.err_lines().empty());
  }
  EXPECT_FALSE(os::path_exists(os::join_path(s.desktop, "SystemInfo.txt")));

  // A HOME whose folder does not exist makes the file write fail. The answer still succeeds, and
  // exactly one line goes to stderr.
  ScopedEnv home("HOME", s.dir.join("no such home"));
  ConsoleCapture console;
  Answer a = s.call("generate_system_info_mac");
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(console.err_lines(), (std::vector<std::string>{"Failed to create macOS system info file."}));
}

TEST(SystemInfoMac, Failures) {
  struct Case {
    const char* mode;
    const char* error;
  };
  // Each failure mode of the tool maps to its own error text, and neither leaves a desktop file
  // behind.
  for (const Case& c : {Case{"fail", "system_profiler failed to complete"},
                        Case{"badutf8", "Failed to parse system_profiler output"}}) {
    Sandbox s;
    ScopedEnv mode("VVT_STANDIN_PROFILER_MODE", c.mode);
    expect_error(s.call("generate_system_info_mac"), c.error, c.mode);
    EXPECT_FALSE(os::path_exists(os::join_path(s.desktop, "SystemInfo.txt"))) << c.mode;
  }
}
#endif

TEST(SystemInfoMac, NoSystemProfiler) {
  Sandbox s(/*tools_on_path=*/false);  // and never on Windows
  Answer a = s.call("generate_system_info_mac");
  EXPECT_FALSE(a.ok);
  // The error is the prefix followed by a non-empty reason. This test is not limited to POSIX, so
  // it runs on every platform.
  EXPECT_EQ(a.error().rfind("Failed to execute system_profiler: ", 0), 0u) << a.raw;
  EXPECT_GT(a.error().size(), std::string("Failed to execute system_profiler: ").size());
}

}  // namespace
}  // namespace vvt::test
