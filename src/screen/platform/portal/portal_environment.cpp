#include "screen/platform/portal/portal_environment.hpp"

#include "screen/platform/display_id.hpp"
#include "screen/platform/portal/bus.hpp"
#include "screen/platform/portal/pipewire_capture.hpp"
#include "screen/platform/portal/portal_input.hpp"
#include "screen/platform/portal/portal_session.hpp"
#include "screen/platform/portal/remote_clipboard.hpp"
#include "screen/platform/portal/restore_token.hpp"
#include "screen/platform/portal/wayland_desktop.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <mutex>

namespace xoq::portal {

namespace {

constexpr const char *kMutter = "org.gnome.Mutter.RemoteDesktop";
constexpr const char *kMutterPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char *kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr auto kCallTimeout = std::chrono::seconds(5);

const char *kRefusedHint =
    "screen sharing was not allowed: start again and allow screen sharing with remote control "
    "in the desktop's dialog (on GNOME: switch on \"Allow remote interaction\" and choose "
    "Share)";

// A clipboard that holds nothing and never changes.
class NoClipboard final : public screen::Clipboard {
public:
  void setText(std::string_view) override {}
  std::int64_t changeCount() override { return 0; }
  std::optional<std::string> text(std::size_t) override { return std::nullopt; }
};

// Mutter's own remote desktop session, opened only for its clipboard and
// only while the user's portal grant is live; closed with the clipboard.
class MutterClipboard final : public screen::Clipboard {
public:
  static std::unique_ptr<MutterClipboard> open(const std::shared_ptr<Bus> &bus) {
    auto created =
        bus->call({kMutter, kMutterPath, kMutter, "CreateSession"}, nullptr, kCallTimeout);
    if (!created) {
      return nullptr;
    }
    const gchar *path = nullptr;
    g_variant_get(created->get(), "(&o)", &path);
    auto self = std::make_unique<MutterClipboard>(bus, path);
    if (!bus->call(self->call("Start"), nullptr, kCallTimeout)) {
      return nullptr;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    if (!bus->call(self->call("EnableClipboard"), g_variant_new("(a{sv})", &options),
                   kCallTimeout)) {
      return nullptr;
    }
    self->selection_ = RemoteClipboard::watch(
        bus, {kMutter, self->path_, kMutterSession, "", "mime-types", "session-is-owner"});
    return self;
  }

  MutterClipboard(std::shared_ptr<Bus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}
  ~MutterClipboard() override {
    selection_.reset();
    (void)bus_->call(call("Stop"), nullptr, kCallTimeout);
  }

  void setText(std::string_view utf8) override { selection_->setText(utf8); }
  std::int64_t changeCount() override { return selection_->changeCount(); }
  std::optional<std::string> text(std::size_t maxBytes) override {
    return selection_->text(maxBytes);
  }

private:
  Call call(const char *method) const { return {kMutter, path_, kMutterSession, method}; }
  std::shared_ptr<Bus> bus_;
  std::string path_;
  std::unique_ptr<RemoteClipboard> selection_;
};

class PortalEnvironment;

// The clipboard of one app connection: it follows the portal session, which
// may open after the connection did, and counts every change of the
// clipboard underneath as one of its own.
class SessionClipboard final : public screen::Clipboard {
public:
  explicit SessionClipboard(PortalEnvironment &env) : env_(env) {}
  void setText(std::string_view utf8) override;
  std::int64_t changeCount() override;
  std::optional<std::string> text(std::size_t maxBytes) override;

private:
  screen::Clipboard &current();
  PortalEnvironment &env_;
  std::shared_ptr<PortalSession> for_;
  std::unique_ptr<screen::Clipboard> inner_;
  std::int64_t base_ = 0;   // counts of clipboards before this one
  std::int64_t offset_ = 0; // inner count when it was taken
};

class PortalEnvironment final : public screen::Environment, public screen::Permissions {
public:
  PortalEnvironment(std::shared_ptr<Bus> bus, PortalOptions options)
      : bus_(std::move(bus)), options_(std::move(options)) {
    if (options_.tokenPath.empty()) {
      options_.tokenPath = defaultTokenPath();
    }
    if (!options_.log) {
      options_.log = [](const std::string &line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      };
    }
  }

  std::vector<Display> displays() override {
    std::vector<Display> out;
    if (auto desktop = readWaylandDesktop(false)) {
      for (const Output &o : desktop->outputs) {
        Display d;
        d.id = screen::monitorId(o.connector);
        d.name = o.description.empty() ? o.connector : o.description;
        d.x = o.x;
        d.y = o.y;
        d.width = o.width;
        d.height = o.height;
        d.scale = o.pixelWidth > 0 ? static_cast<double>(o.pixelWidth) / o.width : 1.0;
        out.push_back(std::move(d));
      }
      return out;
    }
    // Without a Wayland connection, the streams of a live session.
    if (auto s = live()) {
      int n = 0;
      for (const PortalStream &st : s->streams()) {
        Display d;
        d.name = fmt::format("Monitor {}", ++n);
        d.id =
            screen::monitorId(fmt::format("portal {},{} {}x{}", st.x, st.y, st.width, st.height));
        d.x = st.x;
        d.y = st.y;
        d.width = st.width;
        d.height = st.height;
        out.push_back(std::move(d));
      }
    }
    return out;
  }

  std::shared_ptr<screen::FrameSource> screenSource(const Display &display, int width, int height,
                                                    int fps) override {
    return std::make_shared<PipeWireCapture>(
        [this, display](PipeWireCapture::Ended ended) { return connect(display, ended); }, width,
        height, fps);
  }

  std::unique_ptr<screen::InjectorBackend> injectorBackend() override {
    auto keymap = []() -> std::optional<std::set<std::uint32_t>> {
      auto desktop = readWaylandDesktop(true);
      return desktop ? desktop->keysyms : std::nullopt;
    };
    return std::make_unique<PortalInput>([this] { return live(); }, keymap, options_.log);
  }

  std::unique_ptr<screen::Clipboard> clipboard() override {
    return std::make_unique<SessionClipboard>(*this);
  }

  screen::Permissions &permissions() override { return *this; }

  bool screenCapture() override { return live() != nullptr || storedGrant(); }
  bool input() override {
    auto s = live();
    return s ? (s->devices() & 3) == 3 : storedGrant();
  }
  std::string captureHint() override {
    std::lock_guard lock(mutex_);
    return hint_.empty() ? kRefusedHint : hint_;
  }

  std::shared_ptr<PortalSession> live() {
    std::lock_guard lock(mutex_);
    if (session_ && !session_->alive()) {
      session_.reset();
    }
    return session_;
  }

  // The clipboard under a live portal session: the portal's own where it
  // granted one, else Mutter's (GNOME), else none (said once).
  std::unique_ptr<screen::Clipboard> clipboardFor(const PortalSession &s) {
    if (s.clipboardEnabled()) {
      return RemoteClipboard::watch(
          bus_, {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "org.freedesktop.portal.Clipboard", s.handle(), "mime_types", "session_is_owner"});
    }
    if (auto mutter = MutterClipboard::open(bus_)) {
      return mutter;
    }
    std::call_once(noClipboardOnce_, [&] {
      options_.log("the desktop portal offers no clipboard here; clipboard sharing is off");
    });
    return std::make_unique<NoClipboard>();
  }

private:
  bool storedGrant() { return readToken(options_.tokenPath).has_value(); }

  // The live session, opening one (the consent dialog) when there is none.
  std::expected<std::shared_ptr<PortalSession>, std::string> ensureSession() {
    std::lock_guard opening(openMutex_);
    if (auto s = live()) {
      return s;
    }
    SessionSettings settings;
    settings.tokenPath = options_.tokenPath;
    settings.dialogTimeout = options_.dialogTimeout;
    settings.log = options_.log;
    auto opened = PortalSession::open(bus_, settings);
    std::lock_guard lock(mutex_);
    if (!opened) {
      hint_ = opened.error().kind == Failure::refused ? kRefusedHint : opened.error().text;
      return std::unexpected(opened.error().text);
    }
    hint_.clear();
    session_ = std::move(*opened);
    if ((session_->devices() & 3) != 3) {
      options_.log("the desktop shared the screen without remote control (\"Allow remote "
                   "interaction\" was off): the app's input is ignored");
    }
    return session_;
  }

  // What the app is shown for a failed start while nothing is granted.
  std::unexpected<std::string> failed(std::string text) {
    std::lock_guard lock(mutex_);
    hint_ = text;
    return std::unexpected(std::move(text));
  }

  std::expected<StreamTarget, std::string> connect(const Display &display,
                                                   const PipeWireCapture::Ended &ended) {
    std::vector<Display> now = displays();
    auto shown =
        std::find_if(now.begin(), now.end(), [&](const Display &d) { return d.id == display.id; });
    if (shown == now.end()) {
      return failed(fmt::format("display {} is gone", display.id));
    }
    auto session = ensureSession();
    if (!session) {
      return std::unexpected(session.error());
    }
    const std::vector<PortalStream> &streams = (*session)->streams();
    auto stream = std::find_if(streams.begin(), streams.end(), [&](const PortalStream &st) {
      return st.x == static_cast<int>(shown->x) && st.y == static_cast<int>(shown->y);
    });
    if (stream == streams.end() && streams.size() == 1 && now.size() == 1) {
      stream = streams.begin();
    }
    if (stream == streams.end()) {
      return std::unexpected(fmt::format(
          "display {} was not among the monitors shared in the desktop's dialog", display.id));
    }
    auto remote = (*session)->openPipeWireRemote();
    if (!remote) {
      return std::unexpected("desktop portal: " + remote.error());
    }
    std::shared_ptr<PortalSession> s = *session;
    int watch = s->watchClosed(ended);
    // A stream that ended leaves a session that cannot stream again: the
    // next start asks the portal anew.
    std::weak_ptr<PortalSession> weak = s;
    StreamTarget target;
    target.remote = std::move(*remote);
    target.node = stream->node;
    target.release = [s, watch] { s->unwatch(watch); };
    target.ended = [weak](const std::string &why) {
      if (auto held = weak.lock()) {
        held->end(why);
      }
    };
    return target;
  }

  std::shared_ptr<Bus> bus_;
  PortalOptions options_;
  std::mutex openMutex_;
  std::mutex mutex_;
  std::shared_ptr<PortalSession> session_;
  std::string hint_;
  std::once_flag noClipboardOnce_;
};

screen::Clipboard &SessionClipboard::current() {
  auto s = env_.live();
  if (!inner_ || s != for_) {
    if (inner_) {
      base_ += inner_->changeCount() - offset_ + 1;
    }
    for_ = s;
    inner_ = s ? env_.clipboardFor(*s) : std::make_unique<NoClipboard>();
    offset_ = inner_->changeCount();
  }
  return *inner_;
}

void SessionClipboard::setText(std::string_view utf8) {
  current().setText(utf8);
}

std::int64_t SessionClipboard::changeCount() {
  screen::Clipboard &c = current();
  return base_ + c.changeCount() - offset_;
}

std::optional<std::string> SessionClipboard::text(std::size_t maxBytes) {
  return current().text(maxBytes);
}

} // namespace

std::expected<std::unique_ptr<screen::Environment>, std::string>
makePortalEnvironment(PortalOptions options) {
  auto bus = Bus::connect();
  if (!bus) {
    return std::unexpected(bus.error());
  }
  return std::make_unique<PortalEnvironment>(std::move(*bus), std::move(options));
}

} // namespace xoq::portal
