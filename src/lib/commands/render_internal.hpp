// Pieces of the test render that tests reach directly.
#pragma once

#include <memory>
#include <string>

#include "commands/command_result.hpp"
#include "platform/platform.hpp"
#include "util/channel.hpp"

namespace vvt {

// Where the built-in scene is written for a render, in the temporary folder.
inline constexpr const char* kExtractedSceneName = "varnix_viduruz_test_render.lvx";

// A readable copy of the built-in test scene: the embedded file written to
// the temporary folder, else a copy found near the current folder.
CommandResult<std::string> get_test_scene_path(const AppHandlePtr& app);

// The reader thread's body (render_output.cpp): each valid UTF-8 line of
// the renderer's standard output goes through the channel, in order, in
// batches of whole lines each ended by a line feed, until the output ends or
// the render has let go; closing the sender tells the render no more lines
// will come.
void forward_pipe_lines(platform::LineReader reader, Channel<std::string>::Sender sender);

}  // namespace vvt
