// The user and system-information commands, answered on the main thread.
#pragma once

#include <string>

#include "commands/command_result.hpp"

namespace vvt {

CommandResult<std::string> get_os_username();
CommandResult<std::string> get_user_profile_path();
CommandResult<std::string> get_home_dir_path();
CommandResult<std::string> generate_system_info_windows();
CommandResult<std::string> generate_system_info_mac();

}  // namespace vvt
