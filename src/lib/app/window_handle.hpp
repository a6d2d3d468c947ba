// The host the commands see when the window runs them: the framework's
// application behind the commands' AppHandle.
#pragma once

#include <memory>

#include "framework/framework.hpp"
#include "host/app_handle.hpp"

namespace vvt {

// Holds the application weakly: a task that outlives it finds no page.
AppHandlePtr window_app_handle(const std::shared_ptr<fw::App>& app);

// The window's command handler: dispatch_command with the window's handle.
bool dispatch_window_command(const std::shared_ptr<fw::App>& app, fw::InvokeCall call);

}  // namespace vvt
