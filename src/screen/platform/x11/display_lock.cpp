// Alone in its file: Xlib's internal header defines min and max as macros.
#include <X11/Xlibint.h>

namespace xoq::x11 {

void relockDisplay(::Display *display) {
  LockDisplay(display);
}

} // namespace xoq::x11
