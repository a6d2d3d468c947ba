#include "commands/commands.hpp"

namespace vvt {

CommandResult<std::string> get_os_username() { return unexpected(not_available_yet("get_os_username")); }

CommandResult<std::string> get_user_profile_path() { return unexpected(not_available_yet("get_user_profile_path")); }

CommandResult<std::string> get_home_dir_path() { return unexpected(not_available_yet("get_home_dir_path")); }

CommandResult<std::string> generate_system_info_windows() { return unexpected(not_available_yet("generate_system_info_windows")); }

CommandResult<std::string> generate_system_info_mac() { return unexpected(not_available_yet("generate_system_info_mac")); }

}  // namespace vvt
