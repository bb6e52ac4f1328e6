#include "screen/platform/portal/bus.hpp"

#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>

namespace xoq::portal {

namespace {

int timeoutMs(std::chrono::milliseconds t) {
  return static_cast<int>(t.count());
}

} // namespace

Subscription::Subscription(Subscription &&o) noexcept
    : bus_(std::move(o.bus_)), id_(std::exchange(o.id_, 0)) {}

Subscription &Subscription::operator=(Subscription &&o) noexcept {
  if (this != &o) {
    reset();
    bus_ = std::move(o.bus_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() {
  reset();
}

void Subscription::reset() {
  if (bus_ && id_ != 0) {
    // On the signal thread, so a handler running now finishes before this
    // returns and none starts later.
    bus_->loop_.run([&] { g_dbus_connection_signal_unsubscribe(bus_->connection(), id_); });
  }
  bus_.reset();
  id_ = 0;
}

std::expected<std::shared_ptr<Bus>, std::string> Bus::connect() {
  // gio would fall back to autolaunching a bus of its own, which no desktop
  // portal is on.
  std::string address;
  if (const char *set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set && *set) {
    address = set;
  } else if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    if (access(path.c_str(), F_OK) == 0) {
      address = "unix:path=" + path;
    }
  }
  if (address.empty()) {
    return std::unexpected(std::string("no session D-Bus (DBUS_SESSION_BUS_ADDRESS is unset)"));
  }
  GError *raw = nullptr;
  auto bus = std::make_shared<Bus>(Key{});
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  bus->connection_.reset(
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &raw));
  if (!bus->connection_) {
    ErrorPtr error(raw);
    return std::unexpected("cannot connect to the session D-Bus: " + errorText(error.get()));
  }
  g_dbus_connection_set_exit_on_close(bus->connection_.get(), FALSE);
  return bus;
}

Bus::~Bus() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
}

std::expected<VariantPtr, std::string> Bus::call(const Call &c, GVariant *parameters,
                                                 std::chrono::milliseconds timeout) {
  GError *raw = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      connection_.get(), c.destination, c.path.c_str(), c.interface, c.method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeoutMs(timeout), nullptr, &raw);
  if (!reply) {
    ErrorPtr error(raw);
    return std::unexpected(errorText(error.get()));
  }
  return VariantPtr(reply);
}

std::expected<UniqueFd, std::string> Bus::callForFd(const Call &c, GVariant *parameters,
                                                    std::chrono::milliseconds timeout) {
  GError *raw = nullptr;
  GUnixFDList *list = nullptr;
  GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), c.destination, c.path.c_str(), c.interface, c.method, parameters,
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs(timeout), nullptr, &list, nullptr,
      &raw);
  GObjectPtr<GUnixFDList> fds(list);
  if (!reply) {
    ErrorPtr error(raw);
    return std::unexpected(errorText(error.get()));
  }
  VariantPtr owned(reply);
  gint32 handle = -1;
  g_variant_get(reply, "(h)", &handle);
  if (!fds || handle < 0 || handle >= g_unix_fd_list_get_length(fds.get())) {
    return std::unexpected(std::string(c.method) + " returned no descriptor");
  }
  UniqueFd fd(g_unix_fd_list_get(fds.get(), handle, &raw));
  if (!fd) {
    ErrorPtr error(raw);
    return std::unexpected(errorText(error.get()));
  }
  fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

void Bus::send(const Call &c, GVariant *parameters) {
  g_dbus_connection_call(connection_.get(), c.destination, c.path.c_str(), c.interface, c.method,
                         parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

Subscription Bus::subscribe(const char *sender, const char *interface, const char *member,
                            const std::string &path, SignalHandler handler) {
  unsigned id = 0;
  SignalHandler *owned = std::make_unique<SignalHandler>(std::move(handler)).release();
  loop_.run([&] {
    id = g_dbus_connection_signal_subscribe(
        connection_.get(), sender, interface, member, path.empty() ? nullptr : path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *parameters,
           gpointer data) { (*static_cast<SignalHandler *>(data))(parameters); },
        owned, [](gpointer data) { delete static_cast<SignalHandler *>(data); });
  });
  return Subscription(shared_from_this(), id);
}

std::string Bus::uniqueName() const {
  const gchar *name = g_dbus_connection_get_unique_name(connection_.get());
  return name ? name : "";
}

bool Bus::closed() const {
  return g_dbus_connection_is_closed(connection_.get());
}

} // namespace xoq::portal
