// The host's answers to "may we capture the screen" and "may we inject
// input", asked live by every session for its `hello`.
#pragma once

#include <string>

namespace xoq::screen::desktop {

// The desktop can be captured (on X11: the display opens and can be read).
bool screenCapturePossible();

// Input can be injected (on X11: the XTest extension is present).
bool inputPossible();

// Shown to the app instead of the failure itself when a capture cannot start
// and screenCapturePossible() is false; says what the user can do about it.
std::string captureNotPossibleText();

} // namespace xoq::screen::desktop
