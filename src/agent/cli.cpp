#include "agent/cli.hpp"

#include "agent/bench/bench.hpp"
#include "agent/config.hpp"
#include "agent/ensure.hpp"
#include "agent/history.hpp"
#include "agent/output.hpp"
#include "agent/run.hpp"
#include "agent/screen_test/screen_test.hpp"
#include "agent/status.hpp"
#include "agent/version.hpp"

#include <algorithm>

namespace xoq::agent {

std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || std::next(it) == args.end()) {
    return std::nullopt;
  }
  return *std::next(it);
}

int dispatch(std::span<const std::string> args) {
  auto opt = [&](std::string_view name) { return option_value(args, name); };
  std::string_view command = args.empty() ? std::string_view() : std::string_view(args.front());
  if (command == "run") {
    return run_command();
  }
  if (command == "ensure") {
    return ensure_command();
  }
  if (command == "history") {
    auto tier = opt("--tier").and_then([](const std::string &v) { return tier_by_name(v); });
    auto since = opt("--since").and_then([](const std::string &v) { return parse_int64(v); });
    return history_command(tier.value_or(Tier::m1), since.value_or(0));
  }
  if (command == "status") {
    return status_command();
  }
  if (command == "config") {
    return config_command(opt("--monitoring"), opt("--remote-control"));
  }
  if (command == "version") {
    return version_command();
  }
  if (command == "screen-test") {
    (void)screen_test_command(opt("--input-log"));
    return 1;
  }
  if (command == "bench") {
    return bench_command(opt("--width"), opt("--height"), opt("--threads"), opt("--slice"));
  }
  print_error_line(kUsage);
  return 2;
}

} // namespace xoq::agent
