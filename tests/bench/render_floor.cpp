// The floor of the test render's output path: the renderer stand-in's
// standard output read with a plain getline loop, each line written as the
// render's "[Debug] Stdout: " line through stdout's own buffer.
//
//   render_floor [N] > /dev/null     (the same N as render_throughput_bench)
//
// Its time, in seconds, goes to standard error as "time: S s".
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/support.hpp"

int main(int argc, char** argv) {
  const long long lines = argc > 1 ? std::atoll(argv[1]) : 1000000;
  vvt::test::TempDir root;
  auto scene = root.join("flood.lvx");
  vvt::test::write_text_file(scene, "out License acquired\nflood " + std::to_string(lines) +
                                        " Progress: 50%\nout Rendering successful: done\n");
  std::string renderer = vvt::test::standin_path("commandline");
  std::string log = "g_logfile=" + root.join("log.txt");

  auto start = std::chrono::steady_clock::now();
  int out[2];
  if (pipe(out) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(renderer.c_str(), renderer.c_str(), "-render", scene.c_str(), "-halvane-log-console", "Max", log.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::FILE* in = fdopen(out[0], "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  long long count = 0;
  for (ssize_t n; (n = getline(&line, &capacity, in)) > 0; ++count) {
    if (line[n - 1] == '\n') --n;
    if (n > 0 && line[n - 1] == '\r') --n;
    std::fputs("[Debug] Stdout: ", stdout);
    std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
    std::fputc('\n', stdout);
  }
  std::fclose(in);
  std::free(line);
  int status = 0;
  waitpid(pid, &status, 0);
  std::fflush(stdout);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "lines: %lld\ntime: %.3f s\n", count, seconds);
  return count == lines + 2 ? 0 : 1;
}
