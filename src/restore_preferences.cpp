// viduruz-restore-preferences: started by the window's close when a program
// of the preference-reset test still runs; puts the user's preferences back
// once it has ended. No window: it outlives the tool.
#include <string>
#include <vector>

#include "commands/pref_reset.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = vvt::finish_preference_reset(args);
  vvt::platform::flush_console();
  return code;
}
