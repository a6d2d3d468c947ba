#include "commands/commands.hpp"

namespace vvt {

CommandResult<FolderMessageResult> collect_data_and_launch_app(const AppHandlePtr&, const LvxInstallation&, const std::string&) { return unexpected(not_available_yet("collect_data_and_launch_app")); }

}  // namespace vvt
