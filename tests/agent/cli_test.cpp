#include "agent/cli.hpp"
#include "agent_process.hpp"

#include <gtest/gtest.h>

namespace xoq::agent {
namespace {

using testing::TempDir;

TEST(OptionValue, FindsTheElementAfterTheFirstMatch) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"config", "--monitoring", "off"}, "--monitoring", "off"},
      {{"config", "--monitoring"}, "--monitoring", std::nullopt},
      {{"config"}, "--monitoring", std::nullopt},
      {{}, "--monitoring", std::nullopt},
      {{"config", "--monitoring", "--remote-control", "on"}, "--monitoring", "--remote-control"},
      {{"bench", "stray", "--width", "640", "--width", "800"}, "--width", "640"},
      {{"config", "--remote-control", "on", "--monitoring", "off"}, "--monitoring", "off"},
      {{"config", "--Monitoring", "off"}, "--monitoring", std::nullopt},
      {{"config", "--monitoring=off"}, "--monitoring", std::nullopt},
      // The command word itself is scanned too.
      {{"--since", "5"}, "--since", "5"},
      {{"history", "--tier", "\xff\xfe"}, "--tier", "\xff\xfe"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(option_value(c.args, c.name), c.expected) << c.name << " in " << c.args.size();
  }
}

TEST(ParseInt64, AcceptsSignedDecimalsOnly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"-5", -5},
      {"+5", 5},
      {"1700000000", 1700000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_int64(c.text), c.expected) << "'" << c.text << "'";
  }
}

TEST(Dispatcher, PrintsTheUsageLineForUnknownCommands) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"RUN"}, {"Status"}, {"--tier", "1m"}, {"run "}, {"\xff\xfe\x80"}, {""},
  };
  TempDir home;
  for (const auto &args : cases) {
    auto r = testing::run_agent(args, testing::in_home(home.path()));
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.err, std::string(kUsage) + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Nothing was touched: no command ran.
  EXPECT_FALSE(testing::path_exists(home.file(".xoq")));
}

TEST(Dispatcher, VersionPrintsTheVersionLine) {
  TempDir home;
  auto r = testing::run_agent({"version", "--extra", "word"}, testing::in_home(home.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.1.0\n");
  EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace xoq::agent
