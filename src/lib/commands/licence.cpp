#include "commands/commands.hpp"

namespace vvt {

CommandResult<std::string> delete_license_file(const LvxInstallation&) { return unexpected(not_available_yet("delete_license_file")); }

CommandResult<std::string> launch_license_selection(const LvxInstallation&) { return unexpected(not_available_yet("launch_license_selection")); }

CommandResult<std::string> launch_commandline_renderer(const LvxInstallation&) { return unexpected(not_available_yet("launch_commandline_renderer")); }

}  // namespace vvt
