#include "commands/commands.hpp"

namespace vvt {

CommandResult<std::string> open_render_output_folder() { return unexpected(not_available_yet("open_render_output_folder")); }

CommandResult<std::string> open_desktop_and_highlight_folder(const std::string&, const std::optional<std::string>&) { return unexpected(not_available_yet("open_desktop_and_highlight_folder")); }

}  // namespace vvt
