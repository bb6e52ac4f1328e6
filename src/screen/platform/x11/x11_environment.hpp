// The X11 desktop as an environment: displays from RandR, capture of a
// monitor, XTest input and the CLIPBOARD selection, each on its own
// connection to the display named by DISPLAY.
#pragma once

#include "screen/platform/environment.hpp"

#include <memory>

namespace xoq::x11 {

// Opens nothing yet: every part connects when it is asked for, so a display
// server that starts or goes away later is seen by the next session.
std::shared_ptr<screen::Environment> makeX11Environment();

} // namespace xoq::x11
