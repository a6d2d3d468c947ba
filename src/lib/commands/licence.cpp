/*
 * Manages the command-line renderer that sits beside an installation's executable.
 * launch_commandline_renderer first kills every running Commandline.exe, then starts a new one in
 * its own console from that folder. After a brief wait it judges the launch by whether the
 * renderer still runs or how it exited. launch_license_selection wraps it with its own message.
 * delete_license_file resets the licence by removing licensetype.prf from the renderer's
 * preference folder under APPDATA, and turns into a launch for setup whenever that folder or the
 * file is missing. Every step is also logged to standard output.
 */
#include "commands/licence.hpp"
#include "commands/licence_internal.hpp"
#include "host/seams.hpp"
#include "platform/platform.hpp"

namespace vvt {
namespace {

// Handed to the renderer as its creation flags.
constexpr std::uint32_t kCreateNewConsole = 0x10;
// Long enough for a renderer that cannot start to have said so by its exit.
constexpr auto kStartupCheckDelay = std::chrono::milliseconds(500);

// The command-line renderer's own preference folder, "Varnix Lumivex
// {version}_..._x"; links and files under such a name do not count.
std::optional<platform::Path> find_commandline_prefs(const platform::Path& root, const std::string& version) {
  // For version "7.1", a folder whose name continues "_abc_x" after the prefix matches; "_x" alone
  // is too short, and "7.10_abc_x" fails because its tail does not begin with '_'.
  const std::string prefix = "Varnix Lumivex " + version;
  // Depth 1 lists the root's direct children; depth 0 is the root itself and is skipped, as are
  // entries that cannot be read. The first match in walk order wins.
  for (const auto& entry : platform::walk_directory(root, 1)) {
    if (!entry || entry->depth == 0 || entry->kind != platform::FileKind::Directory) continue;
    auto name = platform::os_text_to_string_lossy(platform::walk_entry_file_name(*entry));
    if (!name.starts_with(prefix) || !name.ends_with("_x")) continue;
    std::string_view tail = std::string_view(name).substr(prefix.size());
    if (tail.starts_with('_') && tail.ends_with("_x") && tail.size() > 2) return entry->path;
  }
  return std::nullopt;
}

}  // namespace

void kill_commandline_processes() {
  auto command = platform::new_command("taskkill");
  platform::add_command_arg(command, "/F");
  platform::add_command_arg(command, "/IM");
  platform::add_command_arg(command, "Commandline.exe");
  // Both outputs are piped, so taskkill's text is captured rather than shown.
  command.stdout_mode = platform::Stdio::Piped;
  command.stderr_mode = platform::Stdio::Piped;
  auto ran = platform::run_and_capture_output(command);
  if (!ran) {
    platform::print_stdout("[WARN] Failed to check for existing Commandline processes: " + ran.error().message);
  } else if (ran->status.success()) {
    platform::print_stdout("[INFO] Successfully terminated existing Commandline processes");
  } else {
    platform::print_stdout("[INFO] No existing Commandline processes found to terminate");
  }
}

CommandResult<std::string> launch_commandline_renderer(const LvxInstallation& installation) {
  const auto& version = installation.version;
  platform::print_stdout("[INFO] Launching Commandline renderer for LVX version: " + version);
  platform::print_stdout("[DEBUG] Installation executable path: " + installation.executable_path);

  // Before any check, so a stale renderer goes even when this call fails.
  kill_commandline_processes();

  auto folder = platform::path_parent(installation.executable_path);
  // An executable path with no parent folder rejects after the kill has already run.
  if (!folder) return unexpected(std::string("Invalid executable path"));
  auto renderer = platform::join_path(*folder, "Commandline.exe");
  platform::print_stdout("[DEBUG] Looking for Commandline.exe at: " + renderer);
  if (!platform::path_exists(renderer)) return unexpected("Commandline renderer not found at: " + renderer);

  platform::print_stdout("[DEBUG] Launching Commandline.exe directly: " + renderer);
  auto command = platform::new_command(renderer);
  // The working directory is the folder the renderer was looked up in.
  command.working_dir = *folder;
  command.creation_flags = kCreateNewConsole;
  auto started = platform::spawn_child_process(command);
  if (!started) return unexpected("Failed to launch Commandline renderer: " + started.error().message);
  platform::print_stdout("[INFO] Successfully launched Commandline renderer with visible console");

  // A licence_check_wait seam, when set, replaces the fixed delay and receives the child's process
  // id.
  if (auto wait = seams::licence_check_wait())
    wait(started->id());
  else
    platform::sleep_thread(kStartupCheckDelay);
  auto polled = started->try_wait();
  // The user works in the renderer's own console: it is never waited for.
  started->release();

  // From here there are three outcomes: a failed status poll rejects, and a renderer still running
  // counts as launched. An exited renderer is judged by its exit status, e.g. code 1 rejects with
  // "exited with error code: 1".
  if (!polled) return unexpected("Error checking Commandline renderer status: " + polled.error().message);
  if (!polled->has_value()) {
    return "Command line " + version +
           " launched. A command prompt window should now be open, allowing you to choose a license method. Once "
           "chosen, you are ready to hit the \"Run Test\" button.";
  }
  if ((*polled)->success()) return "Commandline renderer " + version + " launched and completed successfully.";
  return unexpected("Commandline renderer " + version + " exited with error code: " + std::to_string((*polled)->code));
}

CommandResult<std::string> launch_license_selection(const LvxInstallation& installation) {
  platform::print_stdout("[INFO] Launching license selection for Commandline renderer LVX version: " +
                         installation.version);
  platform::print_stdout("[DEBUG] Installation executable path: " + installation.executable_path);
  kill_commandline_processes();
  // The renderer's own error text follows the "Failed to launch license selection: " prefix.
  auto launched = launch_commandline_renderer(installation);
  if (!launched) return unexpected("Failed to launch license selection: " + launched.error());
  return std::string(
      "Command line has been launched so you can choose a license method. Once complete, click Run Test to proceed.");
}

CommandResult<std::string> delete_license_file(const LvxInstallation& installation) {
  const auto& version = installation.version;
  platform::print_stdout("[INFO] Attempting to delete licensetype.prf for LVX version: " + version);

  auto app_data = platform::read_env_var("APPDATA");
  if (!app_data) return unexpected("Failed to get APPDATA environment variable: " + app_data.error());
  auto root = platform::join_path(*app_data, "Varnix");
  // A missing root folder rejects outright, whereas a missing version folder below it leads to a
  // setup launch.
  if (!platform::path_exists(root)) return unexpected(std::string("Varnix preferences folder not found."));

  auto prefs = find_commandline_prefs(root, version);
  if (!prefs) {
    platform::print_stdout(
        "[INFO] Commandline preferences folder not found, launching Commandline for first-time setup");
    // Nothing is deleted in this case; the answer is a success text saying the renderer was
    // launched for setup.
    auto launched = launch_commandline_renderer(installation);
    if (!launched) {
      return unexpected("Commandline preferences folder not found for Commandline " + version +
                        " and failed to launch for setup: " + launched.error());
    }
    return "Commandline " + version +
           " preferences not found - this appears to be the first run. Command line has been launched for initial "
           "setup and licensing. Once complete, click 'Reset License' again if needed, or click 'Run Test' to "
           "proceed.";
  }
  platform::print_stdout("[DEBUG] Found commandline folder: " + platform::os_text_to_string_lossy(*prefs));

  auto licence_file = platform::join_path(*prefs, "licensetype.prf");
  if (!platform::path_exists(licence_file)) {
    platform::print_stdout("[INFO] No licensetype.prf found, launching Commandline for license selection");
    auto launched = launch_commandline_renderer(installation);
    if (!launched) {
      return unexpected("No license file found for Commandline " + version +
                        ", and the Commandline renderer could not be launched: " + launched.error());
    }
    return "No license found for Commandline " + version +
           ". Command line has been launched so you can choose a license method. Once chosen, click 'Run Test' to "
           "proceed.";
  }

  platform::print_stdout("[INFO] Deleting license file: " + platform::os_text_to_string_lossy(licence_file));
  // A failed removal rejects with the platform's error message appended.
  if (auto removed = platform::remove_file(licence_file); !removed) {
    return unexpected("Failed to reset license for Commandline renderer " + version + ": " + removed.error().message);
  }
  return "Successfully reset Commandline " + version + " license. ";
}

}  // namespace vvt
