// The refinement policy: it starts only once the picture rests, stops at a
// change, keeps the pump's gate, stops at the quality target or its limit,
// and keeps every one-second window of sent bytes within the rate.
#include "screen/refinement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace xoq::screen {
namespace {

// 10,000 bytes a second, 10 frames a second.
RefinementSettings settings() {
  RefinementSettings s;
  s.bitrateKbps = 80;
  s.fps = 10;
  s.stillAfter = 0.15;
  s.targetQuantiser = 18;
  s.maxPictures = 5;
  // Straight to the target; stepping has a case of its own.
  s.step = 100;
  return s;
}

RefinementSettings stepping() {
  auto s = settings();
  s.step = 6;
  return s;
}

struct Change {
  double at;
};
struct Begin {
  double at;
};
struct Out {
  double at;
  std::int64_t bytes;
  std::optional<int> quantiser;
  bool refinement;
};
struct Failed {};
// due(at, busy) must give `quantiser`.
struct Due {
  double at;
  bool busy;
  std::optional<int> quantiser;
};
using Step = std::variant<Change, Begin, Out, Failed, Due>;

struct Case {
  std::string name;
  RefinementSettings settings;
  std::vector<Step> steps;
};

const std::optional<int> none;

TEST(Refinement, FollowsTheRestOfThePicture) {
  const RefinementSettings off{};
  const std::vector<Case> cases = {
      {"starts only once the picture has rested",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Due{0.1, false, none}, Due{0.149, false, none},
        Due{0.15, false, 18}}},
      {"the rest counts from the last change, not the last message",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Change{0.1}, Out{0.12, 2000, 30, false},
        Due{0.2, false, none}, Due{0.25, false, 18}}},
      {"keeps the pump's gate",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Due{0.5, true, none}, Due{0.5, false, 18}}},
      {"one refinement encode at a time, one per frame period",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Begin{0.2}, Due{0.25, false, none},
        Out{0.22, 1000, 24, true}, Due{0.29, false, none}, Due{0.3, false, 18}}},
      {"a change stops it at once",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Begin{0.2}, Out{0.21, 1000, 24, true}, Change{0.25},
        Due{0.3, false, none}}},
      {"a refinement finishing after a change says nothing of the new picture",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Begin{0.2}, Change{0.21}, Out{0.22, 1000, 12, true},
        Due{0.5, false, 18}}},
      {"stops once a picture is fine enough",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Begin{0.2}, Out{0.21, 1000, 18, true},
        Due{0.5, false, none}, Due{5, false, none}}},
      {"does not run when the changed picture already meets the target",
       settings(),
       {Change{0}, Out{0.02, 2000, 16, false}, Due{0.2, false, none}, Due{5, false, none}}},
      {"runs again after the next change",
       settings(),
       {Change{0}, Out{0.02, 2000, 16, false}, Change{1}, Out{1.02, 2000, 30, false},
        Due{1.2, false, 18}}},
      {"a failed refinement frees the next one",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Begin{0.2}, Failed{}, Due{0.3, false, 18}}},
      {"stops at its limit of pictures",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Begin{0.2}, Out{0.21, 500, 28, true}, Begin{0.3},
        Out{0.31, 500, 26, true}, Begin{0.4}, Out{0.41, 500, 24, true}, Begin{0.5},
        Out{0.51, 500, 22, true}, Begin{0.6}, Out{0.61, 500, 21, true}, Due{0.7, false, none},
        Due{5, false, none}}},
      {"each refinement asks for a finer quantiser than the one before, down to the target",
       stepping(),
       {Change{0}, Out{0.02, 2000, 31, false}, Due{0.2, false, 25}, Begin{0.2},
        Out{0.21, 1000, 27, true}, Due{0.3, false, 19}, Begin{0.3}, Out{0.31, 1000, 22, true},
        Due{0.4, false, 18}, Begin{0.4}, Out{0.41, 1000, 20, true}, Due{0.5, false, 18}}},
      {"without the changed picture's quantiser it asks for the target",
       stepping(),
       {Change{0}, Out{0.02, 2000, std::nullopt, false}, Due{0.2, false, 18}}},
      {"stops once the encoder finds nothing more to improve",
       settings(),
       {Change{0}, Out{0.02, 2000, 30, false}, Begin{0.2}, Out{0.21, 40, 28, true}, Begin{0.3},
        Out{0.31, 900, 26, true}, Begin{0.4}, Out{0.41, 40, 26, true}, Begin{0.5},
        Out{0.51, 40, 26, true}, Due{0.6, false, 18}, Begin{0.6}, Out{0.61, 40, 26, true},
        Due{0.7, false, none}, Due{5, false, none}}},
      {"waits while the window has no room for a picture like the last",
       settings(),
       {Change{0}, Out{0.02, 4000, 30, false}, Out{0.05, 4000, 30, false},
        // 8,000 of 10,000 spent; a 4,000-byte picture fits once the first
        // message leaves the window.
        Due{0.2, false, none}, Due{1.019, false, none}, Due{1.021, false, 18}}},
      {"a picture beyond the window delays the next until it has left",
       settings(),
       {Change{0}, Out{0.02, 1000, 30, false}, Begin{0.2}, Out{0.21, 9000, 25, true},
        Due{0.5, false, none}, Due{1.2, false, none}, Due{1.211, false, 18}}},
      {"is off without a rate", off, {Change{0}, Out{0.02, 10, 40, false}, Due{3, false, none}}},
      {"nothing rests before the first frame", settings(), {Due{3, false, none}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Refinement policy(c.settings);
    for (const auto &step : c.steps) {
      if (const auto *s = std::get_if<Change>(&step)) {
        policy.changed(s->at);
      } else if (const auto *b = std::get_if<Begin>(&step)) {
        const auto due = policy.due(b->at, false);
        ASSERT_TRUE(due) << "began at " << b->at << " when not due";
        policy.began(b->at, *due);
      } else if (const auto *o = std::get_if<Out>(&step)) {
        policy.sent(o->at, o->bytes, o->quantiser, o->refinement);
      } else if (std::holds_alternative<Failed>(step)) {
        policy.failed();
      } else {
        const auto &d = std::get<Due>(step);
        EXPECT_EQ(policy.due(d.at, d.busy), d.quantiser) << "at " << d.at;
        if (!d.busy && d.quantiser) {
          ASSERT_TRUE(policy.wakeAt());
          EXPECT_LE(*policy.wakeAt(), d.at + 1e-6);
        }
      }
    }
  }
}

// A pump that asks whenever the policy's wake-up time comes, with pictures
// that cost what the one before did (the policy's own estimate) and never
// reach the target: every one-second window stays within the rate, and the
// refinement goes on as the window frees room.
TEST(Refinement, NoOneSecondWindowExceedsTheRate) {
  for (const std::int64_t bytes : {1000, 2500, 4999, 7000}) {
    SCOPED_TRACE(bytes);
    auto s = settings();
    s.maxPictures = 1000;
    Refinement policy(s);
    std::vector<std::pair<double, std::int64_t>> sent;
    policy.changed(0);
    policy.sent(0.01, bytes, 40, false);
    sent.emplace_back(0.01, bytes);
    double now = 0.01;
    while (now < 10) {
      const auto wake = policy.wakeAt();
      ASSERT_TRUE(wake);
      now = std::max(now, *wake);
      const auto due = policy.due(now, false);
      ASSERT_TRUE(due) << now;
      policy.began(now, *due);
      now += 0.004; // the encode
      policy.sent(now, bytes, 30, true);
      sent.emplace_back(now, bytes);
    }
    for (const auto &[end, _] : sent) {
      std::int64_t window = 0;
      for (const auto &[at, size] : sent) {
        window += (at > end - 1.0 && at <= end) ? size : 0;
      }
      EXPECT_LE(window, 10'000) << "window ending at " << end;
    }
    // Not starved either: about a window's worth each second.
    const auto perSecond = static_cast<double>(sent.size() * bytes) / 10.0;
    EXPECT_GE(perSecond, std::min<double>(10'000 - bytes, 10.0 * bytes) * 0.8);
  }
}

} // namespace
} // namespace xoq::screen
