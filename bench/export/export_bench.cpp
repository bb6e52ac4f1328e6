// Wall time and output bytes of `xoq-export` on a full store (every tier at
// its retention plus the prune slack), against the baseline `xoq-agent
// history --tier T` of the same tiers, measured in the same run.
// Usage: export_bench [--runs N]

#include "full_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string bin(const std::string &name) {
  return std::string(XOQ_BIN_DIR) + "/" + name;
}

struct Run {
  double ms = 0;
  std::size_t bytes = 0;
};

// One run of argv with HOME=home and standard output to `out`.
Run run_once(std::vector<std::string> argv, const std::string &home, const std::string &out) {
  std::vector<std::string> env{"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char *> a, e;
  for (auto &s : argv) {
    a.push_back(s.data());
  }
  a.push_back(nullptr);
  for (auto &s : env) {
    e.push_back(s.data());
  }
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  auto start = Clock::now();
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0 ||
      ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} failed\n", argv[0]);
    std::exit(1);
  }
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  struct stat st {};
  ::stat(out.c_str(), &st);
  r.bytes = static_cast<std::size_t>(st.st_size);
  return r;
}

// Median wall time over `runs` runs of every command (run one after the
// other, interleaved with the baseline by the caller), summed, and the bytes
// of one run.
struct Cost {
  double median_ms = 0;
  std::size_t bytes = 0;
};

Cost cost(const std::vector<std::vector<std::string>> &commands, const std::string &home,
          const std::string &out, int runs) {
  Cost c;
  for (const auto &argv : commands) {
    std::vector<double> ms;
    Run r;
    for (int i = 0; i < runs; ++i) {
      r = run_once(argv, home, out);
      ms.push_back(r.ms);
    }
    std::ranges::sort(ms);
    c.median_ms += ms[ms.size() / 2];
    c.bytes += r.bytes;
  }
  return c;
}

} // namespace

int main(int argc, char **argv) {
  int runs = 21;
  if (argc == 3 && std::string_view(argv[1]) == "--runs") {
    runs = std::max(1, std::atoi(argv[2]));
  }
  const fs::path home = fs::temp_directory_path() / fmt::format("xoq-export-bench-{}", ::getpid());
  if (auto r = xoq::bench::write_full_store((home / ".xoq/metrics").string(),
                                            static_cast<std::int64_t>(std::time(nullptr)));
      !r) {
    fmt::print(stderr, "cannot write the store: {}\n", r.error());
    return 1;
  }
  const std::string out = (home / "out").string();
  const std::vector<std::string> tiers = {"1m", "10m", "120m", "480m"};
  std::size_t samples = 0;
  for (auto n : xoq::bench::kFullStoreLines) {
    samples += n;
  }
  fmt::print("full store: {} samples x 21 series, {} runs each (median wall time)\n", samples,
             runs);
  fmt::print("{:<34} {:>10} {:>12} {:>10} {:>12} {:>7} {:>7}\n", "tiers", "export ms",
             "export bytes", "history ms", "history bytes", "time x", "bytes x");

  auto row = [&](const std::string &label, const std::vector<std::string> &selected) {
    std::vector<std::string> export_argv{bin("xoq-export"), "--instance", "bench"};
    std::vector<std::vector<std::string>> history;
    for (const auto &t : selected) {
      export_argv.insert(export_argv.end(), {"--tier", t});
      history.push_back({bin("xoq-agent"), "history", "--tier", t});
    }
    Cost base = cost(history, home.string(), out, runs);
    Cost exp = cost({export_argv}, home.string(), out, runs);
    fmt::print("{:<34} {:>10.2f} {:>12} {:>10.2f} {:>12} {:>7.2f} {:>7.2f}\n", label, exp.median_ms,
               exp.bytes, base.median_ms, base.bytes, exp.median_ms / base.median_ms,
               static_cast<double>(exp.bytes) / static_cast<double>(base.bytes));
  };
  for (const auto &t : tiers) {
    row(t, {t});
  }
  row("all four (history: four processes)", tiers);
  fs::remove_all(home);
  return 0;
}
