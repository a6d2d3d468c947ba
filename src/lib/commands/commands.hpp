// The bodies of the program's 17 commands. Each answers one value or one
// error text for the user; the command table (app/dispatch.cpp) says where
// each runs and which arguments it reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.hpp"
#include "records/records.hpp"
#include "util/expected.hpp"

namespace vvt {

template <class T>
using CommandResult = Expected<T, std::string>;

// Installations (commands/scan.cpp)
CommandResult<std::vector<LvxInstallation>> scan_lvx_installations(const AppHandlePtr& app);

// Synchronous commands (commands/system_info.cpp, commands/browse.cpp)
CommandResult<std::string> get_os_username();
CommandResult<std::string> get_user_profile_path();
CommandResult<std::string> get_home_dir_path();
CommandResult<std::string> generate_system_info_windows();
CommandResult<std::string> generate_system_info_mac();
CommandResult<std::string> browse_for_file(const AppHandlePtr& app);

// Explorer (commands/explorer.cpp)
CommandResult<std::string> open_render_output_folder();
CommandResult<std::string> open_desktop_and_highlight_folder(const std::string& folder_name,
                                                             const std::optional<std::string>& desktop_path);

// Diagnostics collection (commands/collection.cpp)
CommandResult<FolderMessageResult> collect_data_and_launch_app(const AppHandlePtr& app,
                                                               const LvxInstallation& installation,
                                                               const std::string& target_path);

// Preference-reset test (commands/pref_reset.cpp)
CommandResult<MessageResult> preference_reset_test(const LvxInstallation& installation);
CommandResult<MessageResult> revert_preference_reset();

// Test render (commands/render.cpp)
CommandResult<FolderMessageResult> run_commandline_render(const AppHandlePtr& app,
                                                          const LvxInstallation& installation,
                                                          const std::string& file_path,
                                                          bool force_standard_output);
CommandResult<std::string> stop_render();

// Licence method (commands/licence.cpp)
CommandResult<std::string> delete_license_file(const LvxInstallation& installation);
CommandResult<std::string> launch_license_selection(const LvxInstallation& installation);
CommandResult<std::string> launch_commandline_renderer(const LvxInstallation& installation);

// Close-time clean-ups, called by the main window's close handler
// (commands/pref_reset.cpp, commands/render.cpp).
void cleanup_preference_reset();
void cleanup_active_render();

}  // namespace vvt
