#include "screen/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace xoq::screen {
namespace {

struct OptionsCase {
  std::vector<std::string> args;
  std::expected<CommandLine, UsageError> expected;
};

class ParseCommandLine : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ParseCommandLine, GivesTheOptionsOrTheLineToPrint) {
  EXPECT_EQ(parseCommandLine(GetParam().args, "/home/u/.xoq/screen.sock"), GetParam().expected);
}

const std::string defaultPath = "/home/u/.xoq/screen.sock";
const UsageError usage{std::string(usageLine), 2};

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLine,
    ::testing::Values(OptionsCase{{}, std::unexpected(usage)},
                      OptionsCase{{"run"}, std::unexpected(usage)},
                      OptionsCase{{"serve"}, CommandLine{defaultPath, {}}},
                      OptionsCase{{"serve", "--test-pattern", "--dry-run-input", "log"},
                                  CommandLine{defaultPath, {true, "log"}}},
                      OptionsCase{{"serve", "--socket", "/tmp/a.sock", "--socket", "/tmp/b.sock"},
                                  CommandLine{"/tmp/b.sock", {}}},
                      // Taken literally: no tilde expansion.
                      OptionsCase{{"serve", "--socket", "~/x.sock"}, CommandLine{"~/x.sock", {}}},
                      // A value may look like an option.
                      OptionsCase{{"serve", "--dry-run-input", "--test-pattern"},
                                  CommandLine{defaultPath, {false, "--test-pattern"}}},
                      OptionsCase{{"serve", "--verbose"},
                                  std::unexpected(UsageError{"unknown option --verbose", 2})},
                      OptionsCase{{"serve", "--socket"},
                                  std::unexpected(UsageError{"missing value for --socket", 2})},
                      OptionsCase{
                          {"serve", "--test-pattern", "--dry-run-input"},
                          std::unexpected(UsageError{"missing value for --dry-run-input", 2})}));

INSTANTIATE_TEST_SUITE_P(
    Desktops, ParseCommandLine,
    ::testing::Values(
        OptionsCase{{"serve"}, CommandLine{defaultPath, {}, Desktop::automatic}},
        OptionsCase{{"serve", "--desktop", "wlroots", "--test-pattern"},
                    CommandLine{defaultPath, {true, {}}, Desktop::wlroots}},
        OptionsCase{{"serve", "--desktop", "portal", "--desktop", "x11"},
                    CommandLine{defaultPath, {}, Desktop::x11}},
        OptionsCase{{"serve", "--desktop", "auto"},
                    CommandLine{defaultPath, {}, Desktop::automatic}},
        OptionsCase{{"serve", "--desktop", "gnome"},
                    std::unexpected(UsageError{
                        "unknown desktop: gnome (expected auto, x11, wlroots or portal)", 2})},
        OptionsCase{{"serve", "--desktop"},
                    std::unexpected(UsageError{"missing value for --desktop", 2})}));

TEST(DefaultSocketPath, LivesInTheHomeFolder) {
  const char *home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    GTEST_SKIP() << "no HOME";
  }
  EXPECT_EQ(defaultSocketPath(), std::string(home) + "/.xoq/screen.sock");
}

} // namespace
} // namespace xoq::screen
