// Console writes and the stop signals on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/common/console_write.hpp"

namespace vvt::platform::detail {

bool write_console_bytes(bool to_stderr, std::string_view bytes) {
  const int fd = to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking output that is full for now: wait until it takes more.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // closed (EPIPE, SIGPIPE being ignored) or no output at all
  }
  return true;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler only writes the signal's number to this pipe; the flush runs
// on an ordinary thread, where taking the console's locks is safe even when
// the signal landed in a thread that held them.
int stop_pipe[2] = {-1, -1};
void (*flush_on_stop)() = nullptr;

extern "C" void on_stop_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

[[noreturn]] void end_by(int signal_number) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal_number, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  // Not reached: the default action of every stop signal ends the process.
  ::_exit(128 + signal_number);
}

void wait_for_stop() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(stop_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  flush_on_stop();
  end_by(byte);
}

}  // namespace

void end_with_console_flushed(void (*flush)()) {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  // A full pipe never blocks the handler; one byte is enough to stop.
  ::fcntl(stop_pipe[1], F_SETFL, ::fcntl(stop_pipe[1], F_GETFL) | O_NONBLOCK);
  flush_on_stop = flush;
  try {
    std::thread(wait_for_stop).detach();
  } catch (...) {
    return;
  }
  for (int s : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0) continue;
    // Ignored (nohup, a background job) or already someone else's: left as it is.
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = on_stop_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    ::sigaction(s, &act, nullptr);
  }
  // A closed output is an error of the write that drops the text, not the
  // end of the process.
  struct sigaction pipe_old {};
  if (::sigaction(SIGPIPE, nullptr, &pipe_old) == 0 && (pipe_old.sa_flags & SA_SIGINFO) == 0 &&
      pipe_old.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace vvt::platform::detail
