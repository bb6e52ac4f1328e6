// The wlroots desktop (sway and its kin) as an Environment: outputs,
// screencopy capture, virtual pointer and keyboard, data-control clipboard,
// each part on its own connection to the compositor named by WAYLAND_DISPLAY.
#pragma once

#include "screen/platform/environment.hpp"

#include <expected>
#include <memory>
#include <string>

namespace xoq::wlroots {

// Succeeds when the compositor offers everything the back end needs
// (zwlr_screencopy_manager_v1, zwlr_virtual_pointer_manager_v1,
// zwp_virtual_keyboard_manager_v1); otherwise says which are missing, or why
// it cannot be reached.
std::expected<void, std::string> probeWlroots();

// Fails only when the compositor cannot be reached; parts it lacks are
// reported by the permissions.
std::expected<std::unique_ptr<screen::Environment>, std::string> makeWlrootsEnvironment();

} // namespace xoq::wlroots
