#include "agent_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace xoq::agent::testing {

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  ::remove(path);
  return 0;
}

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
  std::vector<std::string> args;
  std::optional<std::string> home;
  std::string cwd;
  int in = -1, out = -1, err = -1;
};

pid_t spawn(Spawn s) {
  std::string exe = agent_binary();
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
  auto env_s = child_environment(s.home);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(s.in, 0);
    ::dup2(s.out, 1);
    ::dup2(s.err, 2);
    if (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

} // namespace

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/xoq-agent-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string agent_binary() {
  return std::string(XOQ_BIN_DIR) + "/xoq-agent";
}

RunOptions in_home(const std::string &home) {
  RunOptions o;
  o.home = home;
  return o;
}

RunResult run_agent(const std::vector<std::string> &args, const RunOptions &options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = spawn({args, options.home, options.cwd, null_fd, out[1], err[1]});
  ::close(null_fd);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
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
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto &f : fds) {
    if (f.fd >= 0) {
      ::close(f.fd);
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = decode_status(wstatus);
  return r;
}

pid_t start_agent(const std::vector<std::string> &args, const std::string &home,
                  const std::string &err_file) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  pid_t pid = spawn({args, home, "", null_fd, null_fd, err_fd});
  ::close(null_fd);
  ::close(err_fd);
  return pid;
}

namespace {

std::vector<std::string> split_nul(const std::string &text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

std::vector<pid_t> find_run_processes(const std::string &home) {
  std::vector<pid_t> pids;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    auto args = split_nul(read_file(entry.path() / "cmdline"));
    if (args.size() != 2 || !args[0].ends_with("xoq-agent") || args[1] != "run") {
      continue;
    }
    pid_t pid = std::stoi(name);
    if (contains(split_nul(read_file(entry.path() / "environ")), "HOME=" + home) &&
        process_alive(pid)) {
      pids.push_back(pid);
    }
  }
  return pids;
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

void kill_detached(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_until([&] {
    ::waitpid(pid, nullptr, WNOHANG);
    return !process_alive(pid);
  });
}

void stop_process(pid_t pid) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

} // namespace xoq::agent::testing
