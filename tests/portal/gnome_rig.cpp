#include "gnome_rig.hpp"

#include "screen/platform/portal/bus.hpp"
#include "support/files.hpp"
#include "support/wait_until.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace xoq::portal::testing {

namespace {

const char *kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@RUN@/bus</listen>
  <auth>EXTERNAL</auth>
  @SERVICES@
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

} // namespace

UserProcess::UserProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &errFile) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> full = {"/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(kUser),
                                   "--regid=" + std::to_string(kUser),
                                   "--clear-groups",
                                   "/usr/bin/env",
                                   "-i"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char *> args;
  for (auto &a : full) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err >= 0 ? err : out[1], 2);
    setpgid(0, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

UserProcess::~UserProcess() {
  if (in_ >= 0) {
    close(in_);
  }
  if (out_ >= 0) {
    close(out_);
  }
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void UserProcess::send(const std::string &line) {
  std::string l = line + "\n";
  if (in_ >= 0) {
    (void)!write(in_, l.data(), l.size());
  }
}

std::optional<std::string> UserProcess::line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) {
      return std::nullopt;
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string UserProcess::output(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  return std::exchange(buffered_, std::string());
}

int UserProcess::finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  int status = -1;
  bool done = test_support::wait_until(
      [&] {
        int s = 0;
        if (waitpid(pid_, &s, WNOHANG) == pid_) {
          status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          return true;
        }
        return false;
      },
      timeout, 20ms);
  if (done) {
    pid_ = -1;
  }
  return done ? status : -1;
}

GnomeRig::GnomeRig(Portal portal) {
  chmod(base().c_str(), 0755);
  for (const std::string &d : {runtimeDir(), home()}) {
    mkdir(d.c_str(), 0700);
    if (chown(d.c_str(), kUser, kUser) != 0) {
      failure_ = "cannot hand " + d + " to the test user";
      return;
    }
  }
  // Only the portal's own service files: nothing else may be started by
  // the bus, and without the portal nothing answers at all.
  std::string services;
  if (portal != Portal::none) {
    services = "<servicedir>/usr/share/dbus-1/services</servicedir>";
  }
  std::string config = base() + "/bus.conf";
  test_support::write_file(
      config, replaced(replaced(kBusConfig, "@RUN@", runtimeDir()), "@SERVICES@", services));
  adoptEnvironment();

  startPeer({"dbus-daemon", "--nofork", "--config-file=" + config}, "dbus");
  if (!test_support::wait_until([&] { return exists(runtimeDir() + "/bus"); }, 20s)) {
    failure_ = "dbus-daemon did not start: " + log("dbus");
    return;
  }
  startPeer({"pipewire"}, "pipewire");
  if (!test_support::wait_until([&] { return exists(runtimeDir() + "/pipewire-0"); }, 20s)) {
    failure_ = "pipewire did not start: " + log("pipewire");
    return;
  }
  startPeer({"wireplumber"}, "wireplumber");
  startPeer({"mutter", "--headless", "--wayland", "--no-x11", "--sm-disable", "--virtual-monitor",
             "1280x720", std::string("--wayland-display=") + kWaylandDisplay},
            "mutter");
  if (!waitForName("org.gnome.Mutter.RemoteDesktop") ||
      !waitForName("org.gnome.Mutter.ScreenCast")) {
    failure_ = "mutter did not start: " + log("mutter");
    return;
  }
  if (portal != Portal::running) {
    return;
  }
  startPeer({"/usr/libexec/xdg-desktop-portal-gnome"}, "portal-gnome");
  if (!waitForName("org.freedesktop.impl.portal.desktop.gnome")) {
    failure_ = "xdg-desktop-portal-gnome did not start: " + log("portal-gnome");
    return;
  }
  startPeer({"/usr/libexec/xdg-desktop-portal"}, "portal");
  if (!waitForName("org.freedesktop.portal.Desktop")) {
    failure_ = "xdg-desktop-portal did not start: " + log("portal");
  }
}

void GnomeRig::startPeer(const std::vector<std::string> &argv, const std::string &logName) {
  peers_.emplace_back(logName, spawn(argv, logName));
}

void GnomeRig::stopPeer(const std::string &logName) {
  std::erase_if(peers_, [&](const auto &p) { return p.first == logName; });
}

GnomeRig::~GnomeRig() {
  // The portal first, the bus last, as a session ends.
  while (!peers_.empty()) {
    peers_.pop_back();
  }
}

std::vector<std::string> GnomeRig::environment() const {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + home(),
          "XDG_RUNTIME_DIR=" + runtimeDir(),
          "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),
          std::string("WAYLAND_DISPLAY=") + kWaylandDisplay,
          "XDG_CURRENT_DESKTOP=GNOME",
          "XDG_SESSION_TYPE=wayland",
          "GSETTINGS_BACKEND=memory",
          "LANG=C.UTF-8"};
}

std::unique_ptr<UserProcess> GnomeRig::spawn(const std::vector<std::string> &argv,
                                             const std::string &logName) const {
  return std::make_unique<UserProcess>(argv, environment(), base() + "/" + logName + ".log");
}

std::string GnomeRig::log(const std::string &logName) const {
  return test_support::read_file(base() + "/" + logName + ".log");
}

void GnomeRig::adoptEnvironment() const {
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
  setenv("WAYLAND_DISPLAY", kWaylandDisplay, 1);
  setenv("PIPEWIRE_RUNTIME_DIR", runtimeDir().c_str(), 1);
}

bool GnomeRig::waitForName(const std::string &name) const {
  auto bus = Bus::connect();
  if (!bus) {
    return false;
  }
  return test_support::wait_until(
      [&] {
        auto reply = (*bus)->call({"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner"},
                                  g_variant_new("(s)", name.c_str()), 5s);
        gboolean has = FALSE;
        if (reply) {
          g_variant_get(reply->get(), "(b)", &has);
        }
        return has == TRUE;
      },
      30s, 100ms);
}

} // namespace xoq::portal::testing
