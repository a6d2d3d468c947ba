// One piece of work on the preference folders: the test, its revert, the
// close clean-up and the finisher that puts the folders back after the
// window has gone each open a session, which holds both locks, has removed
// what an interrupted deletion left, and knows what "Varnix_old" is.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/pref_record.hpp"
#include "platform/platform.hpp"
#include "util/expected.hpp"

namespace vvt::pref {

struct PrefFolders {
  platform::Path app_data;
  platform::Path root;  // APPDATA\Varnix
  platform::Path old;   // APPDATA\Varnix_old: a test is in effect while it exists
};

enum class Moved { Absent, ByThisTool, ByOthers };

// Whose console lines a session writes: the close's carry "[CLEANUP]".
enum class Opener { Command, Close };

class Session {
 public:
  enum class Refusal { Busy, NoAppData };
  struct Refused {
    Refusal why;
    std::string error;  // the environment's text, for NoAppData
  };

  // Waits for the lock of this process and then for the one between
  // processes, both until one deadline (10 s): a holder that hangs (a window
  // stopped, an APPDATA on a network share that no longer answers) must not
  // freeze the close, which runs on the window's thread. `start_line`, when
  // not empty, is written once this process's lock is settled.
  static Expected<Session, Refused> open(Opener opener, std::string_view start_line = {});

  const PrefFolders& folders() const { return folders_; }
  const platform::Path& root() const { return folders_.root; }
  const platform::Path& old() const { return folders_.old; }

  // What "Varnix_old" is, classified when the session opened; the record
  // (the tool's, when ByThisTool) as read then.
  Moved moved = Moved::Absent;
  std::optional<Record> record;

 private:
  Session() = default;
  // Released in the reverse order: the lock between processes first.
  std::unique_lock<std::timed_mutex> serial_;
  std::optional<platform::InterprocessLock> between_;
  PrefFolders folders_;
};

// A program of a test on the session's folders that still runs, or a launch
// of another process of the tool that may still be starting one.
struct RunningProgram {
  std::string version;
  std::uint32_t pid = 0;  // the program, or for a launch the process that wrote it
  std::string start_time;
  std::optional<platform::Path> executable;  // for a launch: any process of it may be the one
};

// Those of this process first, then those the record names.
std::vector<RunningProgram> running_test_programs(const Session& session);

// This process, as a launch names the process that wrote it.
RecordedLaunch this_process();

// Keeps a program this process's test started, to tell whether it still runs.
void keep_test_program(platform::Child child, std::string version, const platform::Path& root);

// Writes the record of the folder moved aside with this process's programs
// that still run there in place of its launch; ended ones, and launches that
// can no longer run, are dropped.
platform::OsStatus record_programs(const platform::Path& old, Record record, const platform::Path& root);

// A record that names no folder is the tool's here (nothing to delete); it
// names it from now on, so a later copy is told apart.
void name_folder(Record& record, const platform::Path& old);
void drop_own_launch(Record& record);

// Deletes the new "Varnix" by way of a fresh name beside it, so that the
// deletion cannot reach a folder that any program renames into "Varnix"
// meanwhile; what is left goes back.
platform::OsStatus remove_new_folder(const platform::Path& root);

}  // namespace vvt::pref
