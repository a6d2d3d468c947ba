#include "commands/render_session.hpp"

#include <algorithm>
#include <variant>

#include "commands/render_monitor.hpp"
#include "commands/render_output.hpp"
#include "commands/render_parse.hpp"
#include "host/render_state.hpp"
#include "host/seams.hpp"
#include "records/records.hpp"

namespace vvt {
namespace {

// The longest a pass with nothing to do waits before it looks again.
constexpr auto kPassWait = std::chrono::milliseconds(100);
// Once the renderer has exited, how long the last of its output is waited
// for: a program it started may keep its pipes open for ever.
constexpr auto kDrainGrace = std::chrono::seconds(2);
// And how much more of each output is read then: far more than a pipe
// holds, so all the renderer wrote before its exit is in, but a program it
// left behind cannot fill the memory.
constexpr std::size_t kAfterExitBytes = 4 * 1024 * 1024;

constexpr std::string_view kLicensingTimeoutText =
    "LICENSE_ERROR: The Commandline renderer did not get past licensing within 60 seconds. Please choose a license "
    "method for the Commandline renderer, then run the test again.";
constexpr std::string_view kNoUsableLicenceText =
    "LICENSE_ERROR: The Commandline renderer has no usable license. Please choose a license method for the "
    "Commandline renderer, then run the test again.";

using Answer = CommandResult<FolderMessageResult>;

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

class RenderSession {
 public:
  RenderSession(platform::Child renderer, RenderPlan plan, AppHandlePtr app)
      : child_(std::move(renderer)), plan_(std::move(plan)), app_(std::move(app)),
        monitor_(plan_.version, seams::monotonic_now()) {}
  RenderSession(const RenderSession&) = delete;
  RenderSession& operator=(const RenderSession&) = delete;
  ~RenderSession() { end_by_fault(); }

  Answer run() {
    enter();
    if (auto failed = output_.start(child_)) return finish(unexpected("Failed to read the renderer's output: " + failed->message));
    auto exit = watch();
    if (auto* answer = std::get_if<Answer>(&exit)) return std::move(*answer);
    if (auto ended = drain()) return std::move(*ended);
    return exited(std::get<platform::ExitStatus>(exit));
  }

 private:
  enum class Scene { Delete, Keep };

  // Registered right after the start, so a stop or the close can end it.
  void enter() {
    auto state = shared_render_state().lock();
    key_ = state->next_key++;
    RenderRegistration entry;
    entry.key = key_;
    entry.process_id = child_.id();
    entry.wake = output_.waker();
    state->renders.push_back(std::move(entry));
  }

  // Licensing and progress, until the renderer exits, whether or not its
  // output has ended: a renderer may close its output and run on, and stays
  // stoppable and timed. Its exit status, or the answer of another end.
  std::variant<platform::ExitStatus, Answer> watch() {
    bool output_open = true;
    for (;;) {
      bool stop = false;
      std::optional<platform::OsResult<platform::ExitStatus>> exit;
      {
        auto state = shared_render_state().lock();
        RenderRegistration* self = state->find(key_);
        stop = self && self->stop_requested;
        if (!stop) exit = poll_exit(self);
      }
      if (stop) {
        platform::print_stdout("[INFO] Render stop requested, terminating process...");
        return finish(unexpected(std::string("Render stopped by user request.")));
      }
      if (exit && !*exit) return finish(unexpected("Failed to wait for command: " + exit->error().message), Scene::Keep);
      if (exit) return **exit;

      auto timeout = monitor_.check_timeout(seams::monotonic_now());
      if (timeout == RenderMonitor::Timeout::Progress) {
        platform::print_stdout("[ERROR] Render progress stuck for over 10 minutes - timing out");
        return finish(unexpected("Render timeout: No progress for 10 minutes. Last progress: '" +
                                 monitor_.last_progress_text() +
                                 "'. This may indicate the render is stuck or has encountered an issue."));
      }
      if (timeout == RenderMonitor::Timeout::Licensing) {
        platform::print_stdout("[ERROR] Commandline licensing did not complete within 60 seconds - timing out");
        return finish(unexpected(std::string(kLicensingTimeoutText)));
      }

      if (output_open) {
        auto received = output_.next_lines(batch_);
        if (received == RecvStatus::Value) {
          if (auto ended = handle_lines()) return std::move(*ended);
          continue;
        }
        if (received == RecvStatus::Disconnected) output_open = false;
      }
      // New lines, the end of the output or a stop end a wait on the output;
      // once the output has ended, the renderer's own end does.
      if (output_open) {
        output_.wait_until(std::chrono::steady_clock::now() + kPassWait);
      } else if (auto waited = platform::wait_child_for(child_, kPassWait); !waited) {
        platform::sleep_thread(kPassWait);  // it cannot be waited on: the next poll tells why
      }
    }
  }

  // Under the lock: the exit, collected in the same hold that marks the
  // registration, so a stop never runs taskkill on a collected id, which the
  // system may already have given to another process. None while it runs.
  std::optional<platform::OsResult<platform::ExitStatus>> poll_exit(RenderRegistration* self) {
    auto polled = child_.try_wait();
    std::optional<platform::OsResult<platform::ExitStatus>> exit;
    if (!polled) {
      exit = child_.wait();  // as collecting the exit always has: wait for it
    } else if (polled->has_value()) {
      exit = **polled;
    } else {
      return std::nullopt;
    }
    if (*exit) {
      collected_ = true;
      if (self) self->exited = true;
    }
    return exit;
  }

  // The renderer has exited, but a program it started may hold its pipes
  // open for ever. Every line already read is handled, however long that
  // takes; what comes later is taken only within the grace and the budget,
  // and a late time-out no longer replaces the outcome. A stop now ends the
  // waiting at once. An answer only when a line ends the render.
  std::optional<Answer> drain() {
    grace_end_ = std::chrono::steady_clock::now() + kDrainGrace;
    output_.limit_after_exit(kAfterExitBytes);
    for (;;) {
      auto received = output_.next_lines(batch_);
      if (received == RecvStatus::Value) {
        if (auto ended = handle_lines()) return ended;
        continue;
      }
      if (received == RecvStatus::Disconnected || std::chrono::steady_clock::now() >= grace_end_ || stopped_after_exit())
        return std::nullopt;
      output_.wait_until(grace_end_);
    }
  }

  // A stop wakes the wait above.
  bool stopped_after_exit() {
    auto state = shared_render_state().lock();
    RenderRegistration* self = state->find(key_);
    cut_short_ = self && self->stopped_after_exit;
    return cut_short_;
  }

  Answer exited(const platform::ExitStatus& status) {
    // After a stop, standard error is waited for as long as a pass may take:
    // long enough for what the renderer wrote there before its exit.
    auto error_output =
        output_.error_output(cut_short_ ? std::min(grace_end_, std::chrono::steady_clock::now() + kPassWait) : grace_end_);
    if (!error_output) return finish(unexpected("Failed to wait for command: " + error_output.error().message), Scene::Keep);
    auto error_text = platform::decode_utf8_lossy(*error_output);
    platform::print_stdout("[Debug] Command exit status: " + status.debug_text());
    platform::print_stdout("[Debug] Command stderr: " + error_text);
    end(Scene::Delete);
    if (!status.success()) return unexpected(classify_render_error(error_text, plan_.log_file));
    return success_result(plan_.own_output, plan_.user);
  }

  // The lines of one batch, all handled at one instant; the answer when a
  // line ends the render.
  std::optional<Answer> handle_lines() {
    const auto now = seams::monotonic_now();
    const std::string_view batch = batch_;
    for (std::size_t at = 0; at < batch.size();) {
      const std::size_t end = batch.find('\n', at);
      const std::string_view line = batch.substr(at, end - at);
      at = end + 1;
      auto handled = monitor_.handle_line(line, now);
      if (handled.licence_problem) {
        platform::print_stdout("[ERROR] License problem detected in renderer output: " + std::string(line));
        return finish(unexpected(std::string(kNoUsableLicenceText)));
      }
      // The page shows only the newest text: one it has not been given yet
      // when the next comes is not worth its time.
      if (handled.progress_text && app_)
        (void)app_->emit_latest_to_page("render_progress", write_json_string(*handled.progress_text));
    }
    return std::nullopt;
  }

  Answer finish(Answer answer, Scene scene = Scene::Delete) {
    end(scene);
    return answer;
  }

  // Every end's steps, in one hold of the lock: the renderer ended unless it
  // has been collected, and collected; its scene deleted unless kept; its
  // registration left. Then its output is let go.
  void end(Scene scene) {
    if (ended_) return;
    {
      auto state = shared_render_state().lock();
      end_renderer(scene);
      std::erase_if(state->renders, [&](const RenderRegistration& r) { return r.key == key_; });
    }
    ended_ = true;
    output_.let_go();
  }

  void end_renderer(Scene scene) {
    if (!collected_) {
      (void)child_.kill();
      (void)child_.wait();
      collected_ = true;
    }
    if (scene == Scene::Delete && plan_.delete_scene) (void)platform::remove_file(plan_.scene);
    plan_.delete_scene = false;
  }

  // An end by an exception: as every other end. A lock left marked by a
  // failed holder ends every user of it: the registration stays then, but
  // the renderer is not left running.
  void end_by_fault() noexcept {
    if (ended_) return;
    try {
      end(Scene::Delete);
      return;
    } catch (...) {
    }
    try {
      end_renderer(Scene::Delete);
    } catch (...) {
    }
    output_.let_go();
  }

  platform::Child child_;
  RenderPlan plan_;
  AppHandlePtr app_;
  RenderOutput output_;
  RenderMonitor monitor_;
  std::uint64_t key_ = 0;
  bool ended_ = false;
  bool collected_ = false;
  bool cut_short_ = false;  // a stop came after the exit
  std::chrono::steady_clock::time_point grace_end_{};
  std::string batch_;  // the lines being handled, each ended by a line feed
};

}  // namespace

CommandResult<FolderMessageResult> watch_render(platform::Child renderer, RenderPlan plan, const AppHandlePtr& app) {
  RenderSession session(std::move(renderer), std::move(plan), app);
  return session.run();
}

}  // namespace vvt
