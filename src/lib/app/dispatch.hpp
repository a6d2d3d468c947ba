// Every page call of one of the program's own commands enters here.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "framework/invoke.hpp"
#include "host/app_handle.hpp"

namespace vvt {

using fw::command_not_found_text;
using fw::InvokeCall;
using fw::Responder;

// Where a command's body runs: on the main thread before the dispatcher
// returns, or as a background task on the shared runtime.
enum class CommandThread { Main, Background };

// One entry of the command table.
struct Command {
  std::string_view name;
  CommandThread thread;
  // Reads the call's arguments in the declared order, runs the body and
  // answers the call once.
  void (*run)(const AppHandlePtr& app, const InvokeCall& call);
};

// The command table: the names the dispatcher accepts and how each runs.
extern const std::span<const Command> kCommands;
// The table's names, in its order.
extern const std::vector<std::string_view> kCommandNames;

// Runs a main-thread command at once, hands a background one to a task.
// False (nothing read, nothing answered) for a name that is not in the
// table; the framework then refuses it with "Command {name} not found".
// Every handled call is answered exactly once, also when a body fails by an
// internal fault.
bool dispatch_command(const AppHandlePtr& app, InvokeCall call);

}  // namespace vvt
