#include "metrics/sample.hpp"
#include "test_support.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using xoq::Sample;
using xoq::sample_from_json;
using xoq::sample_to_json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const char *const kExampleLine =
    R"({"t":1700000060,"cpu":12.5,"cpu_max":31.25,"cores":8,"load":[0.52,0.58,0.59],)"
    R"("mem_used":4294967296.0,"mem_total":16777216000.0,"mem_max":4300000000.0,"swap_used":0.0,)"
    R"("swap_total":2147483648.0,"disk_used":53687091200.0,"disk_total":107374182400.0,)"
    R"("disk_read":40960.0,"disk_write":122880.5,"net_rx":1520.25,"net_tx":880.0,)"
    R"("net_max":2400.25,"temp":54.0,"uptime":86400.0,"procs":467})";

Sample example_sample() {
  Sample s;
  s.t = 1700000060;
  s.cpu = 12.5;
  s.cpu_max = 31.25;
  s.cores = 8;
  s.load = std::array<double, 3>{0.52, 0.58, 0.59};
  s.mem_used = 4294967296.0;
  s.mem_total = 16777216000.0;
  s.mem_max = 4300000000.0;
  s.swap_used = 0;
  s.swap_total = 2147483648.0;
  s.disk_used = 53687091200.0;
  s.disk_total = 107374182400.0;
  s.disk_read = 40960;
  s.disk_write = 122880.5;
  s.net_rx = 1520.25;
  s.net_tx = 880;
  s.net_max = 2400.25;
  s.temp = 54;
  s.uptime = 86400;
  s.procs = 467;
  return s;
}

// The example line as (key, value text) pairs, so cases can edit members.
using Members = std::vector<std::pair<std::string, std::string>>;

Members example_members() {
  return {{"t", "1700000060"},
          {"cpu", "12.5"},
          {"cpu_max", "31.25"},
          {"cores", "8"},
          {"load", "[0.52,0.58,0.59]"},
          {"mem_used", "4294967296.0"},
          {"mem_total", "16777216000.0"},
          {"mem_max", "4300000000.0"},
          {"swap_used", "0.0"},
          {"swap_total", "2147483648.0"},
          {"disk_used", "53687091200.0"},
          {"disk_total", "107374182400.0"},
          {"disk_read", "40960.0"},
          {"disk_write", "122880.5"},
          {"net_rx", "1520.25"},
          {"net_tx", "880.0"},
          {"net_max", "2400.25"},
          {"temp", "54.0"},
          {"uptime", "86400.0"},
          {"procs", "467"}};
}

std::string join(const Members &m) {
  std::string out = "{";
  for (const auto &[k, v] : m) {
    if (out.size() > 1) {
      out += ',';
    }
    out += '"' + k + "\":" + v;
  }
  return out + "}";
}

std::string with(const std::string &key, const std::string &value) {
  Members m = example_members();
  for (auto &[k, v] : m) {
    if (k == key) {
      v = value;
    }
  }
  return join(m);
}

std::string without(const std::string &key) {
  Members m = example_members();
  std::erase_if(m, [&](const auto &kv) { return kv.first == key; });
  return join(m);
}

std::string plus(const std::string &key, const std::string &value) {
  Members m = example_members();
  m.insert(m.begin() + 3, {key, value});
  return join(m);
}

TEST(SampleWrite, ExampleLineExactly) {
  EXPECT_EQ(sample_to_json(example_sample()), kExampleLine);
}

TEST(SampleWrite, NumberForms) {
  struct Case {
    double v;
    const char *text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1500.0, "1500.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {12.34, "12.34"},
      {0.00012, "0.00012"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {2.5e20, "2.5e+20"},
      {5e-324, "5e-324"},
      {-1520.25, "-1520.25"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto &c : cases) {
    Sample s = example_sample();
    s.disk_read = c.v;
    std::string line = sample_to_json(s);
    std::string want = std::string(R"("disk_read":)") + c.text + ",";
    EXPECT_NE(line.find(want), std::string::npos) << c.text << " in " << line;
  }
}

TEST(SampleWrite, AbsentAndNonFiniteOptionals) {
  struct Case {
    std::optional<std::array<double, 3>> load;
    std::optional<double> temp;
    const char *load_text, *temp_text;
  } cases[] = {
      {std::nullopt, std::nullopt, R"("load":null,)", R"("temp":null,)"},
      {std::array<double, 3>{1, kNaN, 2}, kInf, R"("load":[1.0,null,2.0],)", R"("temp":null,)"},
      {std::array<double, 3>{-0.0, 0.5, 3}, -2.5, R"("load":[-0.0,0.5,3.0],)", R"("temp":-2.5,)"},
  };
  for (const auto &c : cases) {
    Sample s = example_sample();
    s.load = c.load;
    s.temp = c.temp;
    std::string line = sample_to_json(s);
    EXPECT_NE(line.find(c.load_text), std::string::npos) << line;
    EXPECT_NE(line.find(c.temp_text), std::string::npos) << line;
  }
}

TEST(SampleWrite, NonFiniteValuesDoNotReadBack) {
  Sample cpu_nan = example_sample();
  cpu_nan.cpu = kNaN;
  EXPECT_NE(sample_to_json(cpu_nan).find(R"("cpu":null,)"), std::string::npos);
  EXPECT_FALSE(sample_from_json(sample_to_json(cpu_nan)));

  Sample load_inf = example_sample();
  load_inf.load = std::array<double, 3>{1, kInf, 2};
  EXPECT_FALSE(sample_from_json(sample_to_json(load_inf)));

  Sample temp_nan = example_sample();
  temp_nan.temp = kNaN; // written as null, which reads as absent
  auto back = sample_from_json(sample_to_json(temp_nan));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->temp);
}

TEST(SampleRead, ExampleLine) {
  auto s = sample_from_json(kExampleLine);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, example_sample());
}

struct ReadCase {
  const char *what;
  std::string line;
  bool accepted;
};

TEST(SampleRead, AcceptsAndRejects) {
  const ReadCase cases[] = {
      {"integer cpu", with("cpu", "12"), true},
      {"negative t", with("t", "-60"), true},
      {"lowest t", with("t", "-9223372036854775808"), true},
      {"highest t", with("t", "9223372036854775807"), true},
      {"t minus zero", with("t", "-0"), true},
      {"cores 0", with("cores", "0"), true},
      {"procs 2^32-1", with("procs", "4294967295"), true},
      {"exponent float", with("mem_used", "4.294967296E9"), true},
      {"uint64 float", with("mem_used", "18446744073709551615"), true},
      {"load null", with("load", "null"), true},
      {"load of integers", with("load", "[1,2,3]"), true},
      {"temp null", with("temp", "null"), true},
      {"temp integer", with("temp", "54"), true},
      {"no cpu_max", without("cpu_max"), true},
      {"no mem_max", without("mem_max"), true},
      {"no net_max", without("net_max"), true},
      {"no load", without("load"), true},
      {"no temp", without("temp"), true},
      {"extra number", plus("extra", "1"), true},
      {"extra null", plus("extra", "null"), true},
      {"extra string", plus("x", R"("\u00e9\n")"), true},
      {"extra nested", plus("x", R"({"t":"no","a":[1,{"b":[]}]})"), true},
      {"extra huge float", plus("x", "1e300"), true},
      {"case differs", plus("CPU", "\"x\""), true},
      {"surrounding whitespace", std::string(" \t\r\n") + kExampleLine + " \r\n\t ", true},
      {"spaces inside",
       R"({ "t" : 60 , "cpu" : 1 , "cores" : 1 , "mem_used" : 1 , )"
       R"("mem_total" : 1 , "swap_used" : 1 , "swap_total" : 1 , )"
       R"("disk_used" : 1 , "disk_total" : 1 , "disk_read" : 1 , )"
       R"("disk_write" : 1 , "net_rx" : 1 , "net_tx" : 1 , "uptime" : 1 , )"
       R"("procs" : 1 })",
       true},

      {"empty", "", false},
      {"whitespace only", " \t", false},
      {"array", "[]", false},
      {"null", "null", false},
      {"number", "1", false},
      {"empty object", "{}", false},
      {"trailing text", std::string(kExampleLine) + " x", false},
      {"second object", std::string(kExampleLine) + "{}", false},
      {"trailing comma", std::string(kExampleLine) + ",", false},
      {"trailing NUL", std::string(kExampleLine) + std::string(1, '\0'), false},
      {"cut short", std::string(kExampleLine).substr(0, 100), false},
      {"t with fraction", with("t", "1700000060.0"), false},
      {"t with exponent", with("t", "17e8"), false},
      {"t beyond int64", with("t", "9223372036854775808"), false},
      {"t below int64", with("t", "-9223372036854775809"), false},
      {"t string", with("t", "\"1700000060\""), false},
      {"t null", with("t", "null"), false},
      {"cores -1", with("cores", "-1"), false},
      {"procs 2^32", with("procs", "4294967296"), false},
      {"cores float", with("cores", "8.0"), false},
      {"procs null", with("procs", "null"), false},
      {"cpu null", with("cpu", "null"), false},
      {"cpu string", with("cpu", "\"12\""), false},
      {"cpu true", with("cpu", "true"), false},
      {"cpu array", with("cpu", "[12]"), false},
      {"cpu object", with("cpu", "{}"), false},
      {"cpu_max null", with("cpu_max", "null"), false},
      {"uptime string", with("uptime", "\"1\""), false},
      {"load of two", with("load", "[1,2]"), false},
      {"load of four", with("load", "[1,2,3,4]"), false},
      {"load empty", with("load", "[]"), false},
      {"load null element", with("load", "[1,null,3]"), false},
      {"load string element", with("load", "[1,\"2\",3]"), false},
      {"load number", with("load", "1"), false},
      {"temp string", with("temp", "\"54\""), false},
      {"temp false", with("temp", "false"), false},
      {"duplicate cpu", plus("cpu", "12.5"), false},
      {"duplicate t", plus("t", "1700000060"), false},
      {"duplicate optional", plus("temp", "null"), false},
      {"duplicate unknown", join([] {
         Members m = example_members();
         m.push_back({"x", "1"});
         m.push_back({"x", "2"});
         return m;
       }()),
       false},
      {"invalid UTF-8 in extra", plus("x", "\"\xff\xfe\""), false},
      {"bad number", with("cpu", "01"), false},
      {"NaN literal", with("cpu", "NaN"), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sample_from_json(c.line).has_value(), c.accepted) << c.what << ": " << c.line;
  }
}

TEST(SampleRead, EveryRequiredMemberMissingRejects) {
  const char *required[] = {"t",          "cpu",        "cores",     "mem_used",   "mem_total",
                            "swap_used",  "swap_total", "disk_used", "disk_total", "disk_read",
                            "disk_write", "net_rx",     "net_tx",    "uptime",     "procs"};
  for (const char *key : required) {
    EXPECT_FALSE(sample_from_json(without(key))) << key;
  }
}

TEST(SampleRead, DefaultsAndConvertedValues) {
  auto s = sample_from_json(without("cpu_max"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cpu_max, 0.0);

  s = sample_from_json(with("cpu", "12"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cpu, 12.0);

  s = sample_from_json(with("load", "null"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->load);

  s = sample_from_json(without("temp"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->temp);

  s = sample_from_json(plus("x", "[1,2]"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, example_sample());

  s = sample_from_json(with("t", "-9223372036854775808"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->t, std::numeric_limits<std::int64_t>::min());

  s = sample_from_json(with("procs", "4294967295"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->procs, 4294967295u);
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_round_trip(const Sample &s) {
  std::string line = sample_to_json(s);
  auto back = sample_from_json(line);
  ASSERT_TRUE(back) << line;
  EXPECT_EQ(sample_to_json(*back), line);
  EXPECT_EQ(*back, s) << line;
  EXPECT_TRUE(same_bits(back->cpu, s.cpu)) << line;
  EXPECT_TRUE(same_bits(back->disk_read, s.disk_read)) << line;
}

TEST(SampleRoundTrip, EdgeValues) {
  const double values[] = {0.0,
                           -0.0,
                           5e-324,
                           -5e-324,
                           2.2250738585072014e-308,
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           1e15,
                           1e16,
                           0.1,
                           1.0 / 3.0,
                           123456789.123456789};
  for (double v : values) {
    Sample s = example_sample();
    s.cpu = v;
    s.disk_read = -v;
    s.load = std::array<double, 3>{v, -v, v};
    s.temp = v;
    expect_round_trip(s);
  }
  Sample bare = example_sample();
  bare.load.reset();
  bare.temp.reset();
  bare.t = std::numeric_limits<std::int64_t>::min();
  bare.cores = 0;
  bare.procs = std::numeric_limits<std::uint32_t>::max();
  expect_round_trip(bare);
}

TEST(SampleRoundTrip, RandomFiniteDoublesReadBackExactly) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 5000; ++i) {
    Sample s = example_sample();
    double *fields[] = {&s.cpu, &s.mem_used, &s.disk_read, &s.net_tx, &s.uptime};
    for (double *f : fields) {
      double v;
      do {
        v = std::bit_cast<double>(rng());
      } while (!std::isfinite(v));
      *f = v;
    }
    s.t = static_cast<std::int64_t>(rng());
    std::string line = sample_to_json(s);
    auto back = sample_from_json(line);
    ASSERT_TRUE(back) << line;
    for (std::size_t k = 0; k < std::size(fields); ++k) {
      double *got[] = {&back->cpu, &back->mem_used, &back->disk_read, &back->net_tx, &back->uptime};
      ASSERT_TRUE(same_bits(*got[k], *fields[k])) << line;
    }
    ASSERT_EQ(back->t, s.t);
  }
}

} // namespace
