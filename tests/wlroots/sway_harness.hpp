// A private headless sway per test, run as an unprivileged uid (sway refuses
// root), and the peers that check what the back end does: swaymsg, grim,
// wev, wl-copy and wl-paste.
#pragma once

#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xoq::wlroots::testing {

using namespace std::chrono_literals;

// The uid the tests, sway and the code under test run as when started as
// root ("nobody").
inline constexpr uid_t kUnprivileged = 65534;

// Drops root for the whole test process; a no-op when not root. False when
// dropping failed.
bool dropRoot();

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// A process left running until stop() or destruction (SIGKILL to its group,
// then reaped); dies with the test process.
class Child {
public:
  Child() = default;
  // `env` entries override ours ("NAME=" removes one); standard output
  // goes to `outFile`, standard error to `outFile`.err.
  explicit Child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                 const std::string &outFile = "/dev/null");
  Child(Child &&o) noexcept;
  Child &operator=(Child &&o) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  bool ended();
  void stop();

private:
  pid_t pid_ = -1;
};

class Sway {
public:
  // Headless with `outputs` outputs; nested inside `parent` (its Wayland
  // back end, one window per output) when given.
  explicit Sway(int outputs = 1, const Sway *parent = nullptr);
  ~Sway();
  Sway(const Sway &) = delete;
  Sway &operator=(const Sway &) = delete;

  bool ok() const { return !display_.empty(); }
  // Makes this compositor the one WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
  // SWAYSOCK name for this process and the peers it starts.
  void use() const;
  const std::string &runtimeDir() const { return runtime_; }
  const std::string &display() const { return display_; }
  std::string socketPath() const { return runtime_ + "/" + display_; }
  std::string log() const;
  void kill(); // SIGKILL, as a crash would

  // One swaymsg command; true when sway reports success.
  bool command(const std::string &cmd) const;
  // Fills the output with a solid colour (swaybg, "#rrggbb"); returns once
  // grim sees it.
  bool paint(const std::string &output, const std::string &hex) const;
  // The colour grim reads at (x, y) of the output.
  std::optional<Rgb> pixel(const std::string &output, int x, int y) const;

private:
  test_support::TempDir dir_{"xoq-sway"};
  std::string runtime_;
  std::string display_;
  std::string ipc_;
  Child sway_;
};

// Runs a peer against the compositor in use; its standard output.
struct PeerResult {
  int status = -1;
  std::string out;
};
PeerResult runPeer(const std::vector<std::string> &argv, const std::string &input = {},
                   std::chrono::milliseconds timeout = 30s);

// wev in a window of its own, its event lines collected in a file.
class Wev {
public:
  explicit Wev(const std::string &dir);
  // True once `needle` shows up in its output (within `timeout`).
  bool saw(const std::string &needle, std::chrono::milliseconds timeout = 20s) const;
  std::string output() const;

private:
  std::string file_;
  Child child_;
};

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s);

} // namespace xoq::wlroots::testing
