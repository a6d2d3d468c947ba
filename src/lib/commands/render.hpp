// The test render, its stop and the close's end of every running render.
#pragma once

#include <string>

#include "commands/command_result.hpp"

namespace vvt {

CommandResult<FolderMessageResult> run_commandline_render(const AppHandlePtr& app,
                                                          const LvxInstallation& installation,
                                                          const std::string& file_path,
                                                          bool force_standard_output);
CommandResult<std::string> stop_render();

// Called by the main window's close handler.
void cleanup_active_render();

}  // namespace vvt
