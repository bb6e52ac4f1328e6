// The resting picture: an xterm prints changing text for 3 s on a private
// 1920x1080 Xvfb, then stands still. Our X11 source, frame pump (with
// refinement) and encoder stream it to a decoding, acknowledging client;
// ffmpeg x11grab + the same codec at the same rate grabs the same screen in
// the same run. 1.5 s after the text stops both pictures are compared with
// a grab of the still screen (PSNR over RGB), and our bytes in the rest
// window with the rate.
//
//   xoq_rest_bench [--kbps N]... [--hevc] [--fps N] [--target QP] [--repeat N]
#include "probe/decoder.hpp"
#include "screen/frame_pump.hpp"
#include "screen/platform/avcodec_encoder.hpp"
#include "screen/platform/x11/monitors.hpp"
#include "screen/platform/x11/x11_screen_source.hpp"
#include "screen/uptime.hpp"
#include "wire/video.hpp"
#include "x11_harness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kRest = 1.5;

double psnr(const xoq::probe::RgbPicture &a, const xoq::probe::RgbPicture &b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) {
    return 0;
  }
  double squares = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    squares += d * d;
  }
  const double mean = squares / static_cast<double>(a.rgb.size());
  return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

pid_t spawn(const std::vector<std::string> &args, const std::string &display, int in = -1) {
  std::vector<char *> argv;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The still screen as ffmpeg grabs it, as the reference picture.
std::optional<xoq::probe::RgbPicture> grab(const std::string &display, const std::string &png) {
  wait_for(spawn({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "x11grab", "-video_size",
                  fmt::format("{}x{}", kWidth, kHeight), "-i", display, "-frames:v", "1", png},
                 display));
  auto picture = xoq::probe::read_png(png);
  if (!picture) {
    return std::nullopt;
  }
  return *picture;
}

// The last picture of an encoded stream file, decoded by ffmpeg.
std::optional<xoq::probe::RgbPicture> last_picture(const std::string &stream,
                                                   const std::string &png) {
  wait_for(spawn({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", stream, "-update", "1",
                  "-pix_fmt", "rgb24", png},
                 ""));
  auto picture = xoq::probe::read_png(png);
  if (!picture) {
    return std::nullopt;
  }
  return *picture;
}

// Runs posted events and the pump's wake-ups on one thread, as the
// session's queue does.
class Loop {
public:
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(f));
    }
    wake_.notify_one();
  }
  // Runs until `until` (uptime seconds), calling `tick` when `wakeAt` says.
  void run(double until, const std::function<std::optional<double>()> &wakeAt,
           const std::function<void()> &tick) {
    for (;;) {
      const double now = xoq::screen::uptimeSeconds();
      if (now >= until) {
        return;
      }
      std::function<void()> event;
      {
        std::unique_lock lock(mutex_);
        double deadline = until;
        if (auto at = wakeAt()) {
          deadline = std::min(deadline, *at);
        }
        if (events_.empty() && deadline > now) {
          wake_.wait_for(lock, std::chrono::duration<double>(deadline - now));
        }
        if (!events_.empty()) {
          event = std::move(events_.front());
          events_.pop_front();
        }
      }
      if (event) {
        event();
        continue;
      }
      if (auto at = wakeAt(); at && xoq::screen::uptimeSeconds() >= *at) {
        tick();
      }
    }
  }

private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> events_;
};

struct Sent {
  double at;
  std::int64_t bytes;
  bool refinement;
};

struct Result {
  double oursPsnr = 0;
  double oursAfterChangePsnr = 0;
  double theirsPsnr = 0;
  std::int64_t restBytes = 0;
  std::int64_t worstWindowBytes = 0;
  int refinements = 0;
};

// Bytes of the messages sent in (from, to].
std::int64_t bytes_between(const std::vector<Sent> &sent, double from, double to) {
  std::int64_t sum = 0;
  for (const auto &s : sent) {
    sum += (s.at > from && s.at <= to) ? s.bytes : 0;
  }
  return sum;
}

Result run(std::int64_t kbps, bool hevc, int fps, int target, const std::string &folder) {
  using xoq::screen::FramePump;
  using xoq::screen::uptimeSeconds;
  Result result;
  xoq::x11::testing::Xvfb server;
  if (!server.ok()) {
    fmt::print("Xvfb did not start\n");
    return result;
  }
  const std::string display = server.display();
  auto connection = xoq::x11::Connection::open(display);
  if (!connection) {
    return result;
  }
  const auto id = xoq::x11::listMonitors(connection->get()).at(0).id;
  Loop loop;
  auto encoder = xoq::screen::createAvcodecEncoder({kWidth, kHeight, fps, kbps, hevc});
  if (!encoder) {
    fmt::print("{}\n", encoder.error());
    return result;
  }
  const bool usedHevc = (*encoder)->hevc();
  auto decoder = xoq::probe::VideoDecoder::create(usedHevc);
  if (!decoder) {
    return result;
  }
  FramePump pump;
  xoq::screen::RefinementSettings refinement;
  refinement.bitrateKbps = kbps;
  refinement.fps = fps;
  if (target > 0) {
    refinement.targetQuantiser = target;
  }
  pump.started({usedHevc, kWidth, kHeight}, refinement);

  std::vector<Sent> sent;
  double lastChange = 0;
  std::optional<xoq::probe::RgbPicture> shown;
  std::optional<xoq::probe::RgbPicture> afterChange;
  bool refining = false;
  std::function<void(FramePump::Actions)> apply;
  apply = [&](FramePump::Actions actions) {
    for (auto &action : actions) {
      if (auto *job = std::get_if<FramePump::Encode>(&action)) {
        refining = job->refineTo.has_value();
        auto done = [&loop, &apply, &pump,
                     stream = job->stream](std::optional<xoq::screen::EncoderOutput> out) {
          loop.post([&apply, &pump, stream, out = std::move(out)]() mutable {
            apply(pump.encoded(stream, std::move(out), uptimeSeconds()));
          });
        };
        if (job->refineTo) {
          (*encoder)->refine(std::move(job->frame), job->ptsMicros, *job->refineTo, job->keyframe,
                             std::move(done));
        } else {
          (*encoder)->encode(std::move(job->frame), job->ptsMicros, job->keyframe, std::move(done));
        }
        continue;
      }
      // The client: decode, show, acknowledge at once.
      const auto &message = std::get<FramePump::Send>(action).message;
      auto video = xoq::parse_video_payload(std::span(message).subspan(5));
      if (!video) {
        continue;
      }
      sent.push_back({uptimeSeconds(), static_cast<std::int64_t>(message.size() - 5), refining});
      if (auto picture = decoder->decode(*video); picture && *picture) {
        shown = std::move(**picture);
        if (!refining) {
          afterChange = shown;
        }
      }
      const std::uint32_t number = video->header.frame;
      loop.post([&apply, &pump, number] { apply(pump.acknowledged(number, uptimeSeconds())); });
    }
  };

  xoq::x11::X11ScreenSource source(display, id, kWidth, kHeight, fps);
  auto started = source.start(
      [&loop, &apply, &pump, &lastChange, stream = pump.stream()](xoq::screen::Frame frame) {
        loop.post([&apply, &pump, &lastChange, stream, frame = std::move(frame)]() mutable {
          lastChange = uptimeSeconds();
          apply(pump.frameArrived(stream, std::move(frame), lastChange));
        });
      },
      [](std::string why) { fmt::print("{}\n", why); });
  if (!started) {
    fmt::print("{}\n", started.error());
    return result;
  }
  auto wakeAt = [&] { return pump.wakeAt(); };
  auto tick = [&] { apply(pump.tick(uptimeSeconds())); };
  loop.run(uptimeSeconds() + 0.5, wakeAt, tick);

  // ffmpeg grabs beside us from before the text starts until 'q'.
  const std::string theirs = folder + (usedHevc ? "/ffmpeg.hevc" : "/ffmpeg.h264");
  int control[2];
  if (pipe2(control, O_CLOEXEC) != 0) {
    return result;
  }
  const pid_t ffmpeg = spawn({"ffmpeg",
                              "-hide_banner",
                              "-y",
                              "-f",
                              "x11grab",
                              "-framerate",
                              std::to_string(fps),
                              "-video_size",
                              fmt::format("{}x{}", kWidth, kHeight),
                              "-i",
                              display,
                              "-c:v",
                              usedHevc ? "libx265" : "libx264",
                              "-preset",
                              "ultrafast",
                              "-tune",
                              "zerolatency",
                              "-b:v",
                              fmt::format("{}k", kbps),
                              "-pix_fmt",
                              "yuv420p",
                              "-f",
                              usedHevc ? "hevc" : "h264",
                              theirs},
                             display, control[0]);
  close(control[0]);
  loop.run(uptimeSeconds() + 1.0, wakeAt, tick);
  const pid_t xterm = spawn(
      {"xterm", "-geometry", "160x50+0+0", "-e", "bash", "-c",
       "timeout 3 bash -c 'while :; do echo \"$RANDOM $(date +%N) the quick brown fox jumps over "
       "the lazy dog $RANDOM $RANDOM\"; ls -l /usr/bin | head -c 400 | tail -c 150; echo; sleep "
       "0.01; done'; sleep 1000"},
      display);
  const double textBegan = uptimeSeconds();
  loop.run(textBegan + 3.5, wakeAt, tick);
  // The text has stopped; the rest counts from the last change.
  loop.run(lastChange + kRest, wakeAt, tick);
  const double restEnd = lastChange + kRest;
  (void)!write(control[1], "q", 1);
  close(control[1]);
  wait_for(ffmpeg);
  source.stop();
  pump.ended();
  encoder->reset();
  loop.run(
      uptimeSeconds() + 0.05, [] { return std::optional<double>(); }, [] {});

  result.restBytes = bytes_between(sent, lastChange, restEnd);
  result.refinements = static_cast<int>(std::ranges::count_if(
      sent, [&](const Sent &s) { return s.refinement && s.at > lastChange && s.at <= restEnd; }));
  for (const auto &s : sent) {
    if (s.at > lastChange && s.at <= restEnd) {
      result.worstWindowBytes =
          std::max(result.worstWindowBytes, bytes_between(sent, s.at - 1.0, s.at));
    }
  }
  auto still = grab(display, folder + "/still.png");
  auto ffmpegPicture = last_picture(theirs, folder + "/ffmpeg.png");
  kill(xterm, SIGTERM);
  wait_for(xterm);
  if (still && shown) {
    result.oursPsnr = psnr(*shown, *still);
  }
  if (still && afterChange) {
    result.oursAfterChangePsnr = psnr(*afterChange, *still);
  }
  if (still && ffmpegPicture) {
    result.theirsPsnr = psnr(*ffmpegPicture, *still);
  }
  return result;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::int64_t> rates;
  bool hevc = false;
  int fps = 30;
  int target = 0;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kbps") == 0 && i + 1 < argc) {
      rates.push_back(std::atoll(argv[++i]));
    } else if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
      fps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--target") == 0 && i + 1 < argc) {
      target = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--hevc") == 0) {
      hevc = true;
    } else {
      fmt::print(
          "usage: xoq_rest_bench [--kbps N]... [--hevc] [--fps N] [--target QP] [--repeat N]\n");
      return 2;
    }
  }
  if (rates.empty()) {
    rates = {2000, 8000, 500};
  }
  xoq::probe::quiet_codec_logs();
  char folder[] = "/tmp/xoq-rest-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    return 1;
  }
  fmt::print(
      "xterm text for 3 s, then still; 1920x1080 at {} fps, {}; PSNR over RGB against a grab "
      "of the still screen, {} s after the last change\n",
      fps, hevc ? "HEVC" : "H.264", kRest);
  for (const auto kbps : rates) {
    const double budget = static_cast<double>(kbps) * 1000 / 8;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int n = 0; n < repeat; ++n) {
      const Result r = run(kbps, hevc, fps, target, folder);
      ours.push_back(r.oursPsnr);
      theirs.push_back(r.theirsPsnr);
      fmt::print(
          "{:5} kbit/s  xoq {:5.1f} dB (after the change {:5.1f} dB, {:2} refinement "
          "pictures, rest window {:4.0f} kbit/s, worst one-second window ending in it {:.2f}x "
          "the rate)  ffmpeg {:5.1f} dB\n",
          kbps, r.oursPsnr, r.oursAfterChangePsnr, r.refinements,
          static_cast<double>(r.restBytes) * 8 / 1000 / kRest,
          static_cast<double>(r.worstWindowBytes) / budget, r.theirsPsnr);
    }
    std::ranges::sort(ours);
    std::ranges::sort(theirs);
    const auto mid = static_cast<std::size_t>(repeat / 2);
    fmt::print("{:5} kbit/s  median: xoq {:5.1f} dB, ffmpeg {:5.1f} dB, difference {:+5.1f} dB\n",
               kbps, ours[mid], theirs[mid], ours[mid] - theirs[mid]);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
