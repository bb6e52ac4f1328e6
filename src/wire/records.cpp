#include "wire/records.hpp"

namespace xoq {

std::expected<std::string, std::string> to_json(const Hello &) {
  return std::unexpected(std::string("not implemented"));
}
std::expected<std::string, std::string> to_json(const StartRequest &) {
  return std::unexpected(std::string("not implemented"));
}
std::expected<std::string, std::string> to_json(const AgentStats &) {
  return std::unexpected(std::string("not implemented"));
}

std::expected<Hello, std::string> decode_hello(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}
std::expected<StartRequest, std::string> decode_start_request(std::string_view, StartRules) {
  return std::unexpected(std::string("not implemented"));
}
std::expected<AgentStats, std::string> decode_agent_stats(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}

namespace {
std::string_view as_text(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char *>(payload.data()), payload.size()};
}
} // namespace

std::expected<Hello, std::string> decode_hello(std::span<const std::uint8_t> payload) {
  return decode_hello(as_text(payload));
}
std::expected<StartRequest, std::string> decode_start_request(std::span<const std::uint8_t> payload,
                                                              StartRules rules) {
  return decode_start_request(as_text(payload), rules);
}
std::expected<AgentStats, std::string> decode_agent_stats(std::span<const std::uint8_t> payload) {
  return decode_agent_stats(as_text(payload));
}

} // namespace xoq
