#include "commands/commands.hpp"

namespace vvt {

CommandResult<std::vector<LvxInstallation>> scan_lvx_installations(const AppHandlePtr&) { return unexpected(not_available_yet("scan_lvx_installations")); }

}  // namespace vvt
