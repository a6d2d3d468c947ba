// Every page call of one of the program's own commands enters here.
#pragma once

#include <string_view>

#include "framework/invoke.hpp"
#include "host/app_handle.hpp"

namespace vvt {

using fw::command_not_found_text;
using fw::InvokeCall;
using fw::Responder;

// The 17 command names, in the order of the command table.
extern const std::string_view kCommandNames[17];

// Runs a synchronous command at once, hands an asynchronous one to a
// background task. False (nothing read, nothing answered) for a name that is
// not one of the 17; the framework then refuses it with "Command {name} not
// found". Every handled call is answered exactly once, also when a body
// fails by an internal fault.
bool dispatch_command(const AppHandlePtr& app, InvokeCall call);

}  // namespace vvt
