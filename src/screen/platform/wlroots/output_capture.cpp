#include "screen/platform/wlroots/output_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace xoq::wlroots {

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// A still output completes no copy; the wait is only for a change.
constexpr auto kDamageWait = std::chrono::hours(24);

std::string goneText(std::uint32_t id) {
  return fmt::format("display {} is gone", id);
}

} // namespace

// What the compositor told about the frame being copied.
struct OutputCapture::Pending {
  std::uint32_t format = 0;
  int width = 0;
  int height = 0;
  int stride = 0;
  bool shm = false;
  bool described = false; // buffer_done, or the buffer event before version 3
  bool ready = false;
  bool failed = false;
  bool yInvert = false;
};

OutputCapture::OutputCapture(std::uint32_t id, int width, int height)
    : id_(id), width_(width), height_(height), pool_(width, height) {}

OutputCapture::~OutputCapture() {
  outputs_.reset();
}

std::expected<std::unique_ptr<OutputCapture>, std::string>
OutputCapture::open(std::uint32_t displayId, int width, int height) {
  if (width < 2 || height < 2) {
    return std::unexpected(fmt::format("bad frame size {}x{}", width, height));
  }
  auto connection = Connection::open();
  if (!connection) {
    return std::unexpected(connection.error());
  }
  std::unique_ptr<OutputCapture> c(new OutputCapture(displayId, width, height));
  c->connection_ = std::move(*connection);
  Connection &conn = *c->connection_;
  c->manager_.reset(static_cast<zwlr_screencopy_manager_v1 *>(
      conn.bind(&zwlr_screencopy_manager_v1_interface, 3, &c->version_)));
  if (!c->manager_) {
    return std::unexpected(
        fmt::format("the Wayland compositor \"{}\" does not offer zwlr_screencopy_manager_v1",
                    waylandDisplayName()));
  }
  c->shm_.reset(static_cast<wl_shm *>(conn.bind(&wl_shm_interface, 1)));
  if (!c->shm_) {
    return std::unexpected("the Wayland compositor offers no wl_shm");
  }
  c->outputs_ = std::make_unique<Outputs>(conn);
  Outputs *outputs = c->outputs_.get();
  conn.onGlobalRemoved([outputs](std::uint32_t) { outputs->refresh(); });
  if (auto r = conn.roundtrip(kAnswerTimeout); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn.roundtrip(kAnswerTimeout); !r) { // xdg-output answers after wl_output
    return std::unexpected(r.error());
  }
  c->output_ = outputs->find(displayId);
  if (!c->output_) {
    return std::unexpected(goneText(displayId));
  }
  return c;
}

std::string OutputCapture::failureText() {
  if (connection_->lost()) {
    return connection_->lostText();
  }
  // A failed copy of an output being unplugged: its removal may still be on
  // the way.
  if (auto r = connection_->roundtrip(kAnswerTimeout); !r) {
    return r.error();
  }
  if (outputs_->gone(output_)) {
    return goneText(id_);
  }
  return fmt::format("cannot copy display {}", id_);
}

std::expected<bool, std::string> OutputCapture::copyOnce(int wakeFd) {
  static const zwlr_screencopy_frame_v1_listener listener = {
      .buffer =
          [](void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format, std::uint32_t w,
             std::uint32_t h, std::uint32_t stride) {
            auto *p = static_cast<Pending *>(data);
            p->format = format;
            p->width = static_cast<int>(w);
            p->height = static_cast<int>(h);
            p->stride = static_cast<int>(stride);
            p->shm = true;
          },
      .flags =
          [](void *data, zwlr_screencopy_frame_v1 *, std::uint32_t flags) {
            static_cast<Pending *>(data)->yInvert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
          },
      .ready = [](void *data, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t,
                  std::uint32_t) { static_cast<Pending *>(data)->ready = true; },
      .failed = [](void *data,
                   zwlr_screencopy_frame_v1 *) { static_cast<Pending *>(data)->failed = true; },
      .damage = [](void *, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint32_t) {},
      .linux_dmabuf = [](void *, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t,
                         std::uint32_t) {},
      .buffer_done =
          [](void *data, zwlr_screencopy_frame_v1 *) {
            static_cast<Pending *>(data)->described = true;
          },
  };
  Pending p;
  Owned<zwlr_screencopy_frame_v1> frame(
      zwlr_screencopy_manager_v1_capture_output(manager_.get(), 1, output_));
  zwlr_screencopy_frame_v1_add_listener(frame.get(), &listener, &p);
  pollfd wake{wakeFd, POLLIN, 0};
  std::span<pollfd> extra(&wake, 1);
  auto gone = [&] { return outputs_->gone(output_); };
  auto described = connection_->dispatchUntil(
      [&] { return p.failed || gone() || (p.shm && (version_ < 3 || p.described)); },
      Connection::Clock::now() + kAnswerTimeout, extra);
  if (!described) {
    if (described.error() == kInterrupted) {
      return false;
    }
    return std::unexpected(connection_->lost() ? connection_->lostText() : described.error());
  }
  if (gone()) {
    return std::unexpected(goneText(id_));
  }
  if (p.failed || !p.shm) {
    return std::unexpected(p.failed ? failureText()
                                    : fmt::format("display {} offers no shared-memory copy", id_));
  }
  int target = 1 - current_;
  if (!buffers_[target].fits(p.format, p.width, p.height, p.stride)) {
    auto b = ShmBuffer::create(shm_.get(), p.format, p.width, p.height, p.stride);
    if (!b) {
      return std::unexpected(b.error());
    }
    buffers_[target] = std::move(*b);
  }
  if (version_ >= 2) {
    zwlr_screencopy_frame_v1_copy_with_damage(frame.get(), buffers_[target].get());
  } else {
    zwlr_screencopy_frame_v1_copy(frame.get(), buffers_[target].get());
  }
  auto done = connection_->dispatchUntil([&] { return p.ready || p.failed || gone(); },
                                         Connection::Clock::now() + kDamageWait, extra);
  if (!done) {
    if (done.error() == kInterrupted) {
      return false;
    }
    return std::unexpected(connection_->lost() ? connection_->lostText() : done.error());
  }
  if (gone()) {
    return std::unexpected(goneText(id_));
  }
  if (p.failed) {
    return std::unexpected(failureText());
  }
  ++copies_;
  current_ = target;
  bool changed =
      !delivered_ || !screen::samePixels(buffers_[current_].view(), buffers_[1 - current_].view());
  if (!changed) {
    return false;
  }
  bool swap = p.format == WL_SHM_FORMAT_XBGR8888 || p.format == WL_SHM_FORMAT_ABGR8888;
  if (!swap && p.format != WL_SHM_FORMAT_XRGB8888 && p.format != WL_SHM_FORMAT_ARGB8888) {
    return std::unexpected(
        fmt::format("display {} is copied in an unknown pixel format {:#x}", id_, p.format));
  }
  yInvert_ = p.yInvert;
  swap_ = swap;
  return true;
}

std::expected<std::optional<screen::Frame>, std::string> OutputCapture::next(int wakeFd) {
  for (;;) {
    auto copied = copyOnce(wakeFd);
    if (!copied) {
      return std::unexpected(copied.error());
    }
    if (*copied) {
      break;
    }
    pollfd wake{wakeFd, POLLIN, 0};
    if (::poll(&wake, 1, 0) > 0) {
      return std::optional<screen::Frame>();
    }
  }
  const ShmBuffer &b = buffers_[current_];
  screen::PixelView v = b.view();
  if (!scaler_ || scalerWidth_ != v.width || scalerHeight_ != v.height) {
    auto s = screen::Scaler::create(v.width, v.height, width_, height_);
    if (!s) {
      return std::unexpected(s.error());
    }
    scaler_ = std::move(*s);
    scalerWidth_ = v.width;
    scalerHeight_ = v.height;
  }
  delivered_ = true;
  return std::optional<screen::Frame>(render(b, yInvert_, swap_));
}

screen::Frame OutputCapture::render(const ShmBuffer &buffer, bool yInvert, bool swapRedBlue) {
  auto image = pool_.take();
  scaler_->run(buffer.view(), *image);
  if (yInvert) {
    std::vector<std::uint8_t> row(image->stride);
    for (int top = 0, bottom = image->height - 1; top < bottom; ++top, --bottom) {
      std::uint8_t *a = image->pixels.data() + top * image->stride;
      std::uint8_t *z = image->pixels.data() + bottom * image->stride;
      std::memcpy(row.data(), a, image->stride);
      std::memcpy(a, z, image->stride);
      std::memcpy(z, row.data(), image->stride);
    }
  }
  if (swapRedBlue) {
    for (std::size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
      std::swap(image->pixels[i], image->pixels[i + 2]);
    }
  }
  return pool_.share(std::move(image));
}

} // namespace xoq::wlroots
