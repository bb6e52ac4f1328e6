#include "screen/platform/wlroots/wayland.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace xoq::wlroots {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);

} // namespace

std::string waylandDisplayName() {
  const char *name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

std::uint32_t nowMs() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Connection::Connection(wl_display *display, std::string name)
    : display_(display), name_(std::move(name)) {}

Connection::~Connection() {
  if (registry_) {
    wl_registry_destroy(registry_);
  }
  if (display_) {
    wl_display_disconnect(display_);
  }
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open() {
  std::string name = waylandDisplayName();
  wl_display *display = wl_display_connect(nullptr);
  if (!display) {
    return std::unexpected(fmt::format("cannot connect to the Wayland compositor \"{}\" named by "
                                       "WAYLAND_DISPLAY: {}",
                                       name, last_os_error()));
  }
  std::unique_ptr<Connection> c(new Connection(display, name));
  static const wl_registry_listener listener = {.global = &Connection::global,
                                                .global_remove = &Connection::globalRemove};
  c->registry_ = wl_display_get_registry(display);
  wl_registry_add_listener(c->registry_, &listener, c.get());
  if (auto r = c->roundtrip(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout));
      !r) {
    return std::unexpected(r.error());
  }
  return c;
}

void Connection::global(void *data, wl_registry *, std::uint32_t name, const char *interface,
                        std::uint32_t version) {
  static_cast<Connection *>(data)->globals_.push_back({name, interface, version});
}

void Connection::globalRemove(void *data, wl_registry *, std::uint32_t name) {
  auto *c = static_cast<Connection *>(data);
  std::erase_if(c->globals_, [&](const Global &g) { return g.name == name; });
  if (c->removed_) {
    c->removed_(name);
  }
}

const Global *Connection::find(std::string_view interface) const {
  auto it = std::find_if(globals_.begin(), globals_.end(),
                         [&](const Global &g) { return g.interface == interface; });
  return it == globals_.end() ? nullptr : &*it;
}

void *Connection::bindGlobal(const Global &global, const wl_interface *interface,
                             std::uint32_t most) {
  std::uint32_t v = std::min(global.version, most);
  return wl_registry_bind(registry_, global.name, interface, v);
}

void *Connection::bind(const wl_interface *interface, std::uint32_t most, std::uint32_t *version) {
  const Global *g = find(interface->name);
  if (!g) {
    return nullptr;
  }
  if (version) {
    *version = std::min(g->version, most);
  }
  return bindGlobal(*g, interface, most);
}

bool Connection::lost() const {
  return wl_display_get_error(display_) != 0;
}

std::string Connection::lostText() const {
  int err = wl_display_get_error(display_);
  if (err == EPROTO) {
    const wl_interface *interface = nullptr;
    std::uint32_t id = 0;
    std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
    return fmt::format("the Wayland connection to \"{}\" was closed by a protocol error {} of {}",
                       name_, code, interface ? interface->name : "the display");
  }
  return fmt::format("the Wayland connection to \"{}\" was lost ({})", name_,
                     os_error_text(err != 0 ? err : EPIPE));
}

std::expected<void, std::string> Connection::flush() {
  while (wl_display_flush(display_) < 0) {
    if (errno != EAGAIN) {
      return std::unexpected(lostText());
    }
    // The socket is full: wait for the compositor to read.
    pollfd p{wl_display_get_fd(display_), POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0 || (p.revents & (POLLERR | POLLHUP))) {
      return std::unexpected(lostText());
    }
  }
  return {};
}

std::expected<void, std::string> Connection::wait(std::span<pollfd> extra,
                                                  std::chrono::milliseconds timeout) {
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) {
      return std::unexpected(lostText());
    }
  }
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display_);
    return std::unexpected(lostText());
  }
  std::vector<pollfd> fds;
  fds.reserve(extra.size() + 1);
  fds.push_back({wl_display_get_fd(display_), POLLIN, 0});
  fds.insert(fds.end(), extra.begin(), extra.end());
  int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, timeout.count())));
  if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(display_) < 0) {
      return std::unexpected(lostText());
    }
  } else {
    wl_display_cancel_read(display_);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    extra[i].revents = n > 0 ? fds[i + 1].revents : 0;
  }
  if (wl_display_dispatch_pending(display_) < 0) {
    return std::unexpected(lostText());
  }
  return {};
}

std::expected<void, std::string> Connection::dispatchUntil(const std::function<bool()> &done,
                                                           Clock::time_point deadline,
                                                           std::span<pollfd> extra) {
  while (!done()) {
    auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(
          fmt::format("the Wayland compositor \"{}\" did not answer in time", name_));
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (auto r = wait(extra, left); !r) {
      return r;
    }
    if (std::any_of(extra.begin(), extra.end(), [](const pollfd &p) { return p.revents != 0; })) {
      return std::unexpected(std::string(kInterrupted));
    }
  }
  return {};
}

std::expected<void, std::string> Connection::roundtrip(std::chrono::milliseconds timeout) {
  bool done = false;
  static const wl_callback_listener listener = {
      .done = [](void *data, wl_callback *, std::uint32_t) { *static_cast<bool *>(data) = true; }};
  Owned<wl_callback> callback(wl_display_sync(display_));
  wl_callback_add_listener(callback.get(), &listener, &done);
  return dispatchUntil([&] { return done; }, Clock::now() + timeout);
}

} // namespace xoq::wlroots
