#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "commands/commands.hpp"
#include "commands/render_internal.hpp"
#include "commands/render_monitor.hpp"
#include "commands/render_parse.hpp"
#include "host/render_state.hpp"
#include "host/seams.hpp"
#include "platform/platform.hpp"
#include "records/records.hpp"

namespace vvt {
namespace {

constexpr std::uint32_t kCreateNoWindow = 0x08000000;
constexpr std::size_t kReaderBufferSize = 8192;
// Lines go through the channel in batches of about this size at most, so a
// fast renderer costs one hand-over (and one allocation) a batch, not a line.
constexpr std::size_t kLineBatchBytes = 8192;
constexpr std::size_t kReaderStackSize = 256 * 1024;
// The longest a pass with nothing to do waits before it looks again.
constexpr auto kPassWait = std::chrono::milliseconds(100);
// Once the renderer has exited, how long the last of its output is waited
// for: a program it started may keep its pipes open for ever.
constexpr auto kDrainGrace = std::chrono::seconds(2);
// And how much more of it is read then: far more than a pipe holds, so all
// the renderer wrote before its exit is in, but a program it left behind
// cannot fill the memory.
constexpr std::size_t kAfterExitBytes = 4 * 1024 * 1024;

constexpr std::string_view kLicensingTimeoutText =
    "LICENSE_ERROR: The Commandline renderer did not get past licensing within 60 seconds. Please choose a license "
    "method for the Commandline renderer, then run the test again.";
constexpr std::string_view kNoUsableLicenceText =
    "LICENSE_ERROR: The Commandline renderer has no usable license. Please choose a license method for the "
    "Commandline renderer, then run the test again.";

void emit_progress(const AppHandlePtr& app, std::string_view text) {
  if (app) app->emit_to_page("render_progress", write_json_string(text));  // a failed send changes nothing
}

// The loops of the running renders, so a stop can wake them; touched only
// under the RenderState lock.
std::vector<Channel<std::string>::Waker>& render_wakers() {
  static auto* wakers = new std::vector<Channel<std::string>::Waker>();
  return *wakers;
}

// taskkill ends its message with a line break; dropped so the warning stays
// one console line.
std::string taskkill_pid_failure(const platform::Output& output) {
  auto text = platform::decode_utf8_lossy(output.stderr_bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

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

std::string debug_command_text(const platform::Command& command) {
  std::string text = debug_quote(command.program);
  for (const auto& arg : command.args) text += " " + debug_quote(arg);
  return text;
}

// Standard error is only looked at once the renderer has ended, but it is
// read all along so a renderer that writes much there never stalls.
struct StderrSpool {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::string bytes;
  std::optional<platform::OsError> error;

  // True once the stream has ended, waiting for that until the deadline.
  bool ended_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return finished.wait_until(lock, deadline, [&] { return done; });
  }
  // What has arrived so far, or the read error.
  platform::OsResult<std::string> take() {
    std::lock_guard lock(mutex);
    if (error) return unexpected(*error);
    return std::move(bytes);
  }
};

void spool_stderr(platform::ReadPipe& pipe, const std::shared_ptr<StderrSpool>& spool) {
  std::vector<char> buffer(kReaderBufferSize);
  std::optional<platform::OsError> error;
  for (;;) {
    auto got = pipe.read(buffer.data(), buffer.size());
    if (!got) {
      error = got.error();
      break;
    }
    if (*got == 0) break;
    std::lock_guard lock(spool->mutex);
    spool->bytes.append(buffer.data(), *got);
  }
  std::lock_guard lock(spool->mutex);
  spool->error = std::move(error);
  spool->done = true;
  spool->finished.notify_all();
}

// The renderer's standard output, counting what has been read of it.
class CountingPipe : public platform::ReadPipe {
 public:
  CountingPipe(std::unique_ptr<platform::ReadPipe> pipe, std::shared_ptr<std::atomic<std::size_t>> count)
      : pipe_(std::move(pipe)), count_(std::move(count)) {}
  platform::OsResult<std::size_t> read(char* buffer, std::size_t size) override {
    auto got = pipe_->read(buffer, size);
    if (got) count_->fetch_add(*got, std::memory_order_relaxed);
    return got;
  }

 private:
  std::unique_ptr<platform::ReadPipe> pipe_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// A started render, from the registration of its renderer to its end. Its
// end runs however the render ends, an exception included: the renderer is
// ended and collected, its scene deleted and its registration cleared in one
// hold of the lock, and the output let go.
struct RunningRender {
  platform::Child child;
  std::shared_ptr<StderrSpool> spool;
  std::string scene;
  bool delete_scene = false;
  std::optional<Channel<std::string>::Receiver> lines{};
  bool registered = false;
  std::shared_ptr<platform::PipeStop> stdout_stop{};
  std::shared_ptr<platform::PipeStop> stderr_stop{};
  std::optional<Channel<std::string>::Waker> waker{};
  std::string batch{};  // the lines being handled, each ended by a line feed
  std::shared_ptr<std::atomic<std::size_t>> stdout_read = std::make_shared<std::atomic<std::size_t>>(0);

  RunningRender(platform::Child started, std::string scene_path, bool extracted)
      : child(std::move(started)), spool(std::make_shared<StderrSpool>()), scene(std::move(scene_path)),
        delete_scene(extracted) {}
  RunningRender(const RunningRender&) = delete;
  RunningRender& operator=(const RunningRender&) = delete;
  ~RunningRender() { end(); }

  void remove_scene() {
    if (!delete_scene) return;
    delete_scene = false;
    (void)platform::remove_file(scene);
  }
  // For the next render with the built-in scene to replace.
  void keep_scene() { delete_scene = false; }
  void kill_and_wait() {
    (void)child.kill();
    (void)child.wait();
  }
  // With the lock held, in the same hold as the wait that collected the
  // renderer: a stop can never find its id after that, when the system may
  // already have given it to another process.
  // A render started later (from a reloaded page) may have registered its
  // own renderer meanwhile: that registration and its stop are not this one's.
  bool owns(const RenderState& state) const { return registered && state.process_id == child.id(); }
  void unregister(RenderState& state) {
    if (!registered) return;
    if (owns(state)) {
      state.process_id.reset();
      state.stop_requested = false;
    }
    registered = false;
    auto& wakers = render_wakers();
    if (waker) wakers.erase(std::remove(wakers.begin(), wakers.end(), *waker), wakers.end());
  }
  // Nothing more of the renderer's output is read or kept: both read ends
  // close, so a program still writing to them gets the broken-pipe error,
  // and both reader threads end.
  void let_go() {
    if (lines) lines->close();
    if (stdout_stop) stdout_stop->stop();
    if (stderr_stop) stderr_stop->stop();
  }
  // Gives up on the renderer in the caller's hold of the lock: ended,
  // collected, its scene deleted and its registration cleared.
  void end_registered(RenderState& state) {
    kill_and_wait();
    remove_scene();
    unregister(state);
  }
  // Each step is done once, so an end that did some of them already leaves
  // the rest to this.
  void end() noexcept {
    try {
      auto state = shared_render_state().lock();
      end_registered(*state);
    } catch (...) {
      // The lock was left marked by a failed holder, which ends every user
      // of it: the registration stays, but the renderer is not left running.
      try {
        kill_and_wait();
        remove_scene();
      } catch (...) {
      }
    }
    let_go();
  }
  // The next batch of lines from the reader.
  RecvStatus next_batch() { return lines->try_recv(batch); }
};

FolderMessageResult success_result(bool own_output, const std::string& user_name) {
  FolderMessageResult result;
  result.message_part1 = own_output
                             ? "Render completed successfully! An output folder named 'Varnix Viduruz Commandline Test ("
                             : "Render completed successfully! Render images saved to project's output path. A log "
                               "folder named 'Varnix Viduruz Commandline Test (";
  result.folder_name = user_name;
  result.message_part2 = ")' has been saved to the Desktop. Please zip this folder and send it to Varnix Viduruz.";
  return result;
}

// The lines of one batch, all handled at one instant; the answer when a line
// ends the render.
std::optional<std::string> take_batch(const RunningRender& render, RenderMonitor& monitor, const AppHandlePtr& app) {
  const auto now = seams::monotonic_now();
  const std::string_view batch = render.batch;
  for (std::size_t at = 0; at < batch.size();) {
    const std::size_t end = batch.find('\n', at);
    const std::string_view line = batch.substr(at, end - at);
    at = end + 1;
    auto handled = monitor.handle_line(line, now);
    if (handled.licence_problem) {
      platform::print_stdout("[ERROR] License problem detected in renderer output: " + std::string(line));
      return std::string(kNoUsableLicenceText);
    }
    if (handled.progress_text) emit_progress(app, *handled.progress_text);
  }
  return std::nullopt;
}

// Starts a reader thread for each output, so the renderer never blocks on a
// full pipe; neither thread is joined, and both end once the render lets go.
std::optional<platform::OsError> start_readers(RunningRender& render, Channel<std::string>::Sender sender) {
  auto out = render.child.take_stdout();
  auto err = render.child.take_stderr();
  if (!out) return platform::OsError{"the renderer's standard output is not available"};
  auto out_stop = platform::make_pipe_stoppable(*out);
  if (!out_stop) return out_stop.error();
  render.stdout_stop = *out_stop;
  if (err) {
    auto err_stop = platform::make_pipe_stoppable(*err);
    if (!err_stop) return err_stop.error();
    render.stderr_stop = *err_stop;
  }
  auto reader = platform::spawn_thread_with_stack(
      kReaderStackSize, [reader = std::make_shared<platform::LineReader>(
                             std::make_unique<CountingPipe>(std::move(out), render.stdout_read), kReaderBufferSize),
                         tx = std::make_shared<Channel<std::string>::Sender>(std::move(sender))]() mutable {
        forward_pipe_lines(std::move(*reader), std::move(*tx));
      });
  if (!reader) return reader.error();
  if (!err) {
    std::lock_guard lock(render.spool->mutex);
    render.spool->done = true;
    return std::nullopt;
  }
  auto spooler = platform::spawn_thread_with_stack(
      kReaderStackSize, [pipe = std::shared_ptr<platform::ReadPipe>(std::move(err)), spool = render.spool] {
        spool_stderr(*pipe, spool);
      });
  if (!spooler) return spooler.error();
  return std::nullopt;
}

// From the renderer's registration to the render's answer: reading,
// monitoring and the ways the render can end; the end itself is the
// RunningRender's.
CommandResult<FolderMessageResult> watch_render(RunningRender& render, const AppHandlePtr& app,
                                                const std::string& version, const std::string& log_file,
                                                bool own_output, const std::string& user) {
  auto [sender, receiver] = Channel<std::string>::make();
  render.waker = receiver.waker();
  render.lines.emplace(std::move(receiver));
  {
    auto state = shared_render_state().lock();
    state->process_id = render.child.id();
    state->stop_requested = false;
    render.registered = true;
    render_wakers().push_back(*render.waker);
  }
  RenderMonitor monitor(version, seams::monotonic_now());
  if (auto reader_error = start_readers(render, std::move(sender))) {
    return unexpected("Failed to read the renderer's output: " + reader_error->message);
  }

  // Until the renderer exits, whether or not its output has ended: a
  // renderer may close its output and run on, and stays stoppable and timed.
  // The stop, the renderer and the clock are looked at once a batch.
  bool output_open = true;
  std::optional<platform::ExitStatus> status;
  std::optional<platform::OsError> poll_error;
  for (;;) {
    {
      auto state = shared_render_state().lock();
      if (state->stop_requested && render.owns(*state)) {
        platform::print_stdout("[INFO] Render stop requested, terminating process...");
        render.end_registered(*state);
        return unexpected(std::string("Render stopped by user request."));
      }
      auto polled = render.child.try_wait();
      if (!polled) {
        // As collecting the exit always has: wait for it, in the same hold.
        auto waited = render.child.wait();
        render.unregister(*state);
        if (!waited) {
          poll_error = waited.error();
          break;
        }
        status = *waited;
        break;
      }
      if (polled->has_value()) {
        status = **polled;
        render.unregister(*state);
        break;
      }
    }

    auto timeout = monitor.check_timeout(seams::monotonic_now());
    if (timeout == RenderMonitor::Timeout::Progress) {
      platform::print_stdout("[ERROR] Render progress stuck for over 10 minutes - timing out");
      return unexpected("Render timeout: No progress for 10 minutes. Last progress: '" + monitor.last_progress_text() +
                        "'. This may indicate the render is stuck or has encountered an issue.");
    }
    if (timeout == RenderMonitor::Timeout::Licensing) {
      platform::print_stdout("[ERROR] Commandline licensing did not complete within 60 seconds - timing out");
      return unexpected(std::string(kLicensingTimeoutText));
    }

    if (output_open) {
      auto received = render.next_batch();
      if (received == RecvStatus::Value) {
        if (auto ended = take_batch(render, monitor, app)) return unexpected(std::move(*ended));
        continue;
      }
      if (received == RecvStatus::Disconnected) output_open = false;
    }
    // A new batch, the end of the output or a stop wakes a wait on the
    // output; once the output has ended, the renderer's own end does.
    if (output_open) {
      render.lines->wait_for(kPassWait);
    } else if (auto waited = platform::wait_child_for(render.child, kPassWait); !waited) {
      platform::sleep_thread(kPassWait);  // it cannot be waited on: the next poll tells why
    }
  }

  if (poll_error) {
    render.keep_scene();
    return unexpected("Failed to wait for command: " + poll_error->message);
  }

  // The renderer has exited, but a program it started may hold its pipes
  // open for ever. Every line already read or still in the pipe is handled,
  // however long that takes; what comes later is taken only within the
  // grace, and a late stop or time-out no longer replaces the outcome. No
  // more reaches the channel than was read, so what is read by now is all
  // taken, a line being read included.
  const auto grace_end = std::chrono::steady_clock::now() + kDrainGrace;
  if (output_open) render.lines->accept_until(grace_end, render.stdout_read->load() + kAfterExitBytes);
  while (output_open) {
    auto received = render.next_batch();
    if (received == RecvStatus::Value) {
      if (auto ended = take_batch(render, monitor, app)) return unexpected(std::move(*ended));
      continue;
    }
    if (received == RecvStatus::Disconnected) break;
    render.lines->wait_until(grace_end);
  }
  (void)render.spool->ended_by(grace_end);
  render.let_go();
  auto stderr_bytes = render.spool->take();
  if (!stderr_bytes) {
    render.keep_scene();
    return unexpected("Failed to wait for command: " + stderr_bytes.error().message);
  }

  auto error_text = platform::decode_utf8_lossy(*stderr_bytes);
  platform::print_stdout("[Debug] Command exit status: " + status->debug_text());
  platform::print_stdout("[Debug] Command stderr: " + error_text);
  render.remove_scene();

  if (!status->success()) return unexpected(classify_render_error(error_text, log_file));
  return success_result(own_output, user);
}

}  // namespace

void forward_pipe_lines(platform::LineReader reader, Channel<std::string>::Sender sender) {
  std::string batch;
  batch.reserve(kLineBatchBytes + 64);
  for (;;) {
    const std::size_t start = batch.size();
    auto got = reader.append_next_line(batch);
    // A broken pipe ends the reading: the lines already read stay queued.
    if (!got || !*got) break;
    if (platform::is_valid_utf8(std::string_view(batch).substr(start))) {
      batch += '\n';
    } else {
      batch.resize(start);
    }
    // Out before the reader could wait for more, so no line waits on the
    // renderer's next one.
    if (!batch.empty() && (batch.size() >= kLineBatchBytes || !reader.line_buffered())) {
      // A renderer writing a line at a time makes batches of a line each:
      // queued behind a slow loop, each would keep a whole batch's room.
      if (batch.size() < batch.capacity() / 2) {
        if (!sender.send(std::string(batch))) return;  // the render has let go
        batch.clear();
        continue;
      }
      if (!sender.send(std::move(batch))) return;
      batch = std::string();
      batch.reserve(kLineBatchBytes + 64);
    }
  }
  if (!batch.empty()) (void)sender.send(std::move(batch));
  sender.close();
}

CommandResult<std::string> get_test_scene_path(const AppHandlePtr& app) {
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
  if (!folder) return unexpected(std::string("Invalid executable path"));
  auto renderer = platform::join_path(*folder, "Commandline.exe");
  if (!platform::path_exists(renderer)) return unexpected("Commandline.exe not found at: " + renderer);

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
  std::string user = user_name ? *user_name : "User";
  auto profile = platform::read_env_var("USERPROFILE");
  if (!profile) return unexpected("Failed to get user profile: " + profile.error());

  auto desktop = platform::join_path(*profile, "Desktop");
  auto test_folder = platform::join_path(desktop, "Varnix Viduruz Commandline Test (" + user + ")");
  auto output_folder = platform::join_path(test_folder, "Output");
  if (!platform::path_exists(output_folder)) {
    if (auto made = platform::create_dir_all(output_folder); !made) {
      return unexpected("Failed to create output directory: " + made.error().message);
    }
  }
  auto image_template = platform::join_path(output_folder, "$prj");
  auto log_file = platform::join_path(test_folder, "Commandline_" + installation.version + "_log.txt");

  emit_progress(app, "Starting Lumivex commandline renderer...");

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

  auto started = platform::spawn_child_process(command);
  if (!started) return unexpected("Failed to execute command: " + started.error().message);

  // Only the extracted copy has that name; the fall-backs are "Test Render.lvx".
  RunningRender render(std::move(*started), scene,
                       bundled && platform::path_file_name(scene) == kExtractedSceneName);
  return watch_render(render, app, installation.version, log_file, own_output, user);
}

CommandResult<std::string> stop_render() {
  platform::print_stdout("[INFO] Stop render command received");
  auto state = shared_render_state().lock();
  if (!state->process_id) {
    platform::print_stdout("[INFO] No active render process to stop");
    return std::string("No active render to stop.");
  }
  auto id = std::to_string(*state->process_id);
  // A renderer that has already exited is not stopped: its render ends with
  // the renderer's own outcome.
  if (platform::child_has_ended(*state->process_id)) {
    platform::print_stdout("[INFO] Render process " + id + " has already exited");
  } else {
    platform::print_stdout("[INFO] Stopping render process with ID: " + id);
    state->stop_requested = true;
    // Held while taskkill runs, so the render sees the stop only after it.
    auto killed = platform::run_and_capture_output(taskkill_pid(*state->process_id));
    if (!killed) {
      platform::print_stdout("[WARN] Failed to execute taskkill for process " + id + ": " + killed.error().message);
    } else if (!killed->status.success()) {
      platform::print_stdout("[WARN] taskkill failed for process " + id + ": " + taskkill_pid_failure(*killed));
    } else {
      platform::print_stdout("[INFO] Process " + id + " terminated successfully via taskkill");
    }
  }
  // The loops are woken once the lock is free for them.
  auto wakers = render_wakers();
  state.unlock();
  for (const auto& waker : wakers) waker.wake();
  return std::string("Stopping render...");
}

void cleanup_active_render() {
  platform::print_stdout("[INFO] Application exiting, cleaning up any active render processes...");
  auto state = shared_render_state().lock();
  if (!state->process_id) return;
  platform::print_stdout("[INFO] Terminating active render process with ID: " + std::to_string(*state->process_id));
  (void)platform::run_and_capture_output(taskkill_pid(*state->process_id));
  state->process_id.reset();
  state->stop_requested = false;
}

}  // namespace vvt
