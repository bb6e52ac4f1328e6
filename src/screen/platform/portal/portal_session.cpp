#include "screen/platform/portal/portal_session.hpp"

#include "screen/platform/portal/restore_token.hpp"

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>

namespace xoq::portal {

namespace {

constexpr const char *kPortal = "org.freedesktop.portal.Desktop";
constexpr const char *kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char *kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char *kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char *kClipboard = "org.freedesktop.portal.Clipboard";
constexpr const char *kRequest = "org.freedesktop.portal.Request";
constexpr const char *kSession = "org.freedesktop.portal.Session";

constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr int kLeftShift = 42; // KEY_LEFTSHIFT
// RemoteDesktop grants persist from this interface version on
// (xdg-desktop-portal 1.17).
constexpr std::uint32_t kPersistVersion = 2;

std::atomic<unsigned> tokenCounter{0};

Call portalCall(const char *interface, const char *method) {
  return {kPortal, kPortalPath, interface, method};
}

// The well-known name, or the interface, is missing: say what to install.
bool missingPortal(const std::string &error) {
  return error.find("was not provided by any .service") != std::string::npos ||
         error.find("ServiceUnknown") != std::string::npos ||
         error.find("does not exist") != std::string::npos ||
         error.find("No such interface") != std::string::npos ||
         error.find("No such property") != std::string::npos ||
         error.find("Unknown interface") != std::string::npos ||
         error.find("Unknown property") != std::string::npos;
}

std::string noPortalText(const std::string &detail) {
  return "no desktop portal for screen sharing on the session bus (" + detail +
         "): install xdg-desktop-portal and your desktop's back end "
         "(xdg-desktop-portal-gnome or xdg-desktop-portal-kde) and log in again";
}

std::optional<std::uint32_t> lookupU32(GVariant *dict, const char *key) {
  std::uint32_t value = 0;
  if (g_variant_lookup(dict, key, "u", &value)) {
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> lookupString(GVariant *dict, const char *key) {
  const gchar *value = nullptr;
  if (g_variant_lookup(dict, key, "&s", &value) || g_variant_lookup(dict, key, "&o", &value)) {
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<PortalStream> parseStreams(GVariant *results) {
  std::vector<PortalStream> out;
  GVariant *raw = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!raw) {
    return out;
  }
  VariantPtr streams(raw);
  GVariantIter iter;
  g_variant_iter_init(&iter, streams.get());
  std::uint32_t node = 0;
  GVariant *props = nullptr;
  while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
    VariantPtr owned(props);
    PortalStream s;
    s.node = node;
    g_variant_lookup(props, "position", "(ii)", &s.x, &s.y);
    g_variant_lookup(props, "size", "(ii)", &s.width, &s.height);
    out.push_back(s);
  }
  return out;
}

} // namespace

// The requests that open a session, in order, each answered by the
// portal's Response signal.
class PortalSession::Opener {
public:
  Opener(const std::shared_ptr<Bus> &bus, const SessionSettings &settings)
      : bus_(bus), settings_(settings) {}

  std::expected<std::uint32_t, OpenError> version(const char *interface) {
    auto reply = bus_->call({kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get"},
                            g_variant_new("(ss)", interface, "version"), settings_.callTimeout);
    if (!reply) {
      if (missingPortal(reply.error())) {
        return std::unexpected(OpenError{Failure::noPortal, noPortalText(reply.error())});
      }
      return std::unexpected(OpenError{Failure::failed, "desktop portal: " + reply.error()});
    }
    GVariant *boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    VariantPtr value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
      return std::uint32_t{0};
    }
    return g_variant_get_uint32(value.get());
  }

  std::uint32_t cursorMode() {
    auto reply = bus_->call({kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get"},
                            g_variant_new("(ss)", kScreenCast, "AvailableCursorModes"),
                            settings_.callTimeout);
    if (!reply) {
      return kCursorEmbedded;
    }
    GVariant *boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    VariantPtr value(boxed);
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) &&
        !(g_variant_get_uint32(value.get()) & kCursorEmbedded)) {
      return kCursorHidden;
    }
    return kCursorEmbedded;
  }

  // Calls `method` with the session handle (when there is one), any
  // leading arguments and the options; `options` gets the handle_token.
  std::expected<VariantPtr, OpenError> request(const char *interface, const char *method,
                                               const std::string &session, const char *parentWindow,
                                               GVariantBuilder *options,
                                               std::chrono::milliseconds timeout) {
    std::string token = fmt::format("xoq{}", ++tokenCounter);
    std::string sender = bus_->uniqueName().substr(1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    struct Answer {
      std::mutex mutex;
      std::condition_variable done;
      bool answered = false;
      std::uint32_t code = 2;
      VariantPtr results;
    };
    auto answer = std::make_shared<Answer>();
    Subscription response =
        bus_->subscribe(kPortal, kRequest, "Response", path, [answer](GVariant *parameters) {
          std::uint32_t code = 2;
          GVariant *results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &code, &results);
          std::lock_guard lock(answer->mutex);
          answer->answered = true;
          answer->code = code;
          answer->results.reset(results);
          answer->done.notify_all();
        });

    GVariant *parameters = nullptr;
    if (session.empty()) {
      parameters = g_variant_new("(a{sv})", options);
    } else if (parentWindow) {
      parameters = g_variant_new("(osa{sv})", session.c_str(), parentWindow, options);
    } else {
      parameters = g_variant_new("(oa{sv})", session.c_str(), options);
    }
    auto reply = bus_->call(portalCall(interface, method), parameters, settings_.callTimeout);
    if (!reply) {
      Failure kind = missingPortal(reply.error()) ? Failure::noPortal : Failure::failed;
      std::string text = kind == Failure::noPortal
                             ? noPortalText(reply.error())
                             : fmt::format("desktop portal {}: {}", method, reply.error());
      return std::unexpected(OpenError{kind, text});
    }
    std::unique_lock lock(answer->mutex);
    if (!answer->done.wait_for(lock, timeout, [&] { return answer->answered; })) {
      lock.unlock();
      bus_->send({kPortal, path, kRequest, "Close"}, nullptr);
      return std::unexpected(OpenError{
          Failure::failed, fmt::format("the desktop portal did not answer {} in time", method)});
    }
    if (answer->code == 1) {
      return std::unexpected(OpenError{Failure::refused, "screen sharing was not allowed"});
    }
    if (answer->code != 0) {
      return std::unexpected(
          OpenError{Failure::failed, fmt::format("the desktop portal refused {}", method)});
    }
    return std::move(answer->results);
  }

private:
  std::shared_ptr<Bus> bus_;
  const SessionSettings &settings_;
};

PortalSession::PortalSession(Key, std::shared_ptr<Bus> bus, SessionSettings settings)
    : bus_(std::move(bus)), settings_(std::move(settings)) {}

std::expected<std::unique_ptr<PortalSession>, OpenError>
PortalSession::open(std::shared_ptr<Bus> bus, const SessionSettings &settings) {
  Opener opener(bus, settings);
  auto version = opener.version(kRemoteDesktop);
  if (!version) {
    return std::unexpected(version.error());
  }
  if (auto screenCast = opener.version(kScreenCast); !screenCast) {
    return std::unexpected(screenCast.error());
  }
  bool persist = *version >= kPersistVersion && !settings.tokenPath.empty();
  bool portalClipboard = opener.version(kClipboard).has_value();
  std::uint32_t cursor = opener.cursorMode();

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::string> token = persist ? readToken(settings.tokenPath) : std::nullopt;
    auto session = std::make_unique<PortalSession>(Key{}, bus, settings);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    std::string sessionToken = fmt::format("xoqs{}", ++tokenCounter);
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(sessionToken.c_str()));
    auto created = opener.request(kRemoteDesktop, "CreateSession", "", nullptr, &options,
                                  settings.callTimeout);
    if (!created) {
      return std::unexpected(created.error());
    }
    auto handle = lookupString(created->get(), "session_handle");
    if (!handle) {
      return std::unexpected(OpenError{Failure::failed, "the desktop portal made no session"});
    }
    session->handle_ = *handle;
    session->closedSignal_ = bus->subscribe(
        kPortal, kSession, "Closed", session->handle_, [raw = session.get()](GVariant *) {
          raw->closed("the screen sharing session was closed on the desktop");
        });

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard | kPointer));
    if (persist) {
      g_variant_builder_add(&options, "{sv}", "persist_mode",
                            g_variant_new_uint32(kPersistUntilRevoked));
      if (token) {
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(token->c_str()));
      }
    }
    auto devices = opener.request(kRemoteDesktop, "SelectDevices", session->handle_, nullptr,
                                  &options, settings.callTimeout);
    if (!devices) {
      return std::unexpected(devices.error());
    }

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
    auto sources = opener.request(kScreenCast, "SelectSources", session->handle_, nullptr, &options,
                                  settings.callTimeout);
    if (!sources) {
      return std::unexpected(sources.error());
    }

    if (portalClipboard) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
      auto asked = bus->call(portalCall(kClipboard, "RequestClipboard"),
                             g_variant_new("(oa{sv})", session->handle_.c_str(), &none),
                             settings.callTimeout);
      if (!asked && settings.log) {
        settings.log("desktop portal: no clipboard: " + asked.error());
      }
    }

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto started = opener.request(kRemoteDesktop, "Start", session->handle_, "", &options,
                                  settings.dialogTimeout);
    if (!started) {
      if (token) {
        // A grant the portal no longer honours: forget it and ask the user.
        removeToken(settings.tokenPath);
        if (started.error().kind == Failure::failed) {
          if (settings.log) {
            settings.log("desktop portal refused the stored grant; asking again");
          }
          continue;
        }
      }
      return std::unexpected(started.error());
    }
    GVariant *results = started->get();
    session->devices_ = lookupU32(results, "devices").value_or(0);
    session->streams_ = parseStreams(results);
    gboolean clipboard = FALSE;
    if (g_variant_lookup(results, "clipboard_enabled", "b", &clipboard)) {
      session->clipboard_ = clipboard;
    }
    if (persist) {
      if (auto kept = lookupString(results, "restore_token")) {
        if (auto written = writeToken(settings.tokenPath, *kept); !written && settings.log) {
          settings.log("cannot store the screen sharing grant: " + written.error());
        }
      } else {
        removeToken(settings.tokenPath);
      }
    }
    if (session->streams_.empty()) {
      return std::unexpected(OpenError{Failure::refused, "no monitor was shared"});
    }
    // The compositor makes its virtual devices on first use, which can lose
    // that first event: spend it on a motion by nothing and a tap of Shift
    // (a release alone is dropped before the keyboard is made).
    session->pointerMotion(0, 0);
    session->keyboardKeycode(kLeftShift, true);
    session->keyboardKeycode(kLeftShift, false);
    return session;
  }
  return std::unexpected(OpenError{Failure::failed, "the desktop portal refused the session"});
}

PortalSession::~PortalSession() {
  closedSignal_ = {};
  if (!handle_.empty() && alive_) {
    bus_->call({kPortal, handle_, kSession, "Close"}, nullptr, settings_.callTimeout);
  }
}

std::expected<UniqueFd, std::string> PortalSession::openPipeWireRemote() {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  return bus_->callForFd(portalCall(kScreenCast, "OpenPipeWireRemote"),
                         g_variant_new("(oa{sv})", handle_.c_str(), &options),
                         settings_.callTimeout);
}

int PortalSession::watchClosed(std::function<void(const std::string &)> stopped) {
  std::lock_guard lock(watchMutex_);
  int id = ++nextWatch_;
  watchers_.emplace(id, std::move(stopped));
  return id;
}

void PortalSession::unwatch(int id) {
  std::lock_guard lock(watchMutex_);
  watchers_.erase(id);
}

void PortalSession::end(const std::string &why) {
  if (alive_.exchange(false)) {
    bus_->send({kPortal, handle_, kSession, "Close"}, nullptr);
  }
  closed(why);
}

void PortalSession::closed(const std::string &why) {
  alive_ = false;
  std::map<int, std::function<void(const std::string &)>> told;
  {
    std::lock_guard lock(watchMutex_);
    told.swap(watchers_);
  }
  // Unlocked: a watcher may end this session again or unwatch.
  for (auto &[id, stopped] : told) {
    stopped(why);
  }
}

void PortalSession::notify(const char *method, GVariant *parameters) {
  if (!alive_) {
    g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  // Waited for, so a flood of input cannot pile up unbounded in the
  // connection; a failure only loses this event.
  (void)bus_->call(portalCall(kRemoteDesktop, method), parameters, settings_.callTimeout);
}

namespace {

GVariant *emptyOptions() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

} // namespace

void PortalSession::pointerMotion(double dx, double dy) {
  notify("NotifyPointerMotion",
         g_variant_new("(o@a{sv}dd)", handle_.c_str(), emptyOptions(), dx, dy));
}

void PortalSession::pointerMotionAbsolute(std::uint32_t node, double x, double y) {
  notify("NotifyPointerMotionAbsolute",
         g_variant_new("(o@a{sv}udd)", handle_.c_str(), emptyOptions(), node, x, y));
}

void PortalSession::pointerButton(int evdevButton, bool down) {
  notify("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", handle_.c_str(), emptyOptions(),
                                              evdevButton, down ? 1u : 0u));
}

void PortalSession::pointerAxisDiscrete(unsigned axis, int steps) {
  notify("NotifyPointerAxisDiscrete",
         g_variant_new("(o@a{sv}ui)", handle_.c_str(), emptyOptions(), axis, steps));
}

void PortalSession::keyboardKeycode(int evdevKey, bool down) {
  notify("NotifyKeyboardKeycode",
         g_variant_new("(o@a{sv}iu)", handle_.c_str(), emptyOptions(), evdevKey, down ? 1u : 0u));
}

void PortalSession::keyboardKeysym(std::uint32_t keysym, bool down) {
  notify("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", handle_.c_str(), emptyOptions(),
                                               static_cast<std::int32_t>(keysym), down ? 1u : 0u));
}

} // namespace xoq::portal
