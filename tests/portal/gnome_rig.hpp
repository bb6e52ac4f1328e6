// A headless GNOME for the portal tests: a private session bus, PipeWire,
// WirePlumber, mutter with one 1280x720 virtual monitor, and (unless asked
// not to) xdg-desktop-portal with its GNOME back end, all as one
// unprivileged user with a runtime folder of its own. Tests run as root and
// run the code under test as that user (UserProcess).
#pragma once

#include "support/temp_dir.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace xoq::portal::testing {

using namespace std::chrono_literals;

inline constexpr uid_t kUser = 65534;

// A program running as the rig's user, with its standard input and output
// as line pipes; stopped (SIGKILL) and reaped when it goes.
class UserProcess {
public:
  UserProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &errFile);
  UserProcess(const UserProcess &) = delete;
  UserProcess &operator=(const UserProcess &) = delete;
  ~UserProcess();

  pid_t pid() const { return pid_; }
  void send(const std::string &line);
  // The next line of output, nothing when none came in `timeout` or the
  // process ended.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 60s);
  // Everything it writes until it closes its output (or `timeout` passes).
  std::string output(std::chrono::milliseconds timeout = 20s);
  // Closes its input and waits for it to end; its exit status, or -1.
  int finish(std::chrono::milliseconds timeout = 30s);

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

class GnomeRig {
public:
  enum class Portal {
    running,  // started with the rig
    onDemand, // started by the bus at the first call, as on most desktops
    none,     // not on the bus at all
  };
  explicit GnomeRig(Portal portal = Portal::running);
  GnomeRig(const GnomeRig &) = delete;
  GnomeRig &operator=(const GnomeRig &) = delete;
  ~GnomeRig();

  // Empty when everything came up, else what did not.
  const std::string &failure() const { return failure_; }
  const std::string &base() const { return dir_.path(); }
  std::string runtimeDir() const { return base() + "/run"; }
  std::string home() const { return base() + "/home"; }
  std::string busAddress() const { return "unix:path=" + runtimeDir() + "/bus"; }
  static constexpr const char *kWaylandDisplay = "wayland-xoq";

  // The environment of a process of the rig's user.
  std::vector<std::string> environment() const;
  // Starts `argv` as the rig's user (a background peer such as wev).
  std::unique_ptr<UserProcess> spawn(const std::vector<std::string> &argv,
                                     const std::string &logName) const;
  // Where a peer's standard error went.
  std::string log(const std::string &logName) const;

  // Ends one of the rig's own programs (by its log name, "portal-gnome"), as
  // a crash would.
  void stopPeer(const std::string &logName);

  // Makes this process (root) a client of the rig's bus, PipeWire and
  // Wayland display.
  void adoptEnvironment() const;

private:
  bool waitForName(const std::string &name) const;
  test_support::TempDir dir_{"xoq-portal"};
  void startPeer(const std::vector<std::string> &argv, const std::string &logName);
  std::vector<std::pair<std::string, std::unique_ptr<UserProcess>>> peers_;
  std::string failure_;
};

} // namespace xoq::portal::testing
