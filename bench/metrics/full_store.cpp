#include "full_store.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace xoq::bench {

namespace {

// A host with 8 cores, 16 GiB of memory and a 256 GiB root disk whose use
// wanders slowly.
class HostWalk {
public:
  explicit HostWalk(unsigned seed) : rng_(seed) {}

  Sample next(std::int64_t t, std::int64_t width) {
    cpu_ = std::clamp(cpu_ + step(6), 0.5, 97.0);
    mem_ = std::clamp(mem_ + step(0.15e9), 3e9, 14e9);
    disk_ = std::clamp(disk_ + step(0.05e9), 40e9, 200e9);
    temp_ = std::clamp(temp_ + step(1.5), 32.0, 88.0);
    Sample s;
    s.t = t;
    s.cpu = cpu_;
    s.cpu_max = std::min(100.0, cpu_ + std::abs(step(20)));
    s.cores = 8;
    double l1 = cpu_ / 100 * 8;
    s.load = std::array<double, 3>{round2(l1), round2(l1 * 0.9 + 0.3), round2(l1 * 0.8 + 0.5)};
    s.mem_used = mem_;
    s.mem_total = 17179869184.0;
    s.mem_max = mem_ + std::abs(step(0.2e9));
    s.swap_used = 268435456.0 + std::floor(std::abs(step(1e6)));
    s.swap_total = 2147483648.0;
    s.disk_used = std::floor(disk_);
    s.disk_total = 274877906944.0;
    s.disk_read = std::abs(step(400e3));
    s.disk_write = std::abs(step(900e3));
    s.net_rx = std::abs(step(120e3));
    s.net_tx = std::abs(step(40e3));
    s.net_max = s.net_rx + s.net_tx + std::abs(step(300e3));
    s.temp = round2(temp_);
    s.uptime = static_cast<double>(uptime_ += width);
    s.procs = 400 + static_cast<std::uint32_t>(std::abs(step(120)));
    return s;
  }

private:
  double step(double scale) { return std::normal_distribution<double>(0, scale)(rng_); }
  static double round2(double v) { return std::round(v * 100) / 100; }

  std::mt19937_64 rng_;
  double cpu_ = 12, mem_ = 6e9, disk_ = 90e9, temp_ = 48;
  std::int64_t uptime_ = 3'600;
};

std::expected<void, std::string> write_tier(const std::string &path, std::size_t count,
                                            std::int64_t width, std::int64_t end, unsigned seed) {
  HostWalk walk(seed);
  std::int64_t last = end - ((end % width) + width) % width;
  std::string content;
  content.reserve(count * 480);
  for (std::size_t i = count; i > 0; --i) {
    append_sample_json(content, walk.next(last - static_cast<std::int64_t>(i - 1) * width, width));
    content += '\n';
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return std::unexpected(path + ": " + last_os_error());
  }
  if (int err = write_all(fd.get(), content.data(), content.size()); err != 0) {
    return std::unexpected(path + ": " + os_error_text(err));
  }
  return {};
}

} // namespace

std::expected<void, std::string> write_full_store(const std::string &folder, std::int64_t end) {
  if (auto r = create_dirs(folder); !r) {
    return std::unexpected(folder + ": " + r.error());
  }
  for (Tier tier : kTiers) {
    std::string path = join_path(folder, std::string(tier_name(tier)) + ".jsonl");
    std::size_t i = tier_index(tier);
    if (auto r = write_tier(path, kFullStoreLines[i], tier_spec(tier).width, end,
                            static_cast<unsigned>(1000 + i));
        !r) {
      return r;
    }
  }
  return {};
}

} // namespace xoq::bench
