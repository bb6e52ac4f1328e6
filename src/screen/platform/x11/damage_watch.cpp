#include "screen/platform/x11/damage_watch.hpp"

#include <utility>

namespace xoq::x11 {

namespace {

bool overlaps(const XRectangle &r, const Rect &a) {
  return r.x < a.x + a.width && a.x < r.x + r.width && r.y < a.y + a.height && a.y < r.y + r.height;
}

} // namespace

DamageWatch::DamageWatch(::Display *display, Rect area) : display_(display), area_(area) {
  int errorBase = 0;
  int fixesEvent = 0;
  int fixesError = 0;
  if (!XDamageQueryExtension(display, &eventBase_, &errorBase) ||
      !XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
    return;
  }
  int major = 0;
  int minor = 0;
  XDamageQueryVersion(display, &major, &minor);
  XFixesQueryVersion(display, &major, &minor);
  damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  region_ = XFixesCreateRegion(display, nullptr, 0);
}

DamageWatch::DamageWatch(DamageWatch &&other) noexcept
    : display_(other.display_), area_(other.area_), eventBase_(other.eventBase_),
      damage_(std::exchange(other.damage_, None)), region_(std::exchange(other.region_, None)) {}

DamageWatch &DamageWatch::operator=(DamageWatch &&other) noexcept {
  if (this != &other) {
    release();
    display_ = other.display_;
    area_ = other.area_;
    eventBase_ = other.eventBase_;
    damage_ = std::exchange(other.damage_, None);
    region_ = std::exchange(other.region_, None);
  }
  return *this;
}

DamageWatch::~DamageWatch() {
  release();
}

void DamageWatch::release() {
  if (damage_ != None) {
    XDamageDestroy(display_, damage_);
    damage_ = None;
  }
  if (region_ != None) {
    XFixesDestroyRegion(display_, region_);
    region_ = None;
  }
}

bool DamageWatch::poll() {
  if (damage_ == None) {
    return true;
  }
  bool notified = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == eventBase_ + XDamageNotify) {
      notified = true;
    }
  }
  if (!notified) {
    return false;
  }
  // Take the damage collected so far; new damage notifies again.
  XDamageSubtract(display_, damage_, None, region_);
  int count = 0;
  XRectangle *rects = XFixesFetchRegion(display_, region_, &count);
  bool touched = false;
  for (int i = 0; i < count && !touched; ++i) {
    touched = overlaps(rects[i], area_);
  }
  if (rects) {
    XFree(rects);
  }
  return touched;
}

} // namespace xoq::x11
