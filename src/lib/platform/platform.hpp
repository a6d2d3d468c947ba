// The operating-system seam. Commands and the host call only what is declared
// here; platform/posix and platform/win32 each implement it, platform/common
// holds the parts that are the same on both.
//
// Text at this boundary is UTF-8. A path is text too: on Windows the wide
// names are converted (unpaired surrogates become U+FFFD), on POSIX a path is
// the file system's bytes unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace vvt::platform {

// ---------------------------------------------------------------- errors

// A failed operating-system call, with the system's own message.
struct OsError {
  std::string message;  // the system's text as a user reads it, with "(os error N)"
  int code = 0;         // errno on POSIX, GetLastError() on Windows
  bool not_found = false;
  bool dir_not_empty = false;  // Windows error 145, ENOTEMPTY/EEXIST on POSIX
};

template <class T>
using OsResult = Expected<T, OsError>;
using OsStatus = Expected<void, OsError>;

// The error of the last failed system call (errno / GetLastError()).
OsError last_os_error();
// The error for a given system error code.
OsError os_error_from_code(int code);

// ------------------------------------------------------------ environment

// Fails with "environment variable not found" or
// "environment variable was not valid unicode: \"<raw value>\"".
Expected<std::string, std::string> read_env_var(std::string_view name);
// For tests and stand-ins; the product never changes its environment.
void set_env_var(std::string_view name, std::string_view value);
void unset_env_var(std::string_view name);

OsResult<std::string> get_current_dir();
std::string get_temp_dir();
// A folder `name` for this user's temporary files that no other user can
// write into or redirect, made when missing. POSIX: in XDG_RUNTIME_DIR where
// that is this user's private folder, else "{name}-{uid}" in the temporary
// folder, mode 0700 and checked to be this user's own folder (a link or
// another user's folder of that name is passed over for a new folder of a
// fresh name). Windows: the temporary folder itself, which is the user's own.
OsResult<std::string> private_temp_dir(std::string_view name);

// ------------------------------------------------------------------ paths

using Path = std::string;

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// "/" everywhere, and "\\" too on Windows.
bool is_separator(char c);
bool is_absolute(std::string_view path);
// base + native separator + part (none added when base is empty or already
// ends in a separator); an absolute part replaces the base. Forward slashes
// inside part stay as written.
Path join_path(std::string_view base, std::string_view part);
// Without its last component; none for an empty path or a root.
std::optional<Path> path_parent(std::string_view path);
// The last component; none for a root or a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);
// Invalid UTF-8 sequences become U+FFFD.
std::string os_text_to_string_lossy(std::string_view text);

// ------------------------------------------------------------------ files

enum class FileKind { File, Directory, Symlink, Other };  // a junction is a Symlink

// Microseconds: every file time either system can hold fits (Windows' run
// from 1601 to 30828), where the clock's 64-bit nanoseconds end at 1677 and 2262.
using FileTime = std::chrono::sys_time<std::chrono::microseconds>;

struct Metadata {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  bool readonly = false;
  std::optional<FileTime> modified;
};

OsResult<Metadata> read_metadata(const Path& path);       // follows links
OsResult<Metadata> read_link_metadata(const Path& path);  // does not follow links
inline bool path_exists(const Path& path) { return read_metadata(path).has_value(); }

OsStatus create_dir_all(const Path& path);                    // an existing folder is fine
OsStatus copy_file(const Path& from, const Path& to);         // replaces the target
OsStatus remove_file(const Path& path);                       // read-only files too
OsStatus remove_dir_all(const Path& path);                    // links inside are removed, not followed
OsStatus rename_path(const Path& from, const Path& to);       // dir_not_empty when target is a full folder
OsResult<std::string> read_file_to_string(const Path& path);  // invalid UTF-8 is an error
OsResult<std::string> read_file_bytes(const Path& path);
OsStatus write_file(const Path& path, std::string_view bytes);  // creates or replaces
// Writes `bytes` to a new file beside `path`, then renames it over `path`:
// a file or link of that name is replaced, never written into or through.
OsStatus write_file_replacing(const Path& path, std::string_view bytes);
OsStatus set_readonly(const Path& path, bool readonly);
// Forces a file's contents to the disk, and on POSIX the folder entry that
// names it, so that the file survives a crash from here on.
OsStatus sync_to_disk(const Path& path);

struct DirEntry {
  Path path;
  std::string file_name;
  OsResult<FileKind> kind;  // without following links
};
// The entries in the order the system lists them, without "." and "..".
OsResult<std::vector<OsResult<DirEntry>>> read_dir(const Path& path);

struct WalkEntry {
  Path path;
  int depth = 0;
  FileKind kind = FileKind::Other;  // the root's after following links, the others' without
};
// The root first, then (to max_depth) the entries in listing order; an
// unreadable entry is yielded as an error. A missing root yields one error.
std::vector<OsResult<WalkEntry>> walk_directory(const Path& root, int max_depth);
// The last component, or the whole path for a root without one.
std::string walk_entry_file_name(const WalkEntry& entry);

// For tests: a directory link (a junction on Windows, a symlink on POSIX).
OsStatus create_dir_link(const Path& target, const Path& link);
// Tests only: remove_dir_all calls this with each folder it has listed,
// before it deletes what it listed (an empty one = off).
void set_remove_dir_listed_hook(std::function<void(const Path& folder)> hook);

// ------------------------------------------------------------- local time

// None when the system cannot give that time a local date.
std::optional<std::tm> to_local_date_time(std::chrono::sys_seconds t);
// strftime in the C locale ("%B" gives English month names).
std::string format_date_time(const std::tm& tm, const char* pattern);

// -------------------------------------------------------------- processes

enum class Stdio { Inherit, Piped, Null };

struct Command {
  std::string program;  // a full path, or a bare name searched for as the system does
  std::vector<std::string> args;
  std::optional<Path> working_dir;
  std::uint32_t creation_flags = 0;  // Windows process-creation flags; ignored on POSIX
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
};

inline Command new_command(std::string program) {
  Command c;
  c.program = std::move(program);
  return c;
}
inline void add_command_arg(Command& c, std::string arg) { c.args.push_back(std::move(arg)); }

// The command line CreateProcessW gets: the program always in double quotes,
// each argument quoted by the standard rules (empty or holding a blank or tab
// -> quoted; backslashes before a quote doubled).
std::string windows_command_line(const Command& command);

struct ExitStatus {
  std::int32_t code = 0;  // Windows' DWORD as signed; POSIX exit code or 128+signal
  bool signaled = false;  // POSIX only
  int signal = 0;
  bool success() const { return !signaled && code == 0; }
  std::string debug_text() const;  // "ExitStatus(exit code: 1)" or "ExitStatus(signal: 9)"
};

class ReadPipe {
 public:
  virtual ~ReadPipe() = default;
  // Bytes read; 0 at the end of the stream.
  virtual OsResult<std::size_t> read(char* buffer, std::size_t size) = 0;
};

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class Child {
 public:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // releases without waiting

  std::uint32_t id() const;
  // The exit status once ended, none while running.
  OsResult<std::optional<ExitStatus>> try_wait();
  OsStatus kill();
  OsResult<ExitStatus> wait();
  // Take the piped streams out of the child (none when not piped or already taken).
  std::unique_ptr<ReadPipe> take_stdout();
  std::unique_ptr<ReadPipe> take_stderr();
  // Reads the pipes the child still holds to their end (concurrently), then waits.
  OsResult<Output> collect_output();
  // Closes our handles; the process runs on, untracked.
  void release();

 private:
  std::unique_ptr<Impl> impl_;
};

OsResult<Child> spawn_child_process(const Command& command);
// Standard input empty, both outputs read concurrently, waited for.
OsResult<Output> run_and_capture_output(Command command);
OsResult<ExitStatus> run_and_wait_status(const Command& command);

// Lines of a pipe through a buffer, without their "\n" or "\r\n".
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<ReadPipe> pipe, std::size_t buffer_size = 8192);
  // A line's bytes; none at the end of the stream.
  OsResult<std::optional<std::string>> next_line();
  // The same, appended to `out`; false (and `out` unchanged) at the end of
  // the stream or on a read error.
  OsResult<bool> append_next_line(std::string& out);
  // A whole line is waiting in the buffer: the next line needs no read.
  bool line_buffered() const;

 private:
  std::unique_ptr<ReadPipe> pipe_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// ------------------------------------- a child's pipes and exit, with bounds

// Lets another thread give up on reading a pipe taken from a Child.
class PipeStop {
 public:
  virtual ~PipeStop() = default;
  // A read blocked on the pipe returns as at the end of the stream, and so
  // does every later one. The read end is closed at once, or as soon as the
  // read under way has returned, so a program still writing to the pipe gets
  // the system's broken-pipe error. Safe from any thread, more than once.
  virtual void stop() = 0;
};

// Makes a pipe taken from a Child stoppable (before its reader starts);
// fails for any other pipe.
OsResult<std::shared_ptr<PipeStop>> make_pipe_stoppable(ReadPipe& pipe);

// Waits at most `timeout` for the child to end, without collecting its exit:
// true once it has ended (try_wait then gives its status at once).
OsResult<bool> wait_child_for(Child& child, std::chrono::milliseconds timeout);

// Whether a child of this process that has not been waited for has ended,
// told by its id from any thread; false when there is no such child. Once
// the child has been waited for, the answer means nothing.
bool child_has_ended(std::uint32_t id);

// ---------------------------------------------------------------- threads

class Thread {
 public:
  struct Impl;
  explicit Thread(std::unique_ptr<Impl> impl);
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();  // detaches
  // True when the body returned normally, false when it ended by an exception.
  bool join();

 private:
  std::unique_ptr<Impl> impl_;
};

OsResult<Thread> spawn_thread_with_stack(std::size_t stack_size, std::function<void()> body);
unsigned logical_processor_count();
void sleep_thread(std::chrono::milliseconds duration);

// ------------------------------------------------------------------- text

// Full Unicode lower-case mapping of UTF-8 text.
std::string to_lowercase(std::string_view text);
// Unicode White_Space at both ends / at the start.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_start_whitespace(std::string_view text);
// Invalid sequences become U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// A JSON string with standard escaping: the quotation mark, the backslash
// and the controls (\b \f \n \r \t, others as lower-case \u00xx); UTF-8
// unescaped, each invalid sequence one U+FFFD. Cannot fail.
std::string write_json_string(std::string_view text);

// ---------------------------------------------------------------- console

// One whole line each (the line break is added); safe from any thread.
// Standard output is written in blocks of whole lines, each line at most
// about 20 ms after it was printed (at once to a terminal); flush_console
// writes what is held now, and so do print_stderr (first, to keep the
// order), the start of every child process, a normal exit, exit_process and
// a stop by a signal or console event. Standard error is written at once.
void print_stdout(std::string_view line);
void print_stderr(std::string_view line);
void flush_console();
// Flushes the console and every C stream, then ends the process at once with
// `code`: no destructors, no waiting for other threads.
[[noreturn]] void exit_process(int code);
// Tests only: every console line also goes to this sink (an empty one = off).
using ConsoleSink = std::function<void(bool to_stderr, std::string_view line)>;
void set_console_sink(ConsoleSink sink);

// ------------------------------------------------- between processes

// An exclusive lock that every process of the tool shares for one folder:
// flock on the folder itself on POSIX, a named mutex derived from its
// volume serial number and file id on Windows (from its normalised path
// where it cannot be opened), so every spelling of a folder shares it.
// Nothing is written into the folder; the system releases it when the
// holder ends, however it ends. Not inherited by child processes.
class InterprocessLock {
 public:
  struct Impl;
  explicit InterprocessLock(std::unique_ptr<Impl> impl);
  InterprocessLock(InterprocessLock&&) noexcept;
  InterprocessLock& operator=(InterprocessLock&&) noexcept;
  ~InterprocessLock();  // releases

 private:
  std::unique_ptr<Impl> impl_;
};

// Waits at most `timeout` for the lock for `folder` and takes it: none when
// another holder still has it then (on Windows also when its name is taken
// by an object that is not a mutex); an error when the system cannot give a
// lock for that folder at all.
OsResult<std::optional<InterprocessLock>> lock_between_processes(const Path& folder,
                                                                 std::chrono::milliseconds timeout);
#ifdef _WIN32
// The mutex's name: "Local\" and the folder's volume and file id.
std::string interprocess_lock_name(const Path& folder);
#endif

// What a rename keeps, a copy does not and no mount changes, as text: the
// inode with the birth time where the file system gives one on POSIX, the
// file id on Windows. Follows links.
OsResult<std::string> folder_identity(const Path& path);
// Whether an identity written down earlier names the folder whose identity
// is `current`. Earlier versions of the tool wrote the device (the volume
// serial number on Windows) in front of the file number; a device is given
// at mount time, so only what both texts hold is compared.
bool same_folder_identity(std::string_view recorded, std::string_view current);

// What tells a process apart from a later one given the same id (its start
// time, as text), for a process that runs or has not been reaped yet.
OsResult<std::string> process_start_time(std::uint32_t pid);
// Whether the process `pid` that started at `start_time` still runs. A
// process that has ended but not been reaped, one with the id reused, and
// one that cannot be asked at all do not.
bool process_still_running(std::uint32_t pid, std::string_view start_time);
std::uint32_t current_process_id();
// Whether a process of the program at `executable` runs, among those this
// user may ask about (Linux: /proc/*/exe; Windows: every process's image).
bool program_running(const Path& executable);
// Waits at most `timeout` for the process `pid` that started at
// `start_time` to end: true once it has (or when no such process runs),
// false at the time-out. Any process of this user, not only a child.
bool wait_for_process_end(std::uint32_t pid, std::string_view start_time, std::chrono::milliseconds timeout);
// The running program's own file.
OsResult<Path> current_executable_path();

}  // namespace vvt::platform
