#include "agent/home.hpp"

#include "common/fs.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace xoq::agent {

std::string home_dir() {
  const char *home = std::getenv("HOME");
  return join_path(home ? std::string(home) : std::string("."), ".xoq");
}

std::optional<UniqueFd> acquire_lock(const std::string &path) {
  std::string parent = parent_path(path);
  if (parent.empty()) {
    return std::nullopt;
  }
  // A folder we cannot create shows up as a failing open below.
  (void)create_dirs(parent);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return std::nullopt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::nullopt;
  }
  return fd;
}

bool agent_running(const std::string &path) {
  if (acquire_lock(path)) {
    return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace xoq::agent
