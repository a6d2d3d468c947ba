// Stand-in for macOS's system_profiler: a small report on stdout.
// VVT_STANDIN_PROFILER_MODE=fail ends with 1; =badutf8 writes invalid UTF-8.
#include <iostream>

#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace standin;
  std::vector<std::string> args = arguments(argc, argv);
  record_tool_call("system_profiler", argv, args);
  // An unset variable gives an empty mode, which, like any value other than the two named ones,
  // prints the full report.
  std::string mode = env("VVT_STANDIN_PROFILER_MODE").value_or("");
  // This line goes out on every run, so tests can check that stdout holds only the report.
  std::cerr << "system_profiler stand-in: diagnostics on stderr\n";
  if (mode == "fail") {
    std::cerr << "system_profiler: failed\n";
    return 1;
  }
  std::cout << "Hardware:\n\n    Hardware Overview:\n\n      Model Name: Mac Stand-in\n"
               "      Chip: Stand-in M1\n      Memory: 16 GB\n\n";
  // The invalid bytes sit inside the report, between its two sections.
  if (mode == "badutf8") std::cout << "      Serial Number: \xff\xfe\n";
  std::cout << "Software:\n\n    System Software Overview:\n\n      System Version: macOS 14.4\n";
  return 0;
}
