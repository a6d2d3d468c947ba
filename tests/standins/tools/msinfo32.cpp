// Stand-in for msinfo32: "/nfo FILE" and "/report FILE" write a small report.
// VVT_STANDIN_MSINFO32_EXIT=N ends with N instead, writing nothing;
// VVT_STANDIN_MSINFO32_DELAY_MS=N waits first.
#include <iostream>

#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace standin;
  std::vector<std::string> args = arguments(argc, argv);
  record_tool_call("msinfo32", argv, args);
  if (auto delay = env("VVT_STANDIN_MSINFO32_DELAY_MS")) sleep_ms(std::atoll(delay->c_str()));
  if (auto code = env("VVT_STANDIN_MSINFO32_EXIT")) return std::atoi(code->c_str());

  int written = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "/nfo" && args[i] != "/report") continue;
    std::string report =
        "System Information report written at: stand-in\n"
        "System Summary\n\n"
        "Item\tValue\n"
        "OS Name\tMicrosoft Windows 11 Pro\n"
        "Version\t10.0.22631 Build 22631\n"
        "System Type\tx64-based PC\n"
        "Processor\tStand-in CPU, 8 Core(s)\n"
        "Installed Physical Memory (RAM)\t24.0 GB\n";
    // The real tool writes nothing into a folder that does not exist either.
    std::ofstream out(path_from_utf8(args[i + 1]), std::ios::binary | std::ios::trunc);
    if (!out) {
      std::cerr << "msinfo32: cannot write " << args[i + 1] << "\n";
      return 1;
    }
    out << report;
    ++written;
    ++i;
  }
  return written > 0 ? 0 : 1;
}
