#include "common/read_file.hpp"

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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

} // namespace
