// One X connection with the process-wide error handling it relies on: X
// errors are caught by traps or dropped, and a lost connection is recorded
// instead of ending the process.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace xoq::x11 {

class Connection {
public:
  Connection() = default;
  Connection(Connection &&) noexcept = default;
  Connection &operator=(Connection &&other) noexcept;
  ~Connection();

  // Opens `name`, or the display named by DISPLAY when `name` is empty.
  static std::expected<Connection, std::string> open(std::string_view name = {});

  ::Display *get() const { return owner_.get(); }
  explicit operator bool() const { return owner_ != nullptr; }
  // The display name the connection was opened with, e.g. ":5".
  const std::string &name() const { return state_->name; }

  // True once the connection to the server broke; nothing more can be done
  // with it but dropping it.
  bool lost() const { return state_ && state_->lost.load(); }
  // Why it broke, for a message: "the connection to X server \":5\" was lost".
  std::string lostText() const;

  // Flushes requests and waits until the server handled them; false when the
  // connection broke.
  bool sync() const;

private:
  struct State {
    std::string name;
    std::atomic<bool> lost{false};
  };
  struct Closer {
    void operator()(::Display *d) const;
  };

  // Heap-held so its address, handed to Xlib, survives moves; declared first
  // so that it outlives the display, whose closing may still report.
  std::unique_ptr<State> state_;
  std::unique_ptr<::Display, Closer> owner_;

  static void onIoErrorExit(::Display *display, void *state);
};

// The text shown when no X display can be opened: names DISPLAY so that the
// user knows what to fix.
std::string cannotOpenText(std::string_view name);

// Xlib has let go of the display lock by the time a lost connection is
// reported, and the failing call still releases it on its way out: this
// takes it again so that release is balanced (only from that report).
void relockDisplay(::Display *display);

// The process-wide X error handler (installed by Connection::open).
int handleXError(::Display *display, XErrorEvent *event);

// Catches the X errors of the requests made on `display` by this thread while
// it lives; errors of other displays and threads are not affected.
class ErrorTrap {
public:
  explicit ErrorTrap(::Display *display);
  ErrorTrap(const ErrorTrap &) = delete;
  ErrorTrap &operator=(const ErrorTrap &) = delete;
  ~ErrorTrap();

  // Waits for the server (XSync) and returns the first error caught so far,
  // as text, or nothing.
  std::optional<std::string> check();
  // The first error code caught so far (0 for none), without syncing.
  int code() const { return code_; }

private:
  friend int handleXError(::Display *, XErrorEvent *);
  ::Display *display_;
  ErrorTrap *outer_;
  int code_ = 0;
  int request_ = 0;
};

} // namespace xoq::x11
