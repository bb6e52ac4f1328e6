#include "mutter_tools.hpp"

#include "screen/platform/portal/pipewire_capture.hpp"
#include "support/files.hpp"
#include "support/wait_until.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace xoq::portal::testing {

using namespace std::chrono_literals;

namespace {

constexpr const char *kCast = "org.gnome.Mutter.ScreenCast";
constexpr const char *kDesk = "org.gnome.Mutter.RemoteDesktop";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Where xdg-desktop-portal-gnome 43 puts its dialog on a 1280x720 monitor
// (centred; found by looking at the screen).
constexpr int kHeaderX = 640, kHeaderY = 232;
constexpr int kSwitchX = 830, kSwitchY = 432;
constexpr int kShareX = 852, kShareY = 232;
constexpr int kCancelX = 430, kCancelY = 232;
const Rgb kHeaderGrey = {235, 235, 235};
const Rgb kSwitchOn = {53, 132, 228};

UniqueFd connectPipeWire(const std::string &runtimeDir) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = runtimeDir + "/pipewire-0";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    return UniqueFd();
  }
  return fd;
}

// A new Mutter session (screen cast or remote desktop): its object path.
std::expected<std::string, std::string> createSession(Bus &bus, const char *service,
                                                      const char *path, GVariant *parameters) {
  auto created = bus.call({service, path, service, "CreateSession"}, parameters, 5s);
  if (!created) {
    return std::unexpected(created.error());
  }
  const gchar *session = nullptr;
  g_variant_get(created->get(), "(&o)", &session);
  return std::string(session);
}

bool dialogShown(MutterScreen &screen) {
  return near(screen.pixel(kHeaderX, kHeaderY), kHeaderGrey, 12);
}

} // namespace

bool near(const Rgb &a, const Rgb &b, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > tolerance) {
      return false;
    }
  }
  return true;
}

MutterScreen::MutterScreen(const std::string &runtimeDir) {
  auto bus = Bus::connect();
  if (!bus) {
    failure_ = bus.error();
    return;
  }
  bus_ = *bus;
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  auto created =
      createSession(*bus_, kCast, "/org/gnome/Mutter/ScreenCast", g_variant_new("(a{sv})", &none));
  if (!created) {
    failure_ = created.error();
    return;
  }
  session_ = *created;
  const gchar *path = nullptr;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(0));
  std::string session = std::string(kCast) + ".Session";
  auto recorded = bus_->call({kCast, session_, session.c_str(), "RecordMonitor"},
                             g_variant_new("(sa{sv})", "", &options), 5s);
  if (!recorded) {
    failure_ = recorded.error();
    return;
  }
  g_variant_get(recorded->get(), "(&o)", &path);
  std::string stream = path;

  struct Node {
    std::mutex mutex;
    std::condition_variable added;
    std::uint32_t id = 0;
  };
  auto node = std::make_shared<Node>();
  std::string streamIface = std::string(kCast) + ".Stream";
  Subscription watch = bus_->subscribe(kCast, streamIface.c_str(), "PipeWireStreamAdded", stream,
                                       [node](GVariant *parameters) {
                                         std::lock_guard lock(node->mutex);
                                         g_variant_get(parameters, "(u)", &node->id);
                                         node->added.notify_all();
                                       });
  if (!bus_->call({kCast, session_, session.c_str(), "Start"}, nullptr, 5s)) {
    failure_ = "cannot start Mutter's screen cast";
    return;
  }
  std::unique_lock lock(node->mutex);
  if (!node->added.wait_for(lock, 20s, [&] { return node->id != 0; })) {
    failure_ = "Mutter's screen cast has no stream";
    return;
  }
  std::uint32_t id = node->id;
  lock.unlock();
  source_ = std::make_shared<PipeWireCapture>(
      [runtimeDir, id](PipeWireCapture::Ended) -> std::expected<StreamTarget, std::string> {
        StreamTarget t;
        t.remote = connectPipeWire(runtimeDir);
        t.node = id;
        return t;
      },
      kWidth, kHeight, 30);
  auto started = source_->start(
      [this](screen::Frame f) {
        std::lock_guard l(mutex_);
        latest_ = std::move(f);
      },
      [](std::string) {});
  if (!started) {
    failure_ = started.error();
  }
}

MutterScreen::~MutterScreen() {
  if (source_) {
    source_->stop();
  }
  if (bus_ && !session_.empty()) {
    std::string session = std::string(kCast) + ".Session";
    (void)bus_->call({kCast, session_, session.c_str(), "Stop"}, nullptr, 5s);
  }
}

Rgb MutterScreen::pixel(int x, int y) {
  std::lock_guard lock(mutex_);
  if (!latest_ || x < 0 || y < 0 || x >= latest_->width || y >= latest_->height) {
    return {0, 0, 0};
  }
  const std::uint8_t *p = latest_->pixels.data() + y * latest_->stride + x * 4;
  return {p[2], p[1], p[0]};
}

void MutterScreen::save(const std::string &path) {
  std::lock_guard lock(mutex_);
  if (!latest_) {
    return;
  }
  std::string out =
      "P6\n" + std::to_string(latest_->width) + " " + std::to_string(latest_->height) + "\n255\n";
  for (int y = 0; y < latest_->height; ++y) {
    const std::uint8_t *row = latest_->pixels.data() + y * latest_->stride;
    for (int x = 0; x < latest_->width; ++x) {
      out += static_cast<char>(row[x * 4 + 2]);
      out += static_cast<char>(row[x * 4 + 1]);
      out += static_cast<char>(row[x * 4]);
    }
  }
  test_support::write_file(path, out);
}

MutterPointer::MutterPointer() {
  auto bus = Bus::connect();
  if (!bus) {
    failure_ = bus.error();
    return;
  }
  bus_ = *bus;
  auto created = createSession(*bus_, kDesk, "/org/gnome/Mutter/RemoteDesktop", nullptr);
  if (!created) {
    failure_ = created.error();
    return;
  }
  session_ = *created;
  call("Start", nullptr);
  // Mutter makes its virtual pointer on first use.
  call("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
}

MutterPointer::~MutterPointer() {
  if (bus_ && !session_.empty()) {
    call("Stop", nullptr);
  }
}

void MutterPointer::call(const char *method, GVariant *parameters) {
  std::string iface = std::string(kDesk) + ".Session";
  auto r = bus_->call({kDesk, session_, iface.c_str(), method}, parameters, 5s);
  if (!r && failure_.empty()) {
    failure_ = std::string(method) + ": " + r.error();
  }
}

void MutterPointer::click(int x, int y) {
  // Relative motion is clamped at the screen's edge, so from the corner it
  // lands exactly.
  call("NotifyPointerMotionRelative", g_variant_new("(dd)", -10000.0, -10000.0));
  call("NotifyPointerMotionRelative",
       g_variant_new("(dd)", static_cast<double>(x), static_cast<double>(y)));
  call("NotifyPointerButton", g_variant_new("(ib)", 0x110, TRUE));
  call("NotifyPointerButton", g_variant_new("(ib)", 0x110, FALSE));
}

bool allowInDialog(MutterScreen &screen, MutterPointer &pointer,
                   std::chrono::milliseconds timeout) {
  if (!test_support::wait_until([&] { return dialogShown(screen); }, timeout, 50ms)) {
    return false;
  }
  // The dialog may still be fading in; click the switch until it shows on.
  bool on = test_support::wait_until(
      [&] {
        pointer.click(kSwitchX, kSwitchY);
        return test_support::wait_until(
            [&] { return near(screen.pixel(kSwitchX - 12, kSwitchY), kSwitchOn, 30); }, 2s, 50ms);
      },
      timeout, 10ms);
  if (!on) {
    return false;
  }
  pointer.click(kShareX, kShareY);
  return test_support::wait_until([&] { return !dialogShown(screen); }, timeout, 50ms);
}

bool cancelDialog(MutterScreen &screen, MutterPointer &pointer, std::chrono::milliseconds timeout) {
  if (!test_support::wait_until([&] { return dialogShown(screen); }, timeout, 50ms)) {
    return false;
  }
  pointer.click(kCancelX, kCancelY);
  return test_support::wait_until([&] { return !dialogShown(screen); }, timeout, 50ms);
}

} // namespace xoq::portal::testing
