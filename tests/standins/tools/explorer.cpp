// Stand-in for explorer: logs its arguments and exits 0.
// VVT_STANDIN_EXPLORER_SLEEP_MS=N keeps it running N ms first (a slow window).
#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace standin;
  record_tool_call("explorer", argv, arguments(argc, argv));
  if (auto ms = env("VVT_STANDIN_EXPLORER_SLEEP_MS")) sleep_ms(std::atoll(ms->c_str()));
  return 0;
}
