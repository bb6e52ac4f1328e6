// Running the built xoq-export with a temporary HOME, and the stores it reads.
#pragma once

#include "support/process.hpp"

#include <string>
#include <vector>

namespace xoq::exporter::testing {

inline const std::string kExport = std::string(XOQ_BIN_DIR) + "/xoq-export";
inline const std::string kFixtureHome = std::string(XOQ_SOURCE_DIR) + "/tests/export/fixtures/home";
inline const std::string kUsageLine =
    "usage: xoq-export [--tier 1m|10m|120m|480m]... [--since UNIX] [--instance NAME]\n";

inline test_support::RunResult run_export(const std::vector<std::string> &args,
                                          const std::string &home,
                                          test_support::RunOptions options = {}) {
  std::vector<std::string> argv{kExport};
  argv.insert(argv.end(), args.begin(), args.end());
  options.home = home;
  if (options.timeout < std::chrono::milliseconds(120000)) {
    options.timeout = std::chrono::milliseconds(120000);
  }
  return test_support::run_program(argv, options);
}

} // namespace xoq::exporter::testing
