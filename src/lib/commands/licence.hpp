// The command-line renderer's licence method.
#pragma once

#include <string>

#include "commands/command_result.hpp"

namespace vvt {

// Each licence-method command here takes the installation it acts on and answers with a
// CommandResult that holds text on success.
CommandResult<std::string> delete_license_file(const LvxInstallation& installation);
CommandResult<std::string> launch_license_selection(const LvxInstallation& installation);
CommandResult<std::string> launch_commandline_renderer(const LvxInstallation& installation);

}  // namespace vvt
