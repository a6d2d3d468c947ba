// The program's way in and way out.
#pragma once

#include "framework/framework.hpp"

namespace vvt {

// Builds the application and runs it; never returns.
[[noreturn]] void run();

// Attaches on_main_window_close to the window "main".
Expected<void, std::string> setup_app(fw::App& app);

// The window "main"'s event handler: a close request runs the clean-ups
// and never cancels the close.
void on_main_window_close(const fw::WindowEvent& event);

}  // namespace vvt
