#include "screen/listener.hpp"

#include "common/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace xoq::screen {
namespace {

std::string cannotListen(const std::string &path, int err) {
  return "cannot listen on " + path + ": " + std::strerror(err);
}

} // namespace

std::expected<void, std::string> checkSocketFolder(const std::string &folder) {
  const std::string shown = folder.empty() ? "." : folder;
  struct stat st {};
  if (::stat(shown.c_str(), &st) != 0) {
    return {};
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return std::unexpected(fmt::format("socket folder {} is owned by uid {}, not by this user "
                                       "(uid {}) or root; choose another with --socket",
                                       shown, st.st_uid, me));
  }
  // Anyone who may write the folder could swap the socket for their own.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return std::unexpected(fmt::format("socket folder {} is writable by group or others "
                                       "(mode {:04o}); fix it with: chmod go-w {}",
                                       shown, st.st_mode & 07777, shown));
  }
  return {};
}

std::expected<UniqueFd, std::string> listenOn(const std::string &path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > maxSocketPathBytes) {
    return std::unexpected("socket path too long: " + path);
  }
  // A failure to create the folder shows up as the bind failure. The
  // socket's own folder, when made here, is owner-only whatever the umask,
  // so the check below never refuses a folder of our own making.
  const std::string folder = parent_path(path);
  if (!folder.empty()) {
    (void)create_dirs(parent_path(folder));
    (void)::mkdir(folder.c_str(), 0700);
  }
  if (auto safe = checkSocketFolder(folder); !safe) {
    return std::unexpected(safe.error());
  }
  ::unlink(path.c_str());
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!fd) {
    return std::unexpected(cannotListen(path, errno));
  }
  // The socket file takes its mode from the umask at bind; a umask of 0177
  // keeps it from ever being reachable by others, whatever the caller's umask.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(previous);
  if (bound != 0) {
    return std::unexpected(cannotListen(path, bindErr));
  }
  if (::listen(fd.get(), 4) != 0) {
    return std::unexpected(cannotListen(path, errno));
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

void acceptForever(int listener, const std::function<void(UniqueFd)> &serve) {
  for (;;) {
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources: do not spin while sessions wind down.
        ::usleep(10'000);
      }
      continue;
    }
    serve(std::move(conn));
  }
}

} // namespace xoq::screen
