/*
 * Runs a test render through the installation's Commandline.exe, stops running renders on request,
 * and ends them all when the window closes. run_commandline_render resolves the scene: "bundled"
 * means the embedded scene written to a private temporary folder or a copy found nearby, and any
 * other text is taken as a path. It then prepares a per-user desktop folder for output and log,
 * starts the renderer with no window and piped output, and moves the child into watch_render.
 * stop_render and cleanup_active_render both walk the shared render state's list under its lock
 * and end renderers with taskkill by process id.
 */
#include <functional>
#include <vector>

#include "commands/render.hpp"
#include "commands/render_internal.hpp"
#include "commands/render_parse.hpp"
#include "commands/render_session.hpp"
#include "host/render_state.hpp"
#include "platform/platform.hpp"
#include "records/records.hpp"

namespace vvt {
namespace {

// Given as the child's creation flags so the renderer opens no console window.
constexpr std::uint32_t kCreateNoWindow = 0x08000000;
void emit_progress(const AppHandlePtr& app, std::string_view text) {
  // The page shows only the newest; a failed send changes nothing.
  if (app) (void)app->emit_latest_to_page("render_progress", write_json_string(text));
}

// taskkill ends its message with a line break; dropped so the warning stays
// one console line.
std::string taskkill_pid_failure(const platform::Output& output) {
  // Invalid UTF-8 in taskkill's error output is replaced rather than failing the decode, so there
  // is always some text for the warning.
  auto text = platform::decode_utf8_lossy(output.stderr_bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// /F forces the end. Standard input is null so taskkill never waits for input, and both outputs
// are piped so the error text can be quoted in a warning.
platform::Command taskkill_pid(std::uint32_t id) {
  auto command = platform::new_command("taskkill");
  platform::add_command_arg(command, "/F");
  platform::add_command_arg(command, "/PID");
  platform::add_command_arg(command, std::to_string(id));
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Piped;
  command.stderr_mode = platform::Stdio::Piped;
  return command;
}

// Used only for the debug print: the program and each argument are quoted with debug_quote and
// joined by single spaces.
std::string debug_command_text(const platform::Command& command) {
  std::string text = debug_quote(command.program);
  for (const auto& arg : command.args) text += " " + debug_quote(arg);
  return text;
}

}  // namespace

CommandResult<std::string> get_test_scene_path(const AppHandlePtr& app) {
  // With no app, or no embedded file, the search falls back to the folders around the current one.
  if (auto bytes = app ? app->embedded_file("Test Render.lvx") : std::nullopt) {
    // In a temporary folder of the user's own, written anew: never through a
    // link, never onto what another user left.
    auto folder = platform::private_temp_dir("varnix-viduruz");
    if (!folder) return unexpected("Failed to create temporary test file: " + folder.error().message);
    auto path = platform::join_path(*folder, kExtractedSceneName);
    if (auto written = platform::write_file_replacing(path, *bytes); !written) {
      return unexpected("Failed to create temporary test file: " + written.error().message);
    }
    auto text = platform::os_text_to_string_lossy(path);
    platform::print_stdout("[Debug] Created bundled test file at: " + text);
    return text;
  }

  auto current = platform::get_current_dir();
  if (!current) return unexpected("Failed to get current directory: " + current.error().message);
  auto up = platform::path_parent(*current).value_or(*current);
  // The candidates are tried in order: current, current/static, parent, parent/static, and the
  // first that exists wins. At a root with no parent, the current folder is searched twice.
  for (const auto& candidate :
       {platform::join_path(*current, "Test Render.lvx"), platform::join_path(*current, "static/Test Render.lvx"),
        platform::join_path(up, "Test Render.lvx"), platform::join_path(up, "static/Test Render.lvx")}) {
    if (platform::path_exists(candidate)) {
      auto text = platform::os_text_to_string_lossy(candidate);
      platform::print_stdout("[Debug] Found test file at: " + text);
      return text;
    }
  }
  return unexpected(std::string(
      "Bundled test file not available. Please use the 'Custom File' option and select your own Lumivex scene file."));
}

CommandResult<FolderMessageResult> run_commandline_render(const AppHandlePtr& app, const LvxInstallation& installation,
                                                          const std::string& file_path, bool force_standard_output) {
  platform::print_stdout("[Debug] Starting commandline render with installation: " +
                         installation_debug_text(installation));
  platform::print_stdout("[Debug] File path: " + file_path);

  auto folder = platform::path_parent(installation.executable_path);
  // Commandline.exe is looked for beside the installation's executable, so a path with no parent
  // is refused.
  if (!folder) return unexpected(std::string("Invalid executable path"));
  auto renderer = platform::join_path(*folder, "Commandline.exe");
  if (!platform::path_exists(renderer)) return unexpected("Commandline.exe not found at: " + renderer);

  // Only the exact text "bundled" selects the test scene.
  const bool bundled = file_path == "bundled";
  std::string scene = file_path;
  if (bundled) {
    auto found = get_test_scene_path(app);
    if (!found) return unexpected(found.error());
    scene = *found;
    platform::print_stdout("[Debug] Created bundled test file at: " + scene);
    if (auto meta = platform::read_metadata(scene)) {
      platform::print_stdout("[Debug] Bundled file size: " + std::to_string(meta->size) + " bytes");
    } else {
      platform::print_stdout("[Debug] Failed to get bundled file metadata");
    }
  }

  auto user_name = platform::read_env_var("USERNAME");
  // A missing USERNAME only changes the folder's name, which falls back to "User". A missing
  // USERPROFILE is an error because the desktop can't be located.
  std::string user = user_name ? *user_name : "User";
  auto profile = platform::read_env_var("USERPROFILE");
  if (!profile) return unexpected("Failed to get user profile: " + profile.error());

  auto desktop = platform::join_path(*profile, "Desktop");
  // The folder is <profile>\Desktop\Varnix Viduruz Commandline Test (<user>), with Output inside
  // it and the log Commandline_<version>_log.txt beside Output.
  auto test_folder = platform::join_path(desktop, "Varnix Viduruz Commandline Test (" + user + ")");
  auto output_folder = platform::join_path(test_folder, "Output");
  if (!platform::path_exists(output_folder)) {
    if (auto made = platform::create_dir_all(output_folder); !made) {
      return unexpected("Failed to create output directory: " + made.error().message);
    }
  }
  // "$prj" is passed to the renderer unchanged as part of the image template.
  auto image_template = platform::join_path(output_folder, "$prj");
  auto log_file = platform::join_path(test_folder, "Commandline_" + installation.version + "_log.txt");

  emit_progress(app, "Starting Lumivex commandline renderer...");

  // -oimage and -oformat PNG are added only for the bundled scene or when forced. Otherwise the
  // command carries no output options.
  const bool own_output = bundled || force_standard_output;
  auto command = platform::new_command(renderer);
  platform::add_command_arg(command, "-render");
  platform::add_command_arg(command, scene);
  if (own_output) {
    platform::add_command_arg(command, "-oimage");
    platform::add_command_arg(command, image_template);
    platform::add_command_arg(command, "-oformat");
    platform::add_command_arg(command, "PNG");
  }
  platform::add_command_arg(command, "-halvane-log-console");
  platform::add_command_arg(command, "Max");
  platform::add_command_arg(command, "g_logfile=" + log_file);
  command.creation_flags = kCreateNoWindow;
  command.stdout_mode = platform::Stdio::Piped;
  command.stderr_mode = platform::Stdio::Piped;
  platform::print_stdout("[Debug] Running command: " + debug_command_text(command));

  // A failed spawn returns before any render is watched or registered.
  auto started = platform::spawn_child_process(command);
  if (!started) return unexpected("Failed to execute command: " + started.error().message);

  // Only the extracted copy has that name; the fall-backs are "Test Render.lvx".
  RenderPlan plan{installation.version, log_file, user, own_output, scene,
                  bundled && platform::path_file_name(scene) == kExtractedSceneName};
  // The plan carries whether output was forced and whether the scene is the extracted copy, and
  // the started child is moved into watch_render.
  return watch_render(std::move(*started), std::move(plan), app);
}

CommandResult<std::string> stop_render() {
  platform::print_stdout("[INFO] Stop render command received");
  // The state stays locked through the whole loop, so no render can be added or removed while the
  // renderers are being ended.
  auto state = shared_render_state().lock();
  // An empty list is an ordinary reply, not an error.
  if (state->renders.empty()) {
    platform::print_stdout("[INFO] No active render process to stop");
    return std::string("No active render to stop.");
  }
  // Every running render: a page reloaded during one may have started
  // another, and knows only its own.
  std::vector<std::function<void()>> wakes;
  for (auto& render : state->renders) {
    const auto id = std::to_string(render.process_id);
    // A renderer that has exited is not stopped: its render ends with the
    // renderer's own outcome, without waiting for more of its output. A
    // collected id is never looked at again: it may be another process's.
    if (render.exited || platform::child_has_ended(render.process_id)) {
      platform::print_stdout("[INFO] Render process " + id + " has already exited");
      render.stopped_after_exit = true;
    } else {
      platform::print_stdout("[INFO] Stopping render process with ID: " + id);
      // The flag is set before taskkill runs and stays set whatever taskkill's outcome is.
      render.stop_requested = true;
      // Held while taskkill runs, so the render sees the stop only after it.
      auto killed = platform::run_and_capture_output(taskkill_pid(render.process_id));
      // There are three outcomes: taskkill couldn't start, it ran and failed (its error text is
      // quoted), or it succeeded. Each is only logged, and the loop moves on to the next render.
      if (!killed) {
        platform::print_stdout("[WARN] Failed to execute taskkill for process " + id + ": " + killed.error().message);
      } else if (!killed->status.success()) {
        platform::print_stdout("[WARN] taskkill failed for process " + id + ": " + taskkill_pid_failure(*killed));
      } else {
        platform::print_stdout("[INFO] Process " + id + " terminated successfully via taskkill");
      }
    }
    // The wake functions are copied out so they can be called after the lock is released.
    if (render.wake) wakes.push_back(render.wake);
  }
  // The renders are woken once the lock is free for them.
  state.unlock();
  for (const auto& wake : wakes) wake();
  // The reply comes once every taskkill has returned, not after the renders themselves have
  // finished.
  return std::string("Stopping render...");
}

void cleanup_active_render() {
  platform::print_stdout("[INFO] Application exiting, cleaning up any active render processes...");
  auto state = shared_render_state().lock();
  // Every renderer still running ends before the window goes; a collected
  // one is not ours to end any more.
  for (const auto& render : state->renders) {
    // A render marked exited is skipped without taskkill. Ones not yet known to have exited are
    // ended without checking child_has_ended.
    if (render.exited) continue;
    platform::print_stdout("[INFO] Terminating active render process with ID: " + std::to_string(render.process_id));
    (void)platform::run_and_capture_output(taskkill_pid(render.process_id));
  }
  // The list is emptied so a later stop finds nothing. No wake functions are called here.
  state->renders.clear();
}

}  // namespace vvt
