#include "probe/options.hpp"

#include "wire/input.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/core.h>

namespace xoq::probe {
namespace {

template <typename T> std::optional<T> parse_int(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(comma + 1);
  }
}

std::optional<ScriptedInput> pointer_input(std::string_view v) {
  auto p = split_commas(v);
  if (p.size() != 3) {
    return std::nullopt;
  }
  auto x = parse_double(p[0]);
  auto y = parse_double(p[1]);
  auto b = parse_int<std::uint8_t>(p[2]);
  if (!x || !y || !b) {
    return std::nullopt;
  }
  return ScriptedInput{
      Wire::pointer, PointerPayload{static_cast<float>(*x), static_cast<float>(*y), *b}.encoded()};
}

std::optional<ScriptedInput> scroll_input(std::string_view v) {
  auto p = split_commas(v);
  if (p.size() != 2) {
    return std::nullopt;
  }
  auto dx = parse_double(p[0]);
  auto dy = parse_double(p[1]);
  if (!dx || !dy) {
    return std::nullopt;
  }
  return ScriptedInput{Wire::scroll,
                       ScrollPayload{static_cast<float>(*dx), static_cast<float>(*dy)}.encoded()};
}

std::optional<ScriptedInput> key_input(std::string_view v) {
  auto p = split_commas(v);
  if (p.size() != 3) {
    return std::nullopt;
  }
  auto code = parse_int<std::uint16_t>(p[0]);
  auto down = parse_int<unsigned>(p[1]);
  std::string_view flags_text = p[2];
  int base = 10;
  if (flags_text.starts_with("0x")) {
    flags_text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t flags = 0;
  auto [end, ec] =
      std::from_chars(flags_text.data(), flags_text.data() + flags_text.size(), flags, base);
  if (!code || !down || *down > 1 || ec != std::errc() ||
      end != flags_text.data() + flags_text.size()) {
    return std::nullopt;
  }
  return ScriptedInput{Wire::key, KeyPayload{*code, *down == 1, flags}.encoded()};
}

ScriptedInput text_input(std::uint8_t type, std::string_view v) {
  return ScriptedInput{type, Bytes(v.begin(), v.end())};
}

} // namespace

std::expected<ProbeOptions, std::string> parse_probe_options(const std::vector<std::string> &args) {
  ProbeOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    auto bad = [&a](std::string_view v) {
      return std::unexpected(fmt::format("bad value for {}: {}", a, v));
    };
    // Options without a value.
    if (a == "--spawn" || a == "--hevc" || a == "--no-start" || a == "--no-ack" ||
        a == "--keyframe" || a == "--decode" || a == "--verbose") {
      o.spawn = o.spawn || a == "--spawn";
      o.hevc = o.hevc || a == "--hevc";
      o.start = o.start && a != "--no-start";
      o.ack = o.ack && a != "--no-ack";
      o.keyframe = o.keyframe || a == "--keyframe";
      o.decode = o.decode || a == "--decode";
      o.verbose = o.verbose || a == "--verbose";
      continue;
    }
    if (!a.starts_with("--")) {
      return std::unexpected(fmt::format("unexpected argument {}", a));
    }
    if (i + 1 >= args.size()) {
      return std::unexpected(fmt::format("{} needs a value", a));
    }
    const std::string &v = args[++i];
    if (a == "--port") {
      auto port = parse_int<std::uint16_t>(v);
      if (!port || *port == 0) {
        return bad(v);
      }
      o.port = *port;
    } else if (a == "--token") {
      o.token = v;
    } else if (a == "--agent") {
      o.agent = v;
    } else if (a == "--input-log") {
      o.input_log = v;
    } else if (a == "--socket") {
      o.socket = v;
    } else if (a == "--display") {
      auto d = parse_int<std::uint32_t>(v);
      if (!d) {
        return bad(v);
      }
      o.display = *d;
    } else if (a == "--scale") {
      auto s = parse_double(v);
      if (!s) {
        return bad(v);
      }
      o.scale = *s;
    } else if (a == "--fps" || a == "--kbps") {
      auto n = parse_int<std::int64_t>(v);
      if (!n) {
        return bad(v);
      }
      (a == "--fps" ? o.fps : o.kbps) = *n;
    } else if (a == "--frames") {
      auto n = parse_int<std::uint64_t>(v);
      if (!n || *n == 0) {
        return bad(v);
      }
      o.frames = *n;
    } else if (a == "--seconds") {
      auto s = parse_double(v);
      if (!s || *s <= 0) {
        return bad(v);
      }
      o.seconds = *s;
    } else if (a == "--timeout-ms") {
      auto n = parse_int<std::uint32_t>(v);
      if (!n || *n == 0) {
        return bad(v);
      }
      o.timeout_ms = *n;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--snapshot") {
      o.snapshot = v;
    } else if (a == "--pointer" || a == "--scroll" || a == "--key") {
      auto input = a == "--pointer"  ? pointer_input(v)
                   : a == "--scroll" ? scroll_input(v)
                                     : key_input(v);
      if (!input) {
        return bad(v);
      }
      o.script.push_back(std::move(*input));
    } else if (a == "--text" || a == "--paste") {
      o.script.push_back(text_input(a == "--text" ? Wire::text : Wire::paste, v));
    } else {
      return std::unexpected(fmt::format("unknown option {}", a));
    }
  }
  const int targets = (o.port || o.token ? 1 : 0) + (o.spawn ? 1 : 0) + (o.socket ? 1 : 0);
  if (targets != 1) {
    return std::unexpected(std::string("give one of --port with --token, --spawn, or --socket"));
  }
  if ((o.port || o.token) && !(o.port && o.token)) {
    return std::unexpected(std::string("--port and --token go together"));
  }
  if (!o.frames && !o.seconds) {
    o.frames = 30;
  }
  return o;
}

} // namespace xoq::probe
