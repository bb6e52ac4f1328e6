#include "agent/ensure.hpp"

#include "agent/home.hpp"
#include "agent/internal_failure.hpp"
#include "agent/output.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"

#include <cerrno>
#include <climits>
#include <expected>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <unistd.h>

namespace xoq::agent {

namespace {

std::expected<std::string, std::string> own_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) {
    return std::unexpected(last_os_error());
  }
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    return std::unexpected(os_error_text(ENAMETOOLONG));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// In the child between fork and exec: only async-signal-safe calls. Reports
// the errno of a failed exec through `report` (close-on-exec, so a
// successful exec closes it without a byte).
[[noreturn]] void exec_child(const std::string &exe, int null_fd, int log_fd, int report) {
  (void)::setsid();
  int err = 0;
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
      (log_fd >= 0 && ::dup2(log_fd, STDERR_FILENO) < 0)) {
    err = errno;
  } else {
    // Whatever the caller left open (a pipe it waits on, for one) must not
    // live on in the agent.
    close_descriptors_from(3, report);
    char run[] = "run";
    char *argv[] = {const_cast<char *>(exe.c_str()), run, nullptr};
    ::execv(exe.c_str(), argv);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Starts the detached agent; the error is the system error text.
std::expected<void, std::string> start_agent(const std::string &exe, const UniqueFd &log) {
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) {
    return std::unexpected(last_os_error());
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(last_os_error());
  }
  UniqueFd report_read(fds[0]);
  UniqueFd report_write(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(last_os_error());
  }
  if (pid == 0) {
    exec_child(exe, null_fd.get(), log.get(), report_write.get());
  }
  report_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return std::unexpected(os_error_text(err));
  }
  return {};
}

} // namespace

int ensure_command() {
  std::string home = home_dir();
  if (agent_running(join_path(home, "agent.lock"))) {
    return 0;
  }
  auto exe = own_path();
  if (!exe) {
    internal_failure(fmt::format("own path: {}", exe.error()));
  }
  (void)create_dirs(home);
  UniqueFd log(::open(join_path(home, "agent.log").c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (auto started = start_agent(*exe, log); !started) {
    print_error_line(fmt::format("cannot start: {}", started.error()));
    return 1;
  }
  return 0;
}

} // namespace xoq::agent
