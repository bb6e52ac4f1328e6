// The pointer's picture, read from the server and drawn into frames, since
// screen reads never contain it.
#pragma once

#include "screen/platform/frame.hpp"
#include "screen/platform/x11/grabber.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace xoq::x11 {

struct CursorImage {
  // Top-left corner of the picture in root coordinates (hot spot applied).
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  unsigned long serial = 0;
  // Premultiplied ARGB, one 32-bit value per pixel, row by row.
  std::vector<std::uint32_t> argb;

  // Same place and same picture.
  bool sameAs(const CursorImage &o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height && serial == o.serial;
  }
  bool overlaps(const Rect &r) const {
    return x < r.x + r.width && r.x < x + width && y < r.y + r.height && r.y < y + height;
  }
};

// Nothing when the XFixes extension is missing or the request fails.
std::optional<CursorImage> readCursor(::Display *display);

// Draws the cursor over `frame`, which shows `area` (root coordinates) scaled
// to the frame's size; the cursor is scaled by the same factors.
void compositeCursor(screen::BgraImage &frame, const CursorImage &cursor, const Rect &area);

} // namespace xoq::x11
