// The page side of a window: reading the page's calls, and carrying answers
// and events back to it in the order they were made.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "platform/platform.hpp"
#include "util/expected.hpp"

namespace vvt::fw {

// The name of the web view's message handler the page posts its calls to.
inline constexpr std::string_view kMessageHandlerName = "viduruz";

// Deeper messages are refused before they are read: reading and writing
// JSON recurse once a level. The page's own calls nest a few levels.
inline constexpr int kMaxMessageDepth = 512;

struct PageMessage {
  std::int64_t id = 0;
  std::string doc;  // the token of the document that sent it; empty when absent
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  // {"doc": text, "start": true, "key": text}, no call: the first message
  // of every document's bridge, posted as the document starts.
  bool starts_document = false;
  std::string start_key;  // empty when absent
};

struct MalformedMessage {
  std::optional<std::int64_t> id;  // when the call can still be answered
  std::string doc;
  std::string reason;
};

// A call is the JSON text {"id": integer, "doc": text, "cmd": text, "args":
// value}; an absent or null "args" is an empty object. A document's start
// is {"doc": text, "start": true, "key": text}, without an id. Invalid
// UTF-8 and unpaired surrogate escapes read as U+FFFD. A message that cannot
// be read still gives its id when its top level showed one before the fault.
Expected<PageMessage, MalformedMessage> parse_page_message(std::string_view text);

// The text a page posted, from the JSON string literal the engine writes of
// it: each unpaired surrogate reads as U+FFFD. None when it is not one string.
std::optional<std::string> posted_text_from_json(std::string_view json);

// The script every page of the app gets before its own scripts run: the
// invoke/listen bridge. Its document's start carries `start_key`, which no
// script of the page can read: the page's own scripts, and the frames they
// make, reach the same message handler, and a start they post must not
// retire the document shown.
std::string bridge_script(std::string_view start_key);
// A fresh key for bridge_script: 32 random hexadecimal digits.
std::string make_start_key();
// The opener's link script: new-window links to other origins go to the
// system's default handler.
const std::string& opener_link_script();

// Answers and events for one page. Producers call from any thread; the main
// thread takes the queue as one script, in order. After close() everything is
// dropped.
//
// Every answer and event is bound to a document: the page's token, made
// afresh by each document of the page. When the web view starts a new
// document, the earlier ones are retired: their listeners go, and what is
// still addressed to them is dropped instead of reaching the new document.
//
// The host learns a document's token from the message its bridge posts as
// the document starts, which the engine delivers in order with its load
// events; a call never makes its token current, nor does a start without
// the bridge's key. Only the current token and the last kRetiredDocuments
// retired ones are kept, whatever tokens a page sends.
inline constexpr std::size_t kRetiredDocuments = 8;

class PageChannel {
 public:
  // `wake` asks the main thread to call take_script() soon; called at most
  // once until the next take_script().
  explicit PageChannel(std::function<void()> wake);

  void answer(const std::string& doc, std::int64_t id, bool ok, std::string json_value);
  // To every listener of the page; false when the page is gone.
  bool emit(std::string event, std::string payload_json);
  // To the listeners of one document only: dropped once it is retired.
  // Latest: an event of the same name to the same document still queued is
  // dropped, so the page gets only the newest of those sent meanwhile.
  bool emit_to(const std::string& doc, std::string event, std::string payload_json,
               EventDelivery delivery = EventDelivery::Each);
  // While held (a synchronous command blocks the main thread) nothing is
  // taken; release wakes the main thread again.
  void hold();
  void release();
  void close();
  bool closed() const;

  // Main thread only.
  std::int64_t add_listener(const std::string& doc, const std::string& event, std::int64_t handler);
  bool remove_listener(const std::string& doc, const std::string& event, std::int64_t event_id);
  // The web view started a new document: the current one is retired.
  void new_document();
  // A document's bridge started with this token: that document is current
  // from now on, also where the engine reported no load (a javascript: URL
  // replaces the document without one). False for a retired token.
  bool start_document(const std::string& doc);
  // False for any document but the current one: its calls are not run.
  bool admits_document(const std::string& doc) const;
  // The queued answers and the events that have listeners, as one script;
  // empty when there is nothing to send.
  std::string take_script();

 private:
  struct Item {
    bool is_event = false;
    std::string doc;
    std::int64_t id = 0;
    bool ok = false;
    std::string name;
    std::string json;
    bool to_doc = false;   // an event for `doc`'s listeners only
    bool dropped = false;  // replaced by a newer one before it was taken
  };
  void push(Item item, EventDelivery delivery = EventDelivery::Each);

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
  // Where in the queue the newest Latest event of each name and address
  // stands; few, so a list.
  std::vector<std::size_t> latest_;
  bool wake_pending_ = false;
  int holds_ = 0;
  bool closed_ = false;

  // Answers to any document but the current one are dropped.
  bool retired(const std::string& doc) const;

  struct Listener {
    std::string doc;
    std::int64_t event_id;
    std::int64_t handler;
  };
  std::map<std::string, std::vector<Listener>> listeners_;
  std::int64_t next_event_id_ = 1;
  // Main thread only. A message without a token is never refused: nothing
  // it is sent reaches a page, which accepts only answers to its own token.
  // Empty from a new document until its bridge has started.
  std::string current_doc_;
  // Kept so that a late message of an earlier document cannot make it
  // current again; newest last.
  std::deque<std::string> retired_docs_;
};

// Completes one page call through its channel; from any thread, once. A
// responder dropped without an answer rejects the call, so the page never
// waits forever.
class PageResponder : public Responder {
 public:
  PageResponder(std::weak_ptr<PageChannel> channel, std::string doc, std::int64_t id, std::string command);
  ~PageResponder() override;
  void resolve(std::string json_value) override;
  void reject(std::string json_value) override;

 private:
  void finish(bool ok, std::string json_value);
  std::weak_ptr<PageChannel> channel_;
  std::string doc_;
  std::int64_t id_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// The events of one call, for the document that made it.
class PageEvents : public CallerEvents {
 public:
  PageEvents(std::weak_ptr<PageChannel> channel, std::string doc);
  bool emit(std::string_view event, std::string payload_json, EventDelivery delivery) override;

 private:
  std::weak_ptr<PageChannel> channel_;
  std::string doc_;
};

// A JSON string; the one writer of them (platform/common/json_string.cpp).
using platform::write_json_string;

}  // namespace vvt::fw
