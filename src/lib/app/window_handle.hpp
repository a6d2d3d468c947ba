// The host the commands see when the window runs them: the framework's
// application behind the commands' AppHandle.
#pragma once

#include <memory>

#include "framework/framework.hpp"
#include "host/app_handle.hpp"

namespace vvt {

// Holds the application weakly: a task that outlives it finds no page. With
// a caller, events go to the document that made the call; without, to the page.
AppHandlePtr window_app_handle(const std::shared_ptr<fw::App>& app, std::shared_ptr<fw::CallerEvents> caller = nullptr);

// The window's command handler: dispatch_command with the window's handle.
bool dispatch_window_command(const std::shared_ptr<fw::App>& app, fw::InvokeCall call);

}  // namespace vvt
