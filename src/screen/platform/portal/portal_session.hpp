// One remote desktop session of the desktop portal: keyboard, pointer and
// the monitors the user shared, with PipeWire streams for them. Opening it
// shows the portal's consent dialog unless a stored grant restores it.
#pragma once

#include "common/fd.hpp"
#include "screen/platform/portal/bus.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace xoq::portal {

// One shared monitor: its PipeWire node and its place in the desktop's
// logical coordinates.
struct PortalStream {
  std::uint32_t node = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

enum class Failure : std::uint8_t {
  noPortal, // nothing answers on the bus, or it lacks the interfaces
  refused,  // the user said no in the dialog
  failed,   // anything else
};

struct OpenError {
  Failure kind = Failure::failed;
  std::string text;
};

struct SessionSettings {
  // Where a grant the portal lets us keep is stored; empty keeps none.
  std::string tokenPath;
  std::chrono::milliseconds callTimeout{5000};
  // The consent dialog waits for a person.
  std::chrono::milliseconds dialogTimeout{std::chrono::minutes(3)};
  std::function<void(const std::string &)> log;
};

class PortalSession {
public:
  static std::expected<std::unique_ptr<PortalSession>, OpenError>
  open(std::shared_ptr<Bus> bus, const SessionSettings &settings);
  PortalSession(const PortalSession &) = delete;
  PortalSession &operator=(const PortalSession &) = delete;
  // Closes the portal session.
  ~PortalSession();

  // False once the portal or the user (from the shell) closed it.
  bool alive() const { return alive_; }
  const std::vector<PortalStream> &streams() const { return streams_; }
  std::uint32_t devices() const { return devices_; }
  // The portal's own clipboard was granted with the session.
  bool clipboardEnabled() const { return clipboard_; }
  const std::string &handle() const { return handle_; }
  const std::shared_ptr<Bus> &bus() const { return bus_; }

  // A new connection to the PipeWire daemon that carries the shared streams.
  std::expected<UniqueFd, std::string> openPipeWireRemote();

  // `stopped` is told, on the signal thread, when the session closes on its
  // own. The returned number ends the watch with unwatch.
  int watchClosed(std::function<void(const std::string &)> stopped);
  void unwatch(int id);
  // Closes the session from our side (its stream is gone, say) and tells the
  // watchers `why`; safe from any thread.
  void end(const std::string &why);

  void pointerMotion(double dx, double dy);
  void pointerMotionAbsolute(std::uint32_t node, double x, double y);
  void pointerButton(int evdevButton, bool down);
  void pointerAxisDiscrete(unsigned axis, int steps);
  void keyboardKeycode(int evdevKey, bool down);
  void keyboardKeysym(std::uint32_t keysym, bool down);

  struct Key {
    explicit Key() = default;
  };
  PortalSession(Key, std::shared_ptr<Bus> bus, SessionSettings settings);

private:
  class Opener;
  void notify(const char *method, GVariant *parameters);
  void closed(const std::string &why);

  std::shared_ptr<Bus> bus_;
  SessionSettings settings_;
  std::string handle_;
  std::vector<PortalStream> streams_;
  std::uint32_t devices_ = 0;
  bool clipboard_ = false;
  std::atomic<bool> alive_{true};
  Subscription closedSignal_;
  std::mutex watchMutex_;
  std::map<int, std::function<void(const std::string &)>> watchers_;
  int nextWatch_ = 0;
};

} // namespace xoq::portal
