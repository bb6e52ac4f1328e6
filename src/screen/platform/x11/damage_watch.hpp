// Hints that part of the screen may have changed. Some compositors report
// damage unreliably, so a quiet watch is never taken as proof of a still
// screen on its own.
#pragma once

#include "screen/platform/x11/grabber.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace xoq::x11 {

class DamageWatch {
public:
  DamageWatch() = default;
  // Watches the root window; without the Damage extension every poll says
  // "maybe changed".
  DamageWatch(::Display *display, Rect area);
  DamageWatch(DamageWatch &&other) noexcept;
  DamageWatch &operator=(DamageWatch &&other) noexcept;
  ~DamageWatch();

  // Reads the pending events; true when damage touched the area since the
  // previous poll. Other events of the connection are dropped.
  bool poll();
  bool available() const { return damage_ != None; }

private:
  void release();

  ::Display *display_ = nullptr;
  Rect area_;
  int eventBase_ = 0;
  Damage damage_ = None;
  XserverRegion region_ = None;
};

} // namespace xoq::x11
