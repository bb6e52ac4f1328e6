#include "test_support.hpp"

#include "common/fd.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace xoq::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/xoq-metrics-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string &path, const std::string &content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd || write_all(fd.get(), content.data(), content.size()) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string read_file(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  char buf[65536];
  ssize_t n;
  while (fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool file_exists(const std::string &path) {
  return std::filesystem::exists(path);
}

std::vector<std::string> file_lines(const std::string &path) {
  std::string data = read_file(path);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto nl = data.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(data.substr(pos));
      break;
    }
    lines.push_back(data.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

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
