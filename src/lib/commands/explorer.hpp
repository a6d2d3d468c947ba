// Showing the tool's Desktop folders in Explorer.
#pragma once

#include <optional>
#include <string>

#include "commands/command_result.hpp"

namespace vvt {

CommandResult<std::string> open_render_output_folder();
CommandResult<std::string> open_desktop_and_highlight_folder(const std::string& folder_name,
                                                             const std::optional<std::string>& desktop_path);

}  // namespace vvt
