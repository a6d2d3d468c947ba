// A test render from its renderer's start to its answer.
#pragma once

#include <string>

#include "commands/command_result.hpp"
#include "platform/platform.hpp"

namespace vvt {

// What the render needs to know beyond its renderer.
struct RenderPlan {
  std::string version;   // the installation's, for the progress texts
  std::string log_file;  // read when the render fails
  std::string user;      // named by the success message
  bool own_output = false;  // the images go into the test folder
  std::string scene;
  bool delete_scene = false;  // the built-in scene, written for this render
};

// Registers the started renderer, watches it through licensing, progress
// and the draining of its output after its exit, and ends it: its answer is
// the render's. However the render ends (an exception included) the
// renderer is ended and collected, its scene deleted and its registration
// left before the answer, and its output let go.
CommandResult<FolderMessageResult> watch_render(platform::Child renderer, RenderPlan plan, const AppHandlePtr& app);

}  // namespace vvt
