#include "probe/child_process.hpp"

#include "common/error.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

extern char **environ;

namespace xoq::probe {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(last_os_error());
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> child_environment(const SpawnOptions &options) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto &[key, value] : options.env) {
      replaced = replaced || key == name;
    }
    if (!replaced) {
      env.push_back(std::move(entry));
    }
  }
  for (const auto &[key, value] : options.env) {
    if (value) {
      env.push_back(key + "=" + *value);
    }
  }
  return env;
}

std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const SpawnOptions &options, char **argv, char **envp, int out,
                             int err, int report) {
  if (options.kill_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  }
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      (!options.inherit_stderr && ::dup2(err, STDERR_FILENO) < 0)) {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(argv[0], argv, envp);
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

} // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  std::optional<int> status;

  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::vector<std::string>, 2> lines;
  std::array<std::size_t, 2> taken{0, 0};
  std::array<bool, 2> ended{false, false};

  // Both ends stay open for the life of the state, so the stop byte can
  // always be written.
  UniqueFd stop_read;
  UniqueFd stop_write;
  std::jthread drain; // last: joined before the members above go

  void collect(std::array<UniqueFd, 2> fds) {
    std::array<std::string, 2> partial;
    for (;;) {
      std::array<pollfd, 3> p{};
      nfds_t n = 0;
      std::array<int, 3> which{};
      for (int s = 0; s < 2; ++s) {
        if (fds[s]) {
          p[n] = pollfd{fds[s].get(), POLLIN, 0};
          which[n++] = s;
        }
      }
      if (n == 0) {
        return;
      }
      p[n] = pollfd{stop_read.get(), POLLIN, 0};
      if (::poll(p.data(), n + 1, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (p[n].revents != 0) {
        return;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (p[i].revents != 0) {
          read_some(which[i], fds[which[i]], partial[which[i]]);
        }
      }
    }
  }

  void read_some(int s, UniqueFd &fd, std::string &partial) {
    char buf[4096];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) {
      return;
    }
    std::lock_guard lock(mutex);
    if (got <= 0) {
      if (!partial.empty()) {
        lines[s].push_back(std::move(partial));
      }
      ended[s] = true;
      fd.reset();
    } else {
      partial.append(buf, static_cast<std::size_t>(got));
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        lines[s].push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
    changed.notify_all();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess &&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!state_) {
    return;
  }
  kill_and_wait(SIGKILL);
  const char byte = 0;
  (void)write_all(state_->stop_write.get(), &byte, 1);
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions &options) {
  if (options.argv.empty()) {
    return std::unexpected(std::string("no program to start"));
  }
  auto out = make_pipe();
  auto err = make_pipe();
  auto stop = make_pipe();
  if (!out || !err || !stop) {
    return std::unexpected(!out ? out.error() : !err ? err.error() : stop.error());
  }
  auto report = make_pipe();
  if (!report) {
    return std::unexpected(report.error());
  }
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = child_environment(options);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(fmt::format("cannot start {}: {}", argv[0], last_os_error()));
  }
  if (pid == 0) {
    exec_child(options, c_argv.data(), c_env.data(), out->write.get(), err->write.get(),
               report->write.get());
  }
  report->write.reset();
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(fmt::format("cannot start {}: {}", argv[0], os_error_text(exec_errno)));
  }
  out->write.reset();
  err->write.reset();
  if (options.inherit_stderr) {
    err->read.reset();
  }
  auto state = std::make_unique<State>();
  state->pid = pid;
  if (options.inherit_stderr) {
    state->ended[1] = true;
  }
  state->stop_read = std::move(stop->read);
  state->stop_write = std::move(stop->write);
  state->drain = std::jthread(
      [s = state.get(),
       fds = std::array<UniqueFd, 2>{std::move(out->read), std::move(err->read)}]() mutable {
        s->collect(std::move(fds));
      });
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const {
  return state_->pid;
}

std::expected<std::string, std::string> ChildProcess::next_line(Stream stream,
                                                                std::chrono::milliseconds timeout) {
  const int s = stream == Stream::out ? 0 : 1;
  std::unique_lock lock(state_->mutex);
  const bool ready = state_->changed.wait_for(lock, timeout, [&] {
    return state_->taken[s] < state_->lines[s].size() || state_->ended[s];
  });
  if (state_->taken[s] < state_->lines[s].size()) {
    return state_->lines[s][state_->taken[s]++];
  }
  return std::unexpected(std::string(ready ? "the output ended" : "no line in time"));
}

std::expected<std::string, std::string>
ChildProcess::wait_for_line(Stream stream, const std::function<bool(const std::string &)> &match,
                            std::chrono::milliseconds timeout) {
  const int s = stream == Stream::out ? 0 : 1;
  std::unique_lock lock(state_->mutex);
  std::size_t seen = 0;
  std::optional<std::string> found;
  auto look = [&] {
    for (; seen < state_->lines[s].size() && !found; ++seen) {
      if (match(state_->lines[s][seen])) {
        found = state_->lines[s][seen];
      }
    }
    return found.has_value() || state_->ended[s];
  };
  state_->changed.wait_for(lock, timeout, look);
  if (found) {
    return *found;
  }
  return std::unexpected(std::string(state_->ended[s] ? "the output ended without the line"
                                                      : "the line did not come in time"));
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
  std::lock_guard lock(state_->mutex);
  return state_->lines[stream == Stream::out ? 0 : 1];
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!state_->status) {
    int status = 0;
    pid_t r = ::waitpid(state_->pid, &status, WNOHANG);
    if (r == state_->pid) {
      state_->status = status;
      break;
    }
    if (r < 0 && errno != EINTR) {
      break;
    }
    if (Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return state_->status;
}

int ChildProcess::kill_and_wait(int signal) {
  if (state_->status) {
    return *state_->status;
  }
  ::kill(state_->pid, signal);
  int status = 0;
  while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  state_->status = status;
  return status;
}

} // namespace xoq::probe
