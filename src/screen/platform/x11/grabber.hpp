// Reads one rectangle of the root window into client memory: through MIT-SHM
// when the server can share memory with us, else with plain image requests.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include "screen/platform/pixel_view.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace xoq::x11 {

using screen::PixelView;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect &) const = default;
};

// One client-side image of the rectangle's size.
class Image {
public:
  virtual ~Image() = default;
  // False when the server refused (rectangle off screen, connection gone).
  virtual bool read(Window root, int x, int y) = 0;
  virtual PixelView view() const = 0;
};

class Grabber {
public:
  // Shared memory is tried first unless `allowShm` is false; any failure of
  // it falls back to image requests.
  static std::expected<Grabber, std::string> create(::Display *display, Rect rect,
                                                    bool allowShm = true);

  // Reads the rectangle into the next of two images; the other keeps the
  // previous picture so the two can be compared.
  bool grab();
  PixelView latest() const { return images_[current_]->view(); }
  PixelView previous() const { return images_[1 - current_]->view(); }
  bool usesShm() const { return shm_; }
  const Rect &rect() const { return rect_; }

private:
  ::Display *display_ = nullptr;
  Window root_ = None;
  Rect rect_;
  bool shm_ = false;
  std::unique_ptr<Image> images_[2];
  int current_ = 1;
};

} // namespace xoq::x11
