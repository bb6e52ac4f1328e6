// The environment of the process: the desktop with the test pattern and the
// dry run wrapped around it as the command line asks, and the host's name.
#pragma once

#include "screen/options.hpp"
#include "screen/platform/environment.hpp"

#include <memory>
#include <string>

namespace xoq::screen {

// `--test-pattern` replaces the displays, capture and capture permission by
// the test pattern's; `--dry-run-input` replaces input by its log, the
// clipboard by a private one and grants input. What neither replaces comes
// from `desktop`.
std::shared_ptr<Environment> withOptions(std::shared_ptr<Environment> desktop,
                                         const Options &options);

// The name the host reports for itself (gethostname); empty when it cannot.
std::string hostName();

} // namespace xoq::screen
