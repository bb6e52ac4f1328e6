#include "metrics/store.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using xoq::Sample;
using xoq::Store;
using xoq::Tier;
using xoq::test::file_lines;
using xoq::test::make_sample;
using xoq::test::read_file;
using xoq::test::TempDir;

// Child: continue the 1m tier one minute per push, as fast as possible, and
// report each t whose push returned success. Never returns.
[[noreturn]] void push_forever(const std::string &folder, int report_fd) {
  ::alarm(30); // bound the child even if the parent goes away
  auto store = Store::open(folder);
  if (!store) {
    ::_exit(3);
  }
  auto last = store->last(Tier::m1);
  std::int64_t t = last ? last->t + 60 : 60;
  for (;; t += 60) {
    if (!store->push(Tier::m1, make_sample(t, static_cast<double>((t / 60) % 100)))) {
      ::_exit(4);
    }
    if (::write(report_fd, &t, sizeof t) != sizeof t) {
      ::_exit(5);
    }
  }
}

// Reads every whole report until the child's end closes; keeps the last.
void drain(int fd, std::optional<std::int64_t> &last, std::chrono::milliseconds for_at_most) {
  auto deadline = std::chrono::steady_clock::now() + for_at_most;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
    std::int64_t buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) {
      return;
    }
    // The pipe keeps 8-byte records whole: each write is far below PIPE_BUF.
    if (got >= static_cast<ssize_t>(sizeof(std::int64_t))) {
      last = buf[got / static_cast<ssize_t>(sizeof(std::int64_t)) - 1];
    }
  }
}

void expect_valid_store(const Store &store, std::optional<std::int64_t> reported) {
  auto m1 = store.samples(Tier::m1);
  if (!reported) {
    return;
  }
  ASSERT_FALSE(m1.empty());
  // Nothing that was reported as written is missing: the minutes run without
  // a gap up to the last report, or beyond it by lines written by a child
  // killed before it could report them.
  EXPECT_GE(m1.back().t, *reported);
  for (std::size_t i = 1; i < m1.size(); ++i) {
    ASSERT_EQ(m1[i].t, m1[i - 1].t + 60) << "gap after " << m1[i - 1].t;
  }
  // Pruning keeps at least the retention.
  std::size_t want_at_least =
      std::min<std::size_t>(static_cast<std::size_t>(m1.back().t / 60), 1441);
  EXPECT_GE(m1.size(), want_at_least);
  EXPECT_LE(m1.size(), 1600u);
  for (Tier tier : xoq::kTiers) {
    auto list = store.samples(tier);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].t % xoq::tier_spec(tier).width, 0) << xoq::tier_name(tier);
      if (i > 0) {
        EXPECT_LT(list[i - 1].t, list[i].t) << xoq::tier_name(tier);
      }
    }
  }
}

// Every 10m bucket that the 1m tier completes since the 10m tier began, the
// first (perhaps pruned) 1m bucket aside, is in the 10m tier.
void expect_every_complete_bucket(const Store &store) {
  auto m1 = store.samples(Tier::m1);
  auto m10 = store.samples(Tier::m10);
  if (m1.empty() || m10.empty()) {
    return;
  }
  auto end_of = [](std::int64_t t) { return (t + 599) / 600 * 600; };
  for (std::int64_t end = std::max(end_of(m1.front().t) + 600, m10.front().t);
       end < end_of(m1.back().t); end += 600) {
    EXPECT_TRUE(std::ranges::any_of(m10, [&](const Sample &s) { return s.t == end; }))
        << "10m bucket " << end << " missing";
  }
}

TEST(StoreFault, KilledWriterLeavesEveryWrittenLine) {
  TempDir dir;
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_ms(1, 40);

  // Start just short of the first prune, so kills also land in rewrites.
  std::vector<Sample> start;
  for (std::int64_t t = 60; t <= 60 * 1500; t += 60) {
    start.push_back(make_sample(t));
  }
  xoq::test::write_file(dir.file("1m.jsonl"), xoq::test::lines_of(start));
  std::optional<std::int64_t> reported = start.back().t;

  // At least 24 kills, and on until several prunes have run (bounded for a
  // slow machine).
  const std::int64_t enough = 60 * 1900;
  for (int round = 0; round < 24 || (round < 200 && *reported < enough); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      push_forever(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    drain(fds[0], reported, std::chrono::milliseconds(pause_ms(rng)));
    ::kill(pid, SIGKILL);
    drain(fds[0], reported, std::chrono::seconds(30));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child ended with status " << status;

    auto store = Store::open(dir.path());
    ASSERT_TRUE(store);
    expect_valid_store(*store, reported);
    if (HasFatalFailure()) {
      return;
    }
    // As `run` does on start: whatever bucket the kill cut off is back.
    ASSERT_TRUE(store->rebuild_rollups());
    expect_every_complete_bucket(*store);
  }
  EXPECT_GE(*reported, enough) << "too few pushes to reach the prunes";

  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  std::int64_t next = store->last(Tier::m1)->t + 60;
  ASSERT_TRUE(store->push(Tier::m1, make_sample(next)));
  auto again = Store::open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->last(Tier::m1)->t, next);
}

// Ignores SIGXFSZ and lowers the file size limit for its lifetime.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit lowered = old_limit_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  bool ok() const { return ok_; }

private:
  struct sigaction old_action_ {};
  rlimit old_limit_{};
  bool ok_ = false;
};

TEST(StoreFault, FailedAppendIsCutBackAndTheNextOneIsWhole) {
  struct Case {
    const char *what;
    rlim_t headroom; // bytes the failing append may still write
  } cases[] = {{"nothing fits", 0}, {"part of the line fits", 10}, {"all but the feed", 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store);
    Sample a = make_sample(60, 1), b = make_sample(120, 2), c3 = make_sample(180, 3);
    ASSERT_TRUE(store->push(Tier::m1, a));
    std::string path = store->tier_path(Tier::m1);
    std::string before = read_file(path);
    rlim_t headroom = c.headroom;
    if (std::string_view(c.what) == "all but the feed") {
      headroom = xoq::sample_to_json(b).size();
    }

    std::expected<void, std::string> failed;
    {
      FileSizeLimit limit(before.size() + headroom);
      ASSERT_TRUE(limit.ok());
      failed = store->push(Tier::m1, b);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "File too large (os error 27)");
    EXPECT_EQ(read_file(path), before);
    ASSERT_EQ(store->samples(Tier::m1).size(), 1u);

    ASSERT_TRUE(store->push(Tier::m1, c3));
    EXPECT_EQ(file_lines(path),
              (std::vector<std::string>{xoq::sample_to_json(a), xoq::sample_to_json(c3)}));
    auto in_memory = store->samples(Tier::m1);
    EXPECT_EQ(std::vector<Sample>(in_memory.begin(), in_memory.end()),
              (std::vector<Sample>{a, c3}));
    auto reloaded = Store::open(dir.path());
    ASSERT_TRUE(reloaded);
    auto loaded = reloaded->samples(Tier::m1);
    EXPECT_EQ(std::vector<Sample>(loaded.begin(), loaded.end()), (std::vector<Sample>{a, c3}));
  }
}

} // namespace
