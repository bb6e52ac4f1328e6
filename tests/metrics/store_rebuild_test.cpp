// A crash between one tier's append and the next tier's, and the roll-ups
// rebuilt when the store is opened again for writing.

#include "metrics/store.hpp"
#include "test_support.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using xoq::Sample;
using xoq::Store;
using xoq::Tier;
using xoq::test::lines_of;
using xoq::test::make_sample;
using xoq::test::TempDir;
using xoq::test::write_file;

// The i-th minute of a run, its fields moving so aggregates differ.
Sample minute(std::int64_t i) {
  Sample s = make_sample(60 * i, static_cast<double>((i * 7) % 100));
  s.mem_used = 1e9 + static_cast<double>(i % 13) * 1e6;
  s.net_rx = static_cast<double>(i % 17) * 100;
  s.procs = static_cast<std::uint32_t>(300 + i % 11);
  return s;
}

Store open_store(const std::string &folder) {
  auto store = Store::open(folder);
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return std::move(*store);
}

std::vector<Sample> all(const Store &store, Tier tier) {
  auto s = store.samples(tier);
  return {s.begin(), s.end()};
}

void expect_same_tiers(const Store &got, const Store &want) {
  for (Tier tier : xoq::kTiers) {
    EXPECT_EQ(all(got, tier), all(want, tier)) << xoq::tier_name(tier);
  }
}

// Pushes minutes 1 … last - 1, then minute `last` in a child that is
// killed just before it appends to `victim`. True when the kill came there.
bool crash_before_append(const std::string &folder, std::int64_t last, Tier victim) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    auto store = Store::open(folder);
    if (!store) {
      ::_exit(3);
    }
    for (std::int64_t i = 1; i < last; ++i) {
      if (!store->push(Tier::m1, minute(i))) {
        ::_exit(4);
      }
    }
    store->set_before_append([victim](Tier tier) {
      if (tier == victim) {
        ::raise(SIGKILL);
      }
    });
    (void)store->push(Tier::m1, minute(last));
    ::_exit(5); // the push never reached the victim
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StoreRebuild, CrashBetweenAppendsIsRebuiltAsTheLiveRollUpWouldHave) {
  struct Case {
    const char *what;
    std::int64_t last; // the minute whose push is cut short
    Tier victim;
    std::vector<Tier> lost; // tiers whose newest bucket the crash took
  } cases[] = {
      {"1m appended, 10m not", 21, Tier::m10, {Tier::m10}},
      {"10m and the 120m it completes lost", 131, Tier::m10, {Tier::m10, Tier::m120}},
      {"10m appended, 120m not", 131, Tier::m120, {Tier::m120}},
      {"120m appended, 480m not", 611, Tier::m480, {Tier::m480}},
      // Minute 2161 both prunes the 1m tier (rewritten and fsync'd) and
      // completes a 10m bucket.
      {"after the prune rewrite, before the 10m append", 2161, Tier::m10, {Tier::m10}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir crashed, reference;
    ASSERT_TRUE(crash_before_append(crashed.path(), c.last, c.victim));
    Store want = open_store(reference.path());
    for (std::int64_t i = 1; i <= c.last; ++i) {
      ASSERT_TRUE(want.push(Tier::m1, minute(i)));
    }

    Store store = open_store(crashed.path());
    ASSERT_EQ(store.last(Tier::m1), minute(c.last)) << "the 1m line was appended";
    for (Tier tier : c.lost) {
      ASSERT_LT(store.samples(tier).size(), want.samples(tier).size())
          << xoq::tier_name(tier) << " lost its bucket";
    }
    if (c.last == 2161) {
      EXPECT_GT(store.samples(Tier::m1).front().t, 60 * 144) << "the prune ran";
    }
    ASSERT_TRUE(store.rebuild_rollups());
    expect_same_tiers(store, want);
    // Written, not only kept: a new reader sees the same.
    expect_same_tiers(open_store(crashed.path()), want);

    // Nothing to do a second time, and the run goes on as if never cut.
    ASSERT_TRUE(store.rebuild_rollups());
    for (std::int64_t i = c.last + 1; i <= c.last + 700; ++i) {
      ASSERT_TRUE(store.push(Tier::m1, minute(i)));
      ASSERT_TRUE(want.push(Tier::m1, minute(i)));
    }
    expect_same_tiers(open_store(crashed.path()), want);
  }
}

TEST(StoreRebuild, OnlyCompleteWholeBucketsNewerThanTheCoarseTier) {
  auto minutes = [](std::int64_t from, std::int64_t to) {
    std::vector<Sample> out;
    for (std::int64_t i = from; i <= to; ++i) {
      out.push_back(minute(i));
    }
    return out;
  };
  struct Case {
    const char *what;
    std::vector<Sample> m1, m10;
    std::vector<std::int64_t> m10_after;
  } cases[] = {
      {"first bucket from its first minute", minutes(11, 21), {}, {1200}},
      // The minutes 660 … 840 may have been pruned away: not rebuilt from
      // what is left.
      {"first bucket begins late", minutes(15, 21), {}, {}},
      {"the open bucket waits for a later minute", minutes(1, 10), {}, {}},
      {"a later minute completes it", minutes(1, 11), {}, {600}},
      {"present already", minutes(1, 21), {make_sample(600), make_sample(1200)}, {600, 1200}},
      {"a hole older than the coarse tier's last stays",
       minutes(1, 31),
       {make_sample(600), make_sample(1800)},
       {600, 1800}},
      {"several missing", minutes(1, 41), {make_sample(600)}, {600, 1200, 1800, 2400}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("1m.jsonl"), lines_of(c.m1));
    write_file(dir.file("10m.jsonl"), lines_of(c.m10));
    Store store = open_store(dir.path());
    ASSERT_TRUE(store.rebuild_rollups());
    std::vector<std::int64_t> got;
    Store reread = open_store(dir.path());
    for (const auto &s : reread.samples(Tier::m10)) {
      got.push_back(s.t);
    }
    EXPECT_EQ(got, c.m10_after);
    for (const auto &s : store.samples(Tier::m10)) {
      if (s.t == 1200 && c.m10.empty()) {
        std::vector<Sample> bucket;
        for (const auto &m : c.m1) {
          if (m.t > 600 && m.t <= 1200) {
            bucket.push_back(m);
          }
        }
        EXPECT_EQ(s, xoq::aggregate(bucket, 1200));
      }
    }
  }
}

TEST(StoreRebuild, AReadOnlyStoreRefuses) {
  TempDir dir;
  auto store = Store::open(dir.path(), {Tier::m1});
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->rebuild_rollups());
}

} // namespace
