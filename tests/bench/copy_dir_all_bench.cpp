// copy_dir_all against "cp -r" of the same tree, on a tree of 10,000 files of
// 1 KiB (100 folders of 100) and on one file of 1 GiB. Each copy runs RUNS
// times, alternating with cp; the figure is the ratio of the medians
// (copy_dir_all / cp, so below 1 is faster than cp).
//
//   copy_dir_all_bench [RUNS] [FOLDER]     (FOLDER: where the trees go; the temporary folder by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/collection_support.hpp"
#include "support/support.hpp"

namespace os = vvt::platform;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

struct Figures {
  double ours, cp;
};

Figures measure(const std::string& work, const std::string& src, int runs) {
  std::vector<double> ours, cp;
  for (int i = 0; i < runs; ++i) {
    const auto a = os::join_path(work, "ours-" + std::to_string(i));
    const auto b = os::join_path(work, "cp-" + std::to_string(i));
    auto start = Clock::now();
    must(static_cast<bool>(vvt::copy_dir_all(src, a)), "copy_dir_all");
    ours.push_back(seconds_since(start));

    os::Command c = os::new_command("cp");
    os::add_command_arg(c, "-r");
    os::add_command_arg(c, src);
    os::add_command_arg(c, b);
    start = Clock::now();
    auto status = os::run_and_wait_status(c);
    cp.push_back(seconds_since(start));
    must(status && status->success(), "cp -r");

    must(static_cast<bool>(os::remove_dir_all(a)), "remove");
    must(static_cast<bool>(os::remove_dir_all(b)), "remove");
  }
  return {median(ours), median(cp)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::unique_ptr<vvt::test::TempDir> temp;
  std::string root;
  if (argc > 2) {
    root = os::join_path(argv[2], "copy-bench");
    must(static_cast<bool>(os::create_dir_all(root)), "bench folder");
  } else {
    temp = std::make_unique<vvt::test::TempDir>();
    root = temp->path();
  }

  const auto many = os::join_path(root, "many");
  const std::string kib(1024, 'x');
  for (int d = 0; d < 100; ++d) {
    const auto folder = os::join_path(many, "folder" + std::to_string(d));
    must(static_cast<bool>(os::create_dir_all(folder)), "create");
    for (int f = 0; f < 100; ++f)
      must(static_cast<bool>(os::write_file(os::join_path(folder, "log" + std::to_string(f) + ".txt"), kib)), "write");
  }

  const auto big = os::join_path(root, "big");
  must(static_cast<bool>(os::create_dir_all(big)), "create");
  {
    std::FILE* f = std::fopen(os::join_path(big, "huge.log").c_str(), "wb");
    must(f != nullptr, "open 1 GiB file");
    std::vector<char> chunk(1 << 20, 'y');
    for (int i = 0; i < 1024; ++i) must(std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size(), "write 1 GiB");
    std::fclose(f);
  }

  const auto work = os::join_path(root, "out");
  must(static_cast<bool>(os::create_dir_all(work)), "create");
  const Figures small = measure(work, many, runs);
  const Figures large = measure(work, big, runs);
  std::printf("10,000 files of 1 KiB: copy_dir_all %.3f s, cp -r %.3f s, ratio %.2f\n", small.ours, small.cp,
              small.ours / small.cp);
  std::printf("one file of 1 GiB:     copy_dir_all %.3f s, cp -r %.3f s, ratio %.2f\n", large.ours, large.cp,
              large.ours / large.cp);
  if (!temp) (void)os::remove_dir_all(root);
  return 0;
}
