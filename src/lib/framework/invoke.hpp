// A page's call of a host command as the framework hands it to the
// application's command handler, and the way to answer it. Header-only and
// free of any window code, so a command handler builds without a window.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vvt::fw {

// Completes the page's pending call. Callable from any thread; the
// framework carries the answer to the main thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_value) = 0;
  virtual void reject(std::string json_value) = 0;
};

// How an event is delivered: each one, or only the newest of those not yet
// delivered (for a payload that replaces the one before in the page).
enum class EventDelivery { Each, Latest };

// Sends events to the document that made the call, as its answer goes
// there; a later document of the page never gets them. Callable from any
// thread; false when the page is gone.
class CallerEvents {
 public:
  virtual ~CallerEvents() = default;
  virtual bool emit(std::string_view event, std::string payload_json, EventDelivery delivery) = 0;
};

struct InvokeCall {
  std::string name;
  // The arguments object; none when the call carried raw bytes instead.
  std::optional<nlohmann::json> args = nlohmann::json::object();
  std::shared_ptr<Responder> responder;
  // None where no page made the call.
  std::shared_ptr<CallerEvents> events;
};

// The refusal of a name that no handler took: "Command {name} not found".
inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace vvt::fw
