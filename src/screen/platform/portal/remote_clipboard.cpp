#include "screen/platform/portal/remote_clipboard.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

namespace xoq::portal {

namespace {

constexpr std::array kTextTypes = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                   "STRING", "TEXT"};
constexpr auto kCallTimeout = std::chrono::seconds(2);
constexpr int kReadTimeoutMs = 2000;

bool isText(std::string_view mime) {
  for (const char *t : kTextTypes) {
    if (mime == t) {
      return true;
    }
  }
  return false;
}

// Reads until end of file, at most `limit` + 1 bytes, each wait bounded.
std::optional<std::string> readAll(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> chunk;
  while (out.size() <= limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadTimeoutMs) <= 0) {
      return std::nullopt;
    }
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return out;
    }
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

} // namespace

RemoteClipboard::RemoteClipboard(Key, std::shared_ptr<Bus> bus, SelectionApi api)
    : bus_(std::move(bus)), api_(std::move(api)) {}

std::unique_ptr<RemoteClipboard> RemoteClipboard::watch(std::shared_ptr<Bus> bus,
                                                        SelectionApi api) {
  auto clip = std::make_unique<RemoteClipboard>(Key{}, bus, api);
  RemoteClipboard *self = clip.get();
  bool leads = !api.sessionHandle.empty();
  clip->owner_ = bus->subscribe(api.destination, api.interface, "SelectionOwnerChanged", api.path,
                                [self, leads](GVariant *parameters) {
                                  GVariant *options = nullptr;
                                  if (leads) {
                                    g_variant_get(parameters, "(o@a{sv})", nullptr, &options);
                                  } else {
                                    g_variant_get(parameters, "(@a{sv})", &options);
                                  }
                                  VariantPtr owned(options);
                                  self->ownerChanged(options);
                                });
  clip->transfer_ = bus->subscribe(api.destination, api.interface, "SelectionTransfer", api.path,
                                   [self, leads](GVariant *parameters) {
                                     const gchar *mime = nullptr;
                                     std::uint32_t serial = 0;
                                     if (leads) {
                                       g_variant_get(parameters, "(o&su)", nullptr, &mime, &serial);
                                     } else {
                                       g_variant_get(parameters, "(&su)", &mime, &serial);
                                     }
                                     self->transfer(mime, serial);
                                   });
  return clip;
}

RemoteClipboard::~RemoteClipboard() {
  owner_ = {};
  transfer_ = {};
}

Call RemoteClipboard::call(const char *method) const {
  return {api_.destination, api_.path, api_.interface, method};
}

GVariant *RemoteClipboard::withSession(GVariant *rest) const {
  // `rest` is a tuple of the call's own arguments; the portal's calls take
  // the session handle in front of them.
  if (api_.sessionHandle.empty()) {
    return rest;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_TUPLE);
  g_variant_builder_add(&b, "o", api_.sessionHandle.c_str());
  VariantPtr owned(g_variant_ref_sink(rest));
  GVariantIter iter;
  g_variant_iter_init(&iter, owned.get());
  while (GVariant *child = g_variant_iter_next_value(&iter)) {
    g_variant_builder_add_value(&b, child);
    g_variant_unref(child);
  }
  return g_variant_builder_end(&b);
}

void RemoteClipboard::ownerChanged(GVariant *options) {
  gboolean ours = FALSE;
  g_variant_lookup(options, api_.sessionOwnerKey, "b", &ours);
  std::string text;
  // Mutter 43 sends the list wrapped in a tuple.
  GVariant *value = g_variant_lookup_value(options, api_.mimeTypesKey, nullptr);
  VariantPtr ownedValue(value);
  GVariant *types = value;
  VariantPtr inner;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE("(as)"))) {
    inner.reset(g_variant_get_child_value(value, 0));
    types = inner.get();
  }
  if (types && g_variant_is_of_type(types, G_VARIANT_TYPE("as"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, types);
    const gchar *mime = nullptr;
    while (g_variant_iter_next(&iter, "&s", &mime)) {
      if (text.empty() && isText(mime)) {
        text = mime;
      }
    }
  }
  std::lock_guard lock(mutex_);
  ours_ = ours;
  if (!ours) {
    hostTextType_ = text;
    ++changes_;
  }
}

void RemoteClipboard::transfer(const char *mimeType, std::uint32_t serial) {
  std::string data;
  bool serve = false;
  {
    std::lock_guard lock(mutex_);
    serve = ours_ && isText(mimeType);
    data = offered_;
  }
  if (!serve) {
    bus_->send(call("SelectionWriteDone"), withSession(g_variant_new("(ub)", serial, FALSE)));
    return;
  }
  auto fd = bus_->callForFd(call("SelectionWrite"), withSession(g_variant_new("(u)", serial)),
                            kCallTimeout);
  bool ok = fd && write_all(fd->get(), data.data(), data.size()) == 0;
  fd = std::unexpected(std::string());
  bus_->send(call("SelectionWriteDone"), withSession(g_variant_new("(ub)", serial, ok)));
}

void RemoteClipboard::setText(std::string_view utf8) {
  {
    std::lock_guard lock(mutex_);
    offered_ = std::string(utf8);
    // Counted as ours before the owner signal says so, so the change is
    // never counted as the host's.
    ours_ = true;
  }
  GVariantBuilder types;
  g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
  for (const char *t : kTextTypes) {
    g_variant_builder_add(&types, "s", t);
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", api_.mimeTypesKey, g_variant_builder_end(&types));
  (void)bus_->call(call("SetSelection"), withSession(g_variant_new("(a{sv})", &options)),
                   kCallTimeout);
}

std::int64_t RemoteClipboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::optional<std::string> RemoteClipboard::text(std::size_t maxBytes) {
  std::string mime;
  {
    std::lock_guard lock(mutex_);
    if (ours_) {
      return offered_.size() <= maxBytes ? std::optional(offered_) : std::nullopt;
    }
    mime = hostTextType_;
  }
  if (mime.empty()) {
    return std::nullopt;
  }
  auto fd = bus_->callForFd(call("SelectionRead"), withSession(g_variant_new("(s)", mime.c_str())),
                            kCallTimeout);
  if (!fd) {
    return std::nullopt;
  }
  auto data = readAll(fd->get(), maxBytes);
  if (!data || data->size() > maxBytes) {
    return std::nullopt;
  }
  return data;
}

} // namespace xoq::portal
