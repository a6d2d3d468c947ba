// Child processes and threads on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <tuple>
#include <thread>

#include "platform/common/nul.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace vvt::platform {

namespace {

// The read end of a child's pipe. Once made stoppable, reads wait on the pipe
// and on a wake-up pipe together, so another thread can end a blocked read
// and close the descriptor only when no read is using it.
class FdPipe : public ReadPipe {
 public:
  struct Stop : PipeStop {
    std::mutex mutex;
    int fd = -1;
    int wake[2] = {-1, -1};
    bool stopped = false;
    bool reading = false;

    ~Stop() override {
      for (int f : {fd, wake[0], wake[1]})
        if (f >= 0) ::close(f);
    }
    void stop() override {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      if (reading) {
        const char byte = 1;
        (void)!::write(wake[1], &byte, 1);
      } else if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
    }
  };

  explicit FdPipe(int fd) : fd_(fd) {}
  ~FdPipe() override {
    if (fd_ >= 0) ::close(fd_);
    if (stop_) {
      std::lock_guard lock(stop_->mutex);
      stop_->stopped = true;
      if (stop_->fd >= 0) ::close(stop_->fd);
      stop_->fd = -1;
    }
  }
  OsResult<std::size_t> read(char* buffer, std::size_t size) override {
    if (stop_) return stoppable_read(buffer, size);
    return read_fd(fd_, buffer, size);
  }
  int fd() const { return fd_; }

  OsResult<std::shared_ptr<PipeStop>> make_stoppable() {
    if (stop_) return std::shared_ptr<PipeStop>(stop_);
    auto stop = std::make_shared<Stop>();
    if (::pipe2(stop->wake, O_CLOEXEC | O_NONBLOCK) != 0) return unexpected(last_os_error());
    stop->fd = fd_;
    fd_ = -1;
    stop_ = stop;
    return std::shared_ptr<PipeStop>(stop);
  }

 private:
  static OsResult<std::size_t> read_fd(int fd, char* buffer, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return unexpected(last_os_error());
    }
  }

  OsResult<std::size_t> stoppable_read(char* buffer, std::size_t size) {
    int fd;
    {
      std::lock_guard lock(stop_->mutex);
      if (stop_->stopped || stop_->fd < 0) return std::size_t{0};
      stop_->reading = true;
      fd = stop_->fd;
    }
    OsResult<std::size_t> result = std::size_t{0};
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        result = unexpected(last_os_error());
        break;
      }
      if (fds[1].revents != 0) break;  // stopped: as at the end
      if (fds[0].revents != 0) {
        result = read_fd(fd, buffer, size);
        break;
      }
    }
    std::lock_guard lock(stop_->mutex);
    stop_->reading = false;
    if (stop_->stopped) {
      ::close(stop_->fd);
      stop_->fd = -1;
    }
    return result;
  }

  int fd_;
  std::shared_ptr<Stop> stop_;
};

ExitStatus status_of(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    s.signaled = true;
    s.signal = WTERMSIG(wait_status);
    s.code = 128 + s.signal;
  }
  return s;
}

// Reads both pipes to their end at once, so a child filling one of them
// cannot stall on the other.
OsStatus drain_pipes(FdPipe* out, FdPipe* err, std::string& out_bytes, std::string& err_bytes) {
  struct Stream {
    int fd;
    std::string* sink;
  };
  std::vector<Stream> open;
  if (out) open.push_back({out->fd(), &out_bytes});
  if (err) open.push_back({err->fd(), &err_bytes});
  char buffer[65536];
  while (!open.empty()) {
    pollfd fds[2];
    for (std::size_t i = 0; i < open.size(); ++i) fds[i] = {open[i].fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(open.size()), -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_os_error());
    }
    for (std::size_t i = open.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(open[i].fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return unexpected(last_os_error());
      }
      if (got == 0)
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      else
        open[i].sink->append(buffer, static_cast<std::size_t>(got));
    }
  }
  return {};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  std::optional<ExitStatus> status;
  bool released = false;
  std::unique_ptr<FdPipe> out;
  std::unique_ptr<FdPipe> err;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Child::~Child() { release(); }

std::uint32_t Child::id() const { return impl_ ? static_cast<std::uint32_t>(impl_->pid) : 0; }

OsResult<std::optional<ExitStatus>> Child::try_wait() {
  if (impl_->status) return impl_->status;
  int wait_status = 0;
  for (;;) {
    const pid_t r = ::waitpid(impl_->pid, &wait_status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == impl_->pid) break;
    if (errno != EINTR) return unexpected(last_os_error());
  }
  impl_->status = status_of(wait_status);
  return impl_->status;
}

OsStatus Child::kill() {
  // An ended child that has been waited for has nothing left to kill.
  if (impl_->status) return {};
  if (::kill(impl_->pid, SIGKILL) != 0) return unexpected(last_os_error());
  return {};
}

OsResult<ExitStatus> Child::wait() {
  if (impl_->status) return *impl_->status;
  int wait_status = 0;
  for (;;) {
    if (::waitpid(impl_->pid, &wait_status, 0) == impl_->pid) break;
    if (errno != EINTR) return unexpected(last_os_error());
  }
  impl_->status = status_of(wait_status);
  return *impl_->status;
}

std::unique_ptr<ReadPipe> Child::take_stdout() { return impl_ ? std::move(impl_->out) : nullptr; }
std::unique_ptr<ReadPipe> Child::take_stderr() { return impl_ ? std::move(impl_->err) : nullptr; }

OsResult<Output> Child::collect_output() {
  Output output;
  std::unique_ptr<FdPipe> out = std::move(impl_->out);
  std::unique_ptr<FdPipe> err = std::move(impl_->err);
  if (auto drained = drain_pipes(out.get(), err.get(), output.stdout_bytes, output.stderr_bytes); !drained)
    return unexpected(drained.error());
  out.reset();
  err.reset();
  auto status = wait();
  if (!status) return unexpected(status.error());
  output.status = *status;
  return output;
}

void Child::release() {
  if (!impl_ || impl_->released) return;
  impl_->released = true;
  impl_->out.reset();
  impl_->err.reset();
  if (!impl_->status) {
    // Reaped in the background so an untracked child leaves no zombie.
    const pid_t pid = impl_->pid;
    std::thread([pid] {
      int ignored;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

OsResult<Child> spawn_child_process(const Command& command) {
  if (detail::command_holds_nul(command)) return unexpected(detail::nul_in_command_error());
  // The lines printed so far come before anything the child writes to the
  // same console.
  flush_console();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipes[2][2] = {{-1, -1}, {-1, -1}};  // [stdout|stderr][read|write]
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };

  auto set_stream = [&](int target, Stdio mode, int* pipe_pair) -> OsStatus {
    if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (mode == Stdio::Piped) {
      if (pipe_pair == nullptr) {
        // Standard input as a pipe is not offered; an empty input is the null device.
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDONLY, 0);
        return {};
      }
      if (::pipe2(pipe_pair, O_CLOEXEC) != 0) return unexpected(last_os_error());
      posix_spawn_file_actions_adddup2(&actions, pipe_pair[1], target);
    }
    return {};
  };
  for (const auto& [fd, mode, pair] : {std::tuple{0, command.stdin_mode, static_cast<int*>(nullptr)},
                                       std::tuple{1, command.stdout_mode, pipes[0]},
                                       std::tuple{2, command.stderr_mode, pipes[1]}}) {
    if (auto s = set_stream(fd, mode, pair); !s) {
      cleanup();
      return unexpected(s.error());
    }
  }
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  // The child gets its three streams and nothing else: the libraries of the
  // window leave descriptors without close-on-exec, and a program that
  // outlives the tool would hold them open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> args;
  args.push_back(command.program);
  for (const auto& a : command.args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this process's threads block or ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name, like the shell does.
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return unexpected(os_error_from_code(rc));
  }
  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  if (pipes[0][0] >= 0) {
    impl->out = std::make_unique<FdPipe>(pipes[0][0]);
    pipes[0][0] = -1;
  }
  if (pipes[1][0] >= 0) {
    impl->err = std::make_unique<FdPipe>(pipes[1][0]);
    pipes[1][0] = -1;
  }
  cleanup();
  return Child(std::move(impl));
}

// ------------------------------------- a child's pipes and exit, with bounds

OsResult<std::shared_ptr<PipeStop>> make_pipe_stoppable(ReadPipe& pipe) {
  auto* fd_pipe = dynamic_cast<FdPipe*>(&pipe);
  if (fd_pipe == nullptr) return unexpected(os_error_from_code(EINVAL));
  return fd_pipe->make_stoppable();
}

namespace {

// 1: ended, 0: running, -1: not a child that can be waited for.
int child_state(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    // WNOWAIT: looked at, left to be collected by the Child.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

OsResult<bool> wait_child_for(Child& child, std::chrono::milliseconds timeout) {
  const auto pid = static_cast<pid_t>(child.id());
  auto state = child_state(pid);
  // Not waitable: the Child has already collected it.
  if (state != 0) return true;
  // A pid descriptor becomes readable when the process ends; the child is not
  // collected yet, so its id cannot have passed to another process.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const int r = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (r >= 0 || errno != EINTR) break;
    }
    ::close(pidfd);
    return child_state(pid) != 0;
  }
  // No pid descriptors here: look again every few milliseconds.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (child_state(pid) != 0) return true;
  }
  return false;
}

bool child_has_ended(std::uint32_t id) {
  if (id == 0 || id > static_cast<std::uint32_t>(INT_MAX)) return false;
  return child_state(static_cast<pid_t>(id)) == 1;
}

// ---------------------------------------------------------------- threads

namespace {

struct ThreadState {
  std::function<void()> body;
  std::atomic<bool> ok{false};
};

void* thread_main(void* arg) {
  // The thread holds its own reference, so a detached handle frees nothing early.
  std::unique_ptr<std::shared_ptr<ThreadState>> state(static_cast<std::shared_ptr<ThreadState>*>(arg));
  bool ok = false;
  try {
    (*state)->body();
    ok = true;
  } catch (...) {
  }
  (*state)->ok.store(ok);
  return nullptr;
}

}  // namespace

struct Thread::Impl {
  pthread_t handle{};
  bool joinable = true;
  std::shared_ptr<ThreadState> state;

  ~Impl() {
    if (joinable) ::pthread_detach(handle);
  }
};

Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&&) noexcept = default;
Thread::~Thread() = default;

bool Thread::join() {
  if (!impl_ || !impl_->joinable) return false;
  ::pthread_join(impl_->handle, nullptr);
  impl_->joinable = false;
  return impl_->state->ok.load();
}

OsResult<Thread> spawn_thread_with_stack(std::size_t stack_size, std::function<void()> body) {
  auto impl = std::make_unique<Thread::Impl>();
  impl->state = std::make_shared<ThreadState>();
  impl->state->body = std::move(body);
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return unexpected(os_error_from_code(rc));
  const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
  size = (size + page - 1) / page * page;
  int rc = ::pthread_attr_setstacksize(&attr, size);
  auto* arg = new std::shared_ptr<ThreadState>(impl->state);
  if (rc == 0) rc = ::pthread_create(&impl->handle, &attr, thread_main, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    impl->joinable = false;
    return unexpected(os_error_from_code(rc));
  }
  return Thread(std::move(impl));
}

}  // namespace vvt::platform
