// Decoding of received `video` payloads with libavcodec, to check what a
// server streams and to take snapshots.
#pragma once

#include "wire/video.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xoq::probe {

// A packed RGB picture, 3 bytes per pixel, rows without gaps.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  struct Rgb {
    std::uint8_t red, green, blue;
  };
  Rgb at(int x, int y) const;
};

// The payload as an Annex B access unit: the parameter sets, then the
// picture's NAL units, each after a 00 00 00 01 start code.
Bytes annexb_access_unit(const VideoPayload &video);

class VideoDecoder {
public:
  static std::expected<VideoDecoder, std::string> create(bool hevc);

  VideoDecoder(VideoDecoder &&) noexcept;
  VideoDecoder &operator=(VideoDecoder &&) noexcept;
  ~VideoDecoder();

  // Decodes one payload; the picture when the decoder gave one out.
  std::expected<std::optional<RgbPicture>, std::string> decode(const VideoPayload &video);

  bool hevc() const { return hevc_; }

private:
  struct State;
  VideoDecoder(std::unique_ptr<State> state, bool hevc);

  std::unique_ptr<State> state_;
  bool hevc_ = false;
};

// Keeps libavcodec's own log off standard error; failures still come back
// as values.
void quiet_codec_logs();

// A PNG file of the picture, written with libavcodec's PNG encoder.
std::expected<void, std::string> write_png(const std::string &path, const RgbPicture &picture);
// A PNG file read back with libavcodec's PNG decoder.
std::expected<RgbPicture, std::string> read_png(const std::string &path);

} // namespace xoq::probe
