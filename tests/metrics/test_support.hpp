#pragma once

#include "metrics/sample.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace xoq::test {

// A fresh folder under /tmp, removed with everything in it when it goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// The file split at line feeds; a last line without one is included.
std::vector<std::string> file_lines(const std::string &path);

// A sample with every field set; `cpu` lets a test tell samples apart.
Sample make_sample(std::int64_t t, double cpu = 10.0);

// Lines of `samples` as the store writes them.
std::string lines_of(const std::vector<Sample> &samples);

} // namespace xoq::test
