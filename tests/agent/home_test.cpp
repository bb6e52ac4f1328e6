#include "agent/home.hpp"
#include "agent_process.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xoq::agent {
namespace {

using testing::TempDir;

// Restores HOME when the test ends.
class HomeEnv : public ::testing::Test {
protected:
  void SetUp() override {
    const char *h = std::getenv("HOME");
    saved_ = h ? std::optional<std::string>(h) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeEnv, HomeDirJoinsHomeWithDotXoq) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann/.xoq"},
      {"/home/ann/", "/home/ann/.xoq"},
      {"/", "/.xoq"},
      {"", ".xoq"},
      {std::nullopt, "./.xoq"},
      {"rel", "rel/.xoq"},
  };
  for (const auto &c : cases) {
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(home_dir(), c.expected) << c.home.value_or("(unset)");
  }
}

TEST(Lock, ProbeOfAMissingFolderCreatesItAndAnEmptyLockFile) {
  TempDir dir;
  std::string lock = dir.file("a/b/.xoq/agent.lock");
  EXPECT_FALSE(agent_running(lock));
  EXPECT_TRUE(testing::path_exists(lock));
  EXPECT_EQ(testing::read_file(lock), "");
}

TEST(Lock, PathsWithoutAParentOrInsideAPlainFileAreNotLocked) {
  TempDir dir;
  testing::write_file(dir.file("plain"), "x");
  EXPECT_FALSE(acquire_lock(""));
  EXPECT_FALSE(acquire_lock("agent.lock"));
  EXPECT_FALSE(acquire_lock(dir.file("plain/agent.lock")));
  // The lock cannot be taken, but no lock file exists either.
  EXPECT_FALSE(agent_running(dir.file("plain/agent.lock")));
}

TEST(Lock, HeldByAnotherProcessUntilItDies) {
  TempDir dir;
  std::string lock = dir.file(".xoq/agent.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto fd = acquire_lock(lock);
    char ok = fd ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // Bounded: the parent kills us long before this ends.
    for (int i = 0; i < 600; ++i) {
      ::sleep(1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');

  EXPECT_TRUE(agent_running(lock));
  EXPECT_FALSE(acquire_lock(lock));

  testing::stop_process(child);
  EXPECT_FALSE(agent_running(lock));
  EXPECT_TRUE(testing::path_exists(lock));
  auto mine = acquire_lock(lock);
  EXPECT_TRUE(mine);
}

} // namespace
} // namespace xoq::agent
