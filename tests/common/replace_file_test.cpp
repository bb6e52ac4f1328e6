#include "common/replace_file.hpp"

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using xoq::replace_file;
using xoq::ReplaceOptions;
using xoq::test_support::read_file;
using xoq::test_support::write_file;

class ReplaceFile : public ::testing::Test {
protected:
  std::string file(const std::string &name) const { return dir_.file(name); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }
  static ReplaceOptions through_links() {
    ReplaceOptions o;
    o.through_symlink = true;
    return o;
  }

  xoq::test_support::TempDir dir_{"xoq-replace"};
};

TEST_F(ReplaceFile, NewFileGetsTheUsualModeAndNoTemporaryStays) {
  mode_t old = ::umask(022);
  auto r = replace_file(file("a"), "new");
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(file("a")), "new");
  EXPECT_EQ(mode_of(file("a")) & 07777, 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"a"});
}

TEST_F(ReplaceFile, KeepsOnlyThePermissionBitsOfTheOldFile) {
  struct Case {
    mode_t before, after;
  } cases[] = {{0600, 0600}, {0640, 0640}, {04755, 0755}, {02770, 0770}, {01777, 0777}};
  for (auto c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.before));
    write_file(file("a"), "old");
    ASSERT_EQ(::chmod(file("a").c_str(), c.before), 0);
    for (const auto &options : {ReplaceOptions{}, through_links()}) {
      ASSERT_TRUE(replace_file(file("a"), "new", options));
      EXPECT_EQ(mode_of(file("a")) & 07777, c.after);
    }
    EXPECT_EQ(read_file(file("a")), "new");
  }
}

TEST_F(ReplaceFile, ThroughASymlinkReplacesTheTargetAndKeepsTheLink) {
  std::filesystem::create_directories(file("dotfiles"));
  write_file(file("dotfiles/real"), "old");
  ASSERT_EQ(::chmod(file("dotfiles/real").c_str(), 04640), 0);
  // A chain: an absolute link to a relative one.
  ASSERT_EQ(::symlink("real", file("dotfiles/rel").c_str()), 0);
  ASSERT_EQ(::symlink(file("dotfiles/rel").c_str(), file("a").c_str()), 0);
  ASSERT_TRUE(replace_file(file("a"), "new", through_links()));
  EXPECT_TRUE(S_ISLNK(mode_of(file("a"))));
  EXPECT_TRUE(S_ISLNK(mode_of(file("dotfiles/rel"))));
  EXPECT_EQ(read_file(file("dotfiles/real")), "new");
  EXPECT_EQ(mode_of(file("dotfiles/real")) & 07777, 0640u);

  // A dangling link: the file is made where it points.
  ASSERT_EQ(::symlink("dotfiles/later", file("b").c_str()), 0);
  ASSERT_TRUE(replace_file(file("b"), "made", through_links()));
  EXPECT_TRUE(S_ISLNK(mode_of(file("b"))));
  EXPECT_EQ(read_file(file("dotfiles/later")), "made");

  // Without the option the link itself is replaced.
  ASSERT_TRUE(replace_file(file("a"), "plain"));
  EXPECT_TRUE(S_ISREG(mode_of(file("a"))));
  EXPECT_EQ(read_file(file("dotfiles/real")), "new");

  // A link to what is no regular file is itself replaced; the FIFO stays.
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo", file("c").c_str()), 0);
  ASSERT_TRUE(replace_file(file("c"), "regular", through_links()));
  EXPECT_TRUE(S_ISREG(mode_of(file("c"))));
  EXPECT_TRUE(S_ISFIFO(mode_of(file("fifo"))));
  EXPECT_EQ(read_file(file("c")), "regular");

  ASSERT_EQ(::symlink("loop", file("loop").c_str()), 0);
  auto looped = replace_file(file("loop"), "x", through_links());
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
}

TEST_F(ReplaceFile, NamedTemporaryIsNeverWrittenThroughALink) {
  write_file(file("victim"), "keep");
  ASSERT_EQ(::symlink(file("victim").c_str(), file("a.tmp").c_str()), 0);
  ReplaceOptions named;
  named.temp_path = file("a.tmp");
  ASSERT_TRUE(replace_file(file("a"), "new", named));
  EXPECT_EQ(read_file(file("victim")), "keep");
  EXPECT_EQ(read_file(file("a")), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "victim"}));
}

TEST_F(ReplaceFile, FailureRemovesTheTemporaryAndKeepsTheOldFile) {
  // The target is a folder: the rename fails after the temporary was made.
  std::filesystem::create_directories(file("a/inside"));
  ReplaceOptions named;
  named.temp_path = file("a.tmp");
  for (const auto &options : {ReplaceOptions{}, named}) {
    auto r = replace_file(file("a"), "new", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_EQ(entries(), std::vector<std::string>{"a"});
  }
}

TEST_F(ReplaceFile, RemovesTemporariesOfDeadWritersOnly) {
  // A child that is gone, and one alive for the whole test.
  pid_t dead = ::fork();
  if (dead == 0) {
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  pid_t alive = ::fork();
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string of_dead = fmt::format("a.{}.tmp", dead);
  const std::string of_alive = fmt::format("a.{}.tmp", alive);
  for (const auto &name : {of_dead, of_alive, std::string("a.x1.tmp"), std::string("b.1.tmp")}) {
    write_file(file(name), "left");
  }
  ASSERT_TRUE(replace_file(file("a"), "new"));
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  auto names = entries();
  EXPECT_EQ(std::count(names.begin(), names.end(), of_dead), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), of_alive), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "a.x1.tmp"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "b.1.tmp"), 1);
}

} // namespace
