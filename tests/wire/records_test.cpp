#include "wire/records.hpp"
#include "wire/wire.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace xoq {
namespace {

Hello testServerHello() {
  Hello h;
  h.displays.push_back(Display{1, "Test pattern", 0, 0, 640, 360, 1.0});
  h.screenRecording = true;
  h.accessibility = true;
  h.hostName = "this computer";
  h.rawEvents = false;
  return h;
}

TEST(HelloRecord, WritesCompactJsonInKeyOrderAndReadsBack) {
  const Hello h = testServerHello();
  auto json = to_json(h);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, R"({"version":1,"displays":[{"id":1,"name":"Test pattern","x":0.0,"y":0.0,)"
                   R"("width":640.0,"height":360.0,"scale":1.0}],"screenRecording":true,)"
                   R"("accessibility":true,"hostName":"this computer","rawEvents":false})");
  EXPECT_EQ(decode_hello(*json), h);

  auto frame = Wire::json(Wire::hello, h);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->at(0), Wire::hello);
  EXPECT_EQ(frame->size(), Wire::headerSize + json->size());
  EXPECT_EQ(decode_hello(std::span(*frame).subspan(Wire::headerSize)), h);
}

TEST(HelloRecord, AwkwardValuesRoundTrip) {
  Hello h;
  h.version = std::numeric_limits<std::int64_t>::min();
  h.hostName = "quote\" back\\ nl\n tab\t ctl\x01 \xC3\xA9\xF0\x9F\x98\x80";
  h.displays.push_back(
      Display{std::numeric_limits<std::uint32_t>::max(), "", -1920.5, 1e-7, 0.1, 1e300, 2.0});
  h.displays.push_back(Display{0, "second", 0, 0, 1, 1, 1});
  auto json = to_json(h);
  ASSERT_TRUE(json);
  EXPECT_EQ(decode_hello(*json), h);
}

TEST(HelloRecord, RawEventsIsOptional) {
  const std::string base =
      R"({"version":1,"displays":[],"screenRecording":false,"accessibility":true,"hostName":"m")";
  auto absent = decode_hello(base + "}");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_TRUE(absent->rawEvents);
  auto off = decode_hello(base + R"(,"rawEvents":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->rawEvents);
  EXPECT_EQ(decode_hello(base + R"(,"rawEvents":0})").error(),
            "invalid type for `rawEvents`: expected a boolean, found 0");
}

TEST(HelloRecord, ErrorsNameTheField) {
  struct Case {
    const char *json;
    const char *error;
  };
  const Case cases[] = {
      {R"({"displays":[],"screenRecording":true,"accessibility":true,"hostName":"m"})",
       "missing field `version`"},
      {R"({"version":1,"displays":{},"screenRecording":true,"accessibility":true,"hostName":"m"})",
       "invalid type for `displays`: expected an array, found an object"},
      {R"({"version":1,"displays":[{"id":1,"name":"a","x":0,"y":0,"width":1,"height":1}],)"
       R"("screenRecording":true,"accessibility":true,"hostName":"m"})",
       "missing field `scale` in `displays[0]`"},
      {R"({"version":1,"displays":[{"id":1,"name":"a","x":0,"y":0,"width":1,"height":1,"scale":1},)"
       R"({"id":-1,"name":"b","x":0,"y":0,"width":1,"height":1,"scale":1}],)"
       R"("screenRecording":true,"accessibility":true,"hostName":"m"})",
       "invalid value for `displays[1].id`: expected an unsigned 32-bit integer, found -1"},
      {R"({"version":1,"displays":[7],"screenRecording":true,"accessibility":true,"hostName":"m"})",
       "invalid type for `displays[0]`: expected an object, found 7"},
      {R"({"version":1.0,"displays":[],"screenRecording":true,"accessibility":true,"hostName":"m"})",
       "invalid type for `version`: expected a signed 64-bit integer, found the number 1.0"},
      {R"({"version":1,"displays":[],"screenRecording":true,"accessibility":true,"hostName":null})",
       "invalid type for `hostName`: expected a string, found null"},
  };
  for (const Case &c : cases) {
    auto got = decode_hello(std::string_view(c.json));
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(HelloRecord, NotWrittenWhenItHasNoJsonForm) {
  Hello h = testServerHello();
  h.displays[0].width = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json(h).error(), "cannot write `width`: inf is not a finite number");
  EXPECT_FALSE(Wire::json(Wire::hello, h));
  h = testServerHello();
  h.hostName = "bad \xFF";
  EXPECT_EQ(to_json(h).error(), "cannot write `hostName`: the text is not valid UTF-8");
}

const StartRequest defaultStart{1, 1.0, 30, 4000, false};

TEST(StartRequestRecord, RoundTripsUnderBothRules) {
  const StartRequest s{7, 0.5, 60, 6000, true};
  auto json = to_json(s);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"display":7,"scale":0.5,"fps":60,"bitrateKbps":6000,"hevc":true})");
  EXPECT_EQ(decode_start_request(*json, StartRules::screen), s);
  EXPECT_EQ(decode_start_request(*json, StartRules::testServer), s);
  auto frame = Wire::json(Wire::start, s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(decode_start_request(std::span(*frame).subspan(5), StartRules::testServer), s);
}

struct StartCase {
  const char *name;
  const char *json;
  // Empty: decodes to `value`; else the error text.
  const char *screenError;
  const char *testServerError;
  StartRequest value = defaultStart;
};

class StartRequestRules : public testing::TestWithParam<StartCase> {};

TEST_P(StartRequestRules, DecodeAsEachServerDoes) {
  const StartCase &c = GetParam();
  for (auto [rules, error] : {std::pair{StartRules::screen, c.screenError},
                              std::pair{StartRules::testServer, c.testServerError}}) {
    auto got = decode_start_request(std::string_view(c.json), rules);
    if (*error == '\0') {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartRequestRules,
    testing::Values(
        StartCase{"plain", R"({"display":1,"scale":1,"fps":30,"bitrateKbps":4000,"hevc":false})",
                  "", ""},
        StartCase{"anyOrderAndWhitespace",
                  " {\"hevc\" : false,\n\"bitrateKbps\":4000,\"fps\":30,\"scale\":1.0,"
                  "\"display\":1}\n",
                  "", ""},
        StartCase{"unknownKeysSkipped",
                  R"({"client":"9.1","display":1,"scale":1,"fps":30,"extra":{"a":[1,2]},)"
                  R"("bitrateKbps":4000,"hevc":false,"client":2})",
                  "", ""},
        StartCase{"escapedKey",
                  R"({"display":1,"scale":1,"f\u0070s":30,"bitrateKbps":4000,"hevc":false})", "",
                  ""},
        StartCase{"missingHevc", R"({"display":1,"scale":1,"fps":30,"bitrateKbps":4000})",
                  "missing field `hevc`", "missing field `hevc`"},
        StartCase{"negativeFps",
                  R"({"display":1,"scale":1,"fps":-5,"bitrateKbps":4000,"hevc":false})", "",
                  "invalid value for `fps`: expected an unsigned 32-bit integer, found -5",
                  StartRequest{1, 1.0, -5, 4000, false}},
        StartCase{"fpsBeyond32Bits",
                  R"({"display":1,"scale":1,"fps":4294967296,"bitrateKbps":4000,"hevc":false})", "",
                  "invalid value for `fps`: expected an unsigned 32-bit integer, found 4294967296",
                  StartRequest{1, 1.0, 4294967296, 4000, false}},
        StartCase{"fpsLargest32Bits",
                  R"({"display":1,"scale":1,"fps":4294967295,"bitrateKbps":0,"hevc":false})", "",
                  "", StartRequest{1, 1.0, 4294967295, 0, false}},
        StartCase{
            "bitrateBeyond64Bits",
            R"({"display":1,"scale":1,"fps":30,"bitrateKbps":9223372036854775808,"hevc":false})",
            "invalid value for `bitrateKbps`: expected a signed 64-bit integer, found "
            "9223372036854775808",
            "invalid value for `bitrateKbps`: expected an unsigned 32-bit integer, found "
            "9223372036854775808"},
        StartCase{"fractionalFps",
                  R"({"display":1,"scale":1,"fps":29.97,"bitrateKbps":4000,"hevc":false})",
                  "invalid type for `fps`: expected a signed 64-bit integer, found the number "
                  "29.97",
                  "invalid type for `fps`: expected an unsigned 32-bit integer, found the number "
                  "29.97"},
        StartCase{"stringFps",
                  R"({"display":1,"scale":1,"fps":"30","bitrateKbps":4000,"hevc":false})",
                  "invalid type for `fps`: expected a signed 64-bit integer, found a string",
                  "invalid type for `fps`: expected an unsigned 32-bit integer, found a string"},
        StartCase{"negativeDisplay",
                  R"({"display":-1,"scale":1,"fps":30,"bitrateKbps":4000,"hevc":false})",
                  "invalid value for `display`: expected an unsigned 32-bit integer, found -1",
                  "invalid value for `display`: expected an unsigned 32-bit integer, found -1"},
        StartCase{"scaleNotANumber",
                  R"({"display":1,"scale":true,"fps":30,"bitrateKbps":4000,"hevc":false})",
                  "invalid type for `scale`: expected a number, found a boolean",
                  "invalid type for `scale`: expected a number, found a boolean"},
        StartCase{"duplicateKey",
                  R"({"display":1,"scale":1,"fps":10,"bitrateKbps":4000,"hevc":false,"fps":30})",
                  "", "duplicate field `fps`"},
        StartCase{"notAnObject", R"([1,2])", "expected a JSON object, found an array",
                  "expected a JSON object, found an array"},
        StartCase{"notJson", R"({"display":1,)",
                  "invalid JSON: The JSON document has an improper "
                  "structure: missing or superfluous commas, braces, missing keys, etc.",
                  "invalid JSON: The JSON document has an improper structure: missing or "
                  "superfluous commas, braces, missing keys, etc."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StartRequestRecord, BadInputAlwaysFailsWithAMessage) {
  for (std::string_view bad : {"", " ", "{}x", "{} {}", "null", "\"x\"", "{\"display\":1",
                               "{\"display\":1e999}", "\xFF"}) {
    for (auto rules : {StartRules::screen, StartRules::testServer}) {
      auto got = decode_start_request(bad, rules);
      ASSERT_FALSE(got) << testing::PrintToString(std::string(bad));
      EXPECT_FALSE(got.error().empty());
    }
  }
}

TEST(AgentStatsRecord, RoundTripsAndKeepsKeyOrder) {
  const AgentStats before{0, 0, 0, 0, 0, "-", 0, 0};
  auto json = to_json(before);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"fps":0.0,"kbps":0.0,"encodeMs":0.0,"ackMs":0.0,"skipped":0,)"
                   R"("codec":"-","width":0,"height":0})");
  EXPECT_EQ(decode_agent_stats(*json), before);

  const AgentStats busy{29.97002997002997, 1234.5678, 4.2, 17.0, 3, "H.264", 1920, 1080};
  auto frame = Wire::json(Wire::stats, busy);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->at(0), Wire::stats);
  EXPECT_EQ(decode_agent_stats(std::span(*frame).subspan(5)), busy);
}

TEST(AgentStatsRecord, AllKeysRequiredAndNumbersMayBeIntegers) {
  auto ok = decode_agent_stats(std::string_view(
      R"({"fps":30,"kbps":1e3,"encodeMs":-0.0,"ackMs":2,"skipped":1,"codec":"HEVC","width":2,"height":4})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->fps, 30.0);
  EXPECT_EQ(ok->kbps, 1000.0);
  EXPECT_EQ(ok->codec, "HEVC");
  auto missing = decode_agent_stats(std::string_view(
      R"({"fps":30,"kbps":1,"encodeMs":0,"ackMs":2,"skipped":1,"codec":"HEVC","width":2})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `height`");
  AgentStats nan;
  nan.ackMs = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json(nan).error(), "cannot write `ackMs`: nan is not a finite number");
}

} // namespace
} // namespace xoq
