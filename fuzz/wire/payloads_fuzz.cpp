// Every payload decoder of the wire module on arbitrary bytes, with what
// must hold between decoding and encoding.
#include "check.hpp"
#include "wire/input.hpp"
#include "wire/reader.hpp"
#include "wire/utf8.hpp"
#include "wire/video.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using xoq::Bytes;
using Span = std::span<const std::uint8_t>;

bool prefix_equal(const Bytes &encoded, Span input) {
  return encoded.size() <= input.size() &&
         std::equal(encoded.begin(), encoded.end(), input.begin());
}

// `exact`: the encoded form is the payload's first `minSize` bytes.
template <typename Payload, bool exact = true> void check_fixed(Span p) {
  auto decoded = Payload::decode(p);
  XOQ_FUZZ_CHECK(decoded.has_value() == (p.size() >= Payload::minSize));
  if (!decoded) {
    return;
  }
  const Bytes again = decoded->encoded();
  XOQ_FUZZ_CHECK(again.size() == Payload::minSize);
  XOQ_FUZZ_CHECK(!exact || prefix_equal(again, p));
  // Same bits back (floats compared as bytes, so NaNs count too).
  XOQ_FUZZ_CHECK(Payload::decode(again).has_value());
  XOQ_FUZZ_CHECK(
      std::memcmp(Payload::decode(again)->encoded().data(), again.data(), again.size()) == 0);
}

void check_key(Span p) {
  check_fixed<xoq::KeyPayload, false>(p);
  auto k = xoq::KeyPayload::decode(p);
  if (!k) {
    return;
  }
  Bytes expected(p.begin(), p.begin() + xoq::KeyPayload::minSize);
  expected[2] = expected[2] != 0 ? 1 : 0; // "down" is any non-zero byte
  XOQ_FUZZ_CHECK(k->encoded() == expected);
}

void check_video(Span p) {
  auto header = xoq::VideoHeader::decode(p);
  XOQ_FUZZ_CHECK(header.has_value() == (p.size() >= xoq::VideoHeader::size));
  if (header) {
    const auto bytes = header->encoded();
    for (std::size_t i = 0; i < 12; ++i) {
      XOQ_FUZZ_CHECK(bytes[i] == (i == 4 ? (p[4] & 0x03) : p[i]));
    }
    XOQ_FUZZ_CHECK(bytes[12] == 0);
    XOQ_FUZZ_CHECK(xoq::VideoHeader::decode(bytes) == header);
  }
  auto payload = xoq::parse_video_payload(p);
  if (!header) {
    XOQ_FUZZ_CHECK(!payload);
  }
  if (payload) {
    XOQ_FUZZ_CHECK(payload->header == *header);
    XOQ_FUZZ_CHECK(payload->parameterSets.size() == header->parameterSets);
    const Bytes rebuilt =
        xoq::build_video_payload(header->frame, header->keyframe, header->hevc, header->width,
                                 header->height, payload->parameterSets, payload->picture);
    XOQ_FUZZ_CHECK(rebuilt.size() == p.size());
    XOQ_FUZZ_CHECK(std::equal(rebuilt.begin() + 13, rebuilt.end(), p.begin() + 13));
    auto back = xoq::parse_video_payload(rebuilt);
    XOQ_FUZZ_CHECK(back && back->parameterSets == payload->parameterSets &&
                   back->picture == payload->picture);
  }
  if (auto units = xoq::split_length_prefixed(p)) {
    Bytes joined;
    for (Span u : *units) {
      const auto n = static_cast<std::uint32_t>(u.size());
      joined.insert(joined.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                   std::uint8_t(n >> 8), std::uint8_t(n)});
      joined.insert(joined.end(), u.begin(), u.end());
    }
    XOQ_FUZZ_CHECK(joined.size() == p.size() &&
                   std::equal(joined.begin(), joined.end(), p.begin()));
  }
}

void check_text(Span p) {
  const std::string_view raw(reinterpret_cast<const char *>(p.data()), p.size());
  const std::string text = xoq::decode_text(p);
  XOQ_FUZZ_CHECK(xoq::is_valid_utf8(text));
  XOQ_FUZZ_CHECK(text.size() <= 3 * p.size());
  XOQ_FUZZ_CHECK(xoq::is_valid_utf8(raw) == (text == raw));
  XOQ_FUZZ_CHECK(xoq::utf8_lossy(text) == text);
}

// Random reads within bounds, compared with the bytes assembled by hand.
void check_reader(FuzzedDataProvider &in, Span p) {
  xoq::Reader r(p);
  std::size_t pos = 0;
  auto le = [&](std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      v |= std::uint64_t(p[pos + i]) << (8 * i);
    }
    pos += n;
    return v;
  };
  while (in.remaining_bytes() > 0 && r.remaining() > 0) {
    XOQ_FUZZ_CHECK(r.remaining() == p.size() - pos);
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      XOQ_FUZZ_CHECK(r.u8() == le(1));
      break;
    case 1:
      if (r.remaining() >= 2) {
        XOQ_FUZZ_CHECK(r.u16() == le(2));
      }
      break;
    case 2:
      if (r.remaining() >= 4) {
        XOQ_FUZZ_CHECK(r.u32() == le(4));
      }
      break;
    case 3:
      if (r.remaining() >= 8) {
        XOQ_FUZZ_CHECK(r.u64() == le(8));
      }
      break;
    case 4:
      if (r.remaining() >= 4) {
        XOQ_FUZZ_CHECK(std::bit_cast<std::uint32_t>(r.f32()) == le(4));
      }
      break;
    case 5: {
      const auto n = in.ConsumeIntegralInRange<std::size_t>(0, r.remaining());
      const Bytes b = r.bytes(n);
      XOQ_FUZZ_CHECK(std::equal(b.begin(), b.end(), p.begin() + pos));
      pos += n;
      break;
    }
    default: {
      const Bytes b = r.rest();
      XOQ_FUZZ_CHECK(b.size() == p.size() - pos && std::equal(b.begin(), b.end(), p.begin() + pos));
      pos = p.size();
      break;
    }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte splits off the payload; the rest drives the Reader.
  FuzzedDataProvider in(data + 1, size - 1);
  const auto length = std::min<std::size_t>(data[0] < 0x80 ? data[0] : size, size - 1);
  const Bytes payload = in.ConsumeBytes<std::uint8_t>(length);
  const Span p(payload);
  check_fixed<xoq::AckPayload>(p);
  check_fixed<xoq::PointerPayload>(p);
  check_fixed<xoq::ScrollPayload>(p);
  check_key(p);
  check_video(p);
  check_text(p);
  check_reader(in, p);
  return 0;
}
