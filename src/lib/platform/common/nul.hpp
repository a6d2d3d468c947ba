// The system takes paths and arguments as C strings, which end at their
// first NUL: a text holding one would silently name something shorter.
#pragma once

#include <string_view>

#include "platform/platform.hpp"

namespace vvt::platform::detail {

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

inline OsError nul_in_path_error() {
  OsError e;
  e.message = "file name contained an unexpected NUL byte";
  return e;
}

inline bool command_holds_nul(const Command& command) {
  if (holds_nul(command.program) || (command.working_dir && holds_nul(*command.working_dir))) return true;
  for (const auto& arg : command.args) {
    if (holds_nul(arg)) return true;
  }
  return false;
}

inline OsError nul_in_command_error() {
  OsError e;
  e.message = "nul byte found in provided data";
  return e;
}

}  // namespace vvt::platform::detail
