#include "commands/pref_session.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "host/seams.hpp"

namespace vvt::pref {

namespace os = platform;

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The test, its revert and the close clean-up each hold it for their whole
// run: they work on the same two folders. Never taken with the render lock;
// never freed, as tasks may still run while the process ends.
std::timed_mutex& pref_lock() {
  static std::timed_mutex* lock = new std::timed_mutex;
  return *lock;
}

Expected<PrefFolders, std::string> pref_folders() {
  auto app_data = os::read_env_var("APPDATA");
  if (!app_data) return unexpected(app_data.error());
  // An empty value names no folder; "Varnix" would be the working folder's.
  if (app_data->empty()) return unexpected(std::string("environment variable not found"));
  return PrefFolders{*app_data, os::join_path(*app_data, "Varnix"), os::join_path(*app_data, "Varnix_old")};
}

// The deletion's fresh name beside "Varnix": "Varnix.removing-" and digits.
constexpr std::string_view kRemovingInfix = ".removing-";

bool removing_name(std::string_view name) {
  const std::string prefix = std::string("Varnix") + std::string(kRemovingInfix);
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A deletion that failed or was killed leaves its folder under the fresh
// name; it only ever held a new "Varnix" being deleted. Removing one is
// nobody's error: a failure is a console line.
void remove_leftovers(const PrefFolders& folders, Opener opener) {
  auto entries = os::read_dir(folders.app_data);
  if (!entries) return;
  const bool closing = opener == Opener::Close;
  for (const auto& entry : *entries) {
    if (!entry || !removing_name(entry->file_name)) continue;
    // A folder of the tool's making; a link or a file of that name is not.
    if (!entry->kind || *entry->kind != os::FileKind::Directory) continue;
    if (auto removed = os::remove_dir_all(entry->path)) {
      os::print_stdout(std::string(closing ? "[CLEANUP]" : "[INFO]") + " Removed '" + entry->path +
                       "', left by an interrupted deletion");
    } else {
      const std::string line = std::string(closing ? "[CLEANUP]" : "[WARN]") + " Could not remove '" + entry->path +
                               "', left by an interrupted deletion: " + removed.error().message;
      closing ? os::print_stderr(line) : os::print_stdout(line);
    }
  }
}

void classify(Session& session) {
  const auto& root = session.root();
  const auto& old = session.old();
  session.moved = Moved::Absent;
  session.record.reset();
  if (os::path_exists(old)) {
    session.moved = Moved::ByOthers;
    // A "Varnix" that is a link to a folder moves aside as that link.
    if (auto folder = os::read_metadata(old); folder && folder->kind == os::FileKind::Directory) {
      auto record = read_record(old);
      // A copy of a folder carries its record but is another folder.
      bool same = false;
      if (record && record->folder) {
        auto identity = os::folder_identity(old);
        same = identity && os::same_folder_identity(*record->folder, *identity);
      }
      if (same) {
        session.moved = Moved::ByThisTool;
        session.record = std::move(record);
      } else if (!os::read_link_metadata(root)) {
        // Not shown to be the tool's (no record, one that names no folder,
        // as an earlier version wrote, or one naming another folder): put
        // back only where that deletes nothing. Its programs are still
        // waited for.
        if (!record) record.emplace();
        record->folder.reset();
        session.moved = Moved::ByThisTool;
        session.record = std::move(record);
      }
    }
  }
  // A record in "Varnix" while no "Varnix_old" of the tool exists is left
  // from a crash or a restore by hand.
  if (session.moved != Moved::ByThisTool) remove_stale_record(root);
}

// Programs this process's tests started, kept (not waited for) to tell
// whether one still runs: one that saves its preferences at exit would
// overwrite the restored ones. The record holds them for other processes.
// Guarded by pref_lock().
struct TestProgram {
  os::Child child;
  std::string version;
  os::Path root;
};

std::vector<TestProgram>& test_programs() {
  static auto* programs = new std::vector<TestProgram>;
  return *programs;
}

// This process's programs on these folders that still run.
std::vector<const TestProgram*> running_own_programs(const os::Path& root) {
  auto& programs = test_programs();
  for (auto it = programs.begin(); it != programs.end();) {
    auto status = it->child.try_wait();
    // A process that cannot be asked any more cannot be told apart from an
    // ended one; keeping it would refuse every revert of this session.
    if (!status || status->has_value())
      it = programs.erase(it);
    else
      ++it;
  }
  std::vector<const TestProgram*> running;
  for (const auto& p : programs)
    if (p.root == root) running.push_back(&p);
  return running;
}

bool written_here(const RecordedLaunch& l) {
  const RecordedLaunch& self = this_process();
  return l.pid == self.pid && l.start_time == self.start_time;
}

// A launch whose program line never came. While its writer runs the start
// may be under way; once it has ended, any process of that program may be
// the one it started. This process knows its own programs.
bool launch_may_run(const RecordedLaunch& l) {
  if (written_here(l)) return false;
  return os::process_still_running(l.pid, l.start_time) || os::program_running(l.executable);
}

}  // namespace

Expected<Session, Session::Refused> Session::open(Opener opener, std::string_view start_line) {
  const Deadline deadline = std::chrono::steady_clock::now() + seams::pref_lock_wait();
  Session session;
  session.serial_ = std::unique_lock(pref_lock(), deadline);
  if (!start_line.empty()) os::print_stdout(start_line);
  if (!session.serial_.owns_lock()) return unexpected(Refused{Refusal::Busy, {}});
  auto folders = pref_folders();
  if (!folders) return unexpected(Refused{Refusal::NoAppData, folders.error()});
  session.folders_ = std::move(*folders);

  // Held with pref_lock() by every session, so that other processes of the
  // tool for the same APPDATA, another window included, never work on the
  // folders at the same time. Where the system has no such lock for the
  // folder the work goes on, as before.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto between = os::lock_between_processes(session.folders_.app_data, std::max(left, std::chrono::milliseconds(0)));
  if (between) {
    if (!*between) return unexpected(Refused{Refusal::Busy, {}});
    session.between_ = std::move(*between);
  }

  remove_leftovers(session.folders_, opener);
  classify(session);
  return session;
}

RecordedLaunch this_process() {
  static const RecordedLaunch self = [] {
    RecordedLaunch l;
    l.pid = os::current_process_id();
    auto start = os::process_start_time(l.pid);
    l.start_time = start ? *start : std::string("unknown");
    return l;
  }();
  return self;
}

std::vector<RunningProgram> running_test_programs(const Session& session) {
  std::vector<RunningProgram> running;
  for (const TestProgram* own : running_own_programs(session.root())) {
    auto start = os::process_start_time(own->child.id());
    running.push_back({own->version, own->child.id(), start ? *start : std::string(), std::nullopt});
  }
  if (session.record) {
    for (const auto& p : session.record->programs)
      if (os::process_still_running(p.pid, p.start_time)) running.push_back({p.version, p.pid, p.start_time, {}});
    for (const auto& l : session.record->launches)
      if (launch_may_run(l)) running.push_back({l.version, l.pid, l.start_time, l.executable});
  }
  return running;
}

void keep_test_program(os::Child child, std::string version, const os::Path& root) {
  test_programs().push_back({std::move(child), std::move(version), root});
}

os::OsStatus record_programs(const os::Path& old, Record record, const os::Path& root) {
  std::erase_if(record.launches, [](const RecordedLaunch& l) { return !launch_may_run(l); });
  std::vector<RecordedProgram> programs;
  for (const auto& p : record.programs)
    if (os::process_still_running(p.pid, p.start_time)) programs.push_back(p);
  for (const TestProgram* own : running_own_programs(root)) {
    auto start = os::process_start_time(own->child.id());
    if (!start) continue;
    const bool known = std::any_of(programs.begin(), programs.end(), [&](const RecordedProgram& p) {
      return p.pid == own->child.id() && p.start_time == *start;
    });
    if (!known) programs.push_back({own->child.id(), *start, own->version});
  }
  record.programs = std::move(programs);
  return write_record(old, record);
}

void name_folder(Record& record, const os::Path& old) {
  if (!record.folder) {
    if (auto identity = os::folder_identity(old)) record.folder = *identity;
  }
}

void drop_own_launch(Record& record) { std::erase_if(record.launches, written_here); }

os::OsStatus remove_new_folder(const os::Path& root) {
  std::random_device random;
  os::Path aside;
  do {
    aside = root + std::string(kRemovingInfix) + std::to_string(random()) + std::to_string(random());
  } while (os::read_link_metadata(aside));
  if (auto moved = os::rename_path(root, aside); !moved) return moved;
  auto removed = os::remove_dir_all(aside);
  // What is left goes back, so that a later revert finds it where it was.
  if (!removed && !os::read_link_metadata(root)) (void)os::rename_path(aside, root);
  return removed;
}

}  // namespace vvt::pref
