#include "commands/commands.hpp"

namespace vvt {

CommandResult<FolderMessageResult> run_commandline_render(const AppHandlePtr&, const LvxInstallation&, const std::string&, bool) { return unexpected(not_available_yet("run_commandline_render")); }

CommandResult<std::string> stop_render() { return unexpected(not_available_yet("stop_render")); }

void cleanup_active_render() {}

}  // namespace vvt
