#include "agent/run.hpp"
#include "agent_process.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace xoq::agent {
namespace {

using testing::TempDir;

// A run loop over a copy of the host fixture tree and a store in a temp
// folder.
class RunLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::copy(std::string(XOQ_SOURCE_DIR) + "/tests/agent/fixtures/host", tree_.path(),
                          std::filesystem::copy_options::recursive);
    auto store = Store::open(dir_.file("metrics"));
    ASSERT_TRUE(store);
    loop_.emplace(std::move(*store), Sampler(tree_.path()));
  }
  void set_rx(std::uint64_t rx) {
    testing::write_file(tree_.path() + "/proc/net/dev",
                        "h\nh\n  eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  }
  std::vector<std::int64_t> stored_minutes() const {
    std::vector<std::int64_t> ts;
    for (const auto &s : loop_->store().samples(Tier::m1)) {
      ts.push_back(s.t);
    }
    return ts;
  }

  TempDir tree_;
  TempDir dir_;
  std::optional<RunLoop> loop_;
};

TEST_F(RunLoopTest, StoresOneSampleForEachFinishedMinute) {
  for (int t = 1000; t <= 1090; t += 10) {
    ASSERT_TRUE(loop_->tick(true, t + 0.5));
  }
  // Minute 960..1019 ends at 1020 and is emitted by the sample of 1020;
  // minute 1020..1079 by the sample of 1080.
  EXPECT_EQ(stored_minutes(), (std::vector<std::int64_t>{1020, 1080}));
  auto reloaded = Store::open(dir_.file("metrics"));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->samples(Tier::m1).size(), 2u);
}

TEST_F(RunLoopTest, MonitoringOffTakesNoReadingsAndTheNextSampleCoversThePause) {
  set_rx(0);
  ASSERT_TRUE(loop_->tick(true, 1200.0));
  set_rx(6000);
  for (int t = 1210; t < 1400; t += 10) {
    ASSERT_TRUE(loop_->tick(false, t));
  }
  EXPECT_TRUE(stored_minutes().empty());
  // On again at 1440: one sample over the 240 s since the last reading.
  set_rx(6000 + 2400);
  ASSERT_TRUE(loop_->tick(true, 1440.0));
  ASSERT_TRUE(loop_->tick(true, 1500.0));
  ASSERT_EQ(stored_minutes(), (std::vector<std::int64_t>{1500}));
  EXPECT_DOUBLE_EQ(loop_->store().samples(Tier::m1)[0].net_rx, 8400.0 / 240);
}

} // namespace
} // namespace xoq::agent
