// The frame pump as a value: tables of event sequences, each step with the
// actions it must give, on a clock the table moves.
#include "screen/frame_pump.hpp"

#include "wire/video.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace xoq::screen {
namespace {

constexpr StreamShape shape{false, 640, 360};

// 8,000 kbit/s, 10 frames a second, resting after 150 ms, three pictures,
// straight to the target.
RefinementSettings refinement() {
  RefinementSettings r;
  r.bitrateKbps = 8000;
  r.fps = 10;
  r.stillAfter = 0.15;
  r.targetQuantiser = 18;
  r.maxPictures = 3;
  r.step = 100;
  return r;
}

EncoderOutput picture(bool keyframe) {
  EncoderOutput out;
  out.keyframe = keyframe;
  out.data = {0, 0, 0, 2, 0x65, 0x88};
  if (keyframe) {
    out.parameterSets = {{0x67, 1}, {0x68, 2}};
  }
  return out;
}

// Drives one pump with the events of a table and writes what comes out as
// text: "encode [key]" and "send N [key]", joined by ", ".
class Driver {
public:
  std::string step(const std::string &event) {
    if (event == "start") {
      pump_.started(shape);
      return {};
    }
    if (event == "start refining") {
      pump_.started(shape, refinement());
      return {};
    }
    if (event == "tick") {
      return text(pump_.tick(clock_));
    }
    if (event == "wake") {
      const auto at = pump_.wakeAt();
      return at ? fmt::format("wake in {:.0f} ms", (*at - clock_) * 1000) : "no wake";
    }
    if (event == "restart") {
      pump_.stopped();
      pump_.started(shape);
      return {};
    }
    if (event == "stop") {
      pump_.stopped();
      return {};
    }
    if (event == "end") {
      pump_.ended();
      return {};
    }
    if (event == "writer behind") {
      return text(pump_.writerBehind(true, clock_));
    }
    if (event == "writer caught up") {
      return text(pump_.writerBehind(false, clock_));
    }
    if (event == "keyframe") {
      pump_.keyframeRequested();
      return {};
    }
    if (event == "frame") {
      return text(pump_.frameArrived(pump_.stream(), frame(), clock_));
    }
    if (event == "old frame") {
      return text(pump_.frameArrived(pump_.stream() - 1, frame(), clock_));
    }
    if (event == "done" || event == "fail" || event == "done huge" || event == "done fine" ||
        event == "done coarse") {
      return finish(pending_.back(), event);
    }
    if (event == "done old") {
      return finish(pending_.front(), event);
    }
    if (event.starts_with("ack ")) {
      return text(
          pump_.acknowledged(static_cast<std::uint32_t>(std::stoul(event.substr(4))), clock_));
    }
    if (event.starts_with("wait ")) {
      clock_ += std::stod(event.substr(5));
      return {};
    }
    if (event == "report") {
      const AgentStats s = pump_.report();
      return fmt::format("stats {} frames, {} skipped, enc {:.1f} ms, ack {:.1f} ms, {} {}x{}",
                         s.fps, s.skipped, s.encodeMs, s.ackMs, s.codec, s.width, s.height);
    }
    ADD_FAILURE() << "no event " << event;
    return {};
  }

private:
  struct Pending {
    std::uint64_t stream;
    bool keyframe;
  };

  static Frame frame() { return std::make_shared<BgraImage>(); }

  std::string finish(Pending job, const std::string &event) {
    std::erase_if(pending_, [&](const Pending &p) { return p.stream == job.stream; });
    std::optional<EncoderOutput> output;
    if (event != "fail") {
      output = picture(job.keyframe);
    }
    if (event == "done huge") {
      output->parameterSets.assign(256, Bytes{0x67});
    }
    if (event == "done fine" || event == "done coarse") {
      output->quantiser = event == "done fine" ? 16 : 30;
    }
    return text(pump_.encoded(job.stream, std::move(output), clock_));
  }

  std::string text(FramePump::Actions actions) {
    std::vector<std::string> out;
    for (auto &action : actions) {
      if (auto *encode = std::get_if<FramePump::Encode>(&action)) {
        EXPECT_EQ(encode->ptsMicros, static_cast<std::int64_t>(clock_ * 1'000'000));
        pending_.push_back({encode->stream, encode->keyframe});
        const std::string what =
            encode->refineTo ? fmt::format("refine {}", *encode->refineTo) : "encode";
        out.push_back(encode->keyframe ? what + " key" : what);
      } else if (auto *send = std::get_if<FramePump::Send>(&action)) {
        out.push_back(sent(send->message));
      }
    }
    return fmt::format("{}", fmt::join(out, ", "));
  }

  // The framed `video` message as the app reads it.
  static std::string sent(const Bytes &message) {
    if (message.size() < 5 || message[0] != Wire::video) {
      return "send of something else";
    }
    auto video = parse_video_payload(std::span(message).subspan(5));
    if (!video || video->picture != picture(false).data ||
        video->parameterSets.size() != (video->header.keyframe ? 2u : 0u) ||
        video->header.width != 640 || video->header.height != 360 || video->header.hevc) {
      return "send of a broken video message";
    }
    return fmt::format("send {}{}", video->header.frame, video->header.keyframe ? " key" : "");
  }

  FramePump pump_;
  std::deque<Pending> pending_;
  double clock_ = 100;
};

struct Step {
  std::string event;
  std::string actions;
};

struct PumpCase {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const PumpCase &c, std::ostream *os) {
  *os << c.name;
}

class FramePumpTest : public ::testing::TestWithParam<PumpCase> {};

TEST_P(FramePumpTest, GivesTheActionsOfEachStep) {
  Driver driver;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step &s = GetParam().steps[i];
    EXPECT_EQ(driver.step(s.event), s.actions) << "step " << i + 1 << ": " << s.event;
  }
}

const PumpCase cases[] = {
    {"without a stream frames do nothing and the report reads zero",
     {{"frame", ""},
      {"report", "stats 0 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, - 0x0"},
      {"report", "stats 0 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, - 0x0"}}},
    {"the first frame of a stream is a keyframe numbered 1",
     {{"start", ""},
      {"frame", "encode key"},
      {"done", "send 1 key"},
      {"report", "stats 1 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"one encode at a time: the newest frame waits, the ones it replaced are skipped",
     {{"start", ""},
      {"frame", "encode key"},
      {"frame", ""},
      {"frame", ""},
      {"frame", ""},
      {"done", "send 1 key, encode"},
      {"report", "stats 1 frames, 2 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"two unacknowledged messages close the gate until an ack",
     {{"start", ""},
      {"frame", "encode key"},
      {"done", "send 1 key"},
      {"frame", "encode"},
      {"done", "send 2"},
      {"frame", ""},
      {"frame", ""},
      {"ack 1", "encode"},
      {"done", "send 3"},
      {"frame", ""},
      {"report", "stats 3 frames, 1 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"an ack of a number never sent frees a place without a latency sample",
     {{"start", ""},
      {"frame", "encode key"},
      {"done", "send 1 key"},
      {"frame", "encode"},
      {"done", "send 2"},
      {"frame", ""},
      {"ack 99", "encode"},
      {"report", "stats 2 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"acks before anything was sent do not open the gate beyond two",
     {{"start", ""},
      {"ack 5", ""},
      {"ack 6", ""},
      {"frame", "encode key"},
      {"done", "send 1 key"},
      {"frame", "encode"},
      {"done", "send 2"},
      {"frame", ""}}},
    {"encode time and ack latency are measured on the clock given",
     {{"start", ""},
      {"frame", "encode key"},
      {"wait 0.010", ""},
      {"done", "send 1 key"},
      {"wait 0.040", ""},
      {"ack 1", ""},
      {"ack 1", ""},
      {"report", "stats 1 frames, 0 skipped, enc 10.0 ms, ack 40.0 ms, H.264 640x360"}}},
    {"a failed encode uses no number and makes the next encode a keyframe",
     {{"start", ""},
      {"frame", "encode key"},
      {"done", "send 1 key"},
      {"frame", "encode"},
      {"fail", ""},
      {"frame", "encode key"},
      {"done", "send 2 key"},
      {"report", "stats 2 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"a picture the video header cannot describe counts as a failed encode",
     {{"start", ""},
      {"frame", "encode key"},
      {"done huge", ""},
      {"frame", "encode key"},
      {"done", "send 1 key"}}},
    {"a keyframe request makes the next encode a keyframe and sends nothing itself",
     {{"start", ""},
      {"frame", "encode key"},
      {"done", "send 1 key"},
      {"keyframe", ""},
      {"frame", "encode key"},
      {"done", "send 2 key"},
      {"ack 1", ""},
      {"frame", "encode"}}},
    {"a stale result of a replaced encoder leaves the new stream's gate closed",
     {{"start", ""},
      {"frame", "encode key"},
      {"restart", ""},
      {"frame", "encode key"},
      {"done old", ""},
      {"frame", ""},
      {"frame", ""},
      {"done", "send 1 key, encode"},
      {"report", "stats 1 frames, 1 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"numbers go on across a restart; old frames and acks are not counted",
     {{"start", ""},
      {"frame", "encode key"},
      {"done", "send 1 key"},
      {"frame", "encode"},
      {"done", "send 2"},
      {"restart", ""},
      {"old frame", ""},
      {"ack 1", ""},
      {"ack 2", ""},
      {"frame", "encode key"},
      {"done", "send 3 key"},
      {"frame", "encode"},
      {"done", "send 4"},
      {"frame", ""},
      {"report", "stats 4 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"after a stop that no stream follows nothing flows and the old encoder is reported",
     {{"start", ""},
      {"frame", "encode key"},
      {"stop", ""},
      {"done old", ""},
      {"old frame", ""},
      {"report", "stats 0 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"a writer that is behind holds frames back like unacknowledged messages",
     {{"start", ""},
      {"frame", "encode key"},
      {"writer behind", ""},
      {"done", "send 1 key"},
      {"frame", ""},
      {"ack 1", ""},
      {"frame", ""},
      {"writer caught up", "encode"},
      {"writer caught up", ""},
      {"done", "send 2"},
      {"report", "stats 2 frames, 1 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"after the end nothing is produced again",
     {{"start", ""},
      {"frame", "encode key"},
      {"end", ""},
      {"done old", ""},
      {"old frame", ""},
      {"report", "stats 0 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, - 0x0"}}},
    {"without refinement settings a resting picture sends nothing more",
     {{"start", ""},
      {"frame", "encode key"},
      {"done coarse", "send 1 key"},
      {"wait 5", ""},
      {"wake", "no wake"},
      {"tick", ""}}},
    {"a resting picture is refined until it is fine enough, then nothing more is sent",
     {{"start refining", ""},
      {"frame", "encode key"},
      {"done coarse", "send 1 key"},
      {"ack 1", ""},
      {"wake", "wake in 150 ms"},
      {"wait 0.1", ""},
      {"tick", ""},
      {"wait 0.05", ""},
      {"tick", "refine 18"},
      {"done coarse", "send 2"},
      {"ack 2", ""},
      {"wake", "wake in 100 ms"},
      {"wait 0.1", ""},
      {"tick", "refine 18"},
      {"done fine", "send 3"},
      {"ack 3", ""},
      {"wake", "no wake"},
      {"wait 5", ""},
      {"tick", ""},
      {"report", "stats 3 frames, 0 skipped, enc 0.0 ms, ack 0.0 ms, H.264 640x360"}}},
    {"a changed picture that is already fine is not refined",
     {{"start refining", ""},
      {"frame", "encode key"},
      {"done fine", "send 1 key"},
      {"wait 5", ""},
      {"wake", "no wake"},
      {"tick", ""}}},
    {"a change stops the refinement at once; its picture still goes out first",
     {{"start refining", ""},
      {"frame", "encode key"},
      {"done coarse", "send 1 key"},
      {"ack 1", ""},
      {"wait 0.2", ""},
      {"tick", "refine 18"},
      {"frame", ""},
      {"done fine", "send 2, encode"},
      {"done coarse", "send 3"},
      {"ack 2", ""},
      {"ack 3", ""},
      {"wait 0.1", ""},
      {"tick", ""},
      {"wait 0.1", ""},
      {"tick", "refine 18"}}},
    {"refinement keeps the two-in-flight rule",
     {{"start refining", ""},
      {"frame", "encode key"},
      {"done coarse", "send 1 key"},
      {"wait 0.2", ""},
      {"tick", "refine 18"},
      {"done coarse", "send 2"},
      {"wait 0.2", ""},
      {"tick", ""},
      {"ack 1", "refine 18"}}},
    {"a keyframe request while resting makes the refinement an IDR",
     {{"start refining", ""},
      {"frame", "encode key"},
      {"done coarse", "send 1 key"},
      {"keyframe", ""},
      {"wait 0.2", ""},
      {"tick", "refine 18 key"},
      {"done coarse", "send 2 key"}}},
    {"refinement stops at its limit of pictures",
     {{"start refining", ""},
      {"frame", "encode key"},
      {"done coarse", "send 1 key"},
      {"wait 0.2", ""},
      {"tick", "refine 18"},
      {"done coarse", "send 2"},
      {"ack 1", ""},
      {"ack 2", ""},
      {"wait 0.1", ""},
      {"tick", "refine 18"},
      {"done coarse", "send 3"},
      {"ack 3", ""},
      {"wait 0.1", ""},
      {"tick", "refine 18"},
      {"done coarse", "send 4"},
      {"ack 4", ""},
      {"wait 0.1", ""},
      {"wake", "no wake"},
      {"tick", ""}}},
    {"a restart drops the resting picture",
     {{"start refining", ""},
      {"frame", "encode key"},
      {"done coarse", "send 1 key"},
      {"restart", ""},
      {"wait 0.2", ""},
      {"wake", "no wake"}}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, FramePumpTest, ::testing::ValuesIn(cases));

} // namespace
} // namespace xoq::screen
