// Where xoq-screen refuses to work: a socket folder others can write to or
// that belongs to someone else, and a planted dry-run log.
#include "screen/dry_run_log.hpp"
#include "screen/listener.hpp"
#include "screen_process.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xoq::screen::testing {
namespace {

constexpr uid_t kOtherUid = 4321;

std::string writable_by_others(const std::string &folder, mode_t mode) {
  return fmt::format("socket folder {} is writable by group or others (mode {:04o}); fix it "
                     "with: chmod go-w {}",
                     folder, mode, folder);
}

struct FolderCase {
  mode_t mode;
  bool accepted;
};

class SocketFolderMode : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SocketFolderMode, OnlyTheOwnerMayWriteUnlessTheFolderIsSticky) {
  TempDir dir;
  const std::string folder = dir.file("run");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), GetParam().mode), 0);
  auto checked = checkSocketFolder(folder);
  if (GetParam().accepted) {
    EXPECT_TRUE(checked) << checked.error();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), writable_by_others(folder, GetParam().mode));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SocketFolderMode,
    ::testing::Values(FolderCase{0700, true}, FolderCase{0755, true}, FolderCase{0777, false},
                      FolderCase{01777, true}, FolderCase{0770, false}, FolderCase{0720, false},
                      FolderCase{0702, false}, FolderCase{01770, true}, FolderCase{0750, true}),
    [](const auto &info) { return fmt::format("mode{:04o}", info.param.mode); });

TEST(SocketFolderOwner, AnotherUsersFolderIsRefusedRootsIsNot) {
  TempDir dir;
  const std::string folder = dir.file("theirs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_TRUE(checkSocketFolder("/")) << "root's folder";
  if (::chown(folder.c_str(), kOtherUid, kOtherUid) != 0) {
    GTEST_SKIP() << "making another user's folder needs root";
  }
  auto checked = checkSocketFolder(folder);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            fmt::format("socket folder {} is owned by uid {}, not by this user (uid {}) or root; "
                        "choose another with --socket",
                        folder, kOtherUid, ::geteuid()));
}

// What the program said besides the line naming the desktop it chose.
std::vector<std::string> without_desktop_line(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string &line) { return line.starts_with("desktop: "); });
  return lines;
}

TEST(SocketFolderProgram, ARefusedFolderEndsWithStatusOneAndNoSocket) {
  TempDir dir;
  const std::string folder = dir.file("open");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string path = folder + "/s.sock";
  { std::ofstream(path) << "someone else's"; }
  const auto refused = run_screen({"serve", "--socket", path, "--test-pattern"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(without_desktop_line(refused.out),
            std::vector<std::string>{writable_by_others(folder, 0777)});
  EXPECT_EQ(read_file(path), "someone else's") << "nothing is removed there";

  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  auto sticky = Server::start({"--socket", path, "--test-pattern"}, dir.path());
  ASSERT_TRUE(sticky) << sticky.error();
  EXPECT_TRUE(probe::connect_screen_socket(path, patience));
}

// Under an open umask the folder it makes is owner-only; one already there
// with that mode is refused.
TEST(SocketFolderProgram, TheDefaultFolderUnderAnOpenUmask) {
  TempDir home;
  const std::string folder = home.file(".xoq");
  {
    auto server = Server::start({"--test-pattern"}, home.path(), "umask 000;");
    ASSERT_TRUE(server) << server.error();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  probe::SpawnOptions spawn;
  spawn.argv = {"/bin/sh", "-c", "umask 000; exec '" + screen_binary() + "' serve --test-pattern"};
  spawn.env = {{"HOME", home.path()}, {"DISPLAY", std::nullopt}};
  auto child = probe::ChildProcess::spawn(spawn);
  ASSERT_TRUE(child) << child.error();
  const auto status = child->wait_exit(patience);
  ASSERT_TRUE(status) << "it ends by itself";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(without_desktop_line(child->lines(probe::ChildProcess::Stream::out)),
            std::vector<std::string>{writable_by_others(folder, 0777)});
}

enum class Plant { symlink, foreign };

TEST(DryRunLogFile, APlantedFileIsRefusedWithALineAndLeftAlone) {
  for (Plant how : {Plant::symlink, Plant::foreign}) {
    TempDir dir;
    const std::string path = dir.file("input.log");
    const std::string victim = dir.file("victim");
    { std::ofstream(victim) << "precious\n"; }
    std::string why;
    if (how == Plant::symlink) {
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
      why = path + " is a symbolic link; refusing to follow it (name the file itself)";
    } else {
      { std::ofstream(path) << "theirs\n"; }
      if (::chown(path.c_str(), kOtherUid, kOtherUid) != 0) {
        GTEST_SKIP() << "planting another user's file needs root";
      }
      why = fmt::format("{} is owned by uid {}, not by this user (uid {}); refusing to use it "
                        "(remove it or choose a path in a folder of your own)",
                        path, kOtherUid, ::geteuid());
    }
    ::testing::internal::CaptureStdout();
    auto log = DryRunLog::open(path);
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(log);
    EXPECT_EQ(printed, why + "\n");
    EXPECT_EQ(read_file(victim), "precious\n");
    if (how == Plant::foreign) {
      EXPECT_EQ(read_file(path), "theirs\n") << "not emptied";
    }
  }
}

TEST(DryRunLogFile, OurOwnFileIsEmptiedAndWritten) {
  TempDir dir;
  const std::string path = dir.file("input.log");
  { std::ofstream(path) << "earlier session\n"; }
  auto log = DryRunLog::open(path);
  ASSERT_TRUE(log);
  log->write("key 0 down 0");
  EXPECT_EQ(read_file(path), "key 0 down 0\n");
}

} // namespace
} // namespace xoq::screen::testing
