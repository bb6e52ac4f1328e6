#include "screen/platform/portal/pipewire_capture.hpp"

#include "screen/platform/frame_pool.hpp"
#include "screen/platform/scaler.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace xoq::portal {

namespace {

constexpr int kMaxFps = 240;
constexpr auto kFirstFrameTimeout = std::chrono::seconds(15);

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool sameImage(const screen::BgraImage &a, const screen::BgraImage &b) {
  return a.width == b.width && a.height == b.height && a.stride == b.stride &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0;
}

} // namespace

struct PipeWireCapture::Impl {
  Impl(int width, int height) : pool(width, height) {}

  // Guards everything below that the caller's threads touch; the loop's
  // own state is guarded by the loop lock.
  std::mutex mutex;
  std::condition_variable change;
  // Held while the loop is made or torn down, so stop never races start.
  std::mutex life;
  std::function<void()> release;
  std::function<void(const std::string &)> ended; // guarded by mutex
  bool stopped = false;
  bool flowing = false;
  bool over = false;
  std::optional<std::string> failure;
  screen::FrameDeliver deliver;
  screen::SourceStopped onStopped;

  pw_thread_loop *loop = nullptr;
  pw_context *context = nullptr;
  pw_core *core = nullptr;
  pw_stream *stream = nullptr;
  pw_registry *registry = nullptr;
  std::uint32_t node = 0;
  spa_hook registryListener{};
  spa_hook coreListener{};
  spa_hook streamListener{};

  spa_video_info_raw format{};
  std::optional<screen::Scaler> scaler;
  int scalerWidth = 0;
  int scalerHeight = 0;
  screen::FramePool pool;
  screen::Frame last;

  // Told once, whatever ended the stream first.
  void finish(const std::string &why) {
    screen::SourceStopped tell;
    std::function<void(const std::string &)> owner;
    {
      std::lock_guard lock(mutex);
      if (over) {
        return;
      }
      over = true;
      owner = ended;
      if (!flowing) {
        failure = why;
        change.notify_all();
        return;
      }
      if (!stopped) {
        tell = onStopped;
      }
    }
    if (owner) {
      owner(why);
    }
    if (tell) {
      tell("screen capture stopped: " + why);
    }
  }

  void formatChanged(const spa_pod *param) {
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0) {
      return;
    }
    format = raw;
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod *params[1];
    params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(stream, params, 1);
  }

  // The newest buffer only: older ones are stale pictures.
  pw_buffer *newest() {
    pw_buffer *latest = nullptr;
    while (pw_buffer *b = pw_stream_dequeue_buffer(stream)) {
      if (latest) {
        pw_stream_queue_buffer(stream, latest);
      }
      latest = b;
    }
    return latest;
  }

  void process() {
    pw_buffer *b = newest();
    if (!b) {
      return;
    }
    convert(b->buffer);
    pw_stream_queue_buffer(stream, b);
  }

  void convert(const spa_buffer *buffer) {
    if (buffer->n_datas < 1 || !buffer->datas[0].data || !buffer->datas[0].chunk) {
      return;
    }
    const spa_data &d = buffer->datas[0];
    if (d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
      return; // a cursor-only or damaged buffer carries no picture
    }
    int w = static_cast<int>(format.size.width);
    int h = static_cast<int>(format.size.height);
    std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride)
                                             : static_cast<std::size_t>(w) * 4;
    std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    if (w < 2 || h < 2 || stride < static_cast<std::size_t>(w) * 4 ||
        offset + stride * static_cast<std::size_t>(h - 1) + static_cast<std::size_t>(w) * 4 >
            d.maxsize) {
      return;
    }
    auto image = pool.take();
    if (!scaler || scalerWidth != w || scalerHeight != h) {
      auto made = screen::Scaler::create(w, h, image->width, image->height);
      if (!made) {
        return;
      }
      scaler = std::move(*made);
      scalerWidth = w;
      scalerHeight = h;
    }
    screen::PixelView view{static_cast<const std::uint8_t *>(d.data) + offset, stride, w, h};
    scaler->run(view, *image);
    if (last && sameImage(*last, *image)) {
      return;
    }
    screen::Frame frame = pool.share(std::move(image));
    last = frame;
    screen::FrameDeliver give;
    {
      std::lock_guard lock(mutex);
      if (stopped) {
        return;
      }
      if (!flowing) {
        flowing = true;
        change.notify_all();
      }
      give = deliver;
    }
    if (give) {
      give(frame);
    }
  }

  static void onParamChanged(void *data, std::uint32_t id, const spa_pod *param) {
    if (param && id == SPA_PARAM_Format) {
      static_cast<Impl *>(data)->formatChanged(param);
    }
  }
  static void onProcess(void *data) { static_cast<Impl *>(data)->process(); }
  static void onStateChanged(void *data, pw_stream_state, pw_stream_state state,
                             const char *error) {
    auto *self = static_cast<Impl *>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      self->finish(error ? error : "the PipeWire stream failed");
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      self->finish("the PipeWire stream ended");
    }
  }
  static void onGlobalRemoved(void *data, std::uint32_t id) {
    auto *self = static_cast<Impl *>(data);
    if (id == self->node) {
      self->finish("the shared screen went away");
    }
  }
  static void onCoreError(void *data, std::uint32_t id, int, int res, const char *message) {
    if (id == PW_ID_CORE && res != 0) {
      static_cast<Impl *>(data)->finish(std::string("PipeWire: ") +
                                        (message ? message : spa_strerror(res)));
    }
  }

  std::expected<void, std::string> connect(StreamTarget target, int fps) {
    loop = pw_thread_loop_new("xoq.capture", nullptr);
    if (!loop) {
      return std::unexpected("cannot start the PipeWire loop");
    }
    pw_thread_loop_lock(loop);
    auto result = connectLocked(std::move(target), fps);
    pw_thread_loop_unlock(loop);
    return result;
  }

  std::expected<void, std::string> connectLocked(StreamTarget target, int fps) {
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context) {
      return std::unexpected("cannot create a PipeWire context");
    }
    core = pw_context_connect_fd(context, target.remote.release(), nullptr, 0);
    if (!core) {
      return std::unexpected("cannot connect to PipeWire: " + std::string(strerror(errno)));
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = onCoreError;
      return e;
    }();
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    // A stream whose node goes only pauses; the registry says it went.
    node = target.node;
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry) {
      static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global_remove = onGlobalRemoved;
        return e;
      }();
      pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    }
    stream = pw_stream_new(core, "xoq",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream) {
      return std::unexpected("cannot create a PipeWire stream");
    }
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = onStateChanged;
      e.param_changed = onParamChanged;
      e.process = onProcess;
      return e;
    }();
    pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle size = SPA_RECTANGLE(1920, 1080);
    spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
    spa_fraction rate = SPA_FRACTION(0, 1);
    spa_fraction maxRate = SPA_FRACTION(static_cast<std::uint32_t>(fps), 1);
    spa_fraction minRate = SPA_FRACTION(1, 1);
    const spa_pod *params[1];
    params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate)));
    auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (int err = pw_stream_connect(stream, PW_DIRECTION_INPUT, target.node, flags, params, 1);
        err < 0) {
      return std::unexpected("cannot connect the PipeWire stream: " +
                             std::string(spa_strerror(err)));
    }
    if (pw_thread_loop_start(loop) < 0) {
      return std::unexpected("cannot start the PipeWire loop");
    }
    return {};
  }

  // Safe from any thread but the loop's; after it no callback runs.
  void teardown() {
    if (!loop) {
      return;
    }
    pw_thread_loop_lock(loop);
    if (stream) {
      spa_hook_remove(&streamListener);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
      registry = nullptr;
    }
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
      core = nullptr;
    }
    if (context) {
      pw_context_destroy(context);
      context = nullptr;
    }
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_thread_loop_destroy(loop);
    loop = nullptr;
  }
};

PipeWireCapture::PipeWireCapture(Connect connect, int width, int height, int fps)
    : connect_(std::move(connect)), width_(width), height_(height),
      fps_(std::clamp(fps, 1, kMaxFps)), impl_(std::make_shared<Impl>(width, height)) {}

PipeWireCapture::~PipeWireCapture() {
  stop();
}

std::expected<void, std::string> PipeWireCapture::start(screen::FrameDeliver deliver,
                                                        screen::SourceStopped stopped) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || impl_->loop) {
      return {};
    }
    impl_->deliver = std::move(deliver);
    impl_->onStopped = std::move(stopped);
  }
  std::weak_ptr<Impl> weak = impl_;
  auto target = connect_([weak](const std::string &why) {
    if (auto impl = weak.lock()) {
      impl->finish(why);
    }
  });
  if (!target) {
    return std::unexpected(target.error());
  }
  initPipeWire();
  {
    std::lock_guard life(impl_->life);
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->stopped) {
        if (target->release) {
          target->release();
        }
        return {};
      }
    }
    impl_->release = std::move(target->release);
    {
      std::lock_guard lock(impl_->mutex);
      impl_->ended = std::move(target->ended);
    }
    if (auto connected = impl_->connect(std::move(*target), fps_); !connected) {
      impl_->teardown();
      return connected;
    }
  }
  std::unique_lock lock(impl_->mutex);
  bool settled = impl_->change.wait_for(
      lock, kFirstFrameTimeout, [&] { return impl_->flowing || impl_->failure || impl_->stopped; });
  if (impl_->flowing || impl_->stopped) {
    return {};
  }
  std::string why = settled ? *impl_->failure : "no picture came from the screen cast";
  lock.unlock();
  stop();
  return std::unexpected(why);
}

void PipeWireCapture::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->deliver = nullptr;
    impl_->change.notify_all();
  }
  std::function<void()> release;
  {
    std::lock_guard life(impl_->life);
    if (impl_->loop && !pw_thread_loop_in_thread(impl_->loop)) {
      impl_->teardown();
    }
    release = std::exchange(impl_->release, nullptr);
  }
  if (release) {
    release();
  }
}

} // namespace xoq::portal
