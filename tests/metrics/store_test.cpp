#include "metrics/store.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using xoq::Sample;
using xoq::Store;
using xoq::Tier;
using xoq::test::file_lines;
using xoq::test::lines_of;
using xoq::test::make_sample;
using xoq::test::path_exists;
using xoq::test::read_file;
using xoq::test::TempDir;
using xoq::test::write_file;

std::vector<std::int64_t> times(std::span<const Sample> samples) {
  std::vector<std::int64_t> out;
  for (const auto &s : samples) {
    out.push_back(s.t);
  }
  return out;
}

// Samples t = width, 2 × width, … count × width.
std::vector<Sample> series(std::int64_t width, std::int64_t count) {
  std::vector<Sample> out;
  for (std::int64_t i = 1; i <= count; ++i) {
    out.push_back(make_sample(i * width, static_cast<double>(i % 100)));
  }
  return out;
}

Store open_store(const std::string &folder) {
  auto store = Store::open(folder);
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return std::move(*store);
}

void expect_file_matches(const Store &store, Tier tier) {
  auto lines = file_lines(store.tier_path(tier));
  auto samples = store.samples(tier);
  ASSERT_EQ(lines.size(), samples.size()) << xoq::tier_name(tier);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], xoq::sample_to_json(samples[i])) << xoq::tier_name(tier) << " line " << i;
  }
}

TEST(Tier, TableAndNames) {
  struct Case {
    Tier tier;
    const char *name;
    std::int64_t width, retention, threshold;
    std::optional<Tier> next;
  } cases[] = {
      {Tier::m1, "1m", 60, 86'400, 8'640, Tier::m10},
      {Tier::m10, "10m", 600, 604'800, 60'480, Tier::m120},
      {Tier::m120, "120m", 7'200, 7'776'000, 777'600, Tier::m480},
      {Tier::m480, "480m", 28'800, 34'560'000, 3'456'000, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(xoq::tier_name(c.tier), c.name);
    EXPECT_EQ(xoq::tier_spec(c.tier).width, c.width);
    EXPECT_EQ(xoq::tier_spec(c.tier).retention, c.retention);
    EXPECT_EQ(xoq::tier_spec(c.tier).prune_threshold, c.threshold);
    EXPECT_EQ(xoq::next_tier(c.tier), c.next);
    EXPECT_EQ(xoq::tier_by_name(c.name), c.tier);
  }
  for (const char *bad : {"", "5m", "1M", "1m ", "10"}) {
    EXPECT_FALSE(xoq::tier_by_name(bad)) << bad;
  }
}

TEST(StoreOpen, CreatesFolderAndFailsOnAFile) {
  TempDir dir;
  auto store = Store::open(dir.file("a/b/metrics"));
  ASSERT_TRUE(store);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a/b/metrics").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(store->samples(Tier::m1).empty());

  write_file(dir.file("file"), "x");
  auto bad = Store::open(dir.file("file"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "File exists (os error 17)");
}

TEST(StorePush, AppendsAndIgnoresStaleTimes) {
  TempDir dir;
  Store store = open_store(dir.path());
  ASSERT_TRUE(store.push(Tier::m1, make_sample(120, 1)));
  ASSERT_TRUE(store.push(Tier::m1, make_sample(120, 2))); // same t
  ASSERT_TRUE(store.push(Tier::m1, make_sample(60, 3)));  // earlier
  ASSERT_TRUE(store.push(Tier::m1, make_sample(180, 4)));
  EXPECT_EQ(times(store.samples(Tier::m1)), (std::vector<std::int64_t>{120, 180}));
  EXPECT_EQ(store.samples(Tier::m1)[0].cpu, 1);
  expect_file_matches(store, Tier::m1);
  EXPECT_EQ(store.last(Tier::m1)->t, 180);
  EXPECT_FALSE(store.last(Tier::m10));
  EXPECT_FALSE(path_exists(store.tier_path(Tier::m10))); // first push never rolls up

  struct stat st {};
  ASSERT_EQ(::stat(store.tier_path(Tier::m1).c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  Store reloaded = open_store(dir.path());
  EXPECT_EQ(
      std::vector<Sample>(reloaded.samples(Tier::m1).begin(), reloaded.samples(Tier::m1).end()),
      std::vector<Sample>(store.samples(Tier::m1).begin(), store.samples(Tier::m1).end()));
}

TEST(StoreSince, StrictlyGreaterThanBound) {
  TempDir dir;
  Store store = open_store(dir.path());
  for (std::int64_t t : {60, 120, 180}) {
    ASSERT_TRUE(store.push(Tier::m1, make_sample(t)));
  }
  struct Case {
    std::int64_t bound;
    std::vector<std::int64_t> want;
  } cases[] = {{0, {60, 120, 180}},
               {60, {120, 180}},
               {61, {120, 180}},
               {180, {}},
               {std::numeric_limits<std::int64_t>::min(), {60, 120, 180}},
               {std::numeric_limits<std::int64_t>::max(), {}}};
  for (const auto &c : cases) {
    EXPECT_EQ(times(store.since(Tier::m1, c.bound)), c.want) << c.bound;
  }
}

// A tier holding retention + k − 1 expired-to-be samples: the push that
// makes k expired (k × width reaches a tenth of the retention) prunes and
// rewrites; one fewer leaves the file alone.
TEST(StorePrune, RewritesOnlyWhenEnoughHasExpired) {
  struct Case {
    Tier tier;
    std::int64_t k;
  } cases[] = {{Tier::m1, 144}, {Tier::m10, 101}, {Tier::m120, 108}, {Tier::m480, 120}};
  for (const auto &c : cases) {
    SCOPED_TRACE(xoq::tier_name(c.tier));
    TempDir dir;
    const auto &spec = xoq::tier_spec(c.tier);
    const std::int64_t slots = spec.retention / spec.width;
    auto samples = series(spec.width, slots + c.k - 1);
    write_file(dir.file(std::string(xoq::tier_name(c.tier)) + ".jsonl"), lines_of(samples));
    write_file(dir.file(std::string(xoq::tier_name(c.tier)) + ".jsonl.tmp"), "left behind\n");
    Store store = open_store(dir.path());
    ASSERT_EQ(store.samples(c.tier).size(), samples.size());

    // k − 1 expired: appended, nothing pruned.
    ASSERT_TRUE(store.push(c.tier, make_sample((slots + c.k) * spec.width)));
    EXPECT_EQ(store.samples(c.tier).size(), static_cast<std::size_t>(slots + c.k));
    EXPECT_EQ(file_lines(store.tier_path(c.tier)).size(), static_cast<std::size_t>(slots + c.k));
    EXPECT_TRUE(path_exists(store.tier_path(c.tier) + ".tmp"));

    // k expired: all k go, the file is rewritten through the temporary file.
    ASSERT_TRUE(store.push(c.tier, make_sample((slots + c.k + 1) * spec.width)));
    EXPECT_EQ(store.samples(c.tier).size(), static_cast<std::size_t>(slots + 1));
    EXPECT_EQ(store.samples(c.tier).front().t, (c.k + 1) * spec.width);
    expect_file_matches(store, c.tier);
    EXPECT_FALSE(path_exists(store.tier_path(c.tier) + ".tmp"));
  }
}

TEST(StoreRollUp, TenMinuteBucketFromItsMinutes) {
  TempDir dir;
  Store store = open_store(dir.path());
  ASSERT_TRUE(store.push(Tier::m1, make_sample(540, 10)));
  ASSERT_TRUE(store.push(Tier::m1, make_sample(600, 30)));
  EXPECT_TRUE(store.samples(Tier::m10).empty());
  ASSERT_TRUE(store.push(Tier::m1, make_sample(660, 90)));
  ASSERT_EQ(times(store.samples(Tier::m10)), (std::vector<std::int64_t>{600}));
  EXPECT_EQ(store.samples(Tier::m10)[0].cpu, 20);
  expect_file_matches(store, Tier::m10);
}

TEST(StoreRollUp, IntoEveryTier) {
  TempDir dir;
  Store store = open_store(dir.path());
  // Minute i has cpu i % 100, so each bucket's mean is known.
  const std::int64_t last = 36'660;
  for (std::int64_t t = 60; t <= last; t += 60) {
    ASSERT_TRUE(store.push(Tier::m1, make_sample(t, static_cast<double>((t / 60) % 100))));
  }
  auto mean_cpu = [](std::int64_t from_t, std::int64_t to_t) {
    double sum = 0;
    int n = 0;
    for (std::int64_t t = from_t; t <= to_t; t += 60) {
      sum += static_cast<double>((t / 60) % 100);
      ++n;
    }
    return sum / n;
  };

  auto m10 = store.samples(Tier::m10);
  ASSERT_EQ(m10.size(), 61u); // 600 … 36600
  EXPECT_EQ(m10.front().t, 600);
  EXPECT_EQ(m10.back().t, 36'600);
  EXPECT_DOUBLE_EQ(m10[3].cpu, mean_cpu(1860, 2400));

  EXPECT_EQ(times(store.samples(Tier::m120)),
            (std::vector<std::int64_t>{7200, 14400, 21600, 28800, 36000}));
  ASSERT_EQ(times(store.samples(Tier::m480)), (std::vector<std::int64_t>{28800}));
  // Buckets of equal size: each coarse mean is the mean of its minutes.
  EXPECT_NEAR(store.samples(Tier::m120)[1].cpu, mean_cpu(7260, 14400), 1e-9);
  EXPECT_NEAR(store.samples(Tier::m480)[0].cpu, mean_cpu(60, 28800), 1e-9);
  EXPECT_EQ(store.samples(Tier::m480)[0].cpu_max, 99 + 5);

  for (Tier tier : xoq::kTiers) {
    expect_file_matches(store, tier);
  }
}

TEST(StoreRollUp, AfterRestartAnAlreadyRolledBucketIsNotDuplicated) {
  TempDir dir;
  write_file(dir.file("1m.jsonl"), lines_of({make_sample(540), make_sample(600)}));
  write_file(dir.file("10m.jsonl"), lines_of({make_sample(600, 77)}));
  Store store = open_store(dir.path());
  ASSERT_TRUE(store.push(Tier::m1, make_sample(660)));
  ASSERT_EQ(store.samples(Tier::m10).size(), 1u);
  EXPECT_EQ(store.samples(Tier::m10)[0].cpu, 77);
  EXPECT_EQ(file_lines(dir.file("10m.jsonl")).size(), 1u);
}

TEST(StorePrune, ClockJumpForwardExpiresTheOpenBucket) {
  TempDir dir;
  Store store = open_store(dir.path());
  for (std::int64_t t = 60; t <= 12'000; t += 60) {
    ASSERT_TRUE(store.push(Tier::m1, make_sample(t)));
  }
  ASSERT_EQ(store.samples(Tier::m10).size(), 19u); // bucket ending 12000 still open
  const std::int64_t jump = 12'000 + 86'400 + 12'060;
  ASSERT_TRUE(store.push(Tier::m1, make_sample(jump)));
  EXPECT_EQ(times(store.samples(Tier::m1)), (std::vector<std::int64_t>{jump}));
  expect_file_matches(store, Tier::m1);
  EXPECT_EQ(store.samples(Tier::m10).size(), 19u);
}

TEST(StoreOpen, ReloadSortsDedupsAndSkipsBadLines) {
  TempDir dir;
  std::string content;
  content += xoq::sample_to_json(make_sample(180, 1)) + "\n";
  content += "garbage\n";
  content += xoq::sample_to_json(make_sample(60, 2)) + "\r\n";
  content += "\n";
  content += "\xff\xfe\xfd not text\n";
  content += xoq::sample_to_json(make_sample(180, 3)) + "\n"; // duplicate t: first stays
  content += R"({"t":1,"x":")"
             "\xc3\x28"
             R"("})"
             "\n"; // bad UTF-8 inside a string
  content += xoq::sample_to_json(make_sample(120, 4)) + "\n";
  content += xoq::sample_to_json(make_sample(60, 5)) + "\n";
  content += xoq::sample_to_json(make_sample(240, 6)); // last line without a line feed
  write_file(dir.file("1m.jsonl"), content);
  write_file(dir.file("10m.jsonl"), lines_of({make_sample(600)}));
  ASSERT_EQ(::mkdir(dir.file("120m.jsonl").c_str(), 0777), 0); // unreadable as a file
  write_file(dir.file("480m.jsonl"), "{\"t\":5}\nnot json\n");

  Store store = open_store(dir.path());
  auto m1 = store.samples(Tier::m1);
  EXPECT_EQ(times(m1), (std::vector<std::int64_t>{60, 120, 180, 240}));
  std::vector<double> cpus;
  for (const auto &s : m1) {
    cpus.push_back(s.cpu);
  }
  EXPECT_EQ(cpus, (std::vector<double>{2, 4, 1, 6}));
  EXPECT_EQ(times(store.samples(Tier::m10)), (std::vector<std::int64_t>{600}));
  EXPECT_TRUE(store.samples(Tier::m120).empty());
  EXPECT_TRUE(store.samples(Tier::m480).empty());

  // Loading rewrote nothing.
  EXPECT_EQ(read_file(dir.file("1m.jsonl")), content);

  // The next push starts on a line of its own and the tier keeps loading.
  ASSERT_TRUE(store.push(Tier::m1, make_sample(300, 7)));
  ASSERT_TRUE(store.push(Tier::m480, make_sample(28'800)));
  Store again = open_store(dir.path());
  EXPECT_EQ(times(again.samples(Tier::m1)), (std::vector<std::int64_t>{60, 120, 180, 240, 300}));
  EXPECT_EQ(times(again.samples(Tier::m480)), (std::vector<std::int64_t>{28'800}));
  EXPECT_EQ(file_lines(dir.file("1m.jsonl")).back(), xoq::sample_to_json(make_sample(300, 7)));

  auto failed = store.push(Tier::m120, make_sample(7200));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(store.samples(Tier::m120).empty());
}

TEST(StorePush, AfterAFragmentTheNextLineStartsFresh) {
  TempDir dir;
  std::string whole = xoq::sample_to_json(make_sample(60));
  std::string fragment = xoq::sample_to_json(make_sample(120)).substr(0, 50);
  write_file(dir.file("1m.jsonl"), whole + "\n" + fragment);
  Store store = open_store(dir.path());
  ASSERT_EQ(times(store.samples(Tier::m1)), (std::vector<std::int64_t>{60}));
  ASSERT_TRUE(store.push(Tier::m1, make_sample(180)));
  EXPECT_EQ(read_file(dir.file("1m.jsonl")),
            whole + "\n" + fragment + "\n" + xoq::sample_to_json(make_sample(180)) + "\n");
  EXPECT_EQ(times(open_store(dir.path()).samples(Tier::m1)), (std::vector<std::int64_t>{60, 180}));
}

} // namespace

namespace {

TEST(StoreOpen, OneTierForReadersRefusesPushes) {
  TempDir dir;
  write_file(dir.file("1m.jsonl"), lines_of({make_sample(60), make_sample(120)}));
  write_file(dir.file("10m.jsonl"), lines_of({make_sample(600)}));
  auto store = Store::open(dir.path(), {Tier::m1});
  ASSERT_TRUE(store);
  EXPECT_EQ(times(store->samples(Tier::m1)), (std::vector<std::int64_t>{60, 120}));
  EXPECT_TRUE(store->samples(Tier::m10).empty());
  auto pushed = store->push(Tier::m1, make_sample(180));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "store opened for reading only");
  EXPECT_EQ(file_lines(dir.file("1m.jsonl")).size(), 2u);

  auto all = Store::open(dir.path(), {Tier::m480, Tier::m1, Tier::m120, Tier::m10});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->push(Tier::m1, make_sample(180)));
}

} // namespace

namespace {

TEST(StorePrune, FailedRewriteKeepsMemoryPrunedAndTheOldFile) {
  TempDir dir;
  auto samples = series(60, 1440 + 144 - 1);
  write_file(dir.file("1m.jsonl"), lines_of(samples));
  ASSERT_EQ(::mkdir(dir.file("1m.jsonl.tmp").c_str(), 0777), 0); // the rewrite cannot create it
  Store store = open_store(dir.path());
  ASSERT_TRUE(store.push(Tier::m1, make_sample(60 * 1584)));
  auto failed = store.push(Tier::m1, make_sample(60 * 1585));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_EQ(store.samples(Tier::m1).size(), 1441u);
  EXPECT_EQ(file_lines(dir.file("1m.jsonl")).size(), 1585u);

  // The old lines are still there for a reader; the next successful push
  // appends after them.
  Store reader = open_store(dir.path());
  EXPECT_EQ(reader.samples(Tier::m1).size(), 1585u);
  ASSERT_TRUE(store.push(Tier::m1, make_sample(60 * 1586)));
  EXPECT_EQ(file_lines(dir.file("1m.jsonl")).size(), 1586u);
}

// A link to /dev/zero once read until memory ran out; a FIFO blocked the
// reader, and the writer once its buffer filled.
TEST(StoreOpen, TierFilesThatAreNoRegularFilesReadAsUnreadable) {
  TempDir dir;
  ASSERT_EQ(::symlink("/dev/zero", dir.file("1m.jsonl").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("10m.jsonl").c_str(), 0600), 0);
  // Past the bound of a tier file: the whole lines before it still load.
  std::vector<Sample> head = {make_sample(600), make_sample(1200)};
  write_file(dir.file("120m.jsonl"), lines_of(head));
  ASSERT_EQ(::truncate(dir.file("120m.jsonl").c_str(), 100 << 20), 0);

  Store store = open_store(dir.path());
  EXPECT_TRUE(store.samples(Tier::m1).empty());
  EXPECT_TRUE(store.samples(Tier::m10).empty());
  EXPECT_EQ(times(store.samples(Tier::m120)), (std::vector<std::int64_t>{600, 1200}));
  for (Tier tier : {Tier::m1, Tier::m10}) {
    for (int i = 1; i <= 300; ++i) { // far more than a pipe holds
      auto pushed = store.push(tier, make_sample(600 * i));
      ASSERT_FALSE(pushed) << xoq::tier_name(tier);
      EXPECT_EQ(pushed.error(), "not a regular file");
    }
    EXPECT_TRUE(store.samples(tier).empty());
  }
}

} // namespace
