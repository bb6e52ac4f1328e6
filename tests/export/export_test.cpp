// xoq-export against the fixture store and hand-made broken stores: the
// exact text, the selection options, label escaping, and every failure.

#include "export_process.hpp"
#include "full_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace xoq::exporter {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::split_lines;
using test_support::TempDir;
using testing::kFixtureHome;
using testing::kUsageLine;
using testing::run_export;

// A copy of the fixture home, so a run that wrote anything would show.
class FixtureHome : public ::testing::Test {
protected:
  void SetUp() override { fs::copy(kFixtureHome, home_.path(), fs::copy_options::recursive); }
  std::string metrics() const { return home_.file(".xoq/metrics"); }

  // Every entry under HOME with its content and modification time.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> tree;
    for (const auto &e : fs::recursive_directory_iterator(home_.path())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string state = std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode);
      if (e.is_regular_file()) {
        state += "\n" + read_file(e.path());
      }
      tree[e.path().string()] = state;
    }
    return tree;
  }

  TempDir home_{"xoq-export"};
};

TEST_F(FixtureHome, PrintsTheExpectedTextAndLeavesTheStoreAsItWas) {
  const auto before = snapshot();
  auto r = run_export({"--instance", "fixture-host"}, home_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, read_file(std::string(XOQ_SOURCE_DIR) + "/tests/export/fixtures/expected.om"));
  EXPECT_EQ(snapshot(), before);
}

// "<tier> <t>" of every xoq_cpu_percent point, in output order.
std::vector<std::string> cpu_points(const std::string &out) {
  std::vector<std::string> points;
  for (const auto &line : split_lines(out)) {
    if (!line.starts_with("xoq_cpu_percent{")) {
      continue;
    }
    auto tier = line.find("tier=\"") + 6;
    auto tier_end = line.find('"', tier);
    points.push_back(line.substr(tier, tier_end - tier) + " " + line.substr(line.rfind(' ') + 1));
  }
  return points;
}

TEST_F(FixtureHome, SelectsTiersFinestFirstAndSamplesAfterSince) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> points;
  };
  const std::vector<Case> cases = {
      {{"--tier", "10m"}, {"10m 1700000000", "10m 1700000400"}},
      {{"--tier", "480m", "--tier", "1m", "--tier", "480m"},
       {"1m 1700000060", "1m 1700000120", "1m 1700000180", "1m 1700000240", "480m 1699977600"}},
      {{"--since", "1700000120", "--tier", "480m", "--tier", "1m"},
       {"1m 1700000180", "1m 1700000240"}},
      {{"--since", "+1700000000"},
       {"1m 1700000060", "1m 1700000120", "1m 1700000180", "1m 1700000240", "10m 1700000400"}},
      {{"--since", "-5", "--tier", "480m"}, {"480m 1699977600"}},
      {{"--tier", "120m"}, {}}, // no tier file yet: an empty tier
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_export(c.args, home_.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cpu_points(r.out), c.points);
    EXPECT_TRUE(r.out.starts_with("# HELP xoq_cpu_percent "));
    EXPECT_TRUE(r.out.ends_with("\n# EOF\n"));
  }
}

TEST_F(FixtureHome, InstanceLabelIsEscapedAndDefaultsToTheHostName) {
  auto r = run_export({"--tier", "480m", "--instance", "a\"b\\c\nd"}, home_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nxoq_cpu_percent{instance=\"a\\\"b\\\\c\\nd\",tier=\"480m\"} 2.5e+20 "
                       "1699977600\n"),
            std::string::npos)
      << r.out;

  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  r = run_export({"--tier", "480m"}, home_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nxoq_uptime_seconds{instance=\"" + std::string(u.nodename) +
                       "\",tier=\"480m\"} 86400.0 1699977600\n"),
            std::string::npos)
      << r.out;
}

TEST(ExportUsage, EveryBadCommandLinePrintsTheUsageLine) {
  TempDir home("xoq-export");
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"history"},
      {"--tier"},
      {"--tier", "5m"},
      {"--tier", "1M"},
      {"--tier=1m"},
      {"--tier", "1m", "stray"},
      {"--since", "abc"},
      {"--since", ""},
      {"--since", "+-5"},
      {"--since", "9223372036854775808"},
      {"--since", "1", "--since", "2"},
      {"--instance"},
      {"--instance", ""},
      {"--instance", "\xff\xfe"},
      {"--instance", "a", "--instance", "b"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run_export(args, home.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsageLine);
  }
  EXPECT_FALSE(test_support::path_exists(home.file(".xoq")));
}

TEST(ExportStore, AnUnreadableStoreIsOneLineAndStatusOne) {
  enum class Setup { NoFolder, FolderIsAFile, TierIsAFolder };
  struct Case {
    Setup setup;
    std::vector<std::string> args;
    int status;
    std::string err_start; // after "xoq-export: cannot read <home>"
  };
  const std::vector<Case> cases = {
      {Setup::NoFolder, {}, 1, "/.xoq/metrics: No such file or directory (os error 2)\n"},
      {Setup::FolderIsAFile, {}, 1, "/.xoq/metrics: Not a directory (os error 20)\n"},
      {Setup::TierIsAFolder, {}, 1, "/.xoq/metrics/1m.jsonl: not a regular file\n"},
      // Only the tiers asked for are read.
      {Setup::TierIsAFolder, {"--tier", "10m"}, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    TempDir home("xoq-export");
    const std::string metrics = home.file(".xoq/metrics");
    if (c.setup == Setup::FolderIsAFile) {
      fs::create_directories(home.file(".xoq"));
      test_support::write_file(metrics, "");
    } else if (c.setup == Setup::TierIsAFolder) {
      fs::create_directories(metrics + "/1m.jsonl");
    }
    auto r = run_export(c.args, home.path());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.ends_with("# EOF\n"));
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "xoq-export: cannot read " + home.path() + c.err_start);
    if (c.setup == Setup::NoFolder) {
      EXPECT_FALSE(test_support::path_exists(home.file(".xoq")));
    }
  }
}

class FullStore : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(bench::write_full_store(home_.file(".xoq/metrics"), 1'797'660'000).has_value());
  }
  TempDir home_{"xoq-export"};
};

TEST_F(FullStore, AReaderThatStopsEarlyEndsTheExportQuietly) {
  test_support::RunOptions options;
  options.read_limit = 4096;
  auto r = run_export({}, home_.path(), options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_GE(r.out.size(), 4096u);
}

TEST_F(FullStore, AFailingWriteIsReported) {
  auto r = test_support::run_program({"/bin/sh", "-c", "exec \"$0\" >/dev/full", testing::kExport},
                                     test_support::in_home(home_.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "xoq-export: cannot write: No space left on device (os error 28)\n");
}

TEST_F(FullStore, EverySeriesIsWholeAndAscending) {
  auto r = run_export({"--instance", "full"}, home_.path());
  ASSERT_EQ(r.status, 0);
  // Series key -> last t; a series seen again after another one began is
  // interleaved, which a backfill rejects.
  std::map<std::string, std::int64_t> last_t;
  std::string current;
  std::size_t points = 0;
  for (const auto &line : split_lines(r.out)) {
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    std::string key = line.substr(0, line.find(' '));
    std::int64_t t = std::stoll(line.substr(line.rfind(' ') + 1));
    if (key != current) {
      ASSERT_FALSE(last_t.contains(key)) << "interleaved: " << key;
      current = key;
    } else {
      ASSERT_GT(t, last_t[key]) << line;
    }
    last_t[key] = t;
    ++points;
  }
  // 21 fields in each of the four tiers; every generated sample has a
  // temperature and load.
  EXPECT_EQ(last_t.size(), 21u * 4u);
  std::size_t samples = 0;
  for (auto n : bench::kFullStoreLines) {
    samples += n;
  }
  EXPECT_EQ(points, samples * 21);
}

} // namespace
} // namespace xoq::exporter
