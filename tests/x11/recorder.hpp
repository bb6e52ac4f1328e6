// A full-screen test window that has the focus and records the keys and
// buttons that reach it, read on a thread of its own like any client would.
#pragma once

#include "screen/platform/x11/connection.hpp"
#include "x11_harness.hpp"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xoq::x11::testing {

struct Recorded {
  int type = 0; // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  unsigned long keysym = 0;
  unsigned state = 0;
  unsigned button = 0;
  bool operator==(const Recorded &) const = default;
};

// A full-screen window that has the focus and records keys and buttons,
// read on a thread of its own like any client would.
class Recorder {
public:
  explicit Recorder(const std::string &display) {
    auto c = Connection::open(display);
    if (!c) {
      return;
    }
    connection_ = std::move(*c);
    ::Display *d = connection_.get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, window_);
    XSync(d, False);
    thread_ = std::thread([this] { loop(); });
    waitFor([this] { return mapped_.load(); });
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~Recorder() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::vector<Recorded> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Recorded> take(std::size_t n) {
    waitFor([&] { return events().size() >= n; });
    std::lock_guard lock(mutex_);
    auto out = std::move(events_);
    events_.clear();
    return out;
  }
  // The characters typed, from the key presses' keysyms.
  std::u32string typed(std::size_t n) {
    waitFor([&] { return presses() >= n; });
    std::u32string out;
    std::lock_guard lock(mutex_);
    for (const Recorded &e : events_) {
      if (e.type != KeyPress || IsModifierKey(e.keysym)) {
        continue;
      }
      if (e.keysym == XK_Return) {
        out.push_back(U'\n');
      } else if (e.keysym < 0x100) {
        out.push_back(static_cast<char32_t>(e.keysym));
      } else if ((e.keysym & 0xff000000) == 0x01000000) {
        out.push_back(static_cast<char32_t>(e.keysym & 0xffffff));
      } else {
        out.push_back(U'?');
      }
    }
    events_.clear();
    return out;
  }

private:
  std::size_t presses() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Recorded &e : events_) {
      n += e.type == KeyPress && !IsModifierKey(e.keysym);
    }
    return n;
  }

  void loop() {
    ::Display *d = connection_.get();
    while (!stop_) {
      if (XPending(d) == 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      Recorded r;
      r.type = e.type;
      switch (e.type) {
      case MapNotify:
        mapped_ = true;
        continue;
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        continue;
      case KeyPress:
      case KeyRelease: {
        KeySym sym = NoSymbol;
        char buf[16];
        XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        r.keysym = sym;
        r.state = e.xkey.state;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        r.button = e.xbutton.button;
        r.state = e.xbutton.state;
        break;
      default:
        continue;
      }
      std::lock_guard lock(mutex_);
      events_.push_back(r);
    }
  }

  Connection connection_;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> mapped_{false};
  std::mutex mutex_;
  std::vector<Recorded> events_;
};

} // namespace xoq::x11::testing
