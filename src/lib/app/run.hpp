// The program's way in and way out.
#pragma once

#include <functional>

#include "framework/framework.hpp"

namespace vvt {

// Builds the application and runs it; never returns.
[[noreturn]] void run();

// Runs `build` on the start-up thread (8 MiB stack) and waits for it. A
// thread that cannot start or ends by an error ends the program with 101.
fw::AppContext build_context_on_startup_thread(const std::function<fw::AppContext()>& build);

// Attaches on_main_window_close to the window "main".
Expected<void, std::string> setup_app(fw::App& app);

// The window "main"'s event handler: a close request runs the clean-ups
// and never cancels the close.
void on_main_window_close(const fw::WindowEvent& event);

}  // namespace vvt
