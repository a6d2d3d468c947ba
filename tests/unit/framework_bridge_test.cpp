// The page bridge without a display: reading page messages, the order of
// checks for a call, answers and events carried to the main thread in order,
// and the hold while a modal dialog runs.
#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <thread>

#include "app/window_handle.hpp"
#include "framework/framework.hpp"
#include "framework/headless_backend.hpp"
#include "support/support.hpp"

namespace {

using namespace vvt;
using namespace vvt::fw;
using nlohmann::json;

// What the page receives, read back from the scripts the host evaluates.
struct Delivery {
  bool is_event = false;
  std::string doc;      // the document it is addressed to
  std::int64_t id = 0;  // call id
  bool ok = false;
  std::string event;
  std::vector<std::int64_t> handlers;
  json value;  // answer value or event payload
};

std::vector<Delivery> read_scripts(const std::vector<std::string>& scripts) {
  static const std::regex answer(R"re(^b\._answer\(("[^"]*"),(\d+),(true|false),(".*")\);$)re");
  static const std::regex event(R"re(^b\._event\(("[^"]*"),("[^"]*"),\[([\d,]*)\],(".*")\);$)re");
  std::vector<Delivery> out;
  for (const std::string& script : scripts) {
    std::istringstream lines(script);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
      Delivery d;
      if (std::regex_match(line, m, answer)) {
        d.doc = json::parse(m[1].str()).get<std::string>();
        d.id = std::stoll(m[2]);
        d.ok = m[3] == "true";
        d.value = json::parse(json::parse(m[4].str()).get<std::string>());
      } else if (std::regex_match(line, m, event)) {
        d.is_event = true;
        d.doc = json::parse(m[1].str()).get<std::string>();
        d.event = json::parse(m[2].str()).get<std::string>();
        std::stringstream ids(m[3].str());
        for (std::string id; std::getline(ids, id, ',');) d.handlers.push_back(std::stoll(id));
        d.value = json::parse(json::parse(m[4].str()).get<std::string>());
      } else {
        continue;
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

AppContext test_context() {
  AppContext c;
  c.product_name = "Varnix Viduruz Tool";
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  c.windows.push_back(w);
  Capability cap;
  cap.windows = {"main"};
  cap.local_only = true;
  cap.commands = {"plugin:event|emit", "plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url",
                  "plugin:os|arch"};
  c.capabilities.push_back(cap);
  return c;
}

struct Harness {
  explicit Harness(InvokeHandler handler = dispatch_window_command, bool with_dialog = true) {
    auto owned = std::make_unique<HeadlessBackend>();
    backend = owned.get();
    AppBuilder builder;
    builder.add_plugin(init_opener_plugin(true)).add_plugin(init_shell_plugin());
    if (with_dialog) builder.add_plugin(init_dialog_plugin());
    builder.set_invoke_handler(std::move(handler));
    app = std::make_shared<App>(std::move(builder), test_context(), std::move(owned));
    EXPECT_TRUE(app->create_windows());
    window = app->get_webview_window("main");
    native = backend->windows.at(0);
    start("doc-1");
  }
  // What a document's bridge posts as the document starts.
  void start(const std::string& doc) {
    native->hooks.on_page_message(json{{"doc", doc}, {"start", true}, {"key", app->start_key()}}.dump(), true);
  }
  void page_call(std::int64_t id, const std::string& cmd, json args = json::object(), bool app_page = true,
                 const std::string& doc = "doc-1") {
    native->hooks.on_page_message(json{{"id", id}, {"doc", doc}, {"cmd", cmd}, {"args", args}}.dump(), app_page);
  }
  std::vector<Delivery> deliveries() {
    backend->run_pending();
    auto out = read_scripts(native->scripts);
    native->scripts.clear();
    return out;
  }
  Delivery answer_to(std::int64_t id) {
    for (const Delivery& d : deliveries())
      if (!d.is_event && d.id == id) return d;
    ADD_FAILURE() << "no answer to call " << id;
    return {};
  }
  std::int64_t listen(std::int64_t id, const std::string& event, std::int64_t handler,
                      const std::string& doc = "doc-1") {
    page_call(id, "plugin:event|listen", {{"event", event}, {"handler", handler}}, true, doc);
    Delivery d = answer_to(id);
    EXPECT_TRUE(d.ok) << d.value;
    return d.value.is_number_integer() ? d.value.get<std::int64_t>() : -1;
  }

  HeadlessBackend* backend;
  std::shared_ptr<App> app;
  std::shared_ptr<WebviewWindow> window;
  HeadlessBackend::Window* native;
};

// A handler that keeps every call unanswered, for the test to answer.
InvokeHandler keep_calls(std::vector<InvokeCall>& kept) {
  return [&kept](const std::shared_ptr<App>&, InvokeCall call) {
    kept.push_back(std::move(call));
    return true;
  };
}

TEST(PageMessage, ReadsCallsAndNamesWhatIsWrong) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::int64_t> id;
    bool starts_document = false;
    const char* start_key = "";
  };
  const Case cases[] = {
      {R"({"doc":"d","start":true,"key":"k"})", true, 0, true, "k"},
      {R"({"doc":"d","start":true})", true, 0, true},  // refused later, for want of the key
      {R"({"start":true})", false, std::nullopt},  // no token to learn
      {R"({"id":6,"doc":"d","start":true,"cmd":"x"})", true, 6},  // a call, whatever else it carries
      {R"({"id":3,"cmd":"get_os_username","args":{"a":1}})", true, 3},
      {R"({"id":4,"cmd":"x"})", true, 4},
      {R"({"id":5,"cmd":"x","args":null})", true, 5},
      {"not json", false, std::nullopt},
      {"[1,2]", false, std::nullopt},
      {R"({"cmd":"x"})", false, std::nullopt},
      {R"({"id":"7","cmd":"x"})", false, std::nullopt},
      {R"({"id":8})", false, 8},
      {R"({"id":9,"cmd":42})", false, 9},
      {R"({"id":10,"cmd":"x","args":{"a":[1,)", false, 10},  // cut short after its id
      {R"({"args":{"a":[1,],"id":11})", false, std::nullopt},  // the fault comes before the id
  };
  for (const Case& c : cases) {
    auto parsed = parse_page_message(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->id, *c.id);
      EXPECT_EQ(parsed->starts_document, c.starts_document) << c.text;
      EXPECT_EQ(parsed->start_key, c.start_key) << c.text;
      EXPECT_TRUE(parsed->args.is_object()) << c.text;
    } else {
      EXPECT_EQ(parsed.error().id, c.id) << c.text;
      EXPECT_FALSE(parsed.error().reason.empty());
    }
  }
}

TEST(PageMessage, UnpairedSurrogatesAndInvalidBytesReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string cmd;
    json args;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"x","args":{"p":"a\ud800b"}})", "x", {{"p", "a" + fffd + "b"}}},
      {R"({"id":1,"cmd":"x","args":{"\udc00":1}})", "x", {{fffd, 1}}},
      {R"({"id":1,"cmd":"stop_render\ud83d","args":{}})", "stop_render" + fffd, json::object()},
      {R"({"id":1,"cmd":"x","args":{"p":"\ud800\ud83d\ude00"}})", "x", {{"p", fffd + "\xF0\x9F\x98\x80"}}},
      // An escaped backslash before "ud800" is no escape of a code unit.
      {R"({"id":1,"cmd":"x","args":{"p":"\\ud800"}})", "x", {{"p", "\\ud800"}}},
      {"{\"id\":1,\"cmd\":\"x\",\"args\":{\"p\":\"a\xFF\"}}", "x", {{"p", "a" + fffd}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_page_message(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().reason;
    EXPECT_EQ(parsed->cmd, c.cmd) << c.text;
    EXPECT_EQ(parsed->args, c.args) << c.text;
  }
}

TEST(PageMessage, PostedTextReadWholeFromTheEnginesJson) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string json;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"("{\"id\":3,\"cmd\":\"a\ud800b\"}")", R"({"id":3,"cmd":"a)" + fffd + R"(b"})"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud83d\ude00\u00e9\u0001")", "\xF0\x9F\x98\x80\xC3\xA9\x01"},
      // The page's own escapes are text here, read when the message is.
      {R"("\\ud800")", R"(\ud800)"},
      {R"("")", ""},
      {R"({"a":1})", std::nullopt},
      {"42", std::nullopt},
      {R"("cut short)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(posted_text_from_json(c.json), c.text) << c.json;

  // A lone surrogate before the id no longer hides the id.
  auto text = posted_text_from_json(R"("{\"cmd\":\"x\ud800\",\"doc\":\"d\",\"id\":3}")");
  ASSERT_TRUE(text);
  auto parsed = parse_page_message(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
  EXPECT_EQ(parsed->id, 3);
  EXPECT_EQ(parsed->cmd, "x" + fffd);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PageMessage, ADeepMessageIsRefusedWithItsIdBeforeItIsRead) {
  // The message object and its arguments take two levels.
  auto fits = parse_page_message(R"({"id":1,"doc":"d","cmd":"x","args":{"p":)" + nested(kMaxMessageDepth - 2) + "}}");
  EXPECT_TRUE(fits.has_value());
  for (int depth : {kMaxMessageDepth - 1, 60000}) {
    auto deep = parse_page_message(R"({"id":2,"doc":"d","cmd":"x","args":{"p":)" + nested(depth) + "}}");
    ASSERT_FALSE(deep.has_value()) << depth;
    EXPECT_EQ(deep.error().id, 2);
    EXPECT_EQ(deep.error().doc, "d");
    EXPECT_EQ(deep.error().reason, "invalid page message: it nests deeper than 512 levels");
  }
  auto no_id = parse_page_message(nested(60000));
  ASSERT_FALSE(no_id.has_value());
  EXPECT_FALSE(no_id.error().id);
}

TEST(PageCalls, OrderOfChecksAndTheirTexts) {
  test::ScopedEnv profile("USERPROFILE", "C:\\Users\\tester");
  Harness h;
  struct Case {
    const char* cmd;
    bool app_page;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"plugin:shell|execute", true, false, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:shell|open", true, false, "Command plugin:shell|open not allowed by ACL"},
      {"plugin:dialog|open", true, false, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:event|listen", false, false, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:os|arch", true, false, "Command plugin:os|arch is not implemented by this host"},
      {"get_user_profile_path", true, true, "C:\\Users\\tester"},
      {"get_user_profile_path", false, false, "Command get_user_profile_path not allowed by ACL"},
      {"no_such_command", true, false, "Command no_such_command not found"},
      {"Get_User_Profile_Path", true, false, "Command Get_User_Profile_Path not found"},
  };
  std::int64_t id = 100;
  for (const Case& c : cases) {
    h.page_call(++id, c.cmd, json::object(), c.app_page);
    Delivery d = h.answer_to(id);
    EXPECT_EQ(d.ok, c.ok) << c.cmd;
    EXPECT_EQ(d.value, c.value) << c.cmd;
  }
}

TEST(PageCalls, MalformedMessagesAreAnsweredNotIgnored) {
  Harness h;
  h.native->hooks.on_page_message(R"({"id":12,"args":{}})", true);
  Delivery d = h.answer_to(12);
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.value.get<std::string>().find("cmd"), std::string::npos);

  h.native->hooks.on_page_message("{broken", true);
  h.backend->run_pending();
  ASSERT_EQ(h.native->scripts.size(), 1u);
  EXPECT_NE(h.native->scripts[0].find("_malformed("), std::string::npos);
}

TEST(PageCalls, EveryCallAnsweredExactlyOnce) {
  // A handler that answers twice from a worker, and one that drops its
  // responder without answering.
  Harness h([](const std::shared_ptr<App>&, InvokeCall call) {
    if (call.name == "twice") {
      std::thread([r = call.responder] {
        r->resolve("1");
        r->resolve("2");
        r->reject("\"late\"");
      }).join();
      return true;
    }
    return call.name == "silent";
  });
  h.page_call(1, "twice");
  h.page_call(2, "silent");
  auto all = h.deliveries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_TRUE(all[0].ok);
  EXPECT_EQ(all[0].value, 1);
  EXPECT_EQ(all[1].id, 2);
  EXPECT_FALSE(all[1].ok);
  EXPECT_EQ(all[1].value, "Command silent ended without an answer");
}

TEST(PageCalls, AHandlerThatThrowsIsARejection) {
  Harness h([](const std::shared_ptr<App>&, InvokeCall) -> bool { throw std::runtime_error("boom"); });
  h.page_call(1, "anything");
  Delivery d = h.answer_to(1);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.value, "Command anything failed: boom");
}

TEST(Events, ListenersGetEventsInOrderFromAnyThread) {
  Harness h;
  const std::int64_t status = h.listen(1, "status_update", 11);
  h.listen(2, "render_progress", 12);
  h.listen(3, "render_progress", 13);

  // Four workers, each sending its own numbered lines.
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i)
        h.app->emit_to_page(w % 2 ? "render_progress" : "status_update", json(std::to_string(w) + ":" + std::to_string(i)).dump());
    });
  for (auto& t : workers) t.join();
  h.app->emit_to_page("nobody_listens", "\"lost\"");

  std::map<std::string, int> next;
  int events = 0;
  for (const Delivery& d : h.deliveries()) {
    ASSERT_TRUE(d.is_event);
    ASSERT_NE(d.event, "nobody_listens");
    EXPECT_EQ(d.handlers, (d.event == "status_update" ? std::vector<std::int64_t>{11} : std::vector<std::int64_t>{12, 13}));
    const std::string text = d.value.get<std::string>();
    const std::string worker = text.substr(0, text.find(':'));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[worker]++) << text;
    ++events;
  }
  EXPECT_EQ(events, 800);

  h.page_call(9, "plugin:event|unlisten", {{"event", "status_update"}, {"eventId", status}});
  EXPECT_TRUE(h.answer_to(9).ok);
  h.app->emit_to_page("status_update", "\"after\"");
  EXPECT_TRUE(h.deliveries().empty());
}

TEST(Events, PageEmitAndBadListenArguments) {
  Harness h;
  h.listen(1, "status_update", 7);
  h.page_call(2, "plugin:event|emit", {{"event", "status_update"}, {"payload", {{"n", 1}}}});
  auto all = h.deliveries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].is_event && all[0].value == json({{"n", 1}}));  // queued before the answer
  EXPECT_TRUE(!all[1].is_event && all[1].ok);

  h.page_call(3, "plugin:event|listen", {{"event", "status_update"}});
  EXPECT_EQ(h.answer_to(3).value, "invalid args `handler` for command `listen`: expected an integer");
  h.page_call(4, "plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}});
  EXPECT_FALSE(h.answer_to(4).ok);
}

TEST(Documents, AnswersAndEventsReachOnlyTheDocumentThatAsked) {
  std::vector<InvokeCall> kept;
  Harness h(keep_calls(kept));
  h.start("old");
  h.listen(1, "render_progress", 3, "old");
  h.page_call(6, "run_commandline_render", json::object(), true, "old");
  h.native->hooks.on_page_reset();  // a reload: the new document counts its ids from 1 again
  h.start("new");
  h.listen(1, "render_progress", 3, "new");
  h.page_call(6, "run_commandline_render", json::object(), true, "new");
  ASSERT_EQ(kept.size(), 2u);

  test::ConsoleCapture console;
  // The earlier document's events go nowhere, as its answer does; the
  // page's own events reach the document shown.
  ASSERT_TRUE(kept[0].events && kept[1].events);
  kept[0].events->emit("render_progress", "\"old block\"", EventDelivery::Latest);
  kept[0].events->emit("render_progress", "\"old line\"", EventDelivery::Each);
  kept[0].responder->resolve("\"old result\"");
  h.app->emit_to_page("render_progress", "\"p\"");
  kept[1].events->emit("render_progress", "\"new block\"", EventDelivery::Latest);
  kept[1].responder->resolve("\"new result\"");
  auto all = h.deliveries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].is_event);
  EXPECT_EQ(all[0].doc, "new");
  EXPECT_EQ(all[0].value, "p");
  EXPECT_EQ(all[0].handlers, std::vector<std::int64_t>{3});
  EXPECT_EQ(all[1].doc, "new");
  EXPECT_EQ(all[1].value, "new block");
  EXPECT_EQ(all[2].doc, "new");
  EXPECT_EQ(all[2].value, "new result");
  EXPECT_EQ(console.out_lines(),
            std::vector<std::string>{"[WARN] The answer to call 6 of an earlier document of the page was dropped"});
}

TEST(Events, ANewerLatestEventReplacesOneNotYetDelivered) {
  // A render's progress texts replace each other in the page; its status
  // lines and answers are never dropped or reordered.
  std::vector<InvokeCall> kept;
  Harness h(keep_calls(kept));
  h.listen(1, "status_update", 7);
  h.listen(2, "render_progress", 8);
  h.page_call(3, "a");
  h.page_call(4, "b");
  ASSERT_EQ(kept.size(), 2u);
  auto& events = *kept[0].events;
  events.emit("render_progress", "\"block 1\"", EventDelivery::Latest);
  events.emit("status_update", "\"one\"", EventDelivery::Each);
  events.emit("render_progress", "\"block 2\"", EventDelivery::Latest);
  kept[1].responder->resolve("\"b done\"");
  events.emit("status_update", "\"two\"", EventDelivery::Each);
  events.emit("render_progress", "\"block 3\"", EventDelivery::Latest);
  events.emit("status_update", "\"three\"", EventDelivery::Latest);  // another name: kept
  auto texts = [](const std::vector<Delivery>& all) {
    std::vector<std::string> out;
    for (const Delivery& d : all) out.push_back((d.is_event ? d.event + " " : "answer ") + d.value.get<std::string>());
    return out;
  };
  EXPECT_EQ(texts(h.deliveries()), (std::vector<std::string>{"status_update one", "answer b done", "status_update two",
                                                              "render_progress block 3", "status_update three"}));
  // Once delivered, the next one goes too.
  events.emit("render_progress", "\"block 4\"", EventDelivery::Latest);
  EXPECT_EQ(texts(h.deliveries()), std::vector<std::string>{"render_progress block 4"});
}

TEST(Events, ThePageRunsOneScriptAtATime) {
  // While the page runs a script, what comes meanwhile waits and then goes
  // as one script; a reload does not wait for a script of the document that went.
  std::vector<InvokeCall> kept;
  Harness h(keep_calls(kept));
  h.listen(1, "render_progress", 8);
  h.page_call(2, "render");
  ASSERT_EQ(kept.size(), 1u);
  h.deliveries();
  h.native->busy = true;
  auto emit = [&](int i) {
    kept[0].events->emit("render_progress", json("block " + std::to_string(i)).dump(), EventDelivery::Latest);
  };
  emit(1);
  h.backend->run_pending();
  ASSERT_EQ(h.native->scripts.size(), 1u);
  for (int i = 2; i <= 1000; ++i) {
    emit(i);
    h.backend->run_pending();
  }
  EXPECT_EQ(h.native->scripts.size(), 1u);
  h.native->finish_scripts();
  h.backend->run_pending();
  ASSERT_EQ(h.native->scripts.size(), 2u);
  auto all = read_scripts(h.native->scripts);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, "block 1");
  EXPECT_EQ(all[1].value, "block 1000");

  // The document goes while its script runs, with more queued behind it:
  // the new document's calls are not held behind a script that may never
  // be done, and its late end changes nothing.
  emit(1001);
  h.backend->run_pending();
  h.native->scripts.clear();
  ASSERT_EQ(h.native->running.size(), 1u);
  h.native->hooks.on_page_reset();
  h.start("doc-2");
  h.native->busy = false;
  h.listen(3, "render_progress", 9, "doc-2");
  h.app->emit_to_page("render_progress", "\"to the new page\"");
  auto now = h.deliveries();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].value, "to the new page");
  h.native->finish_scripts();
  EXPECT_TRUE(h.deliveries().empty());
  h.app->emit_to_page("render_progress", "\"and on\"");
  EXPECT_EQ(h.deliveries().size(), 1u);
}

TEST(Documents, CallsOfAnEarlierDocumentArrivingLateAreNotRun) {
  int ran = 0;
  Harness h([&](const std::shared_ptr<App>&, InvokeCall call) {
    ++ran;
    call.responder->resolve("null");
    return true;
  });
  const std::int64_t new_listener = [&] {
    h.start("old");
    h.page_call(1, "x", json::object(), true, "old");
    h.native->hooks.on_page_reset();
    h.start("new");
    return h.listen(2, "status_update", 9, "new");
  }();
  h.deliveries();
  test::ConsoleCapture console;
  h.page_call(3, "x", json::object(), true, "old");
  h.page_call(4, "plugin:event|listen", {{"event", "status_update"}, {"handler", 9}}, true, "old");
  // Neither may a document the host does not know remove a listener of the new one.
  h.page_call(5, "plugin:event|unlisten", {{"event", "status_update"}, {"eventId", new_listener}}, true, "other");
  EXPECT_EQ(ran, 1);
  h.app->emit_to_page("status_update", "\"x\"");
  auto all = h.deliveries();
  ASSERT_EQ(all.size(), 1u);  // the event, to the new listener only
  EXPECT_EQ(all[0].doc, "new");
  EXPECT_EQ(all[0].handlers, std::vector<std::int64_t>{9});
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{"[WARN] A call of an earlier document of the page was dropped: x",
                                      "[WARN] A call of an earlier document of the page was dropped: plugin:event|listen",
                                      "[WARN] A call of an earlier document of the page was dropped: plugin:event|unlisten"}));
}

TEST(Documents, TheCurrentDocumentIsTheOneWhoseBridgeStartedLast) {
  std::vector<std::string> ran;
  Harness h([&](const std::shared_ptr<App>&, InvokeCall call) {
    ran.push_back(call.name);
    call.responder->resolve("null");
    return true;
  });
  // A load the engine committed, a document's bridge starting with its
  // token, a start posted by a script of the page (or a frame it made),
  // which lacks the bridge's key, or a call with a token and whether it runs.
  enum Kind { Reset, Start, Forged, Call };
  struct Step {
    Kind kind;
    std::string doc = {};
    std::string cmd = {};
    bool runs = false;
  };
  std::vector<Step> steps = {
      {Start, "first"},
      {Call, "first", "a", true},
      {Call, "other", "b"},           // a token no document started with
      {Call, "", "c", true},          // no token: run, its answer reaches no document
      {Reset},
      {Call, "first", "d"},           // retired
      {Call, "second", "e"},          // a call does not make its token current
      {Start, "second"},
      {Call, "second", "f", true},
      {Start, "third"},               // a javascript: URL replaced the document without a load
      {Call, "second", "g"},
      {Call, "third", "h", true},
      {Forged, "forged"},             // the document shown stays current
      {Call, "third", "h2", true},
      {Call, "forged", "h3"},
      {Start, "second"},              // a retired document does not come back
      {Call, "third", "i", true},
  };
  // More documents than are remembered, then one that has made no call yet:
  // no earlier document's call displaces it, however long ago it retired.
  const std::size_t older = kRetiredDocuments + 2;
  for (std::size_t i = 0; i < older; ++i) {
    steps.push_back({Reset});
    steps.push_back({Start, "earlier-" + std::to_string(i)});
    steps.push_back({Call, "earlier-" + std::to_string(i), "n" + std::to_string(i), true});
  }
  steps.push_back({Reset});
  steps.push_back({Start, "live"});
  for (std::size_t i = 0; i < older; ++i) steps.push_back({Call, "earlier-" + std::to_string(i), "late"});
  steps.push_back({Call, "live", "z", true});

  std::vector<std::string> expected;
  std::int64_t id = 0;
  for (const Step& s : steps) {
    if (s.kind == Reset) h.native->hooks.on_page_reset();
    if (s.kind == Start) h.start(s.doc);
    if (s.kind == Forged) h.native->hooks.on_page_message(json{{"doc", s.doc}, {"start", true}}.dump(), true);
    if (s.kind != Call) continue;
    if (s.runs) expected.push_back(s.cmd);
    h.page_call(++id, s.cmd, json::object(), true, s.doc);
  }
  EXPECT_EQ(ran, expected);
  // Only the current document's answers and the one without a token go out.
  std::vector<std::string> to;
  for (const Delivery& d : h.deliveries()) to.push_back(d.doc);
  EXPECT_EQ(to, (std::vector<std::string>{"", "live"}));
}

TEST(PageCalls, ADeeplyNestedEmitIsAnsweredAndTheHostGoesOn) {
  Harness h;
  h.listen(1, "status_update", 7);
  h.native->hooks.on_page_message(
      R"({"id":2,"doc":"doc-1","cmd":"plugin:event|emit","args":{"event":"status_update","payload":)" + nested(60000) +
          "}}",
      true);
  Delivery d = h.answer_to(2);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.value, "invalid page message: it nests deeper than 512 levels");
  h.page_call(3, "plugin:event|emit", {{"event", "status_update"}, {"payload", "after"}});
  auto all = h.deliveries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, "after");
}

TEST(Answers, DroppedSafelyWhenTheWindowIsGone) {
  std::shared_ptr<Responder> kept;
  Harness h([&](const std::shared_ptr<App>&, InvokeCall call) {
    kept = call.responder;
    return true;
  });
  h.page_call(1, "later");
  h.native->user_close();
  EXPECT_FALSE(h.app->has_window("main"));
  EXPECT_TRUE(h.backend->quit);
  kept->resolve("\"too late\"");
  h.backend->run_pending();
  EXPECT_FALSE(h.app->emit_to_page("status_update", "\"x\""));
}

TEST(Dialog, PageWaitsWhileTheDialogIsOpen) {
  Harness h([](const std::shared_ptr<App>&, InvokeCall call) {
    call.responder->resolve(json(call.name).dump());
    return true;
  });
  h.listen(1, "status_update", 5);
  h.backend->dialog_answer = "/tmp/scene.lvx";
  h.backend->during_dialog = [&] {
    h.page_call(2, "during");
    h.app->emit_to_page("status_update", "\"meanwhile\"");
    h.native->user_close();  // closes the dialog; the window follows once it has gone
    h.native->user_close();
    EXPECT_EQ(h.backend->dialog_closes, 2);
    h.backend->run_pending();
    EXPECT_TRUE(h.native->scripts.empty());
    EXPECT_EQ(h.native->close_requests, 0);
  };
  std::optional<std::string> picked;
  std::atomic<bool> delivered{false};
  h.app->pick_file({{"Lumivex Files", {"lvx"}}}, [&](std::optional<std::string> p) {
    picked = p;
    delivered = true;
  });
  while (!delivered) std::this_thread::yield();
  EXPECT_EQ(picked, "/tmp/scene.lvx");
  ASSERT_EQ(h.backend->dialog_filters.size(), 1u);

  auto after = h.deliveries();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].is_event);
  EXPECT_EQ(after[1].id, 2);
  EXPECT_EQ(h.native->close_requests, 1);  // once, however often it was asked for
}

TEST(Dialog, HeldCallsKeepTheirOrderWhenOneOpensTheDialogAgain) {
  std::vector<std::string> ran;
  std::shared_ptr<App> app;
  Harness h([&](const std::shared_ptr<App>&, InvokeCall call) {
    ran.push_back(call.name);
    if (call.name.rfind("browse", 0) == 0) app->pick_file({}, [](std::optional<std::string>) {});
    call.responder->resolve("null");
    return true;
  });
  app = h.app;
  int dialogs = 0;
  h.backend->during_dialog = [&] {
    ++dialogs;
    if (dialogs == 1) {
      h.page_call(2, "browse_again");
      h.page_call(3, "after_browse_again");
    } else if (dialogs == 2) {
      h.page_call(4, "during_second_dialog");
    }
  };
  h.page_call(1, "browse");
  h.backend->run_pending();
  EXPECT_EQ(dialogs, 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"browse", "browse_again", "after_browse_again", "during_second_dialog"}));
}

TEST(Dialog, ManyHeldCallsAreEachAnsweredOnceInOrder) {
  std::vector<std::int64_t> ran;
  Harness h([&](const std::shared_ptr<App>&, InvokeCall call) {
    ran.push_back(call.args->at("n").get<std::int64_t>());
    call.responder->resolve(call.args->at("n").dump());
    return true;
  });
  for (std::int64_t held : {0, 1, 20000}) {
    ran.clear();
    h.backend->during_dialog = [&] {
      for (std::int64_t n = 1; n <= held; ++n) h.page_call(n, "x", {{"n", n}});
    };
    h.app->pick_file({}, [](std::optional<std::string>) {});
    // Arrives after the dialog, before the held calls have run: it waits its turn.
    h.page_call(held + 1, "x", {{"n", held + 1}});
    std::vector<std::int64_t> answered;
    for (const Delivery& d : h.deliveries()) {
      EXPECT_EQ(d.value, d.id);
      answered.push_back(d.id);
    }
    std::vector<std::int64_t> all(static_cast<std::size_t>(held + 1));
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(ran, all) << held;
    EXPECT_EQ(answered, all) << held;
  }
}

TEST(Dialog, DocumentChangesAndHeldCallsKeepTheirOrder) {
  std::vector<std::string> ran;
  std::shared_ptr<Responder> render;
  Harness h([&](const std::shared_ptr<App>&, InvokeCall call) {
    ran.push_back(call.name);
    if (call.name == "render")
      render = call.responder;  // answered later, while the dialog is open
    else
      call.responder->resolve("null");
    return true;
  });
  h.page_call(7, "render");
  // Reloaded three times while the dialog is open; the first two new
  // documents subscribe and make a call, all held, and the last one's bridge
  // starts only after the dialog has closed. The first document's render
  // ends meanwhile: its answer is for a document that has gone.
  h.backend->during_dialog = [&] {
    render->resolve("null");
    for (const char* doc : {"second", "third"}) {
      h.native->hooks.on_page_reset();
      h.start(doc);
      h.page_call(1, "plugin:event|listen", {{"event", "status_update"}, {"handler", 5}}, true, doc);
      h.page_call(2, std::string("call of ") + doc, json::object(), true, doc);
    }
    h.native->hooks.on_page_reset();
  };
  h.app->pick_file({}, [](std::optional<std::string>) {});
  h.page_call(3, "late call of third", json::object(), true, "third");
  h.start("fourth");
  h.page_call(1, "plugin:event|listen", {{"event", "status_update"}, {"handler", 6}}, true, "fourth");
  h.page_call(2, "call of fourth", json::object(), true, "fourth");
  h.backend->run_pending();
  h.app->emit_to_page("status_update", "\"x\"");
  EXPECT_EQ(ran, (std::vector<std::string>{"render", "call of second", "call of third", "call of fourth"}));
  // Only the live document's answers and its listener's event go out.
  std::vector<std::pair<std::string, std::int64_t>> to;
  for (const Delivery& d : h.deliveries()) to.push_back({d.doc, d.is_event ? -d.handlers.at(0) : d.id});
  EXPECT_EQ(to, (std::vector<std::pair<std::string, std::int64_t>>{{"fourth", 1}, {"fourth", 2}, {"fourth", -6}}));
}

TEST(Dialog, WithoutTheDialogPluginDeliverIsDropped) {
  Harness h(dispatch_window_command, /*with_dialog=*/false);
  bool called = false;
  h.app->pick_file({}, [&](std::optional<std::string>) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(h.backend->dialog_filters.empty());
}

TEST(Opener, OpensOnlyUrlsInItsScope) {
  Harness h;
  h.page_call(1, "plugin:opener|open_url", {{"url", "https://example.com/a"}});
  EXPECT_TRUE(h.answer_to(1).ok);
  h.page_call(2, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(h.answer_to(2).ok);
  EXPECT_EQ(h.backend->opened_urls, std::vector<std::string>{"https://example.com/a"});
  EXPECT_NE(h.backend->init_script.find("plugin:opener|open_url"), std::string::npos);
}

// A fresh start of this program, not a fork: earlier tests printed lines,
// and a fork would inherit the console's lock held by its flusher thread.
TEST(Startup, AWindowThatCannotBeCreatedEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto backend = std::make_unique<HeadlessBackend>();
        backend->fail_windows = true;
        (void)build_and_run_app(AppBuilder{}, test_context(), std::move(backend));
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: no window for you");
}

TEST(Acl, WindowPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {{"main", "main", true},   {"main", "main2", false}, {"main*", "main2", true},
                        {"*", "anything", true},  {"m*n", "main", true},    {"m*n", "mains", false},
                        {"", "main", false},      {"*a*", "main", true}};
  for (const Case& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;

  const auto caps = test_context().capabilities;
  EXPECT_TRUE(acl_admits(caps, "main", true, "plugin:event|listen"));
  EXPECT_FALSE(acl_admits(caps, "other", true, "plugin:event|listen"));
  EXPECT_FALSE(acl_admits(caps, "main", false, "plugin:event|listen"));
  EXPECT_FALSE(acl_admits(caps, "main", true, "plugin:event|listenx"));
}

}  // namespace
