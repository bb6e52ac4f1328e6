#include "probe/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace xoq::probe {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

TEST(ChildProcess, CollectsBothStreamsLineByLineAndTheStatus) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c",
            "echo one; echo two; echo err >&2; printf tail; echo \"$XOQ_V\"; exit 3"};
  o.env = {{"XOQ_V", std::string("set")}};
  auto c = ChildProcess::spawn(o);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->next_line(Stream::out, 5s), "one");
  EXPECT_EQ(c->next_line(Stream::out, 5s), "two");
  EXPECT_EQ(c->next_line(Stream::out, 5s), "tailset");
  EXPECT_EQ(c->wait_for_line(
                Stream::err, [](const std::string &l) { return l == "err"; }, 5s),
            "err");
  auto status = c->wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_FALSE(c->next_line(Stream::out, 1s)) << "the output has ended";
}

TEST(ChildProcess, TimesOutAndKillsWhatStillRuns) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto c = ChildProcess::spawn(o);
  ASSERT_TRUE(c);
  auto line = c->next_line(Stream::out, 100ms);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "no line in time");
  EXPECT_FALSE(c->wait_exit(50ms));
  const int status = c->kill_and_wait(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ChildProcess, ReportsAProgramThatCannotStart) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  auto c = ChildProcess::spawn(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "cannot start /nonexistent/program: No such file or directory (os error 2)");
}

TEST(ChildProcess, AChattyChildNeverBlocksOnItsPipes) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c",
            "i=0; while [ $i -lt 20000 ]; do echo line $i >&2; i=$((i+1)); done; echo done"};
  auto c = ChildProcess::spawn(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->next_line(Stream::out, 60s), "done");
  EXPECT_TRUE(c->wait_for_line(
      Stream::err, [](const std::string &l) { return l == "line 19999"; }, 60s));
  EXPECT_EQ(c->lines(Stream::err).size(), 20000u);
}

} // namespace
} // namespace xoq::probe
