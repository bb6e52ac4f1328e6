#include "agent/screen_test/stream_encoder.hpp"

#include "video/processors.hpp"

#include <algorithm>

namespace xoq::agent {

std::uint16_t encoder_threads() {
  auto n = video::available_processors();
  return static_cast<std::uint16_t>(n ? std::min(*n, 8u) : 4u);
}

EncoderFactory software_encoder_factory() {
  return [](const EncoderSettings &) -> std::expected<std::unique_ptr<StreamEncoder>, std::string> {
    return std::unexpected(std::string("encoder: not built yet"));
  };
}

} // namespace xoq::agent
