// When to encode a resting picture again, finer, and when to stop: a pure
// policy with the time, the bytes sent and the quantisers passed in.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace xoq::screen {

struct RefinementSettings {
  // The requested rate; 0 turns refinement off.
  std::int64_t bitrateKbps = 0;
  // At most one refinement picture per frame period.
  std::int64_t fps = 30;
  // Seconds without a new frame before the picture counts as resting.
  double stillAfter = 0.15;
  // Fine enough: a picture at this quantiser (QP) or below is not refined.
  // An average over blocks most of which are skipped; 10 takes screen text
  // past what encoding every frame at the same rate reaches (rest_bench).
  int targetQuantiser = 10;
  // Each refinement asks for a quantiser this much finer than the one
  // before (the first: than the changed picture's), down to the target, so
  // that picture sizes grow step by step as the window estimates them.
  int step = 6;
  // Refinement pictures per rest at most, for a rate at which the target is
  // out of reach.
  int maxPictures = 60;
  // Every `video` message sent in any window this long, refinement
  // included, stays within the rate.
  double window = 1.0;
  // Settled: this many refinement pictures in a row each at most
  // `emptyBytes` long; the encoder finds nothing more to improve.
  int emptyInARow = 3;
  std::int64_t emptyBytes = 100;
};

class Refinement {
public:
  explicit Refinement(RefinementSettings settings = {});

  const RefinementSettings &settings() const { return settings_; }

  // A frame with new content arrived: any refinement stops, and the rest
  // counts from now.
  void changed(double now);
  // A refinement encode towards `quantiser` (what due() said) began.
  void began(double now, int quantiser);
  // A `video` message of `bytes` went out; `quantiser` is its picture's QP
  // when the encoder told it.
  void sent(double now, std::int64_t bytes, std::optional<int> quantiser, bool refinement);
  // A refinement encode gave nothing.
  void failed();

  // The quantiser to refine the resting picture to, when a refinement
  // picture is due now; `busy` is the pump's gate (an encode running or two
  // messages unacknowledged), which refinement keeps like any frame.
  std::optional<int> due(double now, bool busy) const;
  // The earliest time due() can say yes when the pump is not busy; nothing
  // while the rest is refined enough, at its limit, or nothing rests.
  std::optional<double> wakeAt() const;

private:
  struct Sent {
    double at;
    std::int64_t bytes;
  };

  bool finished() const;
  double budget() const;
  std::int64_t estimate() const;
  // The earliest time from which a message of `bytes` fits the window.
  std::optional<double> fitsFrom(std::int64_t bytes) const;
  void forget(double now);

  RefinementSettings settings_;
  std::deque<Sent> sent_;
  // The rest: since when, how fine its last picture is, what was spent.
  std::optional<double> restSince_;
  std::optional<int> quantiser_;
  // What the last refinement asked for, or the changed picture's quantiser.
  std::optional<int> asked_;
  std::int64_t lastBytes_ = 0;
  int pictures_ = 0;
  int empty_ = 0;
  bool encoding_ = false;
  bool stale_ = false;
  std::optional<double> lastBegan_;
};

} // namespace xoq::screen
