// Framing of the byte stream between a screen server and the app: the message
// type codes, the protocol version and the helpers that frame one message.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xoq {

using Bytes = std::vector<std::uint8_t>;

struct Display;
struct Hello;
struct StartRequest;
struct AgentStats;

namespace Wire {

inline constexpr std::int64_t version = 1;

// Size of the frame header: one type byte and a 32-bit little-endian length.
inline constexpr std::size_t headerSize = 5;

// Server to app.
inline constexpr std::uint8_t hello = 1;
inline constexpr std::uint8_t video = 2;
inline constexpr std::uint8_t error = 3;
inline constexpr std::uint8_t stats = 4;
inline constexpr std::uint8_t clipboard = 5;
// App to server.
inline constexpr std::uint8_t start = 10;
inline constexpr std::uint8_t ack = 11;
inline constexpr std::uint8_t pointer = 12;
inline constexpr std::uint8_t scroll = 13;
inline constexpr std::uint8_t key = 14;
inline constexpr std::uint8_t text = 15;
inline constexpr std::uint8_t keyframe = 16;
inline constexpr std::uint8_t paste = 17;
inline constexpr std::uint8_t rawEvent = 18;
inline constexpr std::uint8_t auth = 19;

// The type byte, the payload length (little-endian u32), then the payload.
// A payload of 4 GiB or more is a programming fault and aborts.
Bytes frame(std::uint8_t type, std::span<const std::uint8_t> payload);
Bytes frame(std::uint8_t type, std::string_view payload);

// One compact JSON object framed as `type`. Fails when the record has no
// JSON form (a number that is not finite, a text that is not UTF-8).
std::expected<Bytes, std::string> json(std::uint8_t type, const Hello &record);
std::expected<Bytes, std::string> json(std::uint8_t type, const StartRequest &record);
std::expected<Bytes, std::string> json(std::uint8_t type, const AgentStats &record);

} // namespace Wire
} // namespace xoq
