#include "screen/platform/avcodec_encoder.hpp"

#include "video/annexb.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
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

// Left to itself x264 starts 1.5 threads per core and slices every picture
// between them, which costs a real-time stream CPU in coordination; one
// ultrafast thread encodes about 200 million pixels a second here, so the
// default of a thread per 150 million (1080p60 on one) keeps an encode and
// its conversion within a frame period.
constexpr int x264Threads = 4;
// x265's own default rate factor (28) leaves a resting picture that its
// rate control refines to about 50 dB at most; 23 reaches 53 dB and more
// (rest_bench), and the rate still caps the changed pictures.
constexpr EncoderCandidate x265Candidate{
    .codec = "libx265", .hevc = true, .options = x265Options, .rateFactor = 23};
constexpr EncoderCandidate x264Candidate{.codec = "libx264",
                                         .hevc = false,
                                         .options = x264Options,
                                         .maxThreads = x264Threads,
                                         .rateFactor = 23,
                                         .retunes = true};
constexpr EncoderCandidate hevcCandidates[] = {x265Candidate, x264Candidate};
constexpr EncoderCandidate h264Candidates[] = {x264Candidate};

// The conversion runs on the encode thread alone: waking and spinning
// conversion workers for every frame cost more CPU than they save latency.
constexpr unsigned conversionWorkers = 1;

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
struct BufferPoolFree {
  void operator()(AVBufferPool *p) const { av_buffer_pool_uninit(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolFree>;

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

int clampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, 1, std::numeric_limits<int>::max()));
}

CodecContextPtr openCandidate(const EncoderCandidate &candidate, const EncoderSettings &s) {
  const std::string name(candidate.codec);
  const AVCodec *codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) {
    return nullptr;
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) {
    return nullptr;
  }
  const int fps = clampToInt(s.fps);
  ctx->width = s.width;
  ctx->height = s.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // Presentation times are microseconds of uptime.
  ctx->time_base = AVRational{1, 1'000'000};
  ctx->framerate = AVRational{fps, 1};
  ctx->bit_rate = saturatingMul(s.bitrateKbps, 1000);
  // A rate factor capped by a one-second buffer at the requested rate: a
  // picture gets the quality it needs up to what the rate allows, and an
  // unchanged picture encoded again gets finer instead of costing the same.
  ctx->rc_max_rate = ctx->bit_rate;
  ctx->rc_buffer_size = clampToInt(ctx->bit_rate);
  ctx->gop_size = clampToInt(saturatingMul(fps, 10));
  ctx->max_b_frames = 0;
  if (candidate.maxThreads > 0) {
    const std::int64_t pixels = saturatingMul(saturatingMul(s.width, s.height), fps);
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    ctx->thread_count =
        std::min(encoderThreads(pixels, candidate.pixelsPerThread, candidate.maxThreads), cores);
  }
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->color_range = AVCOL_RANGE_MPEG;
  for (const auto &option : candidate.options) {
    const std::string key(option.name);
    const std::string value(option.value);
    // An option an encoder build lacks is not a reason to refuse it.
    (void)av_opt_set(ctx->priv_data, key.c_str(), value.c_str(), 0);
  }
  (void)av_opt_set_double(ctx->priv_data, "crf", candidate.rateFactor, 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    return nullptr;
  }
  return ctx;
}

// The picture's average quantiser, which libx264 and libx265 attach as
// encoder statistics.
std::optional<int> packetQuantiser(const AVPacket &packet) {
  std::size_t size = 0;
  const std::uint8_t *stats = av_packet_get_side_data(&packet, AV_PKT_DATA_QUALITY_STATS, &size);
  if (stats == nullptr || size < 4) {
    return std::nullopt;
  }
  std::uint32_t lambda = 0;
  std::memcpy(&lambda, stats, 4); // little-endian, as libavcodec writes it
  return static_cast<int>(std::lround(static_cast<double>(lambda) / FF_QP2LAMBDA));
}

class AvcodecEncoder final : public Encoder {
public:
  AvcodecEncoder(CodecContextPtr ctx, const EncoderCandidate &candidate, I420Converter converter)
      : ctx_(std::move(ctx)), hevc_(candidate.hevc), rateFactor_(candidate.rateFactor),
        retunes_(candidate.retunes), conversion_(converter, conversionWorkers),
        packet_(av_packet_alloc()), picture_(av_frame_alloc()),
        pool_(av_buffer_pool_init(i420Size(), nullptr)) {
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
    submit(Job{std::move(frame), ptsMicros, keyframe, std::nullopt, std::move(done)});
  }

  void refine(Frame frame, std::int64_t ptsMicros, int quantiser, bool keyframe,
              EncodeDone done) override {
    submit(Job{std::move(frame), ptsMicros, keyframe, quantiser, std::move(done)});
  }

private:
  struct Job {
    Frame frame;
    std::int64_t pts;
    bool keyframe;
    std::optional<int> refineTo;
    EncodeDone done;
  };

  void submit(Job job) {
    if (!job.frame || !packet_ || !picture_ || !pool_) {
      job.done(std::nullopt);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // Rows without padding: Y, then U, then V.
  std::size_t i420Size() const {
    const auto w = static_cast<std::size_t>(ctx_->width);
    const auto h = static_cast<std::size_t>(ctx_->height);
    return w * h + 2 * (w / 2) * (h / 2);
  }

  // Converts straight into a recycled buffer of the pool; the encoder holds
  // a reference for as long as it needs the picture.
  bool fillPicture(const BgraImage &image) {
    AVBufferRef *buffer = av_buffer_pool_get(pool_.get());
    if (buffer == nullptr) {
      return false;
    }
    const int width = ctx_->width;
    const int height = ctx_->height;
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    std::span<std::uint8_t> all(buffer->data, buffer->size);
    const video::I420Planes planes{{all.subspan(0, w * h), w},
                                   {all.subspan(w * h, (w / 2) * (h / 2)), w / 2},
                                   {all.subspan(w * h + (w / 2) * (h / 2)), w / 2}};
    if (!conversion_.convert(image, width, height, planes)) {
      av_buffer_unref(&buffer);
      return false;
    }
    AVFrame &f = *picture_;
    f.buf[0] = buffer;
    f.data[0] = planes.y.bytes.data();
    f.data[1] = planes.u.bytes.data();
    f.data[2] = planes.v.bytes.data();
    f.linesize[0] = width;
    f.linesize[1] = width / 2;
    f.linesize[2] = width / 2;
    f.width = width;
    f.height = height;
    f.format = AV_PIX_FMT_YUV420P;
    f.color_range = AVCOL_RANGE_MPEG;
    f.colorspace = AVCOL_SPC_SMPTE170M;
    return true;
  }

  // libavcodec hands libx264 a changed rate factor before the next frame.
  void tune(std::optional<int> refineTo) {
    if (!retunes_) {
      return;
    }
    const double wanted = refineTo ? std::min<double>(*refineTo, rateFactor_) : rateFactor_;
    if (wanted != tunedTo_) {
      (void)av_opt_set_double(ctx_->priv_data, "crf", wanted, 0);
      tunedTo_ = wanted;
    }
  }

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
    if (!fillPicture(*job.frame)) {
      return std::nullopt;
    }
    // Encoders refuse presentation times that do not grow.
    const std::int64_t pts = lastPts_ ? std::max(job.pts, *lastPts_ + 1) : job.pts;
    lastPts_ = pts;
    const bool overdue = !lastKeyPts_ || pts - *lastKeyPts_ >= keyframeIntervalMicros;
    picture_->pts = pts;
    picture_->pict_type = (job.keyframe || overdue) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    tune(job.refineTo);
    const int sent = avcodec_send_frame(ctx_.get(), picture_.get());
    av_frame_unref(picture_.get());
    if (sent < 0) {
      return std::nullopt;
    }
    Bytes stream;
    bool key = false;
    std::optional<int> quantiser;
    while (avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
      stream.insert(stream.end(), packet_->data, packet_->data + packet_->size);
      key = key || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      quantiser = packetQuantiser(*packet_).or_else([&] { return quantiser; });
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
    out.quantiser = quantiser;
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
  double rateFactor_;
  bool retunes_;
  I420Conversion conversion_;
  PacketPtr packet_;
  // Worker-only state.
  FramePtr picture_;
  BufferPoolPtr pool_;
  double tunedTo_ = rateFactor_;
  std::optional<std::int64_t> lastPts_;
  std::optional<std::int64_t> lastKeyPts_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

} // namespace

int encoderThreads(std::int64_t pixelsPerSecond, std::int64_t pixelsPerThread, int most) {
  const std::int64_t wanted = pixelsPerSecond / std::max<std::int64_t>(pixelsPerThread, 1) + 1;
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, std::max(most, 1)));
}

std::span<const EncoderCandidate> encoderCandidates(bool hevc) {
  if (hevc) {
    return hevcCandidates;
  }
  return h264Candidates;
}

std::expected<std::unique_ptr<Encoder>, std::string>
createAvcodecEncoder(const EncoderSettings &settings, I420Converter converter,
                     std::span<const EncoderCandidate> candidates) {
  // The codec libraries' own chatter would land on the error stream.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  if (settings.width >= 2 && settings.height >= 2) {
    for (const auto &candidate :
         candidates.empty() ? encoderCandidates(settings.hevc) : candidates) {
      if (auto ctx = openCandidate(candidate, settings)) {
        return std::make_unique<AvcodecEncoder>(std::move(ctx), candidate, converter);
      }
    }
  }
  return std::unexpected(
      fmt::format("no hardware video encoder for {}x{}", settings.width, settings.height));
}

} // namespace xoq::screen
