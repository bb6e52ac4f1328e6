// One desktop as a session sees it: its displays, capture, input, clipboard
// and permission answers. `main` picks one environment for the process and
// every session asks it for parts, never which desktop it is.
#pragma once

#include "screen/platform/clipboard.hpp"
#include "screen/platform/frame_source.hpp"
#include "screen/platform/injector_backend.hpp"
#include "screen/platform/input_sink.hpp"
#include "wire/records.hpp"

#include <memory>
#include <string>
#include <vector>

namespace xoq::screen {

// The host's answers to "may we capture the screen" and "may we inject
// input", asked live by every session for its `hello`.
class Permissions {
public:
  virtual ~Permissions() = default;

  virtual bool screenCapture() = 0;
  virtual bool input() = 0;
  // Shown to the app instead of the failure itself when a capture cannot
  // start and screenCapture() is false; says what the user can do about it.
  virtual std::string captureHint() = 0;
};

// Lives as long as the process; every member is safe to call from any
// thread (a displaced session and its successor may overlap) and never ends
// the process when the display server misbehaves or goes away.
class Environment {
public:
  virtual ~Environment() = default;

  // The displays a session offers in its `hello`, the primary one first;
  // `x`, `y`, `width`, `height` in the desktop's coordinate space (points),
  // `scale` pixels per point. Empty when there is no desktop.
  virtual std::vector<Display> displays() = 0;

  // A source capturing `display` (as announced; it may have gone since) at
  // most `fps` (>= 1) times a second, delivering `width` x `height` frames
  // (even, at least 2) scaled from the display. Creation does not fail;
  // `start` does, with "display N is gone" when the display disappeared.
  // A synthetic source may keep a size of its own; the session encodes at
  // the source's width() and height().
  virtual std::shared_ptr<FrameSource> screenSource(const Display &display, int width, int height,
                                                    int fps) = 0;

  // Posts input to the desktop for one session; created when the session
  // starts and kept for its life. Never null: without a usable desktop its
  // events go nowhere.
  virtual std::unique_ptr<InjectorBackend> injectorBackend() = 0;

  // The host's clipboard for one session. Never null: without a desktop it
  // holds nothing and never changes.
  virtual std::unique_ptr<Clipboard> clipboard() = 0;

  virtual Permissions &permissions() = 0;

  // The input of one session when this environment handles the app's events
  // itself instead of posting them to a desktop (the dry run's log). Null,
  // the default, means the shared Injector over injectorBackend() and
  // clipboard(), which every desktop uses.
  virtual std::unique_ptr<InputSink> ownInputSink() { return nullptr; }
};

} // namespace xoq::screen
