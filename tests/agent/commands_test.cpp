// End-to-end tests of status, history, run and ensure against the built
// xoq-agent with a temporary HOME.

#include "agent/home.hpp"
#include "agent_process.hpp"
#include "metrics/sample.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xoq::agent {
namespace {

using testing::TempDir;

Sample sample_at(std::int64_t t) {
  Sample s;
  s.t = t;
  s.cpu = 12.5;
  s.cpu_max = 31.25;
  s.cores = 8;
  s.load = std::array<double, 3>{0.52, 0.58, 0.59};
  s.mem_used = 4294967296.0;
  s.mem_total = 16777216000.0;
  s.uptime = 86400.0;
  s.procs = 467;
  return s;
}

std::string lines_for(const std::vector<std::int64_t> &ts) {
  std::string text;
  for (auto t : ts) {
    text += sample_to_json(sample_at(t)) + "\n";
  }
  return text;
}

const std::string kStartLine = "xoq-agent 0.1.0 running, data in ";

// A temporary HOME; every `run` found for it is killed at the end.
class AgentHome : public ::testing::Test {
protected:
  void TearDown() override {
    for (pid_t pid : testing::find_run_processes(home_.path())) {
      testing::kill_detached(pid);
    }
  }
  std::string xoq() const { return home_.file(".xoq"); }
  std::string metrics() const { return xoq() + "/metrics"; }
  void write_tier(const std::string &name, const std::string &text) const {
    std::filesystem::create_directories(metrics());
    testing::write_file(metrics() + "/" + name + ".jsonl", text);
  }
  testing::RunResult agent(const std::vector<std::string> &args) const {
    return testing::run_agent(args, testing::in_home(home_.path()));
  }
  // Starts `run` with its error stream in a file and waits for its start line.
  pid_t start_run(const std::string &err_file) const {
    pid_t pid = testing::start_agent({"run"}, home_.path(), err_file);
    EXPECT_TRUE(testing::wait_until([&] {
      return testing::read_file(err_file).find(kStartLine) != std::string::npos;
    })) << testing::read_file(err_file);
    return pid;
  }

  TempDir home_;
};

using Status = AgentHome;

TEST_F(Status, FreshMachine) {
  auto r = agent({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"arch\":\"x86_64\",\"config\":{\"monitoring\":true,\"remote_control\":false},"
                   "\"last_minute\":null,\"minutes\":0,\"os\":\"linux\",\"running\":false,"
                   "\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::read_file(xoq() + "/agent.lock"), "");
  EXPECT_TRUE(std::filesystem::is_directory(metrics()));
  EXPECT_TRUE(std::filesystem::is_empty(metrics()));
}

TEST_F(Status, ReportsTheStoreTheConfigAndARunningAgent) {
  write_tier("1m", lines_for({120, 60, 180}) + "garbage\n");
  ASSERT_EQ(agent({"config", "--remote-control", "on"}).status, 0);
  pid_t run = start_run(home_.file("run.err"));
  auto r = agent({"status"});
  testing::stop_process(run);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"arch\":\"x86_64\",\"config\":{\"monitoring\":true,\"remote_control\":true},"
                   "\"last_minute\":180,\"minutes\":3,\"os\":\"linux\",\"running\":true,"
                   "\"version\":\"0.1.0\"}\n");
}

TEST_F(Status, HomeFolderAsAPlainFile) {
  testing::write_file(xoq(), "");
  auto r = agent({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"arch\":\"x86_64\",\"config\":{\"monitoring\":true,\"remote_control\":false},"
                   "\"last_minute\":null,\"minutes\":null,\"os\":\"linux\",\"running\":false,"
                   "\"version\":\"0.1.0\"}\n");
}

// agent.json and a tier file as what no writer of ours makes: each once
// hung a command or ran it out of memory.
TEST_F(Status, HostileFilesReadAsUnreadableAndNeverFail) {
  const std::string defaults =
      "{\"arch\":\"x86_64\",\"config\":{\"monitoring\":true,\"remote_control\":false},"
      "\"last_minute\":null,\"minutes\":0,\"os\":\"linux\",\"running\":false,"
      "\"version\":\"0.1.0\"}\n";
  const std::string json = xoq() + "/agent.json";
  std::filesystem::create_directories(metrics());
  ASSERT_EQ(::symlink("/dev/zero", (metrics() + "/1m.jsonl").c_str()), 0);
  struct Case {
    const char *what;
    void (*make)(const std::string &path);
  } cases[] = {
      {"a link to /dev/zero",
       [](const std::string &path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
      {"a FIFO", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a 300 MB file",
       [](const std::string &path) {
         testing::write_file(path, "{\"monitoring\":false}");
         ASSERT_EQ(::truncate(path.c_str(), 300 << 20), 0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(json);
    c.make(json);
    auto r = agent({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaults);
    EXPECT_EQ(r.err, "");
    r = agent({"config"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"monitoring\":true,\"remote_control\":false}\n");
    r = agent({"history"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }

  // `run` opens the same store and keeps going.
  std::string err_file = home_.file("run.err");
  pid_t run = start_run(err_file);
  EXPECT_TRUE(testing::process_alive(run));
  EXPECT_EQ(testing::read_file(err_file), kStartLine + xoq() + "\n");
  testing::stop_process(run);
}

using History = AgentHome;

TEST_F(History, OptionsSelectTheTierAndTheBound) {
  write_tier("1m", lines_for({100, 200, 300}));
  write_tier("10m", lines_for({600}));
  write_tier("120m", lines_for({7200}));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::int64_t> printed;
  };
  const Case cases[] = {
      {{"history"}, {100, 200, 300}},
      {{"history", "--tier", "1m"}, {100, 200, 300}},
      {{"history", "--tier", "10m"}, {600}},
      {{"history", "--tier", "120m"}, {7200}},
      {{"history", "--tier", "480m"}, {}},
      {{"history", "--tier", "5m"}, {100, 200, 300}},
      {{"history", "--tier", "1M"}, {100, 200, 300}},
      {{"history", "--tier"}, {100, 200, 300}},
      {{"history", "--since", "200"}, {300}},
      {{"history", "--since", "+199"}, {200, 300}},
      {{"history", "--since", "-5"}, {100, 200, 300}},
      {{"history", "--since", "abc"}, {100, 200, 300}},
      {{"history", "--since"}, {100, 200, 300}},
      {{"history", "--since", "300"}, {}},
      {{"history", "--since", "99999999999999999999"}, {100, 200, 300}},
      {{"history", "--since", "550", "--tier", "10m"}, {600}},
  };
  for (const auto &c : cases) {
    auto r = agent(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lines_for(c.printed)) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(History, MissingStoreIsCreatedAndPrintsNothing) {
  auto r = agent({"history"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::is_directory(metrics()));
}

TEST_F(History, UnopenableStoreFailsWithoutAMessage) {
  std::filesystem::create_directories(xoq());
  testing::write_file(metrics(), "a file");
  auto r = agent({"history"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(History, ReaderClosingThePipeEarlyEndsWithStatus1) {
  // Far more than a pipe holds, so the writer meets the closed pipe.
  std::vector<std::int64_t> ts;
  for (std::int64_t t = 60; t <= 60 * 1500; t += 60) {
    ts.push_back(t);
  }
  write_tier("1m", lines_for(ts));
  auto options = testing::in_home(home_.path());
  options.read_limit = 100;
  auto r = testing::run_agent({"history"}, options);
  EXPECT_EQ(r.status, 1); // not killed by SIGPIPE (141)
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.timed_out);
}

using RunCommand = AgentHome;

TEST_F(RunCommand, RefusesASecondInstance) {
  std::string err_file = home_.file("first.err");
  pid_t first = start_run(err_file);
  EXPECT_EQ(testing::read_file(err_file), kStartLine + xoq() + "\n");

  auto second = agent({"run"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "xoq-agent is already running\n");
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(testing::process_alive(first));
  testing::stop_process(first);

  // The kernel released the lock with the process: a new run starts at once.
  pid_t again = start_run(home_.file("again.err"));
  EXPECT_TRUE(testing::process_alive(again));
  testing::stop_process(again);
}

TEST_F(RunCommand, LockThatCannotBeCreatedCountsAsARunningAgent) {
  testing::write_file(xoq(), "a plain file where the home folder should be");
  auto r = agent({"run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "xoq-agent is already running\n");
}

TEST_F(RunCommand, UncreatableMetricsFolderFails) {
  std::filesystem::create_directories(xoq());
  testing::write_file(metrics(), "a file");
  auto r = agent({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot open " + metrics() + ": File exists (os error 17)\n");
  EXPECT_EQ(r.out, "");
  // The lock went with the process.
  EXPECT_FALSE(agent_running(xoq() + "/agent.lock"));
}

TEST_F(RunCommand, RebuildsTheBucketACrashLeftOutBeforeSampling) {
  std::vector<std::int64_t> minutes;
  for (std::int64_t t = 60; t <= 1260; t += 60) {
    minutes.push_back(t);
  }
  // 1260 completed the bucket ending at 1200; its 10m line never came.
  write_tier("1m", lines_for(minutes));
  write_tier("10m", lines_for({600}));
  pid_t run = start_run(home_.file("run.err"));
  testing::stop_process(run);
  auto lines = test_support::file_lines(metrics() + "/10m.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  auto rebuilt = sample_from_json(lines[1]);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->t, 1200);
  EXPECT_EQ(testing::read_file(home_.file("run.err")), kStartLine + xoq() + "\n");
}

using Ensure = AgentHome;

TEST_F(Ensure, StartsOneDetachedAgentThatLogsToAgentLog) {
  // Orphaned agents become our children, so they can be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string log = xoq() + "/agent.log";
  auto count_starts = [&] {
    std::string text = testing::read_file(log);
    std::size_t n = 0;
    for (auto at = text.find(kStartLine); at != std::string::npos;
         at = text.find(kStartLine, at + 1)) {
      ++n;
    }
    return n;
  };

  auto r = agent({"ensure"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(testing::wait_until([&] { return count_starts() == 1; })) << testing::read_file(log);
  auto agents = testing::find_run_processes(home_.path());
  ASSERT_EQ(agents.size(), 1u);
  pid_t first = agents[0];
  EXPECT_EQ(::getsid(first), first) << "a session of its own";
  EXPECT_NE(::getpgid(first), ::getpgrp());
  auto fd_target = [&](int fd) {
    return std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", first, fd)).string();
  };
  EXPECT_EQ(fd_target(0), "/dev/null");
  EXPECT_EQ(fd_target(1), "/dev/null");
  EXPECT_EQ(fd_target(2), log);

  // While it runs, ensure starts nothing.
  r = agent({"ensure"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::find_run_processes(home_.path()), agents);

  // After it is killed a new one starts although agent.lock stays; the log
  // grows.
  testing::kill_detached(first);
  r = agent({"ensure"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(testing::wait_until([&] { return count_starts() == 2; })) << testing::read_file(log);
  agents = testing::find_run_processes(home_.path());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_NE(agents[0], first);
}

// `xoq-agent ensure 3>&1 | cat`: the caller waits for its pipe to close,
// which must not wait for the agent.
TEST_F(Ensure, InheritedDescriptorsStayBehind) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string exe = testing::agent_binary();
  std::string home_env = "HOME=" + home_.path();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Inherited without close-on-exec, at 3 and at a high number.
    if (::dup2(fds[1], 3) < 0 || ::dup2(fds[1], 200) < 0) {
      ::_exit(126);
    }
    char ensure[] = "ensure";
    char *argv[] = {exe.data(), ensure, nullptr};
    char *envp[] = {home_env.data(), nullptr};
    ::execve(exe.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(
      testing::wait_until([&] { return testing::find_run_processes(home_.path()).size() == 1; }));

  // End of file comes as soon as ensure is gone, while the agent runs on.
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the agent holds the caller's pipe";
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
  auto agents = testing::find_run_processes(home_.path());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(testing::process_alive(agents[0]));
}

} // namespace
} // namespace xoq::agent
