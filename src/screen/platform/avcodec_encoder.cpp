#include "screen/platform/avcodec_encoder.hpp"

#include "video/annexb.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace xoq::screen {
namespace {

// Real time and speed over quality; Main profile; a forced key frame is a
// real IDR picture. Key frames come only on request or at the interval, never
// at a scene cut: a screen that changes completely should not cost a key
// frame's size and latency.
constexpr CodecOption x264Options[] = {{"preset", "ultrafast"},
                                       {"tune", "zerolatency"},
                                       {"profile", "main"},
                                       {"forced-idr", "1"},
                                       {"x264-params", "scenecut=0"}};
// info=0: no encoder-settings SEI, which would come as a packet of its own.
// open-gop=0: x265 would otherwise turn even forced IDR pictures into CRA.
// Without a global header x265 repeats the parameter sets on every key frame.
constexpr CodecOption x265Options[] = {
    {"preset", "ultrafast"},
    {"tune", "zerolatency"},
    {"profile", "main"},
    {"forced-idr", "1"},
    {"x265-params", "info=0:open-gop=0:scenecut=0:log-level=error"}};

// Left to itself x264 starts 1.5 threads per core; past four, its slice
// threads cost a real-time stream more CPU than they save.
constexpr int x264Threads = 4;
constexpr EncoderCandidate hevcCandidates[] = {{"libx265", true, x265Options},
                                               {"libx264", false, x264Options, x264Threads}};
constexpr EncoderCandidate h264Candidates[] = {{"libx264", false, x264Options, x264Threads}};

// A key frame at least this often, whatever the frame count says.
constexpr std::int64_t keyframeIntervalMicros = 10'000'000;

struct CodecContextFree {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

int encoder_threads(int most) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, most);
}

int clamp_to_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, 1, std::numeric_limits<int>::max()));
}

CodecContextPtr open_candidate(const EncoderCandidate &candidate, const EncoderSettings &s) {
  const std::string name(candidate.codec);
  const AVCodec *codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) {
    return nullptr;
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) {
    return nullptr;
  }
  const int fps = clamp_to_int(s.fps);
  ctx->width = s.width;
  ctx->height = s.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // Presentation times are microseconds of uptime.
  ctx->time_base = AVRational{1, 1'000'000};
  ctx->framerate = AVRational{fps, 1};
  ctx->bit_rate = saturating_mul(s.bitrateKbps, 1000);
  ctx->gop_size = clamp_to_int(saturating_mul(fps, 10));
  ctx->max_b_frames = 0;
  if (candidate.maxThreads > 0) {
    ctx->thread_count = encoder_threads(candidate.maxThreads);
  }
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->color_range = AVCOL_RANGE_MPEG;
  for (const auto &option : candidate.options) {
    const std::string key(option.name);
    const std::string value(option.value);
    // An option an encoder build lacks is not a reason to refuse it.
    (void)av_opt_set(ctx->priv_data, key.c_str(), value.c_str(), 0);
  }
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    return nullptr;
  }
  return ctx;
}

// Wraps a heap I420 picture as the frame's reference-counted planes, so the
// encoder takes it without a copy.
FramePtr i420_frame(std::vector<std::uint8_t> &&planes, int width, int height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    return nullptr;
  }
  auto holder = std::make_unique<std::vector<std::uint8_t>>(std::move(planes));
  AVBufferRef *buf = av_buffer_create(
      holder->data(), holder->size(),
      [](void *opaque, std::uint8_t *) {
        std::unique_ptr<std::vector<std::uint8_t>>(
            static_cast<std::vector<std::uint8_t> *>(opaque));
      },
      holder.get(), AV_BUFFER_FLAG_READONLY);
  if (buf == nullptr) {
    return nullptr;
  }
  // The buffer owns the planes from here on.
  std::vector<std::uint8_t> *owned = holder.release();
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  frame->buf[0] = buf;
  frame->data[0] = owned->data();
  frame->data[1] = owned->data() + w * h;
  frame->data[2] = owned->data() + w * h + (w / 2) * (h / 2);
  frame->linesize[0] = width;
  frame->linesize[1] = width / 2;
  frame->linesize[2] = width / 2;
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_SMPTE170M;
  return frame;
}

class AvcodecEncoder final : public Encoder {
public:
  AvcodecEncoder(CodecContextPtr ctx, bool hevc, I420Converter converter)
      : ctx_(std::move(ctx)), hevc_(hevc), conversion_(converter), packet_(av_packet_alloc()) {
    worker_ = std::thread([this] { work(); });
  }

  ~AvcodecEncoder() override {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(jobs_);
    }
    wake_.notify_one();
    worker_.join();
    for (auto &job : dropped) {
      job.done(std::nullopt);
    }
  }

  bool hevc() const override { return hevc_; }
  int width() const override { return ctx_->width; }
  int height() const override { return ctx_->height; }

  void encode(Frame frame, std::int64_t ptsMicros, bool keyframe, EncodeDone done) override {
    if (!frame || !packet_) {
      done(std::nullopt);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{std::move(frame), ptsMicros, keyframe, std::move(done)});
    }
    wake_.notify_one();
  }

private:
  struct Job {
    Frame frame;
    std::int64_t pts;
    bool keyframe;
    EncodeDone done;
  };

  void work() {
    pthread_setname_np(pthread_self(), "xoq.encode");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      auto output = run(job);
      job.done(std::move(output));
    }
  }

  std::optional<EncoderOutput> run(const Job &job) {
    std::vector<std::uint8_t> planes;
    if (!conversion_.convert(*job.frame, ctx_->width, ctx_->height, planes)) {
      return std::nullopt;
    }
    FramePtr frame = i420_frame(std::move(planes), ctx_->width, ctx_->height);
    if (!frame) {
      return std::nullopt;
    }
    // Encoders refuse presentation times that do not grow.
    const std::int64_t pts = lastPts_ ? std::max(job.pts, *lastPts_ + 1) : job.pts;
    lastPts_ = pts;
    const bool overdue = !lastKeyPts_ || pts - *lastKeyPts_ >= keyframeIntervalMicros;
    frame->pts = pts;
    frame->pict_type = (job.keyframe || overdue) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx_.get(), frame.get()) < 0) {
      return std::nullopt;
    }
    Bytes stream;
    bool key = false;
    while (avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
      stream.insert(stream.end(), packet_->data, packet_->data + packet_->size);
      key = key || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_unref(packet_.get());
    }
    if (stream.empty()) {
      return std::nullopt;
    }
    const auto codec = hevc_ ? video::Codec::hevc : video::Codec::h264;
    const auto units = video::split_annexb(stream);
    auto sorted = video::sort_units(codec, units);
    key = key || sorted.keyframe;
    EncoderOutput out;
    out.keyframe = key;
    out.data = std::move(sorted.picture);
    if (key) {
      lastKeyPts_ = pts;
      for (const auto &set : sorted.parameter_sets) {
        out.parameterSets.emplace_back(set.begin(), set.end());
      }
    }
    return out;
  }

  CodecContextPtr ctx_;
  bool hevc_;
  I420Conversion conversion_;
  PacketPtr packet_;
  // Worker-only state.
  std::optional<std::int64_t> lastPts_;
  std::optional<std::int64_t> lastKeyPts_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

} // namespace

std::span<const EncoderCandidate> encoder_candidates(bool hevc) {
  if (hevc) {
    return hevcCandidates;
  }
  return h264Candidates;
}

std::expected<std::unique_ptr<Encoder>, std::string>
create_avcodec_encoder(const EncoderSettings &settings, I420Converter converter) {
  // The codec libraries' own chatter would land on the error stream.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  if (settings.width >= 2 && settings.height >= 2) {
    for (const auto &candidate : encoder_candidates(settings.hevc)) {
      if (auto ctx = open_candidate(candidate, settings)) {
        return std::make_unique<AvcodecEncoder>(std::move(ctx), candidate.hevc, converter);
      }
    }
  }
  return std::unexpected(
      fmt::format("no hardware video encoder for {}x{}", settings.width, settings.height));
}

} // namespace xoq::screen
