#include "commands/commands.hpp"

namespace vvt {

CommandResult<std::string> browse_for_file(const AppHandlePtr&) { return unexpected(not_available_yet("browse_for_file")); }

}  // namespace vvt
