#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "support/support.hpp"

namespace vvt {
namespace {

using nlohmann::json;

// The table is the one list of commands: the dispatcher takes its names, and
// each runs where the page expects it to (a main-thread command answers
// before the call returns, a background one never holds the window).
TEST(Dispatch, TheTableHoldsTheSeventeenCommandsEachOnce) {
  using enum CommandThread;
  const std::vector<std::pair<std::string_view, CommandThread>> expected = {
      {"scan_lvx_installations", Background},       {"collect_data_and_launch_app", Background},
      {"preference_reset_test", Background},        {"revert_preference_reset", Background},
      {"run_commandline_render", Background},       {"stop_render", Background},
      {"open_render_output_folder", Background},    {"open_desktop_and_highlight_folder", Background},
      {"delete_license_file", Background},          {"launch_license_selection", Background},
      {"launch_commandline_renderer", Background},  {"get_os_username", Main},
      {"get_user_profile_path", Main},              {"get_home_dir_path", Main},
      {"generate_system_info_windows", Main},       {"generate_system_info_mac", Main},
      {"browse_for_file", Main}};
  std::vector<std::pair<std::string_view, CommandThread>> table;
  std::vector<std::string_view> names;
  for (const Command& command : kCommands) {
    table.emplace_back(command.name, command.thread);
    names.push_back(command.name);
  }
  EXPECT_EQ(table, expected);
  EXPECT_EQ(kCommandNames, names);
}

TEST(Dispatch, NamesMustMatchExactly) {
  auto app = std::make_shared<test::RecordingApp>();
  for (const char* name : {"Stop_render", "stop_render ", "stop", "STOP_RENDER", "", "plugin:event|listen"}) {
    bool handled = true;
    auto answer = test::invoke(app, name, json::object(), std::chrono::seconds(5), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(answer.error(), "Command " + std::string(name) + " not found");
  }
}

struct ArgCase {
  const char* command;
  const char* args;
  const char* error;
};

class ArgumentErrors : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentErrors, AreAnsweredWithTheExactText) {
  auto app = std::make_shared<test::RecordingApp>();
  auto answer = test::invoke(app, GetParam().command, json::parse(GetParam().args));
  ASSERT_TRUE(answer.answered);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), GetParam().error);
  EXPECT_EQ(answer.answer_count, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentErrors,
    ::testing::Values(
        ArgCase{"collect_data_and_launch_app", R"({"targetPath":5})",
                "invalid args `installation` for command `collect_data_and_launch_app`: command "
                "collect_data_and_launch_app missing required key installation"},
        ArgCase{"collect_data_and_launch_app",
                R"({"installation":{"version":"1","executable_path":"e","app_data_path":"","launch_type":"LVX"}})",
                "invalid args `targetPath` for command `collect_data_and_launch_app`: command "
                "collect_data_and_launch_app missing required key targetPath"},
        ArgCase{"collect_data_and_launch_app", R"({"installation":"abc","targetPath":"x"})",
                "invalid args `installation` for command `collect_data_and_launch_app`: invalid type: "
                "string \"abc\", expected struct LvxInstallation"},
        ArgCase{"preference_reset_test", R"({"installation":null})",
                "invalid args `installation` for command `preference_reset_test`: invalid type: null, "
                "expected struct LvxInstallation"},
        ArgCase{"run_commandline_render",
                R"({"installation":["1","e","","LVX"],"filePath":"bundled","forceStandardOutput":"true"})",
                "invalid args `forceStandardOutput` for command `run_commandline_render`: invalid type: "
                "string \"true\", expected a boolean"},
        ArgCase{"run_commandline_render",
                R"({"installation":["1","e","","LVX"],"filePath":null,"forceStandardOutput":"true"})",
                "invalid args `filePath` for command `run_commandline_render`: invalid type: null, "
                "expected a string"},
        ArgCase{"open_desktop_and_highlight_folder", R"({"folderName":"x","desktopPath":5})",
                "invalid args `desktopPath` for command `open_desktop_and_highlight_folder`: invalid type: "
                "integer `5`, expected a string"},
        ArgCase{"delete_license_file", R"({"installation":{"launch_type":"LVX"}})",
                "invalid args `installation` for command `delete_license_file`: missing field `version`"},
        // A page-sent appHandle and unknown keys are ignored: the body runs.
        ArgCase{"open_desktop_and_highlight_folder",
                R"({"appHandle":5,"extra":[1,{}],"folderName":"Nope","desktopPath":"/no/such/desktop"})",
                "Nope folder not found on Desktop."}));

// Records the answers a call gets, without waiting for them.
struct CountingResponder : Responder {
  std::atomic<int> answers{0};
  void resolve(std::string) override { ++answers; }
  void reject(std::string) override { ++answers; }
};

// A host whose dialog facility fails by an exception, not by dropping the callback.
struct ThrowingDialogApp : test::RecordingApp {
  void pick_file(std::vector<FileFilter>, PickedFile) override { throw std::runtime_error("boom"); }
};

TEST(Dispatch, ABodyThatThrowsIsRejectedOnceAndLoggedOnStdout) {
  auto app = std::make_shared<ThrowingDialogApp>();
  test::ConsoleCapture console;
  auto answer = test::invoke(app, "browse_for_file");
  ASSERT_TRUE(answer.answered);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.answer_count, 1);
  EXPECT_EQ(console.out_lines(), std::vector<std::string>{"[ERROR] Command browse_for_file failed: boom"});
  EXPECT_TRUE(console.err_lines().empty());
  EXPECT_TRUE(test::invoke(app, "get_home_dir_path").ok);  // still serving
}

TEST(Dispatch, SynchronousCommandsAnswerBeforeReturning) {
  auto app = std::make_shared<test::RecordingApp>();
  app->dialog_answer = std::optional<std::string>("/x.lvx");
  for (const char* name : {"get_os_username", "get_user_profile_path", "get_home_dir_path", "browse_for_file"}) {
    auto responder = std::make_shared<CountingResponder>();
    InvokeCall call;
    call.name = name;
    call.responder = responder;
    ASSERT_TRUE(dispatch_command(app, std::move(call))) << name;
    EXPECT_EQ(responder->answers.load(), 1) << name;
  }
}

TEST(Dispatch, ABytesPayloadIsRefusedAtTheFirstKey) {
  auto app = std::make_shared<test::RecordingApp>();
  auto answer = test::invoke(app, "launch_license_selection", std::nullopt);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(),
            "invalid args `installation` for command `launch_license_selection`: command "
            "launch_license_selection expected a value for key installation but the IPC call used a bytes payload");
}

TEST(Dispatch, EveryHandledCallIsAnsweredOnce) {
  auto app = std::make_shared<test::RecordingApp>();
  for (auto name : kCommandNames) {
    if (name == "browse_for_file" || name == "generate_system_info_windows" || name == "generate_system_info_mac" ||
        name == "run_commandline_render" || name == "collect_data_and_launch_app" || name == "preference_reset_test" ||
        name == "delete_license_file" || name == "launch_license_selection" || name == "launch_commandline_renderer")
      continue;  // these start programs; their own tests cover them
    bool handled = false;
    auto answer = test::invoke(app, std::string(name), json::object(), std::chrono::seconds(30), &handled);
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(answer.answered) << name;
    EXPECT_EQ(answer.answer_count, 1) << name;
  }
}

}  // namespace
}  // namespace vvt
