#include "common/fs.hpp"

#include "common/error.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace xoq {

namespace {

bool is_dir(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::expected<void, std::string> create_dirs(const std::string &path) {
  if (path.empty()) {
    return {};
  }
  if (::mkdir(path.c_str(), 0777) == 0) {
    return {};
  }
  int err = errno;
  if (err == EEXIST && is_dir(path)) {
    return {};
  }
  if (err != ENOENT) {
    return std::unexpected(os_error_text(err));
  }
  std::string parent = parent_path(path);
  if (parent.empty() || parent == path) {
    return std::unexpected(os_error_text(err));
  }
  if (auto r = create_dirs(parent); !r) {
    return r;
  }
  if (::mkdir(path.c_str(), 0777) == 0) {
    return {};
  }
  err = errno;
  if (err == EEXIST && is_dir(path)) {
    return {};
  }
  return std::unexpected(os_error_text(err));
}

std::string join_path(const std::string &base, const std::string &name) {
  if (base.empty()) {
    return name;
  }
  if (base.back() == '/') {
    return base + name;
  }
  return base + "/" + name;
}

std::string parent_path(const std::string &path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  auto slash = p.rfind('/');
  if (slash == std::string::npos) {
    return "";
  }
  if (slash == 0) {
    return p.size() > 1 ? "/" : "";
  }
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') {
    parent.pop_back();
  }
  return parent;
}

} // namespace xoq
