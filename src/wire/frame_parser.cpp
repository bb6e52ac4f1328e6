#include "wire/frame_parser.hpp"

#include <fmt/format.h>

namespace xoq {

namespace {

std::uint32_t length_at(const std::uint8_t *header) {
  return static_cast<std::uint32_t>(header[1]) | static_cast<std::uint32_t>(header[2]) << 8 |
         static_cast<std::uint32_t>(header[3]) << 16 | static_cast<std::uint32_t>(header[4]) << 24;
}

} // namespace

std::expected<std::vector<Message>, WireError>
FrameParser::push(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<Message> out;
  std::size_t pos = 0;
  while (buffer_.size() - pos >= Wire::headerSize) {
    const std::uint32_t length = length_at(buffer_.data() + pos);
    if (length > limit_.maxPayload) {
      return std::unexpected(WireError{WireError::Kind::oversized, length,
                                       fmt::format(fmt::runtime(limit_.oversizedText), length)});
    }
    if (buffer_.size() - pos - Wire::headerSize < length) {
      break;
    }
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(pos + Wire::headerSize);
    out.push_back(Message{buffer_[pos], Bytes(first, first + length)});
    pos += Wire::headerSize + length;
  }
  // Drop the returned frames only once the call succeeds: an oversized
  // header leaves the buffer as it was.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

} // namespace xoq
