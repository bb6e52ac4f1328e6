#include "agent/proc_parsers.hpp"

#include <gtest/gtest.h>

namespace xoq::agent {
namespace {

TEST(ProcParsers, ProcsFromLoadavg) {
  struct Case {
    std::string text;
    std::uint32_t procs;
  };
  const Case cases[] = {
      {"0.52 0.58 0.59 1/467 12345\n", 467},
      {"0.52 0.58 0.59 1/+467 12345", 467},
      {"0.52 0.58 0.59 1/467/9 12345", 467},
      {"0.52 0.58 0.59 467 12345", 0},
      {"0.52 0.58 0.59", 0},
      {"0.52 0.58 0.59 1/ 5", 0},
      {"0.52 0.58 0.59 1/-4 5", 0},
      {"0.52 0.58 0.59 1/++4 5", 0},
      {"0.52 0.58 0.59 1/4294967295 5", 4294967295u},
      {"0.52 0.58 0.59 1/4294967296 5", 0},
      {"0.52 0.58 0.59 1/12x 5", 0},
      {"", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_procs(c.text), c.procs) << c.text;
  }
}

TEST(ProcParsers, CpuList) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {"0-14\n", 15},          {"0\n", 1},
      {"0-3,8,10-11\n", 7},    {"0-11,14-15", 14},
      {"  2-2  ", 1},          {"0-4294967295", std::nullopt},
      {"", std::nullopt},      {"\n", std::nullopt},
      {"0-3,", std::nullopt},  {",0-3", std::nullopt},
      {"3-1", std::nullopt},   {"0-", std::nullopt},
      {"-3", std::nullopt},    {"+3", std::nullopt},
      {"0-3 8", std::nullopt}, {"0;3", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_cpu_list(c.text), c.count) << c.text;
  }
}

TEST(ProcParsers, LoadAndUptime) {
  EXPECT_EQ(parse_load("0.52 0.58 0.59 1/467 12345"), (std::array<double, 3>{0.52, 0.58, 0.59}));
  EXPECT_EQ(parse_load("0.52 x 0.59"), (std::array<double, 3>{0.52, 0, 0.59}));
  EXPECT_EQ(parse_load(""), (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(parse_uptime("86400.99 1.0\n"), 86400u);
  EXPECT_EQ(parse_uptime("garbage"), 0u);
  EXPECT_EQ(parse_uptime("-5.0 1"), 0u);
}

TEST(ProcParsers, CpuTimesAndUsage) {
  auto t = parse_cpu_times("intr 1\ncpu  10 2 3 80 5 0 0 0 7 0\ncpu0 1 1 1 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 100u); // guest time is part of user time already
  EXPECT_EQ(t->busy, 15u);
  EXPECT_FALSE(parse_cpu_times("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_cpu_times(""));

  EXPECT_EQ(cpu_usage_percent({15, 100}, {40, 200}), 25.0f);
  EXPECT_EQ(cpu_usage_percent({15, 100}, {15, 100}), 0.0f); // no time passed
  EXPECT_EQ(cpu_usage_percent({15, 100}, {10, 200}), 0.0f); // busy went back
  EXPECT_EQ(cpu_usage_percent({15, 100}, {99, 90}), 0.0f);  // total went back
}

TEST(ProcParsers, Meminfo) {
  auto m = parse_meminfo("MemTotal: 100 kB\nMemFree: 1 kB\nMemAvailable: 60 kB\n"
                         "SwapTotal: 10 kB\nSwapFree: 4 kB\nHugePages_Total: 0\nbroken\n");
  EXPECT_EQ(m.mem_total, 102400u);
  EXPECT_EQ(m.mem_available, 61440u);
  EXPECT_EQ(m.swap_total, 10240u);
  EXPECT_EQ(m.swap_free, 4096u);
}

TEST(ProcParsers, Mountinfo) {
  auto mounts = parse_mountinfo("28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                "34 28 8:17 / /media/usb\\040stick\\134x rw - vfat /dev/sdc1 rw\n"
                                "35 28 0:5 / /no-optional rw - tmpfs tmpfs rw\n"
                                "broken line\n"
                                "36 28 x:1 / /bad-dev rw - ext4 /dev/sdd rw\n"
                                "37 28 8:3 / /no-separator rw ext4\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].major, 8u);
  EXPECT_EQ(mounts[0].minor, 1u);
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/sda1");
  EXPECT_EQ(mounts[1].mount_point, "/media/usb stick\\x");
  EXPECT_EQ(mounts[1].minor, 17u);
  EXPECT_EQ(mounts[2].fs_type, "tmpfs");
}

TEST(ProcParsers, DiskstatsAndNetDev) {
  auto disks = parse_diskstats("   8       1 sda1 90 0 1000 0 40 0 600 0 0 0 0\n"
                               "   8       2 short 1 2 3\n");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "sda1");
  EXPECT_EQ(disks[0].read_bytes, 512000u);
  EXPECT_EQ(disks[0].written_bytes, 307200u);

  auto ifs = parse_net_dev("Inter-|  Receive | Transmit\n face |bytes packets|bytes\n"
                           "    lo: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n"
                           "enp3s0:2000 20 0 0 0 0 0 0 700 7 0 0 0 0 0 0\n"
                           "  bad: 1 2\n");
  ASSERT_EQ(ifs.size(), 2u);
  EXPECT_EQ(ifs[0].name, "lo");
  EXPECT_EQ(ifs[1].name, "enp3s0");
  EXPECT_EQ(ifs[1].rx_bytes, 2000u);
  EXPECT_EQ(ifs[1].tx_bytes, 700u);
}

TEST(ProcParsers, Millidegrees) {
  EXPECT_EQ(parse_millidegrees("54000\n"), 54.0);
  EXPECT_EQ(parse_millidegrees("-5000"), -5.0);
  EXPECT_EQ(parse_millidegrees("61500"), 61.5);
  EXPECT_EQ(parse_millidegrees(""), std::nullopt);
  EXPECT_EQ(parse_millidegrees("garbage"), std::nullopt);
  EXPECT_EQ(parse_millidegrees("12.5"), std::nullopt);
}

} // namespace
} // namespace xoq::agent
