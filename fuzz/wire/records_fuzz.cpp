// The JSON record readers on arbitrary text and on objects assembled from
// the record keys with values of every kind; what decodes must write and
// read back to the same record.
#include "check.hpp"
#include "wire/records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

constexpr std::array keys = {
    "display",  "scale",           "fps",           "bitrateKbps", "hevc", "version",  "displays",
    "hostName", "screenRecording", "accessibility", "rawEvents",   "kbps", "encodeMs", "ackMs",
    "skipped",  "codec",           "width",         "height",      "id",   "name",     "x",
    "y",        "other",
};

constexpr std::array scalars = {
    "0",
    "1",
    "-1",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "-9223372036854775808",
    "18446744073709551615",
    "1.5",
    "-0.0",
    "1e308",
    "2.0",
    "true",
    "false",
    "null",
    "\"H.264\"",
    "\"\\u00e9\\ud83d\\ude00\"",
    "\"\"",
    "[]",
    "{}",
    "\"\\ud800\"",
    "1e-320",
};

std::string value(FuzzedDataProvider &in, int depth);

std::string object(FuzzedDataProvider &in, int depth) {
  std::string out = "{";
  const int members = in.ConsumeIntegralInRange(0, 10);
  for (int i = 0; i < members; ++i) {
    if (i > 0) {
      out += ',';
    }
    out += '"';
    out += keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
    out += "\":";
    out += value(in, depth + 1);
  }
  return out + "}";
}

std::string value(FuzzedDataProvider &in, int depth) {
  const int kind = in.ConsumeIntegralInRange(0, depth < 3 ? 3 : 1);
  switch (kind) {
  case 0:
    return scalars[in.ConsumeIntegralInRange<std::size_t>(0, scalars.size() - 1)];
  case 1:
    return std::to_string(in.ConsumeIntegral<std::int64_t>());
  case 2:
    return object(in, depth);
  default: {
    std::string out = "[";
    const int n = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + object(in, depth + 1);
    }
    return out + "]";
  }
  }
}

// Valid records, so that edits of them reach the success paths quickly.
constexpr std::array templates = {
    R"({"display":1,"scale":1.0,"fps":30,"bitrateKbps":4000,"hevc":false})",
    R"({"version":1,"displays":[{"id":1,"name":"Test pattern","x":0.0,"y":0.0,"width":640.0,)"
    R"("height":360.0,"scale":1.0}],"screenRecording":true,"accessibility":true,)"
    R"("hostName":"this computer","rawEvents":false})",
    R"({"fps":29.5,"kbps":1234.5,"encodeMs":4.0,"ackMs":0.0,"skipped":3,"codec":"H.264",)"
    R"("width":640,"height":360})",
};

// A template with a few bytes replaced, inserted or removed.
std::string edited(FuzzedDataProvider &in) {
  std::string s = templates[in.ConsumeIntegralInRange<std::size_t>(0, templates.size() - 1)];
  const int edits = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    const auto at = in.ConsumeIntegralInRange<std::size_t>(0, s.size() - 1);
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      s[at] = in.ConsumeIntegral<char>();
      break;
    case 1:
      s.insert(at, in.ConsumeRandomLengthString(12));
      break;
    default:
      s.erase(at, in.ConsumeIntegralInRange<std::size_t>(1, 8));
      break;
    }
  }
  return s;
}

template <typename Record, typename Decode> void round_trip(const Record &record, Decode decode) {
  auto json = xoq::to_json(record);
  XOQ_FUZZ_CHECK(json.has_value());
  auto back = decode(*json);
  XOQ_FUZZ_CHECK(back.has_value());
  XOQ_FUZZ_CHECK(*back == record);
}

void check(std::string_view json) {
  if (auto hello = xoq::decode_hello(json)) {
    round_trip(*hello, [](std::string_view j) { return xoq::decode_hello(j); });
  } else {
    XOQ_FUZZ_CHECK(!hello.error().empty());
  }
  if (auto stats = xoq::decode_agent_stats(json)) {
    round_trip(*stats, [](std::string_view j) { return xoq::decode_agent_stats(j); });
  } else {
    XOQ_FUZZ_CHECK(!stats.error().empty());
  }
  auto screen = xoq::decode_start_request(json, xoq::StartRules::screen);
  auto test = xoq::decode_start_request(json, xoq::StartRules::testServer);
  XOQ_FUZZ_CHECK(screen || !screen.error().empty());
  XOQ_FUZZ_CHECK(test || !test.error().empty());
  if (test) {
    // The test server's rules are the stricter ones.
    XOQ_FUZZ_CHECK(screen && *screen == *test);
    XOQ_FUZZ_CHECK(test->fps >= 0 && test->fps <= 0xFFFFFFFF);
    XOQ_FUZZ_CHECK(test->bitrateKbps >= 0 && test->bitrateKbps <= 0xFFFFFFFF);
    round_trip(*test, [](std::string_view j) {
      return xoq::decode_start_request(j, xoq::StartRules::testServer);
    });
  }
  if (screen) {
    round_trip(*screen, [](std::string_view j) {
      return xoq::decode_start_request(j, xoq::StartRules::screen);
    });
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 3) {
  case 0:
    check(object(in, 0));
    break;
  case 1:
    check(edited(in));
    break;
  default: {
    const std::string raw = in.ConsumeRemainingBytesAsString();
    check(raw);
    break;
  }
  }
  return 0;
}
