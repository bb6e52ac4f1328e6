#include "sway_harness.hpp"

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/wait_until.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char **environ;

namespace xoq::wlroots::testing {

bool dropRoot() {
  if (::geteuid() != 0) {
    return true;
  }
  return ::setgroups(0, nullptr) == 0 &&
         ::setresgid(kUnprivileged, kUnprivileged, kUnprivileged) == 0 &&
         ::setresuid(kUnprivileged, kUnprivileged, kUnprivileged) == 0;
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  return test_support::wait_until(done, timeout, 20ms);
}

namespace {

std::string readAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Entries of `dir` whose names start with `prefix` and do not end in ".lock".
std::vector<std::string> entries(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> out;
  DIR *d = ::opendir(dir.c_str());
  if (!d) {
    return out;
  }
  while (dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0 && !name.ends_with(".lock")) {
      out.push_back(name);
    }
  }
  ::closedir(d);
  return out;
}

// argv[0] looked up on PATH: the test helpers run programs by path.
std::vector<std::string> resolved(std::vector<std::string> argv) {
  if (argv.empty() || argv[0].find('/') != std::string::npos) {
    return argv;
  }
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + argv[0];
    if (::access(candidate.c_str(), X_OK) == 0) {
      argv[0] = candidate;
      break;
    }
  }
  return argv;
}

} // namespace

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const std::string &outFile) {
  std::vector<std::string> envStrings;
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    bool overridden = false;
    for (const std::string &o : env) {
      overridden = overridden || kv.substr(0, kv.find('=') + 1) == o.substr(0, o.find('=') + 1);
    }
    if (!overridden) {
      envStrings.push_back(kv);
    }
  }
  for (const std::string &o : env) {
    if (!o.ends_with('=')) { // "NAME=" unsets
      envStrings.push_back(o);
    }
  }
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char *> envp;
  for (const std::string &e : envStrings) {
    envp.push_back(const_cast<char *>(e.c_str()));
  }
  envp.push_back(nullptr);
  std::string errFile = outFile == "/dev/null" ? outFile : outFile + ".err";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // nothing outlives a crashed test
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Child::Child(Child &&o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

Child &Child::operator=(Child &&o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Child::~Child() {
  stop();
}

bool Child::ended() {
  if (pid_ <= 0) {
    return true;
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return true;
  }
  return false;
}

void Child::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Sway::Sway(int outputs, const Sway *parent) {
  runtime_ = dir_.file("run");
  ::mkdir(runtime_.c_str(), 0700);
  std::string config = dir_.file("config");
  {
    std::ofstream c(config);
    c << "default_border none\nxwayland disable\noutput * bg #203040 solid_color\n";
  }
  std::vector<std::string> env = {
      "XDG_RUNTIME_DIR=" + runtime_,
      "HOME=" + dir_.path(),
      "WLR_LIBINPUT_NO_DEVICES=1",
      "WLR_RENDERER=pixman",
  };
  if (parent) {
    env.push_back("SWAYSOCK=");
    env.push_back("WLR_BACKENDS=wayland");
    env.push_back("WLR_WL_OUTPUTS=" + std::to_string(outputs));
    env.push_back("WAYLAND_DISPLAY=" + parent->socketPath());
  } else {
    env.push_back("WLR_BACKENDS=headless");
    env.push_back("WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs));
    env.push_back("WAYLAND_DISPLAY=");
    env.push_back("SWAYSOCK=");
  }
  sway_ = Child({"sway", "-c", config}, env, dir_.file("sway.log"));
  bool up = waitFor(
      [&] {
        auto ipc = entries(runtime_, "sway-ipc.");
        auto wl = entries(runtime_, "wayland-");
        if (ipc.empty() || wl.empty()) {
          return sway_.ended();
        }
        ipc_ = runtime_ + "/" + ipc.front();
        display_ = wl.front();
        return true;
      },
      30s);
  if (!up || display_.empty()) {
    display_.clear();
    return;
  }
  // Ready once it answers on its IPC socket.
  bool answers = waitFor(
      [&] {
        return runPeer({"swaymsg", "-s", ipc_, "-t", "get_version"}).status == 0 || sway_.ended();
      },
      30s);
  if (!answers || sway_.ended()) {
    display_.clear();
  }
}

Sway::~Sway() {
  sway_.stop();
}

void Sway::use() const {
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
  ::setenv("SWAYSOCK", ipc_.c_str(), 1);
}

std::string Sway::log() const {
  return readAll(dir_.file("sway.log.err"));
}

void Sway::kill() {
  sway_.stop();
}

bool Sway::command(const std::string &cmd) const {
  auto r = runPeer({"swaymsg", "-s", ipc_, cmd});
  return r.status == 0 && r.out.find("\"success\": false") == std::string::npos;
}

bool Sway::paint(const std::string &output, const std::string &hex) const {
  if (!command("output " + output + " bg " + hex + " solid_color")) {
    return false;
  }
  // swaybg draws it a little later: done once grim sees it.
  int want = std::stoi(hex.substr(1), nullptr, 16);
  return waitFor([&] {
    auto p = pixel(output, 0, 0);
    return p && p->r == (want >> 16) && p->g == ((want >> 8) & 0xff) && p->b == (want & 0xff);
  });
}

std::optional<Rgb> Sway::pixel(const std::string &output, int x, int y) const {
  use();
  auto r = runPeer({"grim", "-o", output, "-t", "ppm", "-"});
  if (r.status != 0) {
    return std::nullopt;
  }
  std::istringstream in(r.out);
  std::string magic;
  int w = 0;
  int h = 0;
  int max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || x >= w || y >= h) {
    return std::nullopt;
  }
  std::size_t at = static_cast<std::size_t>(in.tellg()) + (static_cast<std::size_t>(y) * w + x) * 3;
  if (at + 3 > r.out.size()) {
    return std::nullopt;
  }
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(r.out[at + i]); };
  return Rgb{byte(0), byte(1), byte(2)};
}

PeerResult runPeer(const std::vector<std::string> &argv, const std::string &input,
                   std::chrono::milliseconds timeout) {
  std::vector<std::string> args = resolved(argv);
  if (!input.empty()) {
    // Fed through a file: the test process helpers give children no stdin.
    std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/peer-input";
    std::ofstream(path, std::ios::binary) << input;
    std::vector<std::string> command = args;
    args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + path};
    args.insert(args.end(), command.begin(), command.end());
  }
  test_support::RunOptions o;
  o.timeout = timeout;
  auto r = test_support::run_program(args, o);
  return {r.status, r.out};
}

Wev::Wev(const std::string &dir) : file_(dir + "/wev.out") {
  child_ = Child({"stdbuf", "-oL", "wev"}, {}, file_);
}

std::string Wev::output() const {
  return readAll(file_);
}

bool Wev::saw(const std::string &needle, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return output().find(needle) != std::string::npos; }, timeout);
}

} // namespace xoq::wlroots::testing
