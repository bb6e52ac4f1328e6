#include "common/replace_file.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace xoq {

namespace {

using Result = std::expected<void, std::string>;

Result failure(int err) {
  return std::unexpected(os_error_text(err));
}

// Where a chain of symbolic links ends; a missing end is where the new file
// goes.
std::expected<std::string, std::string> link_end(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return path;
      }
      return std::unexpected(last_os_error());
    }
    if (!S_ISLNK(st.st_mode)) {
      return path;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) {
      return std::unexpected(last_os_error());
    }
    if (static_cast<std::size_t>(n) >= sizeof buf) {
      return std::unexpected(os_error_text(ENAMETOOLONG));
    }
    std::string next(buf, static_cast<std::size_t>(n));
    std::string parent = parent_path(path);
    path = next.starts_with('/') || parent.empty() ? next : join_path(parent, next);
  }
  return std::unexpected(os_error_text(ELOOP));
}

std::string base_name(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string &path) {
  std::string parent = parent_path(path);
  if (!parent.empty()) {
    return parent;
  }
  return path.starts_with('/') ? "/" : ".";
}

// The permission bits of the file being replaced; nothing for a new file.
std::optional<mode_t> kept_mode(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return st.st_mode & 0777;
}

Result fill(int fd, std::string_view content, std::optional<mode_t> mode) {
  if (mode && ::fchmod(fd, *mode) != 0) {
    return failure(errno);
  }
  if (int err = write_all(fd, content.data(), content.size()); err != 0) {
    return failure(err);
  }
  if (::fsync(fd) != 0) {
    return failure(errno);
  }
  return {};
}

// Opens `temp` for writing, truncated; a link planted under its name is
// removed rather than written through.
UniqueFd create_fresh(const std::string &temp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(temp.c_str(), kFlags, 0666));
  if (!fd && errno == ELOOP && ::unlink(temp.c_str()) == 0) {
    fd = UniqueFd(::open(temp.c_str(), kFlags | O_EXCL, 0666));
  }
  return fd;
}

// Moves the finished temporary file over the target and makes the new name
// durable; the temporary file goes on failure.
Result install(const std::string &temp, const std::string &target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure(err);
  }
  UniqueFd dir(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    (void)::fsync(dir.get());
  }
  return {};
}

Result replace_through_named(const std::string &temp, const std::string &target,
                             std::string_view content, std::optional<mode_t> mode) {
  UniqueFd fd = create_fresh(temp);
  if (!fd) {
    return failure(errno);
  }
  auto filled = fill(fd.get(), content, mode);
  if (filled && ::close(fd.release()) != 0) {
    filled = failure(errno);
  }
  if (!filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  return install(temp, target);
}

// Gives the unnamed file `fd` the name `temp`. Through /proc works for every
// user; AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH but no /proc.
bool link_unnamed(int fd, const std::string &temp) {
  (void)::unlink(temp.c_str());
  std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  return ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0;
}

// Nothing when the file system has no unnamed files (the caller then writes
// a named one); otherwise the outcome.
std::optional<Result> replace_through_unnamed(const std::string &temp, const std::string &target,
                                              std::string_view content,
                                              std::optional<mode_t> mode) {
  UniqueFd fd(::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) {
    int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
      return std::nullopt;
    }
    return failure(err);
  }
  if (auto filled = fill(fd.get(), content, mode); !filled) {
    return filled;
  }
  if (!link_unnamed(fd.get(), temp)) {
    return std::nullopt;
  }
  return install(temp, target);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes "<name>.<pid>.tmp" files of writers that are no longer alive.
void remove_stale_temps(const std::string &folder, const std::string &name) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    return;
  }
  const std::string prefix = name + ".";
  while (const dirent *e = ::readdir(dir.get())) {
    std::string_view entry = e->d_name;
    if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) {
      continue;
    }
    std::string_view digits = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (!all_digits(digits) || ec != std::errc() || end != digits.data() + digits.size() ||
        pid <= 0 || pid == ::getpid()) {
      continue;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      (void)::unlinkat(::dirfd(dir.get()), e->d_name, 0);
    }
  }
}

} // namespace

std::expected<void, std::string> replace_file(const std::string &path, std::string_view content,
                                              const ReplaceOptions &options) {
  std::string target = path;
  if (options.through_symlink) {
    auto end = link_end(path);
    if (!end) {
      return std::unexpected(end.error());
    }
    // Only a regular file (or none) is replaced through the link: renaming
    // over a device such as /dev/zero, or a FIFO, is never what was meant.
    struct stat st {};
    if (::lstat(end->c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
      target = std::move(*end);
    }
  }
  std::optional<mode_t> mode = kept_mode(target);
  if (options.temp_path) {
    return replace_through_named(*options.temp_path, target, content, mode);
  }
  std::string name = base_name(target);
  remove_stale_temps(folder_of(target), name);
  std::string temp = join_path(parent_path(target), fmt::format("{}.{}.tmp", name, ::getpid()));
  if (auto done = replace_through_unnamed(temp, target, content, mode)) {
    return *done;
  }
  return replace_through_named(temp, target, content, mode);
}

} // namespace xoq
