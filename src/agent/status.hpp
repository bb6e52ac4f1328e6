#pragma once

#include "agent/config.hpp"
#include "metrics/store.hpp"

#include <string>

namespace xoq::agent {

// The one-line JSON object of `status`, keys in byte order; `store` is
// nothing when the history store could not be opened.
std::string status_json(const Store *store, bool running, const Config &config);

// `xoq-agent status`: prints the line; returns 0.
int status_command();

} // namespace xoq::agent
