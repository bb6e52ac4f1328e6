// FrameParser fed the same stream in random splits, checked against a
// one-shot walk of the whole stream.
#include "check.hpp"
#include "wire/frame_parser.hpp"
#include "wire/wire.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using xoq::Bytes;
using xoq::Message;

struct Walk {
  std::vector<Message> frames;
  std::vector<std::size_t> ends; // stream offset after each frame
  std::optional<std::uint32_t> oversized;
  std::size_t oversizedHeaderEnd = 0; // offset at which the bad header is complete
};

Walk walk(const Bytes &s, std::uint32_t limit) {
  Walk w;
  std::size_t pos = 0;
  while (s.size() - pos >= 5) {
    const std::uint32_t len = s[pos + 1] | s[pos + 2] << 8 | s[pos + 3] << 16 |
                              static_cast<std::uint32_t>(s[pos + 4]) << 24;
    if (len > limit) {
      w.oversized = len;
      w.oversizedHeaderEnd = pos + 5;
      return w;
    }
    if (s.size() - pos - 5 < len) {
      break;
    }
    w.frames.push_back(Message{s[pos], Bytes(s.begin() + pos + 5, s.begin() + pos + 5 + len)});
    pos += 5 + len;
    w.ends.push_back(pos);
  }
  return w;
}

xoq::FrameLimit pick_limit(std::uint8_t choice) {
  switch (choice % 4) {
  case 0:
    return xoq::screenFrameLimit;
  case 1:
    return xoq::testServerFrameLimit;
  default:
    // Small limits make both sides of the limit reachable with short inputs.
    return xoq::FrameLimit{static_cast<std::uint32_t>(choice / 4), "message of {} bytes"};
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const xoq::FrameLimit limit = pick_limit(in.ConsumeIntegral<std::uint8_t>());
  // Split sizes first, then the stream, so mutations of one leave the other.
  std::vector<std::size_t> splits(in.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (auto &n : splits) {
    n = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  }
  const Bytes stream = in.ConsumeRemainingBytes<std::uint8_t>();
  const Walk expected = walk(stream, limit.maxPayload);

  xoq::FrameParser parser(limit);
  std::vector<Message> got;
  std::size_t fed = 0;
  std::size_t next_split = 0;
  do {
    std::size_t n = next_split < splits.size() ? splits[next_split] : stream.size() - fed;
    ++next_split;
    n = std::min(n, stream.size() - fed);
    const std::size_t before = fed;
    auto frames = parser.push(std::span(stream).subspan(fed, n));
    fed += n;
    if (!frames) {
      // Fails exactly in the push that completes the bad header, with
      // nothing of that push returned.
      XOQ_FUZZ_CHECK(expected.oversized && *expected.oversized == frames.error().length);
      XOQ_FUZZ_CHECK(before < expected.oversizedHeaderEnd && expected.oversizedHeaderEnd <= fed);
      XOQ_FUZZ_CHECK(frames.error().kind == xoq::WireError::Kind::oversized);
      XOQ_FUZZ_CHECK(!frames.error().text().empty());
      std::size_t returned = 0;
      while (returned < expected.ends.size() && expected.ends[returned] <= before) {
        ++returned;
      }
      XOQ_FUZZ_CHECK(got.size() == returned);
      // The failing push left everything after the returned frames buffered.
      XOQ_FUZZ_CHECK(parser.buffered() == fed - (returned > 0 ? expected.ends[returned - 1] : 0));
      XOQ_FUZZ_CHECK(std::equal(got.begin(), got.end(), expected.frames.begin()));
      return 0;
    }
    got.insert(got.end(), frames->begin(), frames->end());
    XOQ_FUZZ_CHECK(parser.buffered() < 5 + static_cast<std::size_t>(limit.maxPayload));
  } while (fed < stream.size());
  XOQ_FUZZ_CHECK(!expected.oversized || fed < expected.oversizedHeaderEnd);
  XOQ_FUZZ_CHECK(got == expected.frames);

  // Re-framing what came out gives back the stream up to the kept tail.
  Bytes reframed;
  for (const Message &m : got) {
    const Bytes f = xoq::Wire::frame(m.type, m.payload);
    reframed.insert(reframed.end(), f.begin(), f.end());
  }
  XOQ_FUZZ_CHECK(reframed.size() + parser.buffered() == stream.size());
  XOQ_FUZZ_CHECK(std::equal(reframed.begin(), reframed.end(), stream.begin()));
  return 0;
}
