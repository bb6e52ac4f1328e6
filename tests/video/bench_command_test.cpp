// `xoq-agent bench`: through the built program when it exists, else through
// the command function itself.
#include "agent/bench/bench.hpp"
#include "support/process.hpp"
#include "video/software_encoder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>

namespace xoq::agent {
namespace {

struct BenchRun {
  int status = -1;
  std::string out;
};

BenchRun run_bench(const std::vector<std::string> &args) {
  const std::string program = std::string(XOQ_BIN_DIR) + "/xoq-agent";
  BenchRun run;
  if (access(program.c_str(), X_OK) == 0) {
    std::vector<std::string> argv{program, "bench"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::RunOptions options;
    if (const char *home = std::getenv("HOME")) {
      options.home = home;
    }
    // Encoding takes a while under sanitizers on a loaded machine.
    options.timeout = std::chrono::minutes(4);
    auto done = test_support::run_program(argv, options);
    run.status = done.timed_out ? -1 : done.status;
    run.out = std::move(done.out);
    return run;
  }
  std::optional<std::string> width, height, threads, slice;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    auto &slot = args[i] == "--width"     ? width
                 : args[i] == "--height"  ? height
                 : args[i] == "--threads" ? threads
                                          : slice;
    slot = args[i + 1];
  }
  testing::internal::CaptureStdout();
  run.status = bench_command(width, height, threads, slice);
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

struct Case {
  std::vector<std::string> args;
  std::string prefix; // the line up to the timing
  bool zero_kb;
};

TEST(BenchCommand, PrintsItsLine) {
  const unsigned threads = video::default_encoder_threads();
  const std::vector<Case> cases = {
      {{}, fmt::format("1920x1080 threads {} slice 32768: ", threads), false},
      {{"--width", "4096"}, fmt::format("4096x1080 threads {} slice 32768: ", threads), true},
      {{"--width", "+640", "--height", "360"},
       fmt::format("640x360 threads {} slice 32768: ", threads),
       false},
      {{"--width", "-640", "--height", "+360", "--slice", "0"},
       fmt::format("1920x360 threads {} slice 0: ", threads),
       false},
      {{"--width", "640", "--height", "360", "--threads", "70000"},
       fmt::format("640x360 threads {} slice 32768: ", threads),
       false},
      {{"--width", "640", "--height", "360", "--threads", "two"},
       fmt::format("640x360 threads {} slice 32768: ", threads),
       false},
      {{"--width", "640", "--height", "360", "--threads", "+"},
       fmt::format("640x360 threads {} slice 32768: ", threads),
       false},
      {{"--width", "640", "--height", "360", "--threads", "2"},
       "640x360 threads 2 slice 32768: ",
       false},
  };
  const std::regex line(R"(^(.*: )([0-9]+\.[0-9]) ms/frame, ([0-9]+) KB/frame\n$)");
  for (const Case &c : cases) {
    const BenchRun run = run_bench(c.args);
    const std::string what = c.args.empty() ? std::string("defaults") : c.args[1];
    EXPECT_EQ(run.status, 0) << what;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out, m, line)) << what << ": " << run.out;
    EXPECT_EQ(m[1].str(), c.prefix);
    if (c.zero_kb) {
      EXPECT_EQ(m[3].str(), "0");
    } else {
      EXPECT_NE(m[3].str(), "0") << what;
    }
  }
}

} // namespace
} // namespace xoq::agent
