// The command line of xoq-probe.
#pragma once

#include "wire/wire.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace xoq::probe {

inline constexpr const char *kUsage =
    "usage: xoq-probe (--port N --token HEX | --spawn [--agent PATH] [--input-log FILE] | "
    "--socket PATH) [--fps N] [--scale X] [--kbps N] [--hevc] [--display ID] [--no-start] "
    "[--frames N] [--seconds T] [--no-ack] [--keyframe] [--decode] [--pointer X,Y,BUTTONS] "
    "[--scroll DX,DY] [--key CODE,DOWN,FLAGS] [--text TEXT] [--paste TEXT] [--out FILE] "
    "[--snapshot FILE.png] [--timeout-ms N] [--verbose]";

// One scripted input message, sent in command-line order after `start`.
struct ScriptedInput {
  std::uint8_t type = 0;
  Bytes payload;
};

struct ProbeOptions {
  // Where to connect: exactly one of these.
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  bool spawn = false;
  std::optional<std::string> agent;     // --spawn: the xoq-agent to start
  std::optional<std::string> input_log; // --spawn: its --input-log
  std::optional<std::string> socket;

  std::uint32_t display = 1;
  double scale = 1.0;
  std::int64_t fps = 30;
  std::int64_t kbps = 2000;
  bool hevc = false;
  bool start = true;

  // Ends after this many frames or seconds, whichever comes first; with
  // neither, after 30 frames.
  std::optional<std::uint64_t> frames;
  std::optional<double> seconds;
  bool ack = true;
  bool keyframe = false;
  bool decode = false;
  std::vector<ScriptedInput> script;
  std::optional<std::string> out;
  std::optional<std::string> snapshot;
  std::uint32_t timeout_ms = 5000;
  bool verbose = false;
};

// The options, or an error text for the usage line.
std::expected<ProbeOptions, std::string> parse_probe_options(const std::vector<std::string> &args);

} // namespace xoq::probe
