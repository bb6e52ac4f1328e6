// xoq-agent run inside a sandbox shaped like its user unit's (bubblewrap: the
// file system read-only except ~/.xoq, private /tmp, no network, its own user
// namespace), since no user manager runs here to start the unit itself.

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace xoq {
namespace {

using test_support::TempDir;

const std::string kBwrap = "/usr/bin/bwrap";
const std::string kAgent = std::string(XOQ_BIN_DIR) + "/xoq-agent";

std::vector<std::string> sandboxed(const std::string &home, const std::string &command) {
  const std::string xoq = home + "/.xoq";
  return {kBwrap,
          "--die-with-parent",
          "--ro-bind",
          "/",
          "/",
          "--dev",
          "/dev",
          "--proc",
          "/proc",
          "--tmpfs",
          "/tmp",
          // The program under test, wherever the build folder is.
          "--ro-bind",
          XOQ_BIN_DIR,
          XOQ_BIN_DIR,
          "--bind",
          xoq,
          xoq,
          "--unshare-user",
          "--unshare-net",
          "--unshare-ipc",
          "--setenv",
          "HOME",
          home,
          "--",
          kAgent,
          command};
}

// The unit's ExecStartPre has made ~/.xoq; the agent makes the rest.
class SandboxedAgent : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.file(".xoq"));
    auto probe = test_support::run_program(
        {kBwrap, "--ro-bind", "/", "/", "--unshare-user", "--unshare-net", "--", "/bin/true"}, {});
    if (probe.status != 0) {
      GTEST_SKIP() << "bubblewrap cannot make namespaces here: " << probe.err;
    }
  }
  void TearDown() override {
    if (first_ > 0) {
      test_support::stop_process(first_);
    }
  }

  TempDir home_{"xoq-sandbox"};
  pid_t first_ = -1;
};

TEST_F(SandboxedAgent, RunsWithOnlyItsFolderWritableAndASecondOneExitsZero) {
  const std::string err = home_.file("first.err");
  first_ = test_support::start_program(sandboxed(home_.path(), "run"), home_.path(), err);
  auto started = [&] {
    return test_support::read_file(err).find(" running, data in ") != std::string::npos;
  };
  // Stops waiting as soon as the agent has started or has died.
  test_support::wait_until([&] { return started() || !test_support::process_alive(first_); },
                           std::chrono::milliseconds(60000));
  ASSERT_TRUE(started()) << test_support::read_file(err);
  EXPECT_TRUE(test_support::path_exists(home_.file(".xoq/agent.lock")));
  EXPECT_TRUE(std::filesystem::is_directory(home_.file(".xoq/metrics")));

  // What Restart=on-failure sees from a second start: success, so no loop.
  test_support::RunOptions options;
  options.timeout = std::chrono::milliseconds(60000);
  auto second = test_support::run_program(sandboxed(home_.path(), "run"), options);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "xoq-agent is already running\n");
  EXPECT_TRUE(test_support::process_alive(first_));
}

} // namespace
} // namespace xoq
