#include "commands/commands.hpp"

namespace vvt {

CommandResult<MessageResult> preference_reset_test(const LvxInstallation&) { return unexpected(not_available_yet("preference_reset_test")); }

CommandResult<MessageResult> revert_preference_reset() { return unexpected(not_available_yet("revert_preference_reset")); }

void cleanup_preference_reset() {}

}  // namespace vvt
