// The command line and the listening socket of the real xoq-screen.
#include "screen_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace xoq::screen::testing {
namespace {

const std::string usage =
    "usage: xoq-screen serve [--socket PATH] [--test-pattern] [--dry-run-input FILE]";

struct RefusedCase {
  std::vector<std::string> args;
  std::string line;
};

class RefusedCommandLine : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCommandLine, PrintsOneLineAndExitsTwo) {
  TempDir home;
  const auto result = run_screen(GetParam().args, home.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, std::vector<std::string>{GetParam().line});
  // Nothing was created.
  EXPECT_FALSE(std::filesystem::exists(home.file(".xoq")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLine,
    ::testing::Values(RefusedCase{{}, usage}, RefusedCase{{"run"}, usage},
                      RefusedCase{{"--test-pattern", "serve"}, usage},
                      RefusedCase{{"serve", "--verbose"}, "unknown option --verbose"},
                      RefusedCase{{"serve", "--test-pattern", "extra"}, "unknown option extra"},
                      // A value option at the end has nothing to read.
                      RefusedCase{{"serve", "--socket"}, "missing value for --socket"},
                      RefusedCase{{"serve", "--test-pattern", "--dry-run-input"},
                                  "missing value for --dry-run-input"}));

// A path of `bytes` UTF-8 bytes inside `dir`, with a two-byte character in it.
std::string path_of_bytes(const std::string &dir, std::size_t bytes) {
  std::string path = dir + "/\xc3\xa9";
  path.append(bytes - path.size(), 'a');
  return path;
}

TEST(SocketPath, OneHundredThreeBytesAreAcceptedOneHundredFourRefused) {
  TempDir dir;
  if (dir.path().size() > 80) {
    GTEST_SKIP() << "temporary folder path too long for this test";
  }
  const std::string longest = path_of_bytes(dir.path(), 103);
  auto server = Server::start({"--socket", longest, "--test-pattern"}, dir.path());
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->listeningLine(), "xoq-screen listening on " + longest + " (test pattern)");
  EXPECT_TRUE(probe::connect_screen_socket(longest, patience));

  const std::string tooLong = path_of_bytes(dir.path(), 104);
  const auto refused = run_screen({"serve", "--socket", tooLong}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out.back(), "socket path too long: " + tooLong);
}

TEST(SocketPath, BindFailureNamesThePathAndTheReason) {
  TempDir dir;
  { std::ofstream(dir.file("plain")) << "x"; }
  const std::string path = dir.file("plain") + "/s.sock";
  const auto result = run_screen({"serve", "--socket", path, "--test-pattern"}, dir.path());
  EXPECT_EQ(result.status, 1);
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.back(), "cannot listen on " + path + ": Not a directory");
}

TEST(SocketPath, LaterSocketOptionWinsAndDefaultLivesInHome) {
  TempDir dir;
  auto server = Server::start(
      {"--socket", dir.file("a.sock"), "--socket", dir.file("b.sock"), "--test-pattern"},
      dir.path());
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->listeningLine(),
            "xoq-screen listening on " + dir.file("b.sock") + " (test pattern)");
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.sock")));

  TempDir home;
  auto byDefault = Server::start({"--test-pattern"}, home.path());
  ASSERT_TRUE(byDefault) << byDefault.error();
  const std::string expected = home.path() + "/.xoq/screen.sock";
  EXPECT_EQ(byDefault->listeningLine(), "xoq-screen listening on " + expected + " (test pattern)");
  EXPECT_TRUE(probe::connect_screen_socket(expected, patience));
}

TEST(SocketPath, ModeIsOwnerOnlyEvenUnderAnOpenUmask) {
  TempDir dir;
  const std::string path = dir.file("s.sock");
  auto server = Server::start({"--socket", path, "--test-pattern"}, dir.path(), "umask 000;");
  ASSERT_TRUE(server) << server.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SocketPath, SecondInstanceTakesThePathOver) {
  TempDir dir;
  const std::string path = dir.file("s.sock");
  auto first = Server::start(
      {"--socket", path, "--test-pattern", "--dry-run-input", dir.file("first.log")}, dir.path());
  ASSERT_TRUE(first) << first.error();
  auto second = Server::start(
      {"--socket", path, "--test-pattern", "--dry-run-input", dir.file("second.log")}, dir.path());
  ASSERT_TRUE(second) << second.error();

  auto conn = probe::connect_screen_socket(path, patience);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->client.send_text("which"));
  EXPECT_TRUE(wait_until([&] { return read_file(dir.file("second.log")) == "text which\n"; }));
  EXPECT_EQ(read_file(dir.file("first.log")), "");
}

} // namespace
} // namespace xoq::screen::testing
