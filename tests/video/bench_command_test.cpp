// `xoq-agent bench`: through the built program when it exists, else through
// the command function itself.
#include "agent/bench/bench.hpp"
#include "support/process.hpp"
#include "video/software_encoder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace xoq::agent {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

struct BenchLine {
  std::string prefix; // "WxH threads N slice N: "
  std::string kb;
};

// "<prefix>: D.D ms/frame, N KB/frame\n", or nothing when the line has
// another shape.
std::optional<BenchLine> parse_bench_line(std::string_view out) {
  constexpr std::string_view ms = " ms/frame, ";
  constexpr std::string_view kb = " KB/frame\n";
  const auto colon = out.rfind(": ");
  const auto ms_at = out.find(ms);
  if (colon == std::string_view::npos || ms_at == std::string_view::npos || ms_at < colon ||
      !out.ends_with(kb)) {
    return std::nullopt;
  }
  const std::string_view time = out.substr(colon + 2, ms_at - colon - 2);
  const auto dot = time.find('.');
  if (dot == std::string_view::npos || !all_digits(time.substr(0, dot)) || time.size() != dot + 2 ||
      !all_digits(time.substr(dot + 1))) {
    return std::nullopt;
  }
  const std::string_view size =
      out.substr(ms_at + ms.size(), out.size() - kb.size() - ms_at - ms.size());
  if (!all_digits(size)) {
    return std::nullopt;
  }
  return BenchLine{std::string(out.substr(0, colon + 2)), std::string(size)};
}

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
  for (const Case &c : cases) {
    const BenchRun run = run_bench(c.args);
    const std::string what = c.args.empty() ? std::string("defaults") : c.args[1];
    EXPECT_EQ(run.status, 0) << what;
    const auto line = parse_bench_line(run.out);
    ASSERT_TRUE(line) << what << ": " << run.out;
    EXPECT_EQ(line->prefix, c.prefix);
    if (c.zero_kb) {
      EXPECT_EQ(line->kb, "0");
    } else {
      EXPECT_NE(line->kb, "0") << what;
    }
  }
}

} // namespace
} // namespace xoq::agent
