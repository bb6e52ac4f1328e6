#include "common/error.hpp"
#include "common/fs.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

TEST(OsError, NamesDescriptionAndNumber) {
  EXPECT_EQ(xoq::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(xoq::os_error_text(EFBIG), "File too large (os error 27)");
}

TEST(Paths, JoinAndParent) {
  struct Case {
    const char *base, *name, *joined;
  } joins[] = {{"", ".xoq", ".xoq"},
               {"/home/u", ".xoq", "/home/u/.xoq"},
               {"/", ".xoq", "/.xoq"},
               {"/home/u/", ".xoq", "/home/u/.xoq"}};
  for (const auto &c : joins) {
    EXPECT_EQ(xoq::join_path(c.base, c.name), c.joined);
  }
  struct PCase {
    const char *path, *parent;
  } parents[] = {{"", ""}, {"/", ""}, {"a", ""}, {"/a", "/"}, {"/a/b", "/a"}, {"a/b/", "a"}};
  for (const auto &c : parents) {
    EXPECT_EQ(xoq::parent_path(c.path), c.parent) << c.path;
  }
}

TEST(CreateDirs, MakesAncestorsAndRefusesFiles) {
  xoq::test_support::TempDir dir("xoq-fs");
  const std::string &root = dir.path();
  ASSERT_TRUE(xoq::create_dirs(root + "/a/b/c"));
  struct stat st {};
  ASSERT_EQ(stat((root + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(xoq::create_dirs(root + "/a/b/c")) << "existing folder is fine";

  xoq::test_support::write_file(root + "/file", "x");
  auto r = xoq::create_dirs(root + "/file/sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

} // namespace
