// The diagnostics collection and the launch that follows it.
#pragma once

#include <string>

#include "commands/command_result.hpp"

namespace vvt {

CommandResult<FolderMessageResult> collect_data_and_launch_app(const AppHandlePtr& app,
                                                               const LvxInstallation& installation,
                                                               const std::string& target_path);

}  // namespace vvt
