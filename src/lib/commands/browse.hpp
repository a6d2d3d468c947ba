// The file dialog for the test render's own scene.
#pragma once

#include <string>

#include "commands/command_result.hpp"

namespace vvt {

CommandResult<std::string> browse_for_file(const AppHandlePtr& app);

}  // namespace vvt
