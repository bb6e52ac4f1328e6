#include "screen/platform/x11/grabber.hpp"

#include "screen/platform/x11/connection.hpp"

#include <X11/Xutil.h>
#include <fmt/format.h>

#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace xoq::x11 {

namespace {

bool isBgrx(const XImage *image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

PixelView viewOf(const XImage *image) {
  return {reinterpret_cast<const std::uint8_t *>(image->data),
          static_cast<std::size_t>(image->bytes_per_line), image->width, image->height};
}

class ShmImage final : public Image {
public:
  ShmImage(::Display *display) : display_(display) {}
  ShmImage(const ShmImage &) = delete;
  ShmImage &operator=(const ShmImage &) = delete;
  ~ShmImage() override {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char *>(-1)) {
      shmdt(info_.shmaddr);
    }
    if (image_) {
      image_->data = nullptr; // the segment is not Xlib's to free
      XDestroyImage(image_);
    }
  }

  std::expected<void, std::string> init(int width, int height) {
    int screen = DefaultScreen(display_);
    image_ =
        XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                        ZPixmap, nullptr, &info_, width, height);
    if (!image_) {
      return std::unexpected("XShmCreateImage failed");
    }
    if (!isBgrx(image_)) {
      return std::unexpected("unsupported pixel format");
    }
    std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * height;
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      return std::unexpected("shmget failed");
    }
    info_.shmaddr = static_cast<char *>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char *>(-1)) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      return std::unexpected("shmat failed");
    }
    image_->data = info_.shmaddr;
    info_.readOnly = False;
    std::optional<std::string> failed;
    {
      ErrorTrap trap(display_);
      XShmAttach(display_, &info_);
      failed = trap.check();
    }
    // The segment goes away with its last user, also when we crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (failed) {
      // A server in another IPC namespace cannot see the segment.
      return std::unexpected("XShmAttach: " + *failed);
    }
    attached_ = true;
    return {};
  }

  bool read(Window root, int x, int y) override {
    return XShmGetImage(display_, root, image_, x, y, AllPlanes) != 0;
  }
  PixelView view() const override { return viewOf(image_); }

private:
  ::Display *display_;
  XShmSegmentInfo info_{};
  XImage *image_ = nullptr;
  bool attached_ = false;
};

class PlainImage final : public Image {
public:
  PlainImage(::Display *display) : display_(display) {}
  PlainImage(const PlainImage &) = delete;
  PlainImage &operator=(const PlainImage &) = delete;
  ~PlainImage() override {
    if (image_) {
      XDestroyImage(image_);
    }
  }

  std::expected<void, std::string> init(Window root, int x, int y, int width, int height) {
    // The first read gives an image of the server's format, reused after.
    image_ = XGetImage(display_, root, x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image_) {
      return std::unexpected(
          fmt::format("cannot read the screen rectangle {}x{}+{}+{}", width, height, x, y));
    }
    if (!isBgrx(image_)) {
      return std::unexpected("unsupported pixel format");
    }
    return {};
  }

  bool read(Window root, int x, int y) override {
    return XGetSubImage(display_, root, x, y, static_cast<unsigned>(image_->width),
                        static_cast<unsigned>(image_->height), AllPlanes, ZPixmap, image_, 0,
                        0) != nullptr;
  }
  PixelView view() const override { return viewOf(image_); }

private:
  ::Display *display_;
  XImage *image_ = nullptr;
};

bool shmAvailable(::Display *display) {
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  return XShmQueryVersion(display, &major, &minor, &pixmaps) != 0;
}

} // namespace

std::expected<Grabber, std::string> Grabber::create(::Display *display, Rect rect, bool allowShm) {
  if (rect.width <= 0 || rect.height <= 0) {
    return std::unexpected("empty capture rectangle");
  }
  Grabber g;
  g.display_ = display;
  g.root_ = DefaultRootWindow(display);
  g.rect_ = rect;
  if (allowShm && shmAvailable(display)) {
    auto a = std::make_unique<ShmImage>(display);
    auto b = std::make_unique<ShmImage>(display);
    if (a->init(rect.width, rect.height) && b->init(rect.width, rect.height)) {
      g.images_[0] = std::move(a);
      g.images_[1] = std::move(b);
      g.shm_ = true;
    }
  }
  if (!g.shm_) {
    for (auto &slot : g.images_) {
      auto image = std::make_unique<PlainImage>(display);
      if (auto ok = image->init(g.root_, rect.x, rect.y, rect.width, rect.height); !ok) {
        return std::unexpected(ok.error());
      }
      slot = std::move(image);
    }
  }
  // Prove the rectangle can be read at all before anyone relies on it.
  if (!g.grab()) {
    if (g.shm_) {
      return create(display, rect, false);
    }
    return std::unexpected(fmt::format("cannot read the screen rectangle {}x{}+{}+{}", rect.width,
                                       rect.height, rect.x, rect.y));
  }
  return g;
}

bool Grabber::grab() {
  int next = 1 - current_;
  if (!images_[next]->read(root_, rect_.x, rect_.y)) {
    return false;
  }
  current_ = next;
  return true;
}

} // namespace xoq::x11
