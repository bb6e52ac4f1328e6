// Polling for a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace xoq::test_support {

// Polls `condition` every `interval` until it holds (true) or `timeout`
// passes (false).
bool wait_until(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

} // namespace xoq::test_support
