// A private connection to the session bus with its own signal thread: calls,
// calls that hand back a descriptor, and signal subscriptions that end with
// their handle.
#pragma once

#include "common/fd.hpp"
#include "screen/platform/portal/gio_ptr.hpp"
#include "screen/platform/portal/main_loop.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace xoq::portal {

using SignalHandler = std::function<void(GVariant *parameters)>;

class Bus;

// Ends its subscription when it goes; the handler is not called afterwards.
class Subscription {
public:
  Subscription() = default;
  Subscription(std::shared_ptr<Bus> bus, unsigned id) : bus_(std::move(bus)), id_(id) {}
  Subscription(Subscription &&o) noexcept;
  Subscription &operator=(Subscription &&o) noexcept;
  ~Subscription();

private:
  void reset();
  std::shared_ptr<Bus> bus_;
  unsigned id_ = 0;
};

struct Call {
  const char *destination;
  std::string path;
  const char *interface;
  const char *method;
};

class Bus : public std::enable_shared_from_this<Bus> {
public:
  // Connects to $DBUS_SESSION_BUS_ADDRESS (or the session bus gio finds).
  static std::expected<std::shared_ptr<Bus>, std::string> connect();
  class Key {
    friend class Bus;
    Key() = default;
  };
  explicit Bus(Key) {}
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;
  ~Bus();

  // `parameters` is consumed (a floating reference is sunk). A service the
  // bus can start on demand (the portal usually is one) is started.
  std::expected<VariantPtr, std::string> call(const Call &c, GVariant *parameters,
                                              std::chrono::milliseconds timeout);
  // A call whose answer is one descriptor ("h"), made close-on-exec here.
  std::expected<UniqueFd, std::string> callForFd(const Call &c, GVariant *parameters,
                                                 std::chrono::milliseconds timeout);
  // Fire and forget: errors are not waited for.
  void send(const Call &c, GVariant *parameters);

  Subscription subscribe(const char *sender, const char *interface, const char *member,
                         const std::string &path, SignalHandler handler);

  // This connection's unique name, e.g. ":1.42".
  std::string uniqueName() const;
  bool closed() const;
  GDBusConnection *connection() const { return connection_.get(); }

private:
  friend class Subscription;
  MainLoop loop_;
  GObjectPtr<GDBusConnection> connection_;
};

} // namespace xoq::portal
