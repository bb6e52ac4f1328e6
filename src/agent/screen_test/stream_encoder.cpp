#include "agent/screen_test/stream_encoder.hpp"

#include "video/software_encoder.hpp"

namespace xoq::agent {
namespace {

class SoftwareStreamEncoder final : public StreamEncoder {
public:
  explicit SoftwareStreamEncoder(video::SoftwareEncoder encoder) : encoder_(std::move(encoder)) {}

  std::uint32_t width() const override { return static_cast<std::uint32_t>(encoder_.width()); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(encoder_.height()); }

  std::expected<std::optional<std::span<const std::uint8_t>>, std::string>
  encode(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
         std::uint32_t stride) override {
    auto written = encoder_.encode_message(video::BgraFrame{bgra, width, height, stride}, message_);
    if (!written) {
      return std::unexpected(std::move(written.error()));
    }
    if (!*written) {
      return std::nullopt;
    }
    return std::span<const std::uint8_t>(message_);
  }

  void force_keyframe() override { encoder_.force_keyframe(); }
  void delivered() override { ++encoder_.frames_sent; }
  std::uint32_t delivered_count() const override { return encoder_.frames_sent; }

private:
  video::SoftwareEncoder encoder_;
  // Reused from picture to picture.
  Bytes message_;
};

} // namespace

std::uint16_t encoder_threads() {
  return video::default_encoder_threads();
}

EncoderFactory software_encoder_factory() {
  return
      [](const EncoderSettings &s) -> std::expected<std::unique_ptr<StreamEncoder>, std::string> {
        auto encoder = video::SoftwareEncoder::create(s.width, s.height, s.fps, s.kbps, s.threads,
                                                      s.slice_bytes);
        if (!encoder) {
          return std::unexpected(encoder.error());
        }
        return std::make_unique<SoftwareStreamEncoder>(std::move(*encoder));
      };
}

} // namespace xoq::agent
