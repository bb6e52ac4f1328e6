// The real desktop behind xoq-screen: its displays, screen capture, input
// injection and clipboard. One back end is linked in (X11, or "none" where no
// desktop is available); the session and the listener call only these.
// Every function is safe to call from any thread and never ends the process
// when the display server misbehaves or goes away.
#pragma once

#include "screen/platform/clipboard.hpp"
#include "screen/platform/frame_source.hpp"
#include "screen/platform/injector_backend.hpp"
#include "screen/platform/permissions.hpp"
#include "wire/records.hpp"

#include <memory>
#include <vector>

namespace xoq::screen::desktop {

// The displays a session offers in its `hello`, the primary one first.
// `x`, `y`, `width`, `height` in desktop pixels, `scale` 1.0 where the
// desktop has no notion of points. Empty when there is no desktop.
std::vector<Display> currentDisplays();

// A source capturing `display` (as announced in `hello`; it may have gone
// since) at most `fps` (≥ 1) times a second, delivering `width` × `height`
// frames (even, at least 2) scaled from the display's rectangle. Creation
// does not fail; `start` does, with "display N is gone" when the display
// disappeared and with the back end's text when capture cannot begin.
std::shared_ptr<FrameSource> makeScreenSource(const Display &display, int width, int height,
                                              int fps);

// The injector back end that posts to the real desktop. Never null; without a
// usable desktop its events go nowhere.
std::unique_ptr<InjectorBackend> makeInjectorBackend();

// The host's clipboard. Never null; without a desktop it holds nothing and
// never changes.
std::unique_ptr<Clipboard> makeClipboard();

} // namespace xoq::screen::desktop
