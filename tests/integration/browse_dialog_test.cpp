// browse_for_file through the dispatcher, with the dialog answered by the
// recording app handle.
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

using vvt::test::RecordingApp;

TEST(BrowseForFile, AnswersFollowTheDialog) {
  struct Case {
    const char* name;
    bool window;
    std::optional<std::optional<std::string>> dialog;  // unset: the facility fails
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"picked scene", true, std::optional<std::string>("/home/u/My Scene.lvx"), true, "/home/u/My Scene.lvx"},
      {"any extension under All Files", true, std::optional<std::string>("/tmp/notes.txt"), true, "/tmp/notes.txt"},
      {"bad bytes become U+FFFD", true, std::optional<std::string>("/tmp/a\xff.lvx"), true, "/tmp/a\xEF\xBF\xBD.lvx"},
      {"cancelled", true, std::optional<std::string>(), false, "No file selected"},
      {"facility failed", true, std::nullopt, false, "Dialog operation failed"},
      {"no main window", false, std::optional<std::string>("/x.lvx"), false, "Failed to get main window"},
  };
  for (const Case& c : cases) {
    auto app = std::make_shared<RecordingApp>();
    app->window_present = c.window;
    app->dialog_answer = c.dialog;
    bool handled = false;
    auto answer = vvt::test::invoke(app, "browse_for_file", nlohmann::json::object(), std::chrono::seconds(10), &handled);
    EXPECT_TRUE(handled) << c.name;
    ASSERT_TRUE(answer.answered) << c.name;
    EXPECT_EQ(answer.answer_count, 1) << c.name;
    EXPECT_EQ(answer.ok, c.ok) << c.name;
    EXPECT_EQ(answer.ok ? answer.value.get<std::string>() : answer.error(), c.answer) << c.name;
    // Without a window no dialog is shown.
    EXPECT_EQ(app->last_filters.empty(), !c.window) << c.name;
  }
}

TEST(BrowseForFile, OffersSceneFilesThenAllFiles) {
  auto app = std::make_shared<RecordingApp>();
  app->dialog_answer = std::optional<std::string>();
  (void)vvt::test::invoke(app, "browse_for_file");
  ASSERT_EQ(app->last_filters.size(), 2u);
  EXPECT_EQ(app->last_filters[0].name, "Lumivex Files");
  EXPECT_EQ(app->last_filters[0].extensions, std::vector<std::string>{"lvx"});
  EXPECT_EQ(app->last_filters[1].name, "All Files");
  EXPECT_EQ(app->last_filters[1].extensions, std::vector<std::string>{"*"});
}

}  // namespace
