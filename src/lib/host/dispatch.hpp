// Every page call of one of the program's own commands enters here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"

namespace vvt {

// Completes the page's pending call. Callable from any thread; the host
// framework carries the answer to the main thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_value) = 0;
  virtual void reject(std::string json_value) = 0;
};

struct InvokeCall {
  std::string name;
  // The arguments object; none when the call carried raw bytes instead.
  std::optional<nlohmann::json> args = nlohmann::json::object();
  std::shared_ptr<Responder> responder;
};

// The 17 command names, in the order of the command table.
extern const std::string_view kCommandNames[17];

// Runs a synchronous command at once, hands an asynchronous one to a
// background task. False (nothing read, nothing answered) for a name that is
// not one of the 17; the framework then refuses it with "Command {name} not
// found". Every handled call is answered exactly once, also when a body
// fails by an internal fault.
bool dispatch_command(const AppHandlePtr& app, InvokeCall call);

// "Command {name} not found"
std::string command_not_found_text(std::string_view name);

}  // namespace vvt
