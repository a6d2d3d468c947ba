// Shared by the preference-reset commands, the close clean-up and the
// finisher, the small program that puts the preferences back once the
// test's programs have ended after the window has gone.
#pragma once

#include <string>
#include <vector>

#include "commands/command_result.hpp"
#include "commands/pref_session.hpp"

namespace vvt {

CommandResult<MessageResult> preference_reset_test(const LvxInstallation& installation);
CommandResult<MessageResult> revert_preference_reset();

// Called by the main window's close handler.
void cleanup_preference_reset();

// The file name of the finisher, beside the tool's own program.
#ifdef _WIN32
inline constexpr const char* kPrefFinisherName = "viduruz-restore-preferences.exe";
#else
inline constexpr const char* kPrefFinisherName = "viduruz-restore-preferences";
#endif

// The user's text for a session that could not open.
std::string refusal_text(const pref::Session::Refused& refused);

// Revert & Cleanup on an open session, its console lines and answers included.
CommandResult<MessageResult> revert_in_session(pref::Session& session);

// The finisher's body: `args` are process ids and start times, in pairs, of
// the programs the close found running. Waits for them, and every other
// program the record names, to end, then reverts as Revert & Cleanup does;
// ends without a change where the folders were put back first or the record
// no longer names them. Its exit code: 0 when nothing is left to do.
int finish_preference_reset(const std::vector<std::string>& args);

}  // namespace vvt
