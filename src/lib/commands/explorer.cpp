// Showing one of the tool's result folders, selected, in an Explorer window.
#include "commands/explorer.hpp"
#include "platform/platform.hpp"

namespace vvt {

namespace {

// Started and left alone: the tool neither waits for Explorer nor ends it.
Expected<void, std::string> show_folder_selected(const std::string& folder) {
  // Explorer gets "/select," and the folder as two separate arguments, the folder passed through
  // os_text_to_string_lossy.
  platform::Command command = platform::new_command("explorer");
  platform::add_command_arg(command, "/select,");
  platform::add_command_arg(command, platform::os_text_to_string_lossy(folder));
  auto child = platform::spawn_child_process(command);
  if (!child) return unexpected("Failed to open and highlight folder: " + child.error().message);
  child->release();
  return {};
}

}  // namespace

CommandResult<std::string> open_render_output_folder() {
  // A missing USERPROFILE rejects before anything is started.
  auto profile = platform::read_env_var("USERPROFILE");
  if (!profile) return unexpected("Failed to get user profile: " + profile.error());
  std::string desktop = platform::join_path(*profile, "Desktop");
  auto user_var = platform::read_env_var("USERNAME");
  // Without USERNAME the folder looked for ends in "(User)".
  std::string user = user_var ? *user_var : std::string("User");
  std::string folder = platform::join_path(desktop, "Varnix Viduruz Commandline Test (" + user + ")");
  // Any readable path passes this check, whether it is a folder or a file.
  if (!platform::read_metadata(folder)) return unexpected(std::string("Render output folder not found."));
  if (auto shown = show_folder_selected(folder); !shown) return unexpected(shown.error());
  return std::string("Render output folder opened and highlighted on Desktop.");
}

CommandResult<std::string> open_desktop_and_highlight_folder(const std::string& folder_name,
                                                             const std::optional<std::string>& desktop_path) {
  std::string desktop;
  if (desktop_path) {
    // A page-given Desktop path is used as it stands; only the existence check below tests it.
    desktop = *desktop_path;
  } else {
    auto profile = platform::read_env_var("USERPROFILE");
    if (!profile) return unexpected("Failed to get user profile: " + profile.error());
    // This is the same Desktop folder as in open_render_output_folder, joined with kSeparator
    // instead of join_path.
    desktop = *profile + platform::kSeparator + "Desktop";
  }
  std::string folder = platform::join_path(desktop, folder_name);
  // The error names folder_name, not the full path, e.g. "Logs folder not found on Desktop." even
  // when desktop_path pointed elsewhere.
  if (!platform::read_metadata(folder)) return unexpected(folder_name + " folder not found on Desktop.");
  if (auto shown = show_folder_selected(folder); !shown) return unexpected(shown.error());
  return folder_name + " folder opened and highlighted on Desktop.";
}

}  // namespace vvt
