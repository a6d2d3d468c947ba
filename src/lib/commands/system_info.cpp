// The synchronous look-ups of the user's environment and the two
// system-information reports. They run on the main thread and block it
// until the tool they start has ended.
#include "commands/system_info.hpp"
#include "platform/platform.hpp"

namespace vvt {

// Only this look-up fails when its variable is missing, and the error carries read_env_var's own
// message.
CommandResult<std::string> get_os_username() {
  auto name = platform::read_env_var("USERNAME");
  if (!name) return unexpected("Failed to get USERNAME: " + name.error());
  return *name;
}

// A missing USERPROFILE gives a fixed placeholder path, which callers cannot tell from a real one.
CommandResult<std::string> get_user_profile_path() {
  auto profile = platform::read_env_var("USERPROFILE");
  return profile ? *profile : std::string("C:\\Users\\username");
}

CommandResult<std::string> get_home_dir_path() {
  auto home = platform::read_env_var("HOME");
  return home ? *home : std::string("/Users/username");
}

CommandResult<std::string> generate_system_info_windows() {
  auto profile = platform::read_env_var("USERPROFILE");
  if (!profile) return unexpected(std::string("Could not find USERPROFILE path"));
  // The report is written by msinfo32 to the Desktop folder under the profile; this code only
  // names the path.
  std::string report = platform::join_path(platform::join_path(*profile, "Desktop"), "MSInfo32.txt");

  platform::Command command = platform::new_command("msinfo32");
  platform::add_command_arg(command, "/report");
  platform::add_command_arg(command, report);
  // Either msinfo32 could not be started, or it ran and ended with an unsuccessful status; each
  // gives its own error.
  auto status = platform::run_and_wait_status(command);
  if (!status) return unexpected("Failed to execute msinfo32: " + status.error().message);
  if (!status->success()) return unexpected(std::string("msinfo32 failed to complete"));
  return "System information saved to " + report;
}

CommandResult<std::string> generate_system_info_mac() {
  platform::Command command = platform::new_command("system_profiler");
  for (const char* arg : {"SPHardwareDataType", "SPSoftwareDataType", "SPDisplaysDataType", "SPStorageDataType"}) {
    platform::add_command_arg(command, arg);
  }
  auto output = platform::run_and_capture_output(command);
  if (!output) return unexpected("Failed to execute system_profiler: " + output.error().message);
  if (!output->status.success()) return unexpected(std::string("system_profiler failed to complete"));
  // The captured bytes become the answer's text, so output that is not valid UTF-8 is refused.
  if (!platform::is_valid_utf8(output->stdout_bytes)) {
    return unexpected(std::string("Failed to parse system_profiler output"));
  }

  // The file is a copy for the user; failing to write it does not change the answer.
  if (auto home = platform::read_env_var("HOME")) {
    std::string file = platform::join_path(platform::join_path(*home, "Desktop"), "SystemInfo.txt");
    // The file is first written empty and then with the output, and each step reports its own
    // failure on stderr.
    if (!platform::write_file(file, "")) {
      platform::print_stderr("Failed to create macOS system info file.");
    } else if (!platform::write_file(file, output->stdout_bytes)) {
      platform::print_stderr("Failed to write macOS system info to file.");
    }
  }
  return std::move(output->stdout_bytes);
}

}  // namespace vvt
