#include "probe/decoder.hpp"
#include "probe/options.hpp"
#include "probe/probe_run.hpp"

#include "common/fd.hpp"

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void write_line(int fd, const std::string &text) {
  std::string out = text + "\n";
  (void)xoq::write_all(fd, out.data(), out.size());
}

} // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  xoq::probe::quiet_codec_logs();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    write_line(STDOUT_FILENO, xoq::probe::kUsage);
    return 0;
  }
  auto options = xoq::probe::parse_probe_options(args);
  if (!options) {
    write_line(STDERR_FILENO, "xoq-probe: " + options.error());
    write_line(STDERR_FILENO, xoq::probe::kUsage);
    return 2;
  }
  xoq::probe::ProbeOutput output{[](const std::string &l) { write_line(STDOUT_FILENO, l); },
                                 [](const std::string &l) { write_line(STDERR_FILENO, l); }};
  return xoq::probe::run_probe(*options, output);
}
