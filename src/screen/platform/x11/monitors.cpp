#include "screen/platform/x11/monitors.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>

namespace xoq::x11 {

namespace {

struct MonitorsFree {
  void operator()(XRRMonitorInfo *m) const { XRRFreeMonitors(m); }
};

std::string atomName(::Display *display, Atom atom) {
  if (atom == None) {
    return {};
  }
  char *name = XGetAtomName(display, atom);
  if (!name) {
    return {};
  }
  std::string out(name);
  XFree(name);
  return out;
}

Monitor wholeRoot(::Display *display) {
  int screen = DefaultScreen(display);
  Monitor m;
  m.name = "screen " + std::to_string(screen);
  m.id = monitorId(m.name);
  m.width = DisplayWidth(display, screen);
  m.height = DisplayHeight(display, screen);
  m.primary = true;
  return m;
}

std::vector<Monitor> randrMonitors(::Display *display) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event, &error) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return {};
  }
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> info(
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count));
  std::vector<Monitor> out;
  for (int i = 0; info && i < count; ++i) {
    const XRRMonitorInfo &r = info.get()[i];
    if (r.width <= 0 || r.height <= 0) {
      continue;
    }
    Monitor m;
    m.name = atomName(display, r.name);
    if (m.name.empty()) {
      m.name = "monitor " + std::to_string(i);
    }
    m.id = monitorId(m.name);
    m.x = r.x;
    m.y = r.y;
    m.width = r.width;
    m.height = r.height;
    m.primary = r.primary != 0;
    out.push_back(std::move(m));
  }
  std::stable_partition(out.begin(), out.end(), [](const Monitor &m) { return m.primary; });
  return out;
}

} // namespace

std::vector<Monitor> listMonitors(::Display *display) {
  std::vector<Monitor> out = randrMonitors(display);
  if (out.empty()) {
    out.push_back(wholeRoot(display));
  }
  return out;
}

std::optional<Monitor> findMonitor(::Display *display, std::uint32_t id) {
  for (Monitor &m : listMonitors(display)) {
    if (m.id == id) {
      return std::move(m);
    }
  }
  return std::nullopt;
}

} // namespace xoq::x11
