#include "common/read_file.hpp"

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(ReadFile, ReadsEverythingAcrossManyReadsAndStopsPastTheLimit) {
  xoq::test_support::TempDir dir("xoq-read-file");
  const std::string path = dir.file("data");
  // Longer than one read buffer, with NUL bytes kept.
  std::string content(200'000, 'x');
  content[70'000] = '\0';
  xoq::test_support::write_file(path, content);
  EXPECT_EQ(xoq::read_file(path), content);

  auto head = xoq::read_file(path, 10);
  ASSERT_TRUE(head);
  EXPECT_GT(head->size(), 10u) << "longer than the limit says the file is longer";
  EXPECT_LT(head->size(), content.size());
  EXPECT_EQ(*head, content.substr(0, head->size()));

  xoq::test_support::write_file(path, "");
  EXPECT_EQ(xoq::read_file(path), "");
}

TEST(ReadFile, FailsWithTheSystemText) {
  xoq::test_support::TempDir dir("xoq-read-file");
  auto missing = xoq::read_file(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = xoq::read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

// Each of these once hung the reader, or read until memory ran out.
TEST(ReadFile, RefusesWhatIsNoRegularFileWithoutBlocking) {
  xoq::test_support::TempDir dir("xoq-read-file");
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A FIFO with a writer that never writes: a blocking read would wait.
  int writer = ::open(dir.file("fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  for (const char *name : {"zero", "fifo"}) {
    SCOPED_TRACE(name);
    auto r = xoq::read_file(dir.file(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a regular file");
  }
  ::close(writer);
}

TEST(ReadFile, IntoKeepsSpareRoomAndStopsPastTheLimit) {
  xoq::test_support::TempDir dir("xoq-read-file");
  const std::string path = dir.file("data");
  xoq::test_support::write_file(path, std::string(300'000, 'y'));
  std::string text = "old";
  ASSERT_TRUE(xoq::read_file_into(path, text, {.limit = 100'000, .spare = 64}));
  EXPECT_EQ(text.size(), 100'001u);
  EXPECT_GE(text.capacity(), text.size() + 64);
  ASSERT_TRUE(xoq::read_file_into(path, text, {.limit = SIZE_MAX, .spare = 64}));
  EXPECT_EQ(text, std::string(300'000, 'y'));
  EXPECT_GE(text.capacity(), text.size() + 64);
}

} // namespace
