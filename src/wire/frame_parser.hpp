// Incremental splitting of a received byte stream into (type, payload)
// messages, with the receiver's limit on the announced payload length.
#pragma once

#include "wire/wire.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xoq {

// One complete received frame; the payload is the receiver's own copy.
struct Message {
  std::uint8_t type = 0;
  Bytes payload;

  bool operator==(const Message &) const = default;
};

// What a receiver accepts. `oversizedText` holds one "{}" for the announced
// length.
struct FrameLimit {
  std::uint32_t maxPayload;
  std::string_view oversizedText;
};

// xoq-screen: 32 MiB.
inline constexpr FrameLimit screenFrameLimit{33'554'432,
                                             "message of {} bytes: the stream is out of step"};
// The test screen server of xoq-agent: 1 MiB.
inline constexpr FrameLimit testServerFrameLimit{1'048'576, "message of {} bytes"};

struct WireError {
  enum class Kind : std::uint8_t { oversized };

  Kind kind = Kind::oversized;
  // The announced payload length (an unsigned 32-bit value).
  std::int64_t length = 0;
  // Text of the receiver's limit, e.g. "message of 1048577 bytes".
  std::string message;

  const std::string &text() const { return message; }
};

class FrameParser {
public:
  explicit FrameParser(FrameLimit limit = screenFrameLimit) : limit_(limit) {}

  // Appends `bytes` and returns every frame now complete, in arrival order.
  // An announced length above the limit fails as soon as its header is
  // complete; frames completed in the same call are then not returned and
  // the stream cannot be resynchronised, so the parser must not be used again.
  std::expected<std::vector<Message>, WireError> push(std::span<const std::uint8_t> bytes);

  // Bytes of the incomplete frame kept for the next push.
  std::size_t buffered() const { return buffer_.size(); }
  std::uint32_t maxPayload() const { return limit_.maxPayload; }

private:
  FrameLimit limit_;
  Bytes buffer_;
};

} // namespace xoq
