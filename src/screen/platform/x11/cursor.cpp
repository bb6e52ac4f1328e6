#include "screen/platform/x11/cursor.hpp"

#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cmath>

namespace xoq::x11 {

std::optional<CursorImage> readCursor(::Display *display) {
  int event = 0;
  int error = 0;
  if (!XFixesQueryExtension(display, &event, &error)) {
    return std::nullopt;
  }
  XFixesCursorImage *raw = XFixesGetCursorImage(display);
  if (!raw) {
    return std::nullopt;
  }
  CursorImage c;
  c.x = raw->x - raw->xhot;
  c.y = raw->y - raw->yhot;
  c.width = raw->width;
  c.height = raw->height;
  c.serial = raw->cursor_serial;
  std::size_t n = static_cast<std::size_t>(c.width) * c.height;
  c.argb.resize(n);
  // Xlib hands the pixels out as longs, 64 bits wide on LP64.
  for (std::size_t i = 0; i < n; ++i) {
    c.argb[i] = static_cast<std::uint32_t>(raw->pixels[i]);
  }
  XFree(raw);
  return c;
}

namespace {

std::uint8_t over(std::uint32_t src, int shift, std::uint8_t dst, std::uint32_t alpha) {
  std::uint32_t s = (src >> shift) & 0xff;
  std::uint32_t v = s + (dst * (255 - alpha) + 127) / 255;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
}

} // namespace

void compositeCursor(screen::BgraImage &frame, const CursorImage &cursor, const Rect &area) {
  if (cursor.width <= 0 || cursor.height <= 0 || area.width <= 0 || area.height <= 0) {
    return;
  }
  double sx = static_cast<double>(frame.width) / area.width;
  double sy = static_cast<double>(frame.height) / area.height;
  int left = static_cast<int>(std::floor((cursor.x - area.x) * sx));
  int top = static_cast<int>(std::floor((cursor.y - area.y) * sy));
  int w = std::max(1, static_cast<int>(std::lround(cursor.width * sx)));
  int h = std::max(1, static_cast<int>(std::lround(cursor.height * sy)));
  for (int dy = std::max(0, -top); dy < h && top + dy < frame.height; ++dy) {
    int cy = std::min(cursor.height - 1, static_cast<int>(dy / sy));
    std::uint8_t *row = frame.pixels.data() + static_cast<std::size_t>(top + dy) * frame.stride;
    for (int dx = std::max(0, -left); dx < w && left + dx < frame.width; ++dx) {
      int cx = std::min(cursor.width - 1, static_cast<int>(dx / sx));
      std::uint32_t p = cursor.argb[static_cast<std::size_t>(cy) * cursor.width + cx];
      std::uint32_t a = p >> 24;
      if (a == 0) {
        continue;
      }
      std::uint8_t *px = row + static_cast<std::size_t>(left + dx) * 4;
      px[0] = over(p, 0, px[0], a);
      px[1] = over(p, 8, px[1], a);
      px[2] = over(p, 16, px[2], a);
    }
  }
}

} // namespace xoq::x11
