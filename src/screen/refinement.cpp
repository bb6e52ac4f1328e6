#include "screen/refinement.hpp"

#include <algorithm>
#include <utility>

namespace xoq::screen {

Refinement::Refinement(RefinementSettings settings) : settings_(settings) {}

void Refinement::changed(double now) {
  // The running refinement encode still goes out, but says nothing about
  // the new picture.
  stale_ = encoding_;
  restSince_ = now;
  quantiser_.reset();
  asked_.reset();
  pictures_ = 0;
  empty_ = 0;
  lastBegan_.reset();
}

void Refinement::began(double now, int quantiser) {
  asked_ = quantiser;
  encoding_ = true;
  lastBegan_ = now;
  ++pictures_;
}

void Refinement::sent(double now, std::int64_t bytes, std::optional<int> quantiser,
                      bool refinement) {
  forget(now);
  sent_.push_back({now, bytes});
  lastBytes_ = bytes;
  if (refinement) {
    encoding_ = false;
    if (std::exchange(stale_, false)) {
      return;
    }
    empty_ = bytes <= settings_.emptyBytes ? empty_ + 1 : 0;
  } else {
    asked_ = quantiser;
  }
  quantiser_ = quantiser;
}

void Refinement::failed() {
  encoding_ = false;
  stale_ = false;
}

bool Refinement::finished() const {
  return settings_.bitrateKbps <= 0 || !restSince_ || pictures_ >= settings_.maxPictures ||
         empty_ >= settings_.emptyInARow ||
         (quantiser_ && *quantiser_ <= settings_.targetQuantiser);
}

double Refinement::budget() const {
  return static_cast<double>(settings_.bitrateKbps) * 1000 / 8 * settings_.window;
}

// A refinement picture costs about what the previous picture did: the first
// one is held to the changed picture's size, each next one to the last
// refinement's. One that comes out larger delays the next until the window
// has room again.
// A changed picture above half the budget (a key frame at a low rate) says
// little about what refining it costs.
std::int64_t Refinement::estimate() const {
  return std::min(lastBytes_, static_cast<std::int64_t>(budget() / 2));
}

std::optional<double> Refinement::fitsFrom(std::int64_t bytes) const {
  const double room = budget() - static_cast<double>(bytes);
  if (room < 0) {
    return std::nullopt;
  }
  std::int64_t sum = 0;
  for (const auto &s : sent_) {
    sum += s.bytes;
  }
  // Messages leave the window oldest first.
  double from = 0;
  for (const auto &s : sent_) {
    if (static_cast<double>(sum) <= room) {
      break;
    }
    sum -= s.bytes;
    from = s.at + settings_.window;
  }
  return from;
}

void Refinement::forget(double now) {
  while (!sent_.empty() && sent_.front().at <= now - settings_.window) {
    sent_.pop_front();
  }
}

std::optional<double> Refinement::wakeAt() const {
  if (encoding_ || finished()) {
    return std::nullopt;
  }
  double at = *restSince_ + settings_.stillAfter;
  if (lastBegan_ && settings_.fps > 0) {
    at = std::max(at, *lastBegan_ + 1.0 / static_cast<double>(settings_.fps));
  }
  const auto fits = fitsFrom(estimate());
  if (!fits) {
    return std::nullopt;
  }
  return std::max(at, *fits);
}

std::optional<int> Refinement::due(double now, bool busy) const {
  if (busy) {
    return std::nullopt;
  }
  // A timer set for wakeAt() fires at it, whatever the rounding of the sum.
  constexpr double slack = 1e-6;
  const auto at = wakeAt();
  if (!at || now + slack < *at) {
    return std::nullopt;
  }
  if (!asked_) {
    return settings_.targetQuantiser;
  }
  return std::max(settings_.targetQuantiser, *asked_ - settings_.step);
}

} // namespace xoq::screen
