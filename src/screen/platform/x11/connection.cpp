#include "screen/platform/x11/connection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace xoq::x11 {

namespace {

thread_local ErrorTrap *innermostTrap = nullptr;

// A lost connection is seen through the per-display exit handler; returning
// from here lets Xlib go on to it instead of ending the process.
int handleIoError(::Display *) {
  return 0;
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(handleXError);
    XSetIOErrorHandler(handleIoError);
  });
}

std::string displayName(std::string_view name) {
  if (!name.empty()) {
    return std::string(name);
  }
  const char *env = std::getenv("DISPLAY");
  return env ? env : "";
}

} // namespace

// Errors outside a trap are dropped: an X error never ends the process.
int handleXError(::Display *display, XErrorEvent *event) {
  for (ErrorTrap *t = innermostTrap; t; t = t->outer_) {
    if (t->display_ == display) {
      if (t->code_ == 0) {
        t->code_ = event->error_code;
        t->request_ = event->request_code;
      }
      break;
    }
  }
  return 0;
}

void Connection::Closer::operator()(::Display *d) const {
  XCloseDisplay(d);
}

Connection::~Connection() = default;

Connection &Connection::operator=(Connection &&other) noexcept {
  if (this != &other) {
    owner_.reset(); // closes while its state still exists
    state_ = std::move(other.state_);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Connection::onIoErrorExit(::Display *display, void *state) {
  static_cast<State *>(state)->lost.store(true);
  // Xlib takes the user lock for the exit it expects; since we go on, give
  // it back, or closing the display from another thread waits forever.
  XUnlockDisplay(display);
  relockDisplay(display);
}

std::expected<Connection, std::string> Connection::open(std::string_view name) {
  installHandlers();
  std::string full = displayName(name);
  if (full.empty()) {
    return std::unexpected(cannotOpenText(full));
  }
  ::Display *d = XOpenDisplay(full.c_str());
  if (!d) {
    return std::unexpected(cannotOpenText(full));
  }
  Connection c;
  c.owner_.reset(d);
  c.state_ = std::make_unique<State>();
  c.state_->name = full;
  XSetIOErrorExitHandler(d, onIoErrorExit, c.state_.get());
  return c;
}

std::string Connection::lostText() const {
  return fmt::format("the connection to X server \"{}\" was lost", state_ ? state_->name : "");
}

bool Connection::sync() const {
  if (!owner_ || lost()) {
    return false;
  }
  XSync(owner_.get(), False);
  return !lost();
}

std::string cannotOpenText(std::string_view name) {
  if (name.empty()) {
    return "cannot open an X display: DISPLAY is not set (set it to the display to share, "
           "for example :0)";
  }
  return fmt::format("cannot open X display \"{}\" named by DISPLAY (is the X server running, "
                     "and may this user connect to it? see XAUTHORITY and xhost)",
                     name);
}

ErrorTrap::ErrorTrap(::Display *display) : display_(display), outer_(innermostTrap) {
  // Errors of earlier requests must not be blamed on this trap.
  XSync(display_, False);
  code_ = 0;
  innermostTrap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  innermostTrap = outer_;
}

std::optional<std::string> ErrorTrap::check() {
  XSync(display_, False);
  if (code_ == 0) {
    return std::nullopt;
  }
  char text[128] = {};
  XGetErrorText(display_, code_, text, sizeof text);
  return fmt::format("{} (request {})", text, request_);
}

} // namespace xoq::x11
