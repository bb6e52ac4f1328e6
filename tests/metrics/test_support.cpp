#include "test_support.hpp"

namespace xoq::test {

Sample make_sample(std::int64_t t, double cpu) {
  Sample s;
  s.t = t;
  s.cpu = cpu;
  s.cpu_max = cpu + 5;
  s.cores = 8;
  s.load = std::array<double, 3>{0.5, 0.25, 0.125};
  s.mem_used = 4e9;
  s.mem_total = 16e9;
  s.mem_max = 4.5e9;
  s.swap_used = 1e6;
  s.swap_total = 2e9;
  s.disk_used = 5e10;
  s.disk_total = 1e11;
  s.disk_read = 4096;
  s.disk_write = 8192.5;
  s.net_rx = 1500;
  s.net_tx = 800;
  s.net_max = 2400;
  s.temp = 45.5;
  s.uptime = 86400;
  s.procs = 321;
  return s;
}

std::string lines_of(const std::vector<Sample> &samples) {
  std::string out;
  for (const auto &s : samples) {
    out += sample_to_json(s);
    out += '\n';
  }
  return out;
}

} // namespace xoq::test
