#include "wire/wire.hpp"

#include "wire/fault.hpp"
#include "wire/reader.hpp"
#include "wire/records.hpp"

#include <cstring>
#include <limits>

namespace xoq::Wire {

Bytes frame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    wire_detail::fault("frame payload does not fit in 32 bits");
  }
  Bytes out;
  out.reserve(headerSize + payload.size());
  out.push_back(type);
  appendLE(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes frame(std::uint8_t type, std::string_view payload) {
  return frame(type,
               std::span(reinterpret_cast<const std::uint8_t *>(payload.data()), payload.size()));
}

namespace {

template <typename Record>
std::expected<Bytes, std::string> json_frame(std::uint8_t type, const Record &record) {
  auto text = to_json(record);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return frame(type, *text);
}

} // namespace

std::expected<Bytes, std::string> json(std::uint8_t type, const Hello &record) {
  return json_frame(type, record);
}
std::expected<Bytes, std::string> json(std::uint8_t type, const StartRequest &record) {
  return json_frame(type, record);
}
std::expected<Bytes, std::string> json(std::uint8_t type, const AgentStats &record) {
  return json_frame(type, record);
}

} // namespace xoq::Wire
