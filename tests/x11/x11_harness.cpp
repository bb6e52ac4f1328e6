#include "x11_harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace xoq::x11::testing {

namespace {

std::vector<char *> cArgs(const std::vector<std::string> &argv) {
  std::vector<char *> out;
  for (const auto &a : argv) {
    out.push_back(const_cast<char *>(a.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> envWith(const std::string &display) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("DISPLAY=", 0) != 0) {
      env.push_back(s);
    }
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

// Forks and execs; in the child `outFd` (or /dev/null) becomes standard
// output and standard error goes to /dev/null.
pid_t spawn(const std::vector<std::string> &argv, const std::string &display, int outFd) {
  auto args = cArgs(argv);
  auto envStrings = envWith(display);
  auto env = cArgs(envStrings);
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(outFd >= 0 ? outFd : null, 1);
  dup2(null, 2);
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL); // nothing outlives a crashed test
  execvpe(args[0], args.data(), env.data());
  _exit(127);
}

int reap(pid_t pid, bool wait) {
  int status = 0;
  pid_t r = waitpid(pid, &status, wait ? 0 : WNOHANG);
  if (r != pid) {
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

CommandResult run(const std::vector<std::string> &argv, const std::string &display,
                  std::chrono::milliseconds timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {};
  }
  pid_t pid = spawn(argv, display, fds[1]);
  close(fds[1]);
  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      reap(pid, true);
      close(fds[0]);
      result.status = -1;
      return result;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  result.status = reap(pid, true);
  return result;
}

Child::Child(const std::vector<std::string> &argv, const std::string &display)
    : pid_(spawn(argv, display, -1)) {}

Child::Child(Child &&o) noexcept : pid_(o.pid_) {
  o.pid_ = -1;
}

Child &Child::operator=(Child &&o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  stop();
}

bool Child::ended(int *status) {
  if (pid_ < 0) {
    return true;
  }
  int s = reap(pid_, false);
  if (s == -2) {
    return false;
  }
  if (status) {
    *status = s;
  }
  pid_ = -1;
  return true;
}

void Child::stop() {
  if (pid_ < 0) {
    return;
  }
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  reap(pid_, true);
  pid_ = -1;
}

Xvfb::Xvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "9", "-noreset",    "-nolisten",
                                   "tcp",  "-screen",    "0", "1920x1080x24"};
  auto args = cArgs(argv);
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (fds[1] == 9) {
      fcntl(9, F_SETFD, 0);
    } else {
      dup2(fds[1], 9);
    }
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) {
      continue;
    }
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') {
      break;
    }
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    kill();
    return;
  }
  display_ = ":" + number;
  run({"xset", "r", "off"}, display_);
}

void Xvfb::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, true);
    pid_ = -1;
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    reap(pid_, true);
    pid_ = -1;
  }
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

} // namespace xoq::x11::testing
