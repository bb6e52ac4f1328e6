// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <string>
#include <string_view>

namespace xoq::test_support {

// Created under TMPDIR (or /tmp) as `<prefix>-XXXXXX`; throws when it cannot be.
class TempDir {
public:
  explicit TempDir(std::string_view prefix = "xoq-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace xoq::test_support
