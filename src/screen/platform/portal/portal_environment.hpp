// GNOME, KDE and other desktops that share the screen and take input only
// through the desktop portals: one portal session for the whole process,
// opened at the first start (with the user's consent) and kept across the
// app's connections.
#pragma once

#include "screen/platform/environment.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace xoq::portal {

struct PortalOptions {
  // Where a grant the portal lets us keep is stored; empty for the default
  // ($HOME/.xoq/portal-restore-token).
  std::string tokenPath;
  std::chrono::milliseconds dialogTimeout{std::chrono::minutes(3)};
  // One line per message; standard output when empty.
  std::function<void(const std::string &)> log;
};

// Fails only when there is no session bus to talk to the portal over; a
// missing portal is reported by the first start.
std::expected<std::unique_ptr<screen::Environment>, std::string>
makePortalEnvironment(PortalOptions options = {});

} // namespace xoq::portal
