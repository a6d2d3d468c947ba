/*
 * Starts the program: registers the framework plugins, routes every page command through
 * dispatch_window_command and window set-up through setup_app, builds the application context on a
 * separate thread with a larger stack, then hands builder and context to the event loop. However
 * the loop ends, the program ends through fatal_exit.
 */
#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/window_handle.hpp"
#include "platform/platform.hpp"

namespace vvt {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

}  // namespace

fw::AppContext build_context_on_startup_thread(const std::function<fw::AppContext()>& build) {
  std::optional<fw::AppContext> context;
  // Capturing context and build by reference holds because the join comes before this function
  // reads context or returns.
  auto thread = platform::spawn_thread_with_stack(kContextStackSize, [&context, &build] {
    try {
      context = build();
    } catch (const std::exception& e) {
      // The thread's own report comes before the one about the context.
      platform::print_stderr(std::string("the start-up thread failed: ") + e.what());
      throw;
    }
  });
  if (!thread) fw::fatal_exit("unable to create thread with 8MiB stack: " + thread.error().message);
  // context is set only when build returns normally, so a build that throws ends the program here
  // even if the join itself reports success.
  if (!thread->join() || !context) fw::fatal_exit("the generated application context failed during its creation");
  return std::move(*context);
}

void run() {
  fw::AppBuilder builder = fw::create_app_builder();
  builder.add_plugin(fw::init_opener_plugin(true))
      .add_plugin(fw::init_shell_plugin())
      .add_plugin(fw::init_dialog_plugin())
      .add_plugin(fw::init_fs_plugin())
      .add_plugin(fw::init_process_plugin())
      .add_plugin(fw::init_os_plugin())
      .set_invoke_handler(dispatch_window_command)
      .set_setup_hook(setup_app);

  fw::AppContext context = build_context_on_startup_thread(fw::build_app_context);

  auto ran = fw::build_and_run_app(std::move(builder), std::move(context));
  fw::fatal_exit("error while running the application: " + (ran ? std::string("the event loop returned") : ran.error()));
}

}  // namespace vvt
