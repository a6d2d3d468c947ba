/*
 * Carries calls, answers and events between the page and the host. Text the page posts is repaired
 * to valid UTF-8 and JSON, checked for depth in one SAX pass that also salvages the call id and
 * document token, and then parsed into a PageMessage. The injected bridge script gives the page
 * invoke, listen and emit, and first posts a start message with a fresh document token and the
 * start key. PageChannel queues answers and events under a mutex and wakes the main thread once
 * per batch, and take_script turns the batch into one script. Its listener and document state is
 * used without the mutex. PageEvents and PageResponder hold the channel weakly and send through
 * it.
 */
#include "framework/bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

#include "platform/platform.hpp"
#include "util/hex.hpp"

namespace vvt::fw {

namespace {

// The code unit of a "\uXXXX" escape at text[i], or -1.
long escape_at(std::string_view text, std::size_t i) {
  // All six characters must be in range: a backslash, a 'u' and four hex digits. Any shortfall
  // gives -1, which the caller treats as some other escape.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hex_digit_value(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// JSON.stringify writes a lone surrogate as its escape, which the JSON reader
// refuses; the page's text reads as the platform's text conversions read
// it, each unpaired surrogate and invalid byte sequence being U+FFFD.
std::string repair_page_text(std::string_view raw) {
  std::string valid;
  // Invalid byte sequences are replaced first, so the escape pass below sees valid UTF-8 and only
  // has surrogate escapes left to fix.
  if (!platform::is_valid_utf8(raw)) {
    valid = platform::decode_utf8_lossy(raw);
    raw = valid;
  }
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    // Characters outside strings, and a backslash that ends the text, are copied unchanged, and a
    // quote toggles the string state; escaped quotes are consumed two characters at a time below,
    // so they never toggle it.
    if (!in_string || c != '\\' || i + 1 >= raw.size()) {
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    const long unit = escape_at(raw, i);
    if (unit < 0) {
      out.append(raw.substr(i, 2));  // any other escape, \" and \\ included
      i += 2;
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    const long next = high ? escape_at(raw, i + 6) : -1;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(raw.substr(i, 12));
      i += 12;
    } else if (high || low) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(raw.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

// One pass over the message without building it: stops at the first level
// beyond the limit, and keeps the call's id and document token when the top
// level gave them before that point (or before a syntax error).
class MessageHeader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // id is set only for an integer under the top-level "id" that fits int64. doc is the text under
  // the top-level "doc". object says whether the top level is an object, and too_deep whether the
  // nesting limit was passed.
  std::optional<std::int64_t> id;
  std::string doc;
  bool object = false;
  bool too_deep = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override {
    if (at_key("id")) id = v;
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) override {
    // An unsigned id above int64's maximum, such as 9223372036854775808, leaves id as it was.
    if (at_key("id") && v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      id = static_cast<std::int64_t>(v);
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override {
    // A float or text value under a top-level "id" clears any integer taken from an earlier "id"
    // key.
    if (at_key("id")) id.reset();
    return scalar();
  }
  bool string(string_t& v) override {
    if (at_key("doc")) doc = v;
    if (at_key("id")) id.reset();
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object = true;
    return enter();
  }
  bool key(string_t& k) override {
    // Only top-level keys are kept; scalar and enter clear key_ once the value at depth 1 starts,
    // so a nested "id" or "doc" is never taken.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Returning false stops at the first syntax error and keeps whatever id and doc were read before
  // it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool at_key(std::string_view k) const { return object && depth_ == 1 && key_ == k; }
  bool scalar() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  bool enter() {
    if (depth_ == 1) key_.clear();
    // Returning false aborts the parse at the first level beyond kMaxMessageDepth, so deeper text
    // is never walked.
    if (++depth_ > kMaxMessageDepth) too_deep = true;
    return !too_deep;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

}  // namespace

// The SAX pass only checks depth and syntax and salvages id and doc for the error answer. The full
// parse into a json value runs only after both checks have passed.
Expected<PageMessage, MalformedMessage> parse_page_message(std::string_view raw) {
  const std::string text = repair_page_text(raw);
  MessageHeader header;
  const bool readable = nlohmann::json::sax_parse(text, &header);
  if (header.too_deep) {
    return unexpected(MalformedMessage{header.id, header.doc,
                                       "invalid page message: it nests deeper than " +
                                           std::to_string(kMaxMessageDepth) + " levels"});
  }
  if (!readable) {
    // With an id the error can be answered to that call; without one it carries neither id nor
    // document.
    if (header.id) return unexpected(MalformedMessage{header.id, header.doc, "invalid page message: the message is not JSON"});
    return unexpected(MalformedMessage{std::nullopt, {}, "the message is not JSON"});
  }
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded()) return unexpected(MalformedMessage{std::nullopt, {}, "the message is not JSON"});
  if (!message.is_object()) return unexpected(MalformedMessage{std::nullopt, {}, "the message is not an object"});
  auto id = message.find("id");
  auto start = message.find("start");
  // A start message has no id and "start" set to true. It must carry a non-empty doc token, and
  // its text key is optional.
  if (id == message.end() && start != message.end() && *start == true) {
    auto doc = message.find("doc");
    if (doc == message.end() || !doc->is_string() || doc->get_ref<const std::string&>().empty())
      return unexpected(MalformedMessage{std::nullopt, {}, "the document's start has no token"});
    PageMessage out;
    out.doc = doc->get<std::string>();
    out.starts_document = true;
    auto key = message.find("key");
    if (key != message.end() && key->is_string()) out.start_key = key->get<std::string>();
    return out;
  }
  // A float id such as 1.5 or a text id is refused here with no id to answer.
  if (id == message.end() || !id->is_number_integer())
    return unexpected(MalformedMessage{std::nullopt, {}, "the message has no integer \"id\""});
  PageMessage out;
  out.id = id->get<std::int64_t>();
  auto doc = message.find("doc");
  if (doc != message.end() && doc->is_string()) out.doc = doc->get<std::string>();
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return unexpected(MalformedMessage{out.id, out.doc, "invalid page message: \"cmd\" must be a command name"});
  out.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  // A missing or null args leaves out.args at its default.
  if (args != message.end() && !args->is_null()) out.args = std::move(*args);
  return out;
}

std::optional<std::string> posted_text_from_json(std::string_view json) {
  // Gives text only when the whole JSON value is one string; any other value, or text that is not
  // JSON, gives none.
  nlohmann::json value = nlohmann::json::parse(repair_page_text(json), nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Four 32-bit values from random_device, each written as eight lowercase hex digits, make a
// 32-character key.
std::string make_start_key() {
  std::random_device random;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    key += part;
  }
  return key;
}

// The script installs its API once per document, because a second run finds window.__VIDURUZ__ and
// returns. The API object is frozen and defined non-writable and non-configurable, so page code
// cannot replace invoke or the answer functions. The key enters as a JSON string literal, so its
// characters are escaped.
std::string bridge_script(std::string_view start_key) {
  // The key comes in as the outer function's argument: no function's text
  // holds it, so a page that reads its bridge's functions with toString
  // cannot learn it.
  return "(function (key) {" + std::string(R"JS(
  'use strict';
  if (window.__VIDURUZ__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.viduruz;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  // This document's token: answers and events carry it back, so nothing
  // meant for an earlier document of this page (before a reload) lands here.
  const doc = (function () {
    try {
      const bytes = new Uint8Array(16);
      crypto.getRandomValues(bytes);
      return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    } catch (e) {
      return Date.now().toString(16) + Math.random().toString(16).slice(2);
    }
  })();

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      if (typeof name !== 'string') { reject('invoke: the command name must be text'); return; }
      if (!handler) { reject('invoke: this page is not connected to the host'); return; }
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({ id, doc, cmd: name, args: args === undefined ? {} : args });
      } catch (e) { reject('invoke: the arguments cannot be sent: ' + e); return; }
      pending.set(id, { resolve, reject });
      try { handler.postMessage(text); } catch (e) { pending.delete(id); reject('invoke: ' + e); }
    });
  }

  async function listen(event, fn) {
    if (typeof fn !== 'function') throw 'listen: the handler must be a function';
    const hid = nextId++;
    handlers.set(hid, fn);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, handler: hid });
    } catch (e) { handlers.delete(hid); throw e; }
    let done = false;
    return async function unlisten() {
      if (done) return;
      done = true;
      handlers.delete(hid);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  function emit(event, payload) { return invoke('plugin:event|emit', { event, payload }); }

  function answer(to, id, ok, text) {
    if (to !== doc) { console.warn('host answer to call ' + id + ' of an earlier document dropped'); return; }
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try { value = JSON.parse(text); } catch (e) { call.reject('invoke: the answer is not JSON'); return; }
    (ok ? call.resolve : call.reject)(value);
  }

  function deliver(to, event, ids, text) {
    if (to !== doc) { console.warn('host event ' + event + ' for an earlier document dropped'); return; }
    let payload;
    try { payload = JSON.parse(text); } catch (e) { console.error('event ' + event + ': payload is not JSON'); return; }
    for (const id of ids) {
      const fn = handlers.get(id);
      if (!fn) continue;
      try { fn({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }

  function malformed(reason) { console.error('host refused a page message: ' + reason); }

  Object.defineProperty(window, '__VIDURUZ__', {
    value: Object.freeze({ invoke, listen, emit, _answer: answer, _event: deliver, _malformed: malformed }),
    writable: false, configurable: false, enumerable: false
  });
  // Before any script of the page runs: the host takes this document's
  // token from here, in order with the engine's load events.
  if (handler) { try { handler.postMessage(JSON.stringify({ doc, start: true, key })); } catch (e) {} }
})JS") + ")(" + write_json_string(start_key) + ");\n";
}

// Built once. A capture-phase click listener sends links opened in a new tab, or with Ctrl or
// Shift held, to the opener command instead of navigating. Same-origin links, clicks already
// handled and schemes other than http, https, mailto and tel are left to the web view.
const std::string& opener_link_script() {
  static const std::string script = R"JS((function () {
  'use strict';
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    const link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!link) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch (_) { return; }
    if (url.origin === window.location.origin) return;
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    if (window.__VIDURUZ__)
      window.__VIDURUZ__.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  }, true);
})();
)JS";
  return script;
}

PageChannel::PageChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

void PageChannel::push(Item item, EventDelivery delivery) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // After close, pushes are dropped silently.
    if (closed_) return;
    // Latest delivery keeps one pending event per name and document. The older queued copy is
    // marked dropped rather than erased, so indexes in latest_ stay valid, and the new index
    // replaces it: progress 1, 2 and 3 pushed before a drain send only 3.
    if (delivery == EventDelivery::Latest) {
      auto same = std::find_if(latest_.begin(), latest_.end(), [&](std::size_t at) {
        const Item& queued = queue_[at];
        return queued.name == item.name && queued.to_doc == item.to_doc && queued.doc == item.doc;
      });
      if (same != latest_.end()) {
        queue_[*same].dropped = true;
        *same = queue_.size();
      } else {
        latest_.push_back(queue_.size());
      }
    }
    queue_.push_back(std::move(item));
    // At most one wake is outstanding: the flag is set under the lock and cleared by take_script,
    // and while holds are active no wake is sent, since release sends it. wake_ itself runs
    // outside the lock.
    if (!wake_pending_ && holds_ == 0) wake = wake_pending_ = true;
  }
  if (wake) wake_();
}

void PageChannel::answer(const std::string& doc, std::int64_t id, bool ok, std::string json_value) {
  // An answer is not an event; the page finds its call by the document token and the call id.
  push(Item{false, doc, id, ok, {}, std::move(json_value)});
}

bool PageChannel::emit(std::string event, std::string payload_json) {
  // closed is checked first so the caller learns the event went nowhere; push checks again under
  // the lock.
  if (closed()) return false;
  push(Item{true, {}, 0, false, std::move(event), std::move(payload_json)});
  return true;
}

bool PageChannel::emit_to(const std::string& doc, std::string event, std::string payload_json,
                          EventDelivery delivery) {
  if (closed()) return false;
  // With to_doc set, only listeners added by that document receive the event.
  push(Item{true, doc, 0, false, std::move(event), std::move(payload_json), true}, delivery);
  return true;
}

// While any hold is active, push sends no wake and take_script returns nothing, so items stay
// queued until the last release.
void PageChannel::hold() {
  std::lock_guard lock(mutex_);
  ++holds_;
}

void PageChannel::release() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A release without a matching hold leaves the count at zero.
    if (holds_ > 0) --holds_;
    // The last release wakes the main thread when items queued meanwhile.
    if (holds_ == 0 && !queue_.empty() && !wake_pending_ && !closed_) wake = wake_pending_ = true;
  }
  if (wake) wake_();
}

void PageChannel::close() {
  std::lock_guard lock(mutex_);
  // Closing discards queued items; listeners and document tokens stay as they are.
  closed_ = true;
  queue_.clear();
  latest_.clear();
}

bool PageChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::int64_t PageChannel::add_listener(const std::string& doc, const std::string& event, std::int64_t handler) {
  // Event ids count up per channel and are not reused after a removal.
  const std::int64_t id = next_event_id_++;
  listeners_[event].push_back({doc, id, handler});
  return id;
}

// Only the document that added a listener can remove it: a matching event id with another doc is
// refused.
bool PageChannel::remove_listener(const std::string& doc, const std::string& event, std::int64_t event_id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return false;
  auto& list = it->second;
  for (auto l = list.begin(); l != list.end(); ++l) {
    if (l->event_id == event_id && l->doc == doc) {
      list.erase(l);
      if (list.empty()) listeners_.erase(it);
      return true;
    }
  }
  return false;
}

// Every listener is dropped, whatever its document. The current token, if there is one, is
// retired, and when more than kRetiredDocuments are kept the oldest is forgotten first.
void PageChannel::new_document() {
  listeners_.clear();
  if (current_doc_.empty()) return;
  retired_docs_.push_back(std::move(current_doc_));
  current_doc_.clear();
  if (retired_docs_.size() > kRetiredDocuments) retired_docs_.pop_front();
}

// An empty doc is never retired, so answers to calls without a token still go out.
bool PageChannel::retired(const std::string& doc) const { return !doc.empty() && doc != current_doc_; }

bool PageChannel::start_document(const std::string& doc) {
  if (doc == current_doc_) return true;
  // A retired token cannot start again, so a late start from an earlier document does not take
  // over; a new token retires the current one.
  if (std::find(retired_docs_.begin(), retired_docs_.end(), doc) != retired_docs_.end()) return false;
  new_document();
  current_doc_ = doc;
  return true;
}

bool PageChannel::admits_document(const std::string& doc) const { return doc.empty() || doc == current_doc_; }

std::string PageChannel::take_script() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    // The wake flag is cleared even when nothing is taken, so a later push or release can wake
    // again.
    if (holds_ > 0 || closed_) return {};
    // Swapping under the lock lets formatting and listener look-ups run without blocking pushers.
    items.swap(queue_);
    latest_.clear();
  }
  std::string body;
  for (const Item& item : items) {
    if (item.dropped) continue;
    if (!item.is_event) {
      // Answers for a retired document are dropped with a warning, and the page script also drops
      // answers carrying another token.
      if (retired(item.doc)) {
        platform::print_stdout("[WARN] The answer to call " + std::to_string(item.id) +
                               " of an earlier document of the page was dropped");
        continue;
      }
      // The value travels as a JSON string holding JSON text; the page parses it again and rejects
      // the call when that fails.
      body += "b._answer(" + write_json_string(item.doc) + "," + std::to_string(item.id) + (item.ok ? ",true," : ",false,") +
              write_json_string(item.json) + ");\n";
      continue;
    }
    // An event nobody listens to is lost. Listeners are grouped by their
    // document, in the order they were added.
    auto it = listeners_.find(item.name);
    if (it == listeners_.end()) continue;
    std::vector<std::pair<std::string, std::string>> by_doc;
    for (const Listener& l : it->second) {
      // Listeners are grouped per document, one b._event call each: listeners A:1, B:2 and A:3
      // give A with [1,3] and B with [2].
      if (item.to_doc && l.doc != item.doc) continue;
      auto group = std::find_if(by_doc.begin(), by_doc.end(), [&](const auto& g) { return g.first == l.doc; });
      if (group == by_doc.end()) group = by_doc.insert(by_doc.end(), {l.doc, {}});
      group->second += (group->second.empty() ? "" : ",") + std::to_string(l.handler);
    }
    for (const auto& [doc, ids] : by_doc)
      body += "b._event(" + write_json_string(doc) + "," + write_json_string(item.name) + ",[" + ids + "]," + write_json_string(item.json) + ");\n";
  }
  // Nothing to deliver gives no script, and the wrapper does nothing on a page without the bridge
  // object.
  if (body.empty()) return {};
  return "(function(b){if(!b)return;\n" + body + "})(window.__VIDURUZ__);";
}

PageEvents::PageEvents(std::weak_ptr<PageChannel> channel, std::string doc)
    : channel_(std::move(channel)), doc_(std::move(doc)) {}

bool PageEvents::emit(std::string_view event, std::string payload_json, EventDelivery delivery) {
  auto channel = channel_.lock();
  // Once the channel is gone the event is refused, as when it is closed.
  return channel && channel->emit_to(doc_, std::string(event), std::move(payload_json), delivery);
}

PageResponder::PageResponder(std::weak_ptr<PageChannel> channel, std::string doc, std::int64_t id, std::string command)
    : channel_(std::move(channel)), doc_(std::move(doc)), id_(id), command_(std::move(command)) {}

PageResponder::~PageResponder() {
  // A responder dropped without an answer rejects its call with a message naming the command, so
  // the page's pending call is settled.
  if (!answered_.load()) finish(false, write_json_string("Command " + command_ + " ended without an answer"));
}

void PageResponder::resolve(std::string json_value) { finish(true, std::move(json_value)); }
void PageResponder::reject(std::string json_value) { finish(false, std::move(json_value)); }

void PageResponder::finish(bool ok, std::string json_value) {
  // exchange lets only the first of resolve, reject or the destructor answer, even across threads;
  // later calls do nothing.
  if (answered_.exchange(true)) return;  // a call is answered once
  // When the channel is gone the answer is dropped, and the responder still counts as answered.
  if (auto channel = channel_.lock()) channel->answer(doc_, id_, ok, std::move(json_value));
}

}  // namespace vvt::fw
