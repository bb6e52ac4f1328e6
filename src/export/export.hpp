// The xoq-export command: options in, OpenMetrics out, an exit status back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xoq::exporter {

// "$HOME/.xoq/metrics" ("./.xoq/metrics" with HOME unset), as the agent uses it.
std::string metrics_folder();

// Reads the store without creating, writing or locking anything; one line
// on `err_fd` when a selected part of it cannot be read.
int export_command(const std::vector<std::string_view> &args, int out_fd, int err_fd);

} // namespace xoq::exporter
