// Test-mode files in a shared folder: a planted link or another user's file
// is refused and left as it was; our own files open as asked.
#include "common/owned_file.hpp"

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xoq {
namespace {

using test_support::read_file;
using test_support::write_file;

constexpr uid_t kOtherUid = 4321;

class OwnedFile : public ::testing::Test {
protected:
  // Someone else's file, as another user would leave it in /tmp.
  void plant_foreign(const std::string &path, const std::string &content) {
    write_file(path, content);
    if (::chown(path.c_str(), kOtherUid, kOtherUid) != 0) {
      GTEST_SKIP() << "planting another user's file needs root";
    }
    ::chmod(path.c_str(), 0666);
  }

  test_support::TempDir temp_{"xoq-owned-file"};
  std::string victim_ = temp_.file("victim");
  std::string path_ = temp_.file("in.log");
};

TEST_F(OwnedFile, RefusesAFinalSymbolicLinkForEveryUseAndLeavesItsTargetAlone) {
  write_file(victim_, "precious\n");
  ASSERT_EQ(::symlink(victim_.c_str(), path_.c_str()), 0);
  for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC, O_RDONLY}) {
    auto fd = open_owned_file(path_, flags);
    ASSERT_FALSE(fd) << flags;
    EXPECT_EQ(fd.error().kind, OwnedFileError::Kind::symlink);
    EXPECT_EQ(fd.error().text,
              path_ + " is a symbolic link; refusing to follow it (name the file itself)");
  }
  auto read = read_owned_file(path_, 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, OwnedFileError::Kind::symlink);
  EXPECT_EQ(read_file(victim_), "precious\n");
}

TEST_F(OwnedFile, RefusesAnotherUsersFileWithoutTruncatingIt) {
  plant_foreign(path_, "theirs\n");
  for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC, O_RDONLY}) {
    auto fd = open_owned_file(path_, flags);
    ASSERT_FALSE(fd) << flags;
    EXPECT_EQ(fd.error().kind, OwnedFileError::Kind::foreignOwner);
    EXPECT_EQ(fd.error().text,
              fmt::format("{} is owned by uid {}, not by this user (uid {}); refusing to use it "
                          "(remove it or choose a path in a folder of your own)",
                          path_, kOtherUid, ::geteuid()));
  }
  EXPECT_EQ(read_owned_file(path_, 100).error().kind, OwnedFileError::Kind::foreignOwner);
  EXPECT_EQ(read_file(path_), "theirs\n");
}

TEST_F(OwnedFile, OpensOurOwnAndRootsFilesAsAsked) {
  // Created afresh: ours, with the mode asked for (before the umask).
  auto created = open_owned_file(path_, O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_EQ(write_all(created->get(), "one\n", 4), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, 0);

  auto appended = open_owned_file(path_, O_WRONLY | O_APPEND);
  ASSERT_TRUE(appended);
  ASSERT_EQ(write_all(appended->get(), "two\n", 4), 0);
  EXPECT_EQ(read_owned_file(path_, 100), "one\ntwo\n");

  auto emptied = open_owned_file(path_, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(read_file(path_), "");

  // Root's files cannot have been planted by another user: /dev/null is the
  // input log's default.
  EXPECT_TRUE(open_owned_file("/dev/null", O_WRONLY | O_APPEND | O_CREAT));
  // A link among the leading folders is the caller's own choice.
  ASSERT_EQ(::symlink(temp_.path().c_str(), temp_.file("via").c_str()), 0);
  EXPECT_TRUE(open_owned_file(temp_.file("via/in.log"), O_RDONLY));
}

TEST_F(OwnedFile, OtherFailuresCarryTheSystemText) {
  auto missing = open_owned_file(temp_.file("none/in.log"), O_WRONLY | O_CREAT);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OwnedFileError::Kind::os);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  auto read = read_owned_file(temp_.file("none"), 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "No such file or directory (os error 2)");
}

TEST_F(OwnedFile, ReadingStopsPastTheLimitAndNeverWaitsOnAFifo) {
  write_file(path_, std::string(200'000, 'x'));
  auto head = read_owned_file(path_, 10);
  ASSERT_TRUE(head);
  EXPECT_GT(head->size(), 10u);
  EXPECT_LT(head->size(), 200'000u);
  ASSERT_EQ(::mkfifo(temp_.file("fifo").c_str(), 0600), 0);
  auto fifo = read_owned_file(temp_.file("fifo"), 10);
  ASSERT_TRUE(fifo) << "no writer: an empty read, not a wait";
  EXPECT_EQ(*fifo, "");
}

} // namespace
} // namespace xoq
