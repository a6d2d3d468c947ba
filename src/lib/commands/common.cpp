/*
 * Builds the rejection text for a command this build does not offer.
 */
#include "commands/commands.hpp"

namespace vvt {

std::string not_available_yet(std::string_view command) {
  return "The command " + std::string(command) + " is not available yet in this build.";
}

}  // namespace vvt
