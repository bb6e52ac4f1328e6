#include "agent/sampler.hpp"
#include "agent_process.hpp"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xoq::agent {
namespace {

using testing::TempDir;

// A writable copy of a fixture tree, so a test can move counters on.
class FixtureCopy {
public:
  explicit FixtureCopy(const std::string &name) {
    std::filesystem::copy(std::string(XOQ_SOURCE_DIR) + "/tests/agent/fixtures/" + name,
                          dir_.path(), std::filesystem::copy_options::recursive);
  }
  const std::string &root() const { return dir_.path(); }
  void write(const std::string &rel, const std::string &text) const {
    testing::write_file(dir_.path() + rel, text);
  }
  std::pair<double, double> statvfs_root() const {
    struct statvfs v {};
    ::statvfs(dir_.path().c_str(), &v);
    return {static_cast<double>(v.f_bavail) * v.f_frsize,
            static_cast<double>(v.f_blocks) * v.f_frsize};
  }

private:
  TempDir dir_;
};

double percent_of(const CpuStat &cpu) {
  return std::get<CpuStat::Percent>(cpu.v).value;
}
IoStat::Totals totals_of(const IoStat &io) {
  return std::get<IoStat::Totals>(io.v);
}

TEST(Sampler, ReadsAHostTree) {
  FixtureCopy host("host");
  Sampler sampler(host.root());
  // 1000 more ticks of which 500 busy since the priming read.
  host.write("/proc/stat", "cpu  1300 0 600 8500 300 0 300 0 0 0\ncpu0 1 2 3 4\n");
  Snapshot s = sampler.snapshot(1700000000.25);

  EXPECT_EQ(s.t, 1700000000.25);
  EXPECT_DOUBLE_EQ(percent_of(s.cpu), 50.0);
  EXPECT_EQ(s.cores, 14u) << "the CPUs online in the fixture";
  EXPECT_EQ(s.mem_total, 16000000.0 * 1024);
  EXPECT_EQ(s.mem_used, 10000000.0 * 1024);
  EXPECT_EQ(s.swap_total, 2000000.0 * 1024);
  EXPECT_EQ(s.swap_used, 500000.0 * 1024);
  // sda1 once although mounted at / and /home; sda2; btrfs on sdb found by
  // its source; sdc1 by name. Not the whole disk sda, not loop0.
  auto disk = totals_of(s.disk);
  EXPECT_EQ(disk.first, (1000u + 20 + 300 + 2) * 512);
  EXPECT_EQ(disk.second, (600u + 10 + 200 + 4) * 512);
  auto [available, total] = host.statvfs_root();
  EXPECT_EQ(s.disk_total, total);
  EXPECT_GT(s.disk_used, 0.0);
  EXPECT_LE(s.disk_used, total);
  // eth0, enp3s0, wlan0; every virtual or excluded interface is left out.
  auto net = totals_of(s.net);
  EXPECT_EQ(net.first, 6000u);
  EXPECT_EQ(net.second, 2000u);
  ASSERT_TRUE(s.temp);
  EXPECT_EQ(*s.temp, 61.5);
  ASSERT_TRUE(s.load);
  EXPECT_EQ(*s.load, (std::array<double, 3>{0.52, 0.58, 0.59}));
  EXPECT_EQ(s.procs, 467u);
  EXPECT_EQ(s.uptime, 86400.0);
}

TEST(Sampler, ContainerRootOnAnOverlayStillReportsItsDisk) {
  FixtureCopy tree("container");
  Sampler sampler(tree.root());
  Snapshot s = sampler.snapshot(10.0);
  EXPECT_EQ(s.disk_total, tree.statvfs_root().second);
  EXPECT_GT(s.disk_total, 0.0);
  // vda1 is bind-mounted three times and counts once.
  auto disk = totals_of(s.disk);
  EXPECT_EQ(disk.first, 7000u * 512);
  EXPECT_EQ(disk.second, 5000u * 512);
  EXPECT_EQ(totals_of(s.net).first, 40000u);
  EXPECT_EQ(s.procs, 80u);
  EXPECT_FALSE(s.temp);
  // The priming read and this one see the same counters.
  EXPECT_EQ(percent_of(s.cpu), 0.0);
}

TEST(Sampler, MissingSourcesGiveZerosAndAbsentValues) {
  FixtureCopy tree("bare");
  Sampler sampler(tree.root());
  Snapshot s = sampler.snapshot(5.0);
  EXPECT_EQ(s.mem_total, 0.0);
  EXPECT_EQ(s.mem_used, 0.0);
  EXPECT_EQ(s.swap_used, 0.0);
  EXPECT_EQ(s.disk_used, 0.0);
  EXPECT_EQ(s.disk_total, 0.0);
  EXPECT_EQ(totals_of(s.disk).first, 0u);
  EXPECT_EQ(totals_of(s.net).second, 0u);
  EXPECT_FALSE(s.temp);
  EXPECT_EQ(*s.load, (std::array<double, 3>{0.1, 0.2, 0.3}));
  EXPECT_EQ(s.procs, 0u); // "noslash"
  EXPECT_EQ(s.uptime, 0.0);

  Sampler nothing(tree.root() + "/does-not-exist");
  Snapshot empty = nothing.snapshot(6.0);
  EXPECT_EQ(*empty.load, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(percent_of(empty.cpu), 0.0);
}

TEST(Sampler, DerivesRatesBetweenTwoTicks) {
  FixtureCopy host("host");
  Sampler sampler(host.root());
  std::optional<Snapshot> prev;
  EXPECT_FALSE(derive_sample(prev, sampler.snapshot(1000.0))) << "the first tick has no sample";

  // 10 s later: eth0 received 10000 and sent 5000 more bytes; sda1 read
  // 200 more sectors.
  host.write("/proc/net/dev", "h\nh\n  eth0: 11000 0 0 0 0 0 0 0 5500 0 0 0 0 0 0 0\n"
                              "enp3s0: 2000 0 0 0 0 0 0 0 700 0 0 0 0 0 0 0\n"
                              " wlan0: 3000 0 0 0 0 0 0 0 800 0 0 0 0 0 0 0\n");
  host.write("/proc/diskstats", testing::read_file(host.root() + "/proc/diskstats") +
                                    "   8 1 sda1 0 0 1200 0 0 0 600 0 0 0 0\n");
  host.write("/proc/stat", "cpu  1100 0 500 8900 300 0 200 0 0 0\n");
  auto sample = derive_sample(prev, sampler.snapshot(1010.0));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->t, 1010);
  EXPECT_DOUBLE_EQ(sample->cpu, 10.0);
  EXPECT_DOUBLE_EQ(sample->net_rx, 1000.0);
  EXPECT_DOUBLE_EQ(sample->net_tx, 500.0);
  EXPECT_DOUBLE_EQ(sample->net_max, 1500.0);
  // The first sda1 line is the one that counts; its counters did not move.
  EXPECT_DOUBLE_EQ(sample->disk_read, 0.0);
  EXPECT_EQ(sample->procs, 467u);
  EXPECT_EQ(sample->temp, 61.5);

  // eth0 disappears: the sums fall, so both rates are 0, not negative.
  host.write("/proc/net/dev", "h\nh\nenp3s0: 2000 0 0 0 0 0 0 0 700 0 0 0 0 0 0 0\n");
  sample = derive_sample(prev, sampler.snapshot(1020.0));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->net_rx, 0.0);
  EXPECT_EQ(sample->net_tx, 0.0);

  // The clock set back: no sample, and the next tick derives normally.
  EXPECT_FALSE(derive_sample(prev, sampler.snapshot(1015.0)));
  host.write("/proc/net/dev", "h\nh\nenp3s0: 2100 0 0 0 0 0 0 0 700 0 0 0 0 0 0 0\n");
  sample = derive_sample(prev, sampler.snapshot(1025.0));
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->net_rx, 10.0);
}

TEST(Sampler, ReadsThisMachine) {
  Sampler sampler;
  Snapshot first = sampler.snapshot(100.0);
  Snapshot s = sampler.snapshot(110.0);
  EXPECT_GT(s.mem_total, 0.0);
  EXPECT_GT(s.disk_total, 0.0) << "whatever is mounted at / counts, even an overlay";
  EXPECT_EQ(s.cores, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(s.cores, 1u);
  EXPECT_GT(s.procs, 0u);
  EXPECT_GT(s.uptime, 0.0);
  EXPECT_GE(percent_of(s.cpu), 0.0);
  EXPECT_LE(percent_of(s.cpu), 100.0);
  EXPECT_TRUE(std::holds_alternative<IoStat::Totals>(first.disk.v));
}

// `cpu` is the whole machine's, so `cores` must be too, however narrow the
// agent's own affinity.
TEST(Sampler, CoresAreTheMachinesUnderANarrowAffinity) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
      ::_exit(2);
    }
    std::uint32_t cores[2] = {Sampler().snapshot(100.0).cores, 0};
    // A fixture without the kernel's list still counts the machine.
    cores[1] =
        Sampler(std::string(XOQ_SOURCE_DIR) + "/tests/agent/fixtures/bare").snapshot(1).cores;
    ::_exit(::write(report[1], cores, sizeof cores) == sizeof cores ? 0 : 3);
  }
  ::close(report[1]);
  std::uint32_t cores[2] = {};
  ssize_t got = ::read(report[0], cores, sizeof cores);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof cores));
  EXPECT_EQ(cores[0], static_cast<std::uint32_t>(online));
  EXPECT_EQ(cores[1], static_cast<std::uint32_t>(online));
}

TEST(SamplerRules, ExcludedInterfaces) {
  struct Case {
    std::string name;
    bool excluded;
  };
  const Case cases[] = {
      {"eth0", false},   {"enp3s0", false}, {"wlan0", false},   {"lo", true},
      {"docker0", true}, {"br-5e3a", true}, {"veth12ab", true}, {"wg0", true},
      {"utun3", true},   {"vmnet8", true},  {"apollo", true},   {"Lo", false},
      {"bridge0", true}, {"tap", true},     {"", false},        {"eth-lo", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(is_excluded_interface(c.name), c.excluded) << c.name;
  }
}

TEST(SamplerRules, HottestIgnoresMissingColdAndNonFiniteReadings) {
  using R = std::vector<std::optional<double>>;
  EXPECT_EQ(hottest(R{}), std::nullopt);
  EXPECT_EQ(hottest(R{std::nullopt, 0.0, -3.0, NAN, INFINITY}), std::nullopt);
  EXPECT_EQ(hottest(R{40.0, std::nullopt, 71.25, 55.0}), 71.25);
  // Single precision, widened.
  EXPECT_EQ(hottest(R{42.1}), static_cast<double>(42.1f));
}

TEST(SamplerRules, RootDiskAndTrafficSelection) {
  std::vector<Disk> disks = {
      {"sda2", "/boot", 100, 50, 1, 2},
      {"sda1", "/", 1000, 400, 10, 20},
      {"sda1", "/home", 1000, 400, 10, 20},
      {"sdb1", "/", 7, 7, 100, 200},
  };
  EXPECT_EQ(root_disk_usage(disks), (std::pair<double, double>{600, 1000}));
  EXPECT_EQ(disk_traffic(disks), (std::pair<std::uint64_t, std::uint64_t>{111, 222}));
  std::vector<Disk> no_root = {{"sda2", "/boot", 100, 50, 1, 2}};
  EXPECT_EQ(root_disk_usage(no_root), (std::pair<double, double>{0, 0}));
}

} // namespace
} // namespace xoq::agent
