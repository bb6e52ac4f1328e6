#include "probe/options.hpp"
#include "probe/probe_run.hpp"

#include "wire/input.hpp"

#include <gtest/gtest.h>

namespace xoq::probe {
namespace {

TEST(ProbeOptions, ReadsEveryOption) {
  auto o = parse_probe_options(
      {"--port",   "4000",       "--token", "abc",          "--fps",      "120",       "--scale",
       "0.5",      "--kbps",     "6000",    "--hevc",       "--display",  "3",         "--frames",
       "10",       "--seconds",  "2.5",     "--no-ack",     "--keyframe", "--decode",  "--out",
       "s.h264",   "--snapshot", "f.png",   "--timeout-ms", "900",        "--pointer", "0.5,0.25,1",
       "--scroll", "0,-3",       "--key",   "0,1,0x100",    "--text",     "hi",        "--paste",
       "yo"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->port, 4000);
  EXPECT_EQ(o->token, "abc");
  EXPECT_EQ(o->fps, 120);
  EXPECT_EQ(o->scale, 0.5);
  EXPECT_EQ(o->kbps, 6000);
  EXPECT_TRUE(o->hevc);
  EXPECT_EQ(o->display, 3u);
  EXPECT_EQ(o->frames, 10u);
  EXPECT_EQ(o->seconds, 2.5);
  EXPECT_FALSE(o->ack);
  EXPECT_TRUE(o->keyframe);
  EXPECT_TRUE(o->decode);
  EXPECT_EQ(o->out, "s.h264");
  EXPECT_EQ(o->snapshot, "f.png");
  EXPECT_EQ(o->timeout_ms, 900u);
  ASSERT_EQ(o->script.size(), 5u);
  EXPECT_EQ(o->script[0].type, Wire::pointer);
  EXPECT_EQ(o->script[0].payload, (PointerPayload{0.5f, 0.25f, 1}.encoded()));
  EXPECT_EQ(o->script[1].payload, (ScrollPayload{0.0f, -3.0f}.encoded()));
  EXPECT_EQ(o->script[2].payload, (KeyPayload{0, true, 0x100}.encoded()));
  EXPECT_EQ(o->script[3].type, Wire::text);
  EXPECT_EQ(o->script[4].type, Wire::paste);
  EXPECT_EQ(o->script[4].payload, (Bytes{'y', 'o'}));
}

TEST(ProbeOptions, DefaultsToThirtyFramesOfAStartAtThirtyFps) {
  auto o = parse_probe_options({"--socket", "/tmp/s.sock"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->frames, 30u);
  EXPECT_FALSE(o->seconds);
  EXPECT_TRUE(o->start);
  EXPECT_TRUE(o->ack);
  EXPECT_EQ(o->fps, 30);
  EXPECT_EQ(o->display, 1u);
  auto timed = parse_probe_options({"--spawn", "--seconds", "3"});
  ASSERT_TRUE(timed);
  EXPECT_FALSE(timed->frames) << "a time alone sets the end";
}

TEST(ProbeOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "give one of --port with --token, --spawn, or --socket"},
      {{"--spawn", "--socket", "x"}, "give one of --port with --token, --spawn, or --socket"},
      {{"--port", "4000"}, "--port and --token go together"},
      {{"--token", "abc"}, "--port and --token go together"},
      {{"--spawn", "--port"}, "--port needs a value"},
      {{"--spawn", "--port", "0"}, "bad value for --port: 0"},
      {{"--spawn", "--port", "65536"}, "bad value for --port: 65536"},
      {{"--spawn", "--fps", "fast"}, "bad value for --fps: fast"},
      {{"--spawn", "--frames", "0"}, "bad value for --frames: 0"},
      {{"--spawn", "--seconds", "-1"}, "bad value for --seconds: -1"},
      {{"--spawn", "--pointer", "0.5,0.5"}, "bad value for --pointer: 0.5,0.5"},
      {{"--spawn", "--key", "0,2,0"}, "bad value for --key: 0,2,0"},
      {{"--spawn", "--verbos"}, "--verbos needs a value"},
      {{"--spawn", "--verbos", "x"}, "unknown option --verbos"},
      {{"--spawn", "extra"}, "unexpected argument extra"},
  };
  for (const auto &c : cases) {
    auto o = parse_probe_options(c.args);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error(), c.error);
  }
}

TEST(Percentile, TakesTheNearestRank) {
  EXPECT_EQ(percentile({}, 0.5), 0);
  EXPECT_EQ(percentile({7}, 0.99), 7);
  EXPECT_EQ(percentile({3, 1, 2}, 0.5), 2);
  EXPECT_EQ(percentile({4, 1, 3, 2}, 0.5), 2);
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) {
    hundred.push_back(i);
  }
  EXPECT_EQ(percentile(hundred, 0.99), 99);
  EXPECT_EQ(percentile(hundred, 1.0), 100);
}

} // namespace
} // namespace xoq::probe
