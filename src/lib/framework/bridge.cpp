#include "framework/bridge.hpp"

#include <limits>

namespace vvt::fw {

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

Expected<PageMessage, MalformedMessage> parse_page_message(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded()) return unexpected(MalformedMessage{std::nullopt, "the message is not JSON"});
  if (!message.is_object()) return unexpected(MalformedMessage{std::nullopt, "the message is not an object"});
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer())
    return unexpected(MalformedMessage{std::nullopt, "the message has no integer \"id\""});
  PageMessage out;
  out.id = id->get<std::int64_t>();
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return unexpected(MalformedMessage{out.id, "invalid page message: \"cmd\" must be a command name"});
  out.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  if (args != message.end() && !args->is_null()) out.args = std::move(*args);
  return out;
}

const std::string& bridge_script() {
  static const std::string script = R"JS((function () {
  'use strict';
  if (window.__VIDURUZ__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.viduruz;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      if (typeof name !== 'string') { reject('invoke: the command name must be text'); return; }
      if (!handler) { reject('invoke: this page is not connected to the host'); return; }
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({ id, cmd: name, args: args === undefined ? {} : args });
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

  function answer(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try { value = JSON.parse(text); } catch (e) { call.reject('invoke: the answer is not JSON'); return; }
    (ok ? call.resolve : call.reject)(value);
  }

  function deliver(event, ids, text) {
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
})();
)JS";
  return script;
}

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

void PageChannel::push(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(item));
    if (!wake_pending_ && holds_ == 0) wake = wake_pending_ = true;
  }
  if (wake) wake_();
}

void PageChannel::answer(std::int64_t id, bool ok, std::string json_value) {
  push(Item{false, id, ok, {}, std::move(json_value)});
}

bool PageChannel::emit(std::string event, std::string payload_json) {
  if (closed()) return false;
  push(Item{true, 0, false, std::move(event), std::move(payload_json)});
  return true;
}

void PageChannel::hold() {
  std::lock_guard lock(mutex_);
  ++holds_;
}

void PageChannel::release() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (holds_ > 0) --holds_;
    if (holds_ == 0 && !queue_.empty() && !wake_pending_ && !closed_) wake = wake_pending_ = true;
  }
  if (wake) wake_();
}

void PageChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

bool PageChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::int64_t PageChannel::add_listener(const std::string& event, std::int64_t handler) {
  const std::int64_t id = next_event_id_++;
  listeners_[event].push_back({id, handler});
  return id;
}

bool PageChannel::remove_listener(const std::string& event, std::int64_t event_id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return false;
  auto& list = it->second;
  for (auto l = list.begin(); l != list.end(); ++l) {
    if (l->event_id == event_id) {
      list.erase(l);
      if (list.empty()) listeners_.erase(it);
      return true;
    }
  }
  return false;
}

void PageChannel::clear_listeners() { listeners_.clear(); }

std::string PageChannel::take_script() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    if (holds_ > 0 || closed_) return {};
    items.swap(queue_);
  }
  std::string body;
  for (const Item& item : items) {
    if (!item.is_event) {
      body += "b._answer(" + std::to_string(item.id) + (item.ok ? ",true," : ",false,") + json_text(item.json) + ");\n";
      continue;
    }
    // An event nobody listens to is lost.
    auto it = listeners_.find(item.name);
    if (it == listeners_.end()) continue;
    std::string ids;
    for (const Listener& l : it->second) ids += (ids.empty() ? "" : ",") + std::to_string(l.handler);
    body += "b._event(" + json_text(item.name) + ",[" + ids + "]," + json_text(item.json) + ");\n";
  }
  if (body.empty()) return {};
  return "(function(b){if(!b)return;\n" + body + "})(window.__VIDURUZ__);";
}

PageResponder::PageResponder(std::weak_ptr<PageChannel> channel, std::int64_t id, std::string command)
    : channel_(std::move(channel)), id_(id), command_(std::move(command)) {}

PageResponder::~PageResponder() {
  if (!answered_.load()) finish(false, json_text("Command " + command_ + " ended without an answer"));
}

void PageResponder::resolve(std::string json_value) { finish(true, std::move(json_value)); }
void PageResponder::reject(std::string json_value) { finish(false, std::move(json_value)); }

void PageResponder::finish(bool ok, std::string json_value) {
  if (answered_.exchange(true)) return;  // a call is answered once
  if (auto channel = channel_.lock()) channel->answer(id_, ok, std::move(json_value));
}

}  // namespace vvt::fw
