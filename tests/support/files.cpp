#include "support/files.hpp"

#include "common/fd.hpp"
#include "common/read_file.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace xoq::test_support {

std::string read_file(const std::string &path) {
  return xoq::read_file(path).value_or(std::string());
}

void write_file(const std::string &path, const std::string &content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd || write_all(fd.get(), content.data(), content.size()) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

bool path_exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> file_lines(const std::string &path) {
  return split_lines(read_file(path));
}

std::vector<std::string> split_lines(const std::string &text) {
  return split_at(text, '\n');
}

std::vector<std::string> split_at(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string::npos) {
      end = text.size();
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

} // namespace xoq::test_support
