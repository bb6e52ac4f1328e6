// The JSON control records: Display, Hello, StartRequest and AgentStats,
// written compactly in key order and read with the receivers' rules.
#pragma once

#include "wire/wire.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xoq {

struct Display {
  std::uint32_t id = 0;
  std::string name;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;

  bool operator==(const Display &) const = default;
};

struct Hello {
  std::int64_t version = Wire::version;
  std::vector<Display> displays;
  bool screenRecording = false;
  bool accessibility = false;
  std::string hostName;
  // Optional when read; an absent key reads as true.
  bool rawEvents = true;

  bool operator==(const Hello &) const = default;
};

// How the two servers read `fps` and `bitrateKbps`.
enum class StartRules : std::uint8_t {
  // xoq-screen: signed 64-bit; a repeated key takes the last value.
  screen,
  // The test screen server: unsigned 32-bit; a repeated key is an error.
  testServer,
};

struct StartRequest {
  std::uint32_t display = 0;
  double scale = 1;
  std::int64_t fps = 0;
  std::int64_t bitrateKbps = 0;
  bool hevc = false;

  bool operator==(const StartRequest &) const = default;
};

struct AgentStats {
  double fps = 0;
  double kbps = 0;
  double encodeMs = 0;
  double ackMs = 0;
  std::int64_t skipped = 0;
  std::string codec;
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const AgentStats &) const = default;
};

// Compact JSON text, keys in declaration order. Fails when a number is not
// finite or a text is not valid UTF-8 (it would not read back).
std::expected<std::string, std::string> to_json(const Hello &record);
std::expected<std::string, std::string> to_json(const StartRequest &record);
std::expected<std::string, std::string> to_json(const AgentStats &record);

// Reading accepts keys in any order and skips unknown ones. The error text
// names what was wrong, e.g. "missing field `hevc`".
std::expected<Hello, std::string> decode_hello(std::string_view json);
std::expected<StartRequest, std::string> decode_start_request(std::string_view json,
                                                              StartRules rules);
std::expected<AgentStats, std::string> decode_agent_stats(std::string_view json);

// The same for a received payload.
std::expected<Hello, std::string> decode_hello(std::span<const std::uint8_t> payload);
std::expected<StartRequest, std::string> decode_start_request(std::span<const std::uint8_t> payload,
                                                              StartRules rules);
std::expected<AgentStats, std::string> decode_agent_stats(std::span<const std::uint8_t> payload);

} // namespace xoq
