#include "probe/decoder.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace xoq::probe {
namespace {

struct CodecContextDeleter {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

std::expected<CodecContextPtr, std::string> open_decoder(AVCodecID id) {
  const AVCodec *codec = avcodec_find_decoder(id);
  if (codec == nullptr) {
    return std::unexpected(fmt::format("no {} decoder in libavcodec", avcodec_get_name(id)));
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) {
    return std::unexpected(std::string("out of memory"));
  }
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    return std::unexpected(
        fmt::format("cannot open the {} decoder: {}", codec->name, av_text(err)));
  }
  return ctx;
}

std::expected<RgbPicture, std::string> to_rgb(const AVFrame &frame) {
  SwsPtr sws(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                            frame.width, frame.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                            nullptr, nullptr));
  if (!sws) {
    return std::unexpected(fmt::format("cannot convert {}x{} pictures of format {}", frame.width,
                                       frame.height, frame.format));
  }
  RgbPicture out;
  out.width = frame.width;
  out.height = frame.height;
  out.rgb.resize(static_cast<std::size_t>(frame.width) * frame.height * 3);
  std::uint8_t *dst[4] = {out.rgb.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {frame.width * 3, 0, 0, 0};
  sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
  return out;
}

// Sends one packet (none: the end of the stream) and takes the pictures that
// come out; the last one wins.
std::expected<std::optional<RgbPicture>, std::string>
decode_packet(AVCodecContext &ctx, const AVPacket *packet, AVFrame &frame) {
  if (int err = avcodec_send_packet(&ctx, packet); err < 0) {
    return std::unexpected(fmt::format("decoding failed: {}", av_text(err)));
  }
  std::optional<RgbPicture> last;
  for (;;) {
    int err = avcodec_receive_frame(&ctx, &frame);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) {
      return last;
    }
    if (err < 0) {
      return std::unexpected(fmt::format("decoding failed: {}", av_text(err)));
    }
    auto rgb = to_rgb(frame);
    av_frame_unref(&frame);
    if (!rgb) {
      return std::unexpected(rgb.error());
    }
    last = std::move(*rgb);
  }
}

std::expected<PacketPtr, std::string> packet_of(std::span<const std::uint8_t> bytes) {
  PacketPtr packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
    return std::unexpected(std::string("out of memory"));
  }
  std::copy(bytes.begin(), bytes.end(), packet->data);
  return packet;
}

} // namespace

RgbPicture::Rgb RgbPicture::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

Bytes annexb_access_unit(const VideoPayload &video) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  Bytes out;
  for (const Bytes &set : video.parameterSets) {
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), set.begin(), set.end());
  }
  if (auto units = split_length_prefixed(video.picture)) {
    for (auto unit : *units) {
      out.insert(out.end(), std::begin(kStart), std::end(kStart));
      out.insert(out.end(), unit.begin(), unit.end());
    }
  }
  return out;
}

struct VideoDecoder::State {
  CodecContextPtr ctx;
  FramePtr frame;
};

VideoDecoder::VideoDecoder(std::unique_ptr<State> state, bool hevc)
    : state_(std::move(state)), hevc_(hevc) {}
VideoDecoder::VideoDecoder(VideoDecoder &&) noexcept = default;
VideoDecoder &VideoDecoder::operator=(VideoDecoder &&) noexcept = default;
VideoDecoder::~VideoDecoder() = default;

std::expected<VideoDecoder, std::string> VideoDecoder::create(bool hevc) {
  auto ctx = open_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  auto state = std::make_unique<State>();
  state->ctx = std::move(*ctx);
  state->frame.reset(av_frame_alloc());
  if (!state->frame) {
    return std::unexpected(std::string("out of memory"));
  }
  return VideoDecoder(std::move(state), hevc);
}

std::expected<std::optional<RgbPicture>, std::string>
VideoDecoder::decode(const VideoPayload &video) {
  const Bytes unit = annexb_access_unit(video);
  if (unit.empty()) {
    return std::optional<RgbPicture>{};
  }
  auto packet = packet_of(unit);
  if (!packet) {
    return std::unexpected(packet.error());
  }
  return decode_packet(*state_->ctx, packet->get(), *state_->frame);
}

void quiet_codec_logs() {
  av_log_set_level(AV_LOG_QUIET);
}

std::expected<void, std::string> write_png(const std::string &path, const RgbPicture &picture) {
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) {
    return std::unexpected(std::string("no PNG encoder in libavcodec"));
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!ctx || !frame || !packet) {
    return std::unexpected(std::string("out of memory"));
  }
  ctx->width = picture.width;
  ctx->height = picture.height;
  ctx->pix_fmt = AV_PIX_FMT_RGB24;
  ctx->time_base = AVRational{1, 1};
  if (int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    return std::unexpected(fmt::format("cannot open the PNG encoder: {}", av_text(err)));
  }
  frame->width = picture.width;
  frame->height = picture.height;
  frame->format = AV_PIX_FMT_RGB24;
  // The encoder reads the caller's rows directly; nothing is copied.
  frame->data[0] = const_cast<std::uint8_t *>(picture.rgb.data());
  frame->linesize[0] = picture.width * 3;
  if (int err = avcodec_send_frame(ctx.get(), frame.get()); err < 0) {
    return std::unexpected(fmt::format("PNG encoding failed: {}", av_text(err)));
  }
  if (int err = avcodec_receive_packet(ctx.get(), packet.get()); err < 0) {
    return std::unexpected(fmt::format("PNG encoding failed: {}", av_text(err)));
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return std::unexpected(fmt::format("cannot write {}: {}", path, last_os_error()));
  }
  if (int err = write_all(fd.get(), packet->data, static_cast<std::size_t>(packet->size)); err) {
    return std::unexpected(fmt::format("cannot write {}: {}", path, os_error_text(err)));
  }
  if (::close(fd.release()) != 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", path, last_os_error()));
  }
  return {};
}

std::expected<RgbPicture, std::string> read_png(const std::string &path) {
  auto text = read_file(path);
  if (!text) {
    return std::unexpected(fmt::format("cannot read {}: {}", path, text.error()));
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(text->data()),
                                            text->size());
  auto ctx = open_decoder(AV_CODEC_ID_PNG);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  auto packet = packet_of(bytes);
  if (!packet) {
    return std::unexpected(packet.error());
  }
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    return std::unexpected(std::string("out of memory"));
  }
  auto picture = decode_packet(**ctx, packet->get(), *frame);
  if (picture && !*picture) {
    picture = decode_packet(**ctx, nullptr, *frame);
  }
  if (!picture) {
    return std::unexpected(picture.error());
  }
  if (!*picture) {
    return std::unexpected(fmt::format("{}: no picture in the file", path));
  }
  return std::move(**picture);
}

} // namespace xoq::probe
