#include "common/json_writer.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

struct NumberCase {
  double value;
  const char *text;
};

class NumberForm : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberForm, WritesShortestForm) {
  EXPECT_EQ(xoq::format_number(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, NumberForm,
    testing::Values(NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"}, NumberCase{1.0, "1.0"},
                    NumberCase{1500.0, "1500.0"}, NumberCase{1e15, "1000000000000000.0"},
                    NumberCase{1e16, "1e+16"}, NumberCase{2.5e20, "2.5e+20"},
                    NumberCase{12.34, "12.34"}, NumberCase{0.00012, "0.00012"},
                    NumberCase{0.00001, "0.00001"}, NumberCase{0.000001, "1e-6"},
                    NumberCase{5e-324, "5e-324"}, NumberCase{-12.5, "-12.5"},
                    NumberCase{122880.5, "122880.5"}, NumberCase{4294967296.0, "4294967296.0"},
                    NumberCase{0.1, "0.1"}, NumberCase{123456789012345.6, "123456789012345.6"},
                    NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                    NumberCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                    NumberCase{-std::numeric_limits<double>::infinity(), "null"}));

TEST(NumberForm, RoundTripsRandomDoubles) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double v;
    static_assert(sizeof v == sizeof bits);
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) {
      continue;
    }
    std::string text = xoq::format_number(v);
    double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

TEST(JsonWriter, PlacesCommasAndEscapes) {
  xoq::JsonWriter w;
  w.begin_object()
      .member("a", std::int64_t{-3})
      .member("s", std::string_view("q\"\\\n\x01"))
      .key("arr")
      .begin_array()
      .value(1.0)
      .null()
      .value(true)
      .end_array()
      .key("o")
      .begin_object()
      .end_object()
      .member("opt", std::optional<double>{})
      .end_object();
  EXPECT_EQ(w.str(), R"({"a":-3,"s":"q\"\\\n\u0001","arr":[1.0,null,true],"o":{},"opt":null})");
}

} // namespace
