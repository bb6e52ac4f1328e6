#include "support/process.hpp"

#include "common/fd.hpp"
#include "support/files.hpp"
#include "support/wait_until.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace xoq::test_support {

namespace {

std::vector<std::string> child_environment(const std::optional<std::string> &home) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) {
      env.emplace_back(*e);
    }
  }
  if (home) {
    env.push_back("HOME=" + *home);
  }
  return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (auto &s : strings) {
    p.push_back(s.data());
  }
  p.push_back(nullptr);
  return p;
}

int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return WEXITSTATUS(wstatus);
  }
  return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
}

struct Spawn {
  std::vector<std::string> argv;
  std::optional<std::string> home;
  std::string cwd;
  int in = -1, out = -1, err = -1;
};

pid_t spawn(Spawn s) {
  auto env_s = child_environment(s.home);
  auto argv = pointers(s.argv);
  auto envp = pointers(env_s);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(s.in, 0);
    ::dup2(s.out, 1);
    ::dup2(s.err, 2);
    if (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

UniqueFd open_fd(const std::string &path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
}

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads both streams into `r` until they close, the read limit is hit or
// the deadline passes (then the child is killed).
void collect(pid_t pid, Pipe &out, Pipe &err, const RunOptions &options, RunResult &r) {
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  UniqueFd *owners[2] = {&out.read, &err.read};
  std::string *sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      return;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
      bool limit_hit = i == 0 && options.read_limit && r.out.size() >= *options.read_limit;
      if (n <= 0 || limit_hit) {
        owners[i]->reset();
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

} // namespace

RunOptions in_home(const std::string &home) {
  RunOptions o;
  o.home = home;
  return o;
}

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  pid_t pid;
  {
    UniqueFd null_fd = open_fd("/dev/null", O_RDONLY);
    pid = spawn({argv, options.home, options.cwd, null_fd.get(), out.write.get(), err.write.get()});
  }
  out.write.reset();
  err.write.reset();
  RunResult r;
  collect(pid, out, err, options, r);
  out.read.reset();
  err.read.reset();
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = decode_status(wstatus);
  return r;
}

pid_t start_program(const std::vector<std::string> &argv, const std::string &home,
                    const std::string &err_file) {
  UniqueFd null_fd = open_fd("/dev/null", O_RDWR);
  UniqueFd err_fd = open_fd(err_file, O_WRONLY | O_CREAT | O_APPEND);
  return spawn({argv, home, "", null_fd.get(), null_fd.get(), err_fd.get()});
}

bool process_alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) {
    return false;
  }
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

void stop_process(pid_t pid) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void kill_detached(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_until(
      [&] {
        ::waitpid(pid, nullptr, WNOHANG);
        return !process_alive(pid);
      },
      std::chrono::milliseconds(30000), std::chrono::milliseconds(20));
}

std::size_t count_entries(const std::string &folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

ProcessResources resources_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {count_entries(proc + "/fd"), count_entries(proc + "/task")};
}

} // namespace xoq::test_support
