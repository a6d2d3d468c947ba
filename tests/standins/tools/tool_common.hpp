// Shared by the POSIX stand-ins for Windows' tools: the call log.
#pragma once

#include "../standin_common.hpp"

namespace standin {

// "<VVT_STANDIN_CALLS_DIR>/<tool>.calls" when that is set, else beside the tool.
inline void record_tool_call(const char* tool, char** argv, const std::vector<std::string>& args) {
  auto dir = env("VVT_STANDIN_CALLS_DIR");
  fs::path file = dir && !dir->empty() ? path_from_utf8(*dir) / (std::string(tool) + ".calls")
                                       : path_from_utf8(path_to_utf8(own_path(argv)) + ".calls");
  record_call(file, args);
}

}  // namespace standin
