// The environment of a host without a display server: no displays, nothing
// to capture, nowhere to post input, an empty clipboard.
#pragma once

#include "screen/platform/environment.hpp"

#include <memory>

namespace xoq::screen {

std::shared_ptr<Environment> makeNoneEnvironment();

} // namespace xoq::screen
