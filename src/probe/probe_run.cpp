#include "probe/probe_run.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/json_writer.hpp"
#include "probe/child_process.hpp"
#include "probe/client.hpp"
#include "probe/decoder.hpp"
#include "wire/input.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include <fmt/core.h>

namespace xoq::probe {
namespace {

using Clock = std::chrono::steady_clock;

std::string executable_folder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return ".";
  }
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct Target {
  std::optional<ChildProcess> agent;
  std::optional<Connection> connection;
};

std::expected<Target, std::string> connect(const ProbeOptions &o) {
  const Millis timeout{o.timeout_ms};
  Target t;
  if (o.socket) {
    auto c = connect_screen_socket(*o.socket, timeout);
    if (!c) {
      return std::unexpected(c.error());
    }
    t.connection.emplace(std::move(*c));
    return t;
  }
  std::uint16_t port = o.port.value_or(0);
  std::string token = o.token.value_or("");
  if (o.spawn) {
    SpawnOptions spawn;
    spawn.argv = {o.agent.value_or(executable_folder() + "/xoq-agent"), "screen-test"};
    if (o.input_log) {
      spawn.argv.insert(spawn.argv.end(), {"--input-log", *o.input_log});
    }
    spawn.inherit_stderr = o.verbose;
    spawn.kill_with_parent = true;
    auto child = ChildProcess::spawn(spawn);
    if (!child) {
      return std::unexpected(child.error());
    }
    t.agent.emplace(std::move(*child));
    auto line = t.agent->next_line(ChildProcess::Stream::out, timeout);
    if (!line) {
      return std::unexpected(
          fmt::format("no announcement from {}: {}", spawn.argv[0], line.error()));
    }
    auto announced = parse_announcement(*line);
    if (!announced) {
      return std::unexpected(announced.error());
    }
    port = announced->port;
    token = announced->token;
  }
  auto c = connect_screen_test(port, token, timeout);
  if (!c) {
    return std::unexpected(c.error());
  }
  t.connection.emplace(std::move(*c));
  return t;
}

// What the run saw.
struct Tally {
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t decoded = 0;
  bool hevc = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<AgentStats> last_stats;
  std::vector<double> ack_ms;
  std::vector<double> encode_ms;
  std::optional<Clock::time_point> first_video;
  Clock::time_point last_video;
  std::optional<RgbPicture> last_picture;
};

class Run {
public:
  Run(const ProbeOptions &o, const ProbeOutput &out, Client &client)
      : o_(o), out_(out), client_(client) {}

  std::expected<Tally, std::string> stream() {
    if (auto opened = open_output(); !opened) {
      return std::unexpected(opened.error());
    }
    if (auto sent = send_start_and_script(); !sent) {
      return std::unexpected(sent.error());
    }
    const auto began = Clock::now();
    const auto end = o_.seconds
                         ? std::optional(began + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(*o_.seconds)))
                         : std::nullopt;
    auto last_progress = began;
    while (!o_.frames || tally_.frames < *o_.frames) {
      const auto now = Clock::now();
      if (end && now >= *end) {
        break;
      }
      auto wait = Millis{o_.timeout_ms};
      if (end) {
        wait = std::min(wait, std::chrono::ceil<Millis>(*end - now));
      }
      auto m = client_.receive(wait);
      if (!m) {
        if (!m.error().timed_out()) {
          return std::unexpected(m.error().text());
        }
        if (o_.frames && !end && Clock::now() - last_progress >= Millis{o_.timeout_ms}) {
          return std::unexpected(fmt::format("no video frame within {} ms", o_.timeout_ms));
        }
        continue;
      }
      auto handled = handle(*m);
      if (!handled) {
        return std::unexpected(handled.error());
      }
      if (m->type == Wire::video) {
        last_progress = Clock::now();
      }
    }
    return std::move(tally_);
  }

private:
  std::expected<void, std::string> open_output() {
    if (!o_.out) {
      return {};
    }
    out_file_.reset(::open(o_.out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out_file_) {
      return std::unexpected(fmt::format("cannot write {}: {}", *o_.out, last_os_error()));
    }
    return {};
  }

  std::expected<void, std::string> send_start_and_script() {
    if (o_.start) {
      StartRequest r;
      r.display = o_.display;
      r.scale = o_.scale;
      r.fps = o_.fps;
      r.bitrateKbps = o_.kbps;
      r.hevc = o_.hevc;
      if (auto sent = client_.send_start(r); !sent) {
        return sent;
      }
    }
    for (const auto &input : o_.script) {
      if (auto sent = client_.send(input.type, input.payload); !sent) {
        return sent;
      }
    }
    return {};
  }

  std::expected<void, std::string> handle(const Message &m) {
    switch (m.type) {
    case Wire::video:
      return video(m);
    case Wire::stats: {
      auto s = decode_agent_stats(std::span<const std::uint8_t>(m.payload));
      if (!s) {
        return std::unexpected(fmt::format("bad stats: {}", s.error()));
      }
      if (s->fps > 0) {
        tally_.encode_ms.push_back(s->encodeMs);
      }
      if (s->ackMs > 0) {
        tally_.ack_ms.push_back(s->ackMs);
      }
      tally_.last_stats = std::move(*s);
      return {};
    }
    case Wire::error:
      return std::unexpected(fmt::format("server error: {}", decode_text(m.payload)));
    case Wire::clipboard:
      if (o_.verbose) {
        out_.error(fmt::format("clipboard: {}", decode_text(m.payload)));
      }
      return {};
    default:
      return {};
    }
  }

  std::expected<void, std::string> video(const Message &m) {
    auto v = decode_video(m);
    if (!v) {
      return std::unexpected(v.error());
    }
    const auto now = Clock::now();
    if (!tally_.first_video) {
      tally_.first_video = now;
    }
    tally_.last_video = now;
    ++tally_.frames;
    tally_.keyframes += v->header.keyframe ? 1 : 0;
    tally_.hevc = v->header.hevc;
    tally_.width = v->header.width;
    tally_.height = v->header.height;
    if (o_.ack) {
      if (auto sent = client_.send_ack(v->header.frame); !sent) {
        return sent;
      }
    }
    if (o_.keyframe && tally_.frames == 1) {
      if (auto sent = client_.send_keyframe(); !sent) {
        return sent;
      }
    }
    if (out_file_) {
      const Bytes unit = annexb_access_unit(*v);
      if (int err = write_all(out_file_.get(), unit.data(), unit.size()); err) {
        return std::unexpected(fmt::format("cannot write {}: {}", *o_.out, os_error_text(err)));
      }
    }
    if (o_.decode || o_.snapshot) {
      return decode(*v);
    }
    return {};
  }

  std::expected<void, std::string> decode(const VideoPayload &v) {
    if (!decoder_ || decoder_->hevc() != v.header.hevc) {
      auto d = VideoDecoder::create(v.header.hevc);
      if (!d) {
        return std::unexpected(d.error());
      }
      decoder_.emplace(std::move(*d));
    }
    auto picture = decoder_->decode(v);
    if (!picture) {
      return std::unexpected(fmt::format("frame {}: {}", v.header.frame, picture.error()));
    }
    if (*picture) {
      if ((*picture)->width != v.header.width || (*picture)->height != v.header.height) {
        return std::unexpected(fmt::format("frame {} decodes at {}x{}, announced {}x{}",
                                           v.header.frame, (*picture)->width, (*picture)->height,
                                           v.header.width, v.header.height));
      }
      ++tally_.decoded;
      tally_.last_picture = std::move(**picture);
    }
    return {};
  }

  const ProbeOptions &o_;
  const ProbeOutput &out_;
  Client &client_;
  Tally tally_;
  UniqueFd out_file_;
  std::optional<VideoDecoder> decoder_;
};

void write_stats(JsonWriter &w, const AgentStats &s) {
  w.begin_object()
      .member("fps", s.fps)
      .member("kbps", s.kbps)
      .member("encodeMs", s.encodeMs)
      .member("ackMs", s.ackMs)
      .member("skipped", s.skipped)
      .member("codec", s.codec)
      .member("width", s.width)
      .member("height", s.height)
      .end_object();
}

std::string summary(const ProbeOptions &o, const Tally &t) {
  JsonWriter w;
  w.begin_object()
      .member("frames", t.frames)
      .member("keyframes", t.keyframes)
      .member("codec", t.frames == 0 ? "-"
                       : t.hevc      ? "HEVC"
                                     : "H.264")
      .member("width", t.width)
      .member("height", t.height);
  if (o.decode || o.snapshot) {
    w.member("decoded", t.decoded);
  }
  w.key("stats");
  if (t.last_stats) {
    write_stats(w, *t.last_stats);
  } else {
    w.null();
  }
  double fps = 0;
  if (t.first_video && t.frames > 1) {
    const double span = std::chrono::duration<double>(t.last_video - *t.first_video).count();
    fps = span > 0 ? static_cast<double>(t.frames - 1) / span : 0;
  }
  w.member("fps", std::round(fps * 100) / 100)
      .member("encodeMsMedian", percentile(t.encode_ms, 0.5))
      .member("ackMsMedian", percentile(t.ack_ms, 0.5))
      .member("ackMsP99", percentile(t.ack_ms, 0.99))
      .end_object();
  return w.take();
}

std::string hello_line(const Hello &hello) {
  auto json = to_json(hello);
  return json ? *json : std::string("{}");
}

} // namespace

double percentile(std::vector<double> values, double share) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int run_probe(const ProbeOptions &options, const ProbeOutput &output) {
  auto target = connect(options);
  if (!target) {
    output.error("xoq-probe: " + target.error());
    return 1;
  }
  Connection &c = *target->connection;
  output.line(hello_line(c.hello));
  Run run(options, output, c.client);
  auto tally = run.stream();
  if (!tally) {
    output.error("xoq-probe: " + tally.error());
    return 1;
  }
  if (options.snapshot) {
    if (!tally->last_picture) {
      output.error("xoq-probe: no decoded frame for the snapshot");
      return 1;
    }
    if (auto written = write_png(*options.snapshot, *tally->last_picture); !written) {
      output.error("xoq-probe: " + written.error());
      return 1;
    }
  }
  output.line(summary(options, *tally));
  return 0;
}

} // namespace xoq::probe
