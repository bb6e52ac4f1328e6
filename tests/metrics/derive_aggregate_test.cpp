#include "metrics/sample.hpp"
#include "metrics/store.hpp"
#include "test_support.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using xoq::CpuStat;
using xoq::derive_sample;
using xoq::IoStat;
using xoq::Sample;
using xoq::Snapshot;
using xoq::test::make_sample;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Snapshot gauges(double t) {
  Snapshot s;
  s.t = t;
  s.cores = 4;
  s.load = std::array<double, 3>{0.5, 0.6, 0.7};
  s.mem_used = 1000;
  s.mem_total = 4000;
  s.swap_used = 10;
  s.swap_total = 100;
  s.disk_used = 500;
  s.disk_total = 2000;
  s.temp = 50.5;
  s.uptime = 1234;
  s.procs = 99;
  return s;
}

Snapshot counters(double t, std::uint64_t read, std::uint64_t written, std::uint64_t rx,
                  std::uint64_t tx, CpuStat cpu = CpuStat::Percent{20}) {
  Snapshot s = gauges(t);
  s.cpu = cpu;
  s.disk = IoStat::Totals{read, written};
  s.net = IoStat::Totals{rx, tx};
  return s;
}

TEST(DeriveSample, CounterModeNeedsAnOlderSnapshot) {
  struct Case {
    const char *what;
    std::optional<Snapshot> old;
    Snapshot current;
    bool gives_sample;
  } cases[] = {
      {"no old", std::nullopt, counters(100, 0, 0, 0, 0), false},
      {"same t", counters(100, 0, 0, 0, 0), counters(100, 10, 10, 10, 10), false},
      {"clock set back", counters(100, 0, 0, 0, 0), counters(90, 10, 10, 10, 10), false},
      {"ticks without old", std::nullopt,
       [] {
         Snapshot s = gauges(100);
         s.cpu = CpuStat::Ticks{1, 2};
         return s;
       }(),
       false},
      {"later t", counters(100, 0, 0, 0, 0), counters(110, 10, 10, 10, 10), true},
      {"percent and rates without old", std::nullopt,
       [] {
         Snapshot s = gauges(100);
         s.disk = IoStat::Rates{1, 2};
         s.net = IoStat::Absent{};
         return s;
       }(),
       true},
  };
  for (const auto &c : cases) {
    std::optional<Snapshot> prev = c.old;
    auto s = derive_sample(prev, c.current);
    EXPECT_EQ(s.has_value(), c.gives_sample) << c.what;
    ASSERT_TRUE(prev) << c.what;
    EXPECT_EQ(prev->t, c.current.t) << c.what;
  }
}

TEST(DeriveSample, AfterClockSetBackNextTickDerivesFromLaterSnapshot) {
  std::optional<Snapshot> prev = counters(100, 1000, 1000, 0, 0);
  EXPECT_FALSE(derive_sample(prev, counters(50, 2000, 2000, 0, 0)));
  auto s = derive_sample(prev, counters(60, 2500, 3000, 0, 0));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->disk_read, 50.0);
  EXPECT_EQ(s->disk_write, 100.0);
}

TEST(DeriveSample, RatesFromCounters) {
  struct Case {
    const char *what;
    IoStat old_disk, cur_disk, old_net, cur_net;
    double read, write, rx, tx;
  } cases[] = {
      {"differences over dt", IoStat::Totals{1000, 2000}, IoStat::Totals{6000, 12000},
       IoStat::Totals{0, 0}, IoStat::Totals{15, 25}, 500, 1000, 1.5, 2.5},
      {"a decreasing counter zeroes its pair", IoStat::Totals{1000, 2000},
       IoStat::Totals{999, 5000}, IoStat::Totals{100, 100}, IoStat::Totals{200, 50}, 0, 0, 0, 0},
      {"old not totals", IoStat::Rates{7, 8}, IoStat::Totals{6000, 12000}, IoStat::Absent{},
       IoStat::Totals{15, 25}, 0, 0, 0, 0},
      {"rates as stated", IoStat::Totals{1, 1}, IoStat::Rates{3.5, 4.5}, IoStat::Totals{1, 1},
       IoStat::Absent{}, 3.5, 4.5, 0, 0},
  };
  for (const auto &c : cases) {
    Snapshot old = gauges(100);
    old.disk = c.old_disk;
    old.net = c.old_net;
    Snapshot cur = gauges(110);
    cur.disk = c.cur_disk;
    cur.net = c.cur_net;
    std::optional<Snapshot> prev = old;
    auto s = derive_sample(prev, cur);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->disk_read, c.read) << c.what;
    EXPECT_EQ(s->disk_write, c.write) << c.what;
    EXPECT_EQ(s->net_rx, c.rx) << c.what;
    EXPECT_EQ(s->net_tx, c.tx) << c.what;
    EXPECT_EQ(s->net_max, c.rx + c.tx) << c.what;
  }
}

TEST(DeriveSample, CpuPercentage) {
  struct Case {
    const char *what;
    CpuStat old, cur;
    double cpu; // NaN: expect NaN
  } cases[] = {
      {"ticks", CpuStat::Ticks{100, 1000}, CpuStat::Ticks{350, 2000}, 25},
      {"old percent", CpuStat::Percent{40}, CpuStat::Ticks{350, 2000}, 0},
      {"total not greater", CpuStat::Ticks{100, 2000}, CpuStat::Ticks{350, 2000}, 0},
      {"busy went down", CpuStat::Ticks{400, 1000}, CpuStat::Ticks{350, 2000}, 0},
      {"percent", CpuStat::Ticks{1, 1}, CpuStat::Percent{37.5}, 37.5},
      {"clamped high", CpuStat::Percent{0}, CpuStat::Percent{150}, 100},
      {"clamped low", CpuStat::Percent{0}, CpuStat::Percent{-5}, 0},
      {"NaN stays", CpuStat::Percent{0}, CpuStat::Percent{kNaN}, kNaN},
  };
  for (const auto &c : cases) {
    Snapshot old = gauges(100);
    old.cpu = c.old;
    Snapshot cur = gauges(110);
    cur.cpu = c.cur;
    std::optional<Snapshot> prev = old;
    auto s = derive_sample(prev, cur);
    ASSERT_TRUE(s) << c.what;
    if (std::isnan(c.cpu)) {
      EXPECT_TRUE(std::isnan(s->cpu) && std::isnan(s->cpu_max)) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(s->cpu, c.cpu) << c.what;
      EXPECT_DOUBLE_EQ(s->cpu_max, c.cpu) << c.what;
    }
  }
}

TEST(DeriveSample, TimeTowardZeroAndSaturating) {
  struct Case {
    double t;
    std::int64_t want;
  } cases[] = {
      {1700000069.9, 1700000069},
      {-1.5, -1},
      {kNaN, 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto &c : cases) {
    std::optional<Snapshot> prev;
    auto s = derive_sample(prev, gauges(c.t));
    ASSERT_TRUE(s) << c.t;
    EXPECT_EQ(s->t, c.want) << c.t;
  }
}

TEST(DeriveSample, CopiesGauges) {
  std::optional<Snapshot> prev;
  Snapshot cur = gauges(100);
  cur.cpu = CpuStat::Percent{12};
  auto s = derive_sample(prev, cur);
  ASSERT_TRUE(s);
  Sample want;
  want.t = 100;
  want.cpu = 12;
  want.cpu_max = 12;
  want.cores = 4;
  want.load = cur.load;
  want.mem_used = 1000;
  want.mem_total = 4000;
  want.mem_max = 1000;
  want.swap_used = 10;
  want.swap_total = 100;
  want.disk_used = 500;
  want.disk_total = 2000;
  want.temp = 50.5;
  want.uptime = 1234;
  want.procs = 99;
  EXPECT_EQ(*s, want);
}

TEST(Aggregate, MeansHighestAndLast) {
  std::vector<Sample> items = {make_sample(10, 10), make_sample(20, 20), make_sample(30, 60)};
  items[0].cpu_max = 95; // a short peak inside the first interval
  items[1].mem_used = 7e9;
  items[1].mem_max = 1;
  items[2].net_max = 1;
  items[2].net_rx = 9000;
  items[0].disk_total = 1;
  items[2].disk_total = 3;
  items[2].procs = 7;
  items[2].load = std::array<double, 3>{3.5, 0.25, 0.125};
  Sample a = xoq::aggregate(items, 60);

  EXPECT_EQ(a.t, 60);
  EXPECT_DOUBLE_EQ(a.cpu, 30);
  EXPECT_EQ(a.cpu_max, 95);
  EXPECT_DOUBLE_EQ(a.mem_used, (4e9 + 7e9 + 4e9) / 3);
  EXPECT_EQ(a.mem_max, 7e9);
  EXPECT_DOUBLE_EQ(a.net_rx, (1500 + 1500 + 9000) / 3.0);
  EXPECT_EQ(a.net_max, 9800);
  EXPECT_EQ(a.disk_total, 3);
  EXPECT_EQ(a.procs, 7u);
  ASSERT_TRUE(a.load);
  EXPECT_DOUBLE_EQ((*a.load)[0], 1.5);
  EXPECT_DOUBLE_EQ((*a.load)[1], 0.25);
}

TEST(Aggregate, OptionalsOverThoseThatHaveThem) {
  std::vector<Sample> items = {make_sample(10), make_sample(20), make_sample(30)};
  items[0].temp = 40;
  items[1].temp.reset();
  items[2].temp = 50;
  items[0].load.reset();
  items[1].load = std::array<double, 3>{1, 2, 3};
  items[2].load = std::array<double, 3>{3, 4, 5};
  Sample a = xoq::aggregate(items, 30);
  EXPECT_EQ(a.temp, 45.0);
  ASSERT_TRUE(a.load);
  EXPECT_EQ(*a.load, (std::array<double, 3>{2, 3, 4}));

  for (auto &s : items) {
    s.temp.reset();
    s.load.reset();
  }
  a = xoq::aggregate(items, 30);
  EXPECT_FALSE(a.temp);
  EXPECT_FALSE(a.load);
}

TEST(Aggregate, HighestIgnoresNaNAndStartsAtZero) {
  std::vector<Sample> items = {make_sample(10, kNaN), make_sample(20, 30)};
  items[0].cpu_max = kNaN;
  items[1].cpu_max = 0;
  Sample a = xoq::aggregate(items, 20);
  EXPECT_TRUE(std::isnan(a.cpu));
  EXPECT_EQ(a.cpu_max, 30);

  std::vector<Sample> negative = {make_sample(10, -5)};
  negative[0].cpu_max = -1;
  EXPECT_EQ(xoq::aggregate(negative, 10).cpu_max, 0);
}

TEST(MinuteAccumulator, EmitsEachMinuteWhenALaterOneStarts) {
  struct Step {
    std::int64_t t;
    double cpu;
    std::optional<std::int64_t> emitted_t;
    double emitted_cpu;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
  } cases[] = {
      {"one minute then the next",
       {{0, 10, {}, 0}, {10, 20, {}, 0}, {59, 30, {}, 0}, {60, 99, 60, 20}, {70, 1, {}, 0}}},
      {"an earlier minute is dropped",
       {{125, 10, {}, 0}, {65, 90, {}, 0}, {130, 30, {}, 0}, {185, 0, 180, 20}}},
      {"negative t floors", {{-30, 10, {}, 0}, {-1, 30, {}, 0}, {0, 0, 0, 20}}},
      {"a gap emits the open minute with its own end", {{61, 40, {}, 0}, {601, 0, 120, 40}}},
  };
  for (const auto &c : cases) {
    xoq::MinuteAccumulator acc;
    for (const auto &step : c.steps) {
      auto out = acc.push(make_sample(step.t, step.cpu));
      ASSERT_EQ(out.has_value(), step.emitted_t.has_value()) << c.what << " at " << step.t;
      if (out) {
        EXPECT_EQ(out->t, *step.emitted_t) << c.what;
        EXPECT_DOUBLE_EQ(out->cpu, step.emitted_cpu) << c.what;
      }
    }
  }
}

} // namespace
