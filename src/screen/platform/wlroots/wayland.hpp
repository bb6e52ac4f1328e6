// Ownership of Wayland client objects, and one connection to the compositor
// whose waits never pass a deadline and whose loss becomes a text.
#pragma once

#include <wayland-client.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xoq::wlroots {

// How a Wayland object of type T is destroyed; specialised by XOQ_WAYLAND_OWNED.
template <typename T> struct Destroy;

// A Wayland object destroyed (or released) when it goes.
template <typename T> using Owned = std::unique_ptr<T, Destroy<T>>;

// The protocol headers' destructors are static inline; a named functor keeps
// the owning types free of internal linkage.
#define XOQ_WAYLAND_OWNED(T, destroyFunction)                                                      \
  template <> struct Destroy<T> {                                                                  \
    void operator()(T *p) const { destroyFunction(p); }                                            \
  }

XOQ_WAYLAND_OWNED(wl_callback, wl_callback_destroy);
XOQ_WAYLAND_OWNED(wl_buffer, wl_buffer_destroy);
XOQ_WAYLAND_OWNED(wl_shm_pool, wl_shm_pool_destroy);
XOQ_WAYLAND_OWNED(wl_shm, wl_shm_destroy);
XOQ_WAYLAND_OWNED(wl_seat, wl_seat_destroy);

struct Global {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

// The WAYLAND_DISPLAY value, or "wayland-0" (libwayland's default) when unset.
std::string waylandDisplayName();

class Connection {
public:
  using Clock = std::chrono::steady_clock;

  // Connects to the compositor named by WAYLAND_DISPLAY and learns its
  // globals.
  static std::expected<std::unique_ptr<Connection>, std::string> open();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection();

  wl_display *display() const { return display_; }
  const std::vector<Global> &globals() const { return globals_; }
  const Global *find(std::string_view interface) const;

  // Binds the global of `interface` at the lower of its version and `most`;
  // null when it is not offered.
  void *bind(const wl_interface *interface, std::uint32_t most, std::uint32_t *version = nullptr);
  void *bindGlobal(const Global &global, const wl_interface *interface, std::uint32_t most);

  // Told of every global that goes (an output unplugged).
  void onGlobalRemoved(std::function<void(std::uint32_t name)> f) { removed_ = std::move(f); }

  // Sends the queued requests.
  std::expected<void, std::string> flush();
  // Flushes, then waits up to `timeout` for events (dispatching them) or for
  // one of `extra` to become ready (their revents are set).
  std::expected<void, std::string> wait(std::span<pollfd> extra, std::chrono::milliseconds timeout);
  // Dispatches until `done` holds; fails at `deadline` or when one of
  // `extra` (a wake-up descriptor) becomes readable ("interrupted").
  std::expected<void, std::string> dispatchUntil(const std::function<bool()> &done,
                                                 Clock::time_point deadline,
                                                 std::span<pollfd> extra = {});
  // Waits until the compositor handled every request sent so far.
  std::expected<void, std::string> roundtrip(std::chrono::milliseconds timeout);

  bool lost() const;
  // Why it broke: "the Wayland connection to \"wayland-1\" was lost (...)".
  std::string lostText() const;

private:
  Connection(wl_display *display, std::string name);
  static void global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
                     std::uint32_t version);
  static void globalRemove(void *data, wl_registry *registry, std::uint32_t name);

  wl_display *display_ = nullptr;
  std::string name_;
  wl_registry *registry_ = nullptr;
  std::vector<Global> globals_;
  std::function<void(std::uint32_t)> removed_;
};

// Text for a wait that ended by a wake-up descriptor.
inline constexpr std::string_view kInterrupted = "interrupted";

// Milliseconds for Wayland event timestamps.
std::uint32_t nowMs();

} // namespace xoq::wlroots
