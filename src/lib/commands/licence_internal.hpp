// Shared by the licence-method commands.
#pragma once

namespace vvt {

// Ends every running Commandline.exe, whoever started it, before the
// renderer is opened for a licence choice. Its outcome is only a console line.
void kill_commandline_processes();

}  // namespace vvt
