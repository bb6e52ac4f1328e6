// scripts/package.sh, once, into a tree of its own: the path it prints last,
// the package's files, its control fields and the units it carries.

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace xoq {
namespace {

using test_support::run_program;
using test_support::RunOptions;
using test_support::split_lines;

const std::string kDpkgDeb = "/usr/bin/dpkg-deb";
const std::string kDeb = std::string(XOQ_PACKAGE_BUILD) + "/xoq_" + XOQ_VERSION + "_amd64.deb";

std::string field(const std::string &name) {
  auto r = run_program({kDpkgDeb, "-f", kDeb, name}, {});
  return r.status == 0 ? r.out : "";
}

class Package : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    RunOptions options;
    options.timeout = std::chrono::minutes(20);
    build_ = new test_support::RunResult(run_program(
        {"/usr/bin/env", "XOQ_PACKAGE_BUILD=" + std::string(XOQ_PACKAGE_BUILD), "XOQ_JOBS=4",
         "/bin/bash", std::string(XOQ_SOURCE_DIR) + "/scripts/package.sh"},
        options));
  }
  static void TearDownTestSuite() { delete build_; }
  void SetUp() override { ASSERT_EQ(build_->status, 0) << build_->err; }

  static inline test_support::RunResult *build_ = nullptr;
};

TEST_F(Package, ScriptPrintsThePathOfTheDebLast) {
  auto lines = split_lines(build_->out);
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kDeb);
  EXPECT_TRUE(test_support::path_exists(kDeb));
}

TEST_F(Package, HoldsTheProgramsTheUnitsAndTheReadmeUnderUsr) {
  auto r = run_program({kDpkgDeb, "-c", kDeb}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> files;
  for (const auto &line : split_lines(r.out)) {
    if (!line.empty() && line[0] != 'd') {
      files.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  std::ranges::sort(files);
  const std::vector<std::string> expected = {
      "./usr/bin/xoq-agent",
      "./usr/bin/xoq-export",
      "./usr/bin/xoq-probe",
      "./usr/bin/xoq-screen",
      "./usr/lib/systemd/user/xoq-agent.service",
      "./usr/lib/systemd/user/xoq-screen.service",
      "./usr/share/doc/xoq/README.md",
  };
  EXPECT_EQ(files, expected);
}

TEST_F(Package, ControlFieldsAndDependsFromTheBinaries) {
  EXPECT_EQ(field("Package"), "xoq\n");
  EXPECT_EQ(field("Version"), std::string(XOQ_VERSION) + "\n");
  EXPECT_EQ(field("Architecture"), "amd64\n");
  EXPECT_EQ(field("Section"), "utils\n");
  EXPECT_EQ(field("Priority"), "optional\n");
  EXPECT_NE(field("Maintainer"), "");
  EXPECT_GT(split_lines(field("Description")).size(), 2u);
  // Computed by dpkg-shlibdeps from what the programs link, with versions.
  const std::string depends = field("Depends");
  for (const auto &lib : {"libc6 (>=", "libstdc++6 (>=", "libfmt9", "libsimdjson14",
                          "libopenh264-7", "libavcodec59", "libx11-6", "libxtst6"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
  }
}

TEST_F(Package, UnitsStartTheProgramsUnderUsrBin) {
  test_support::TempDir root("xoq-deb");
  auto r = run_program({kDpkgDeb, "-x", kDeb, root.path()}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string units = root.file("usr/lib/systemd/user/");
  EXPECT_NE(test_support::read_file(units + "xoq-agent.service")
                .find("\nExecStart=/usr/bin/xoq-agent run\n"),
            std::string::npos);
  EXPECT_NE(test_support::read_file(units + "xoq-screen.service")
                .find("\nExecStart=/usr/bin/xoq-screen serve\n"),
            std::string::npos);
}

} // namespace
} // namespace xoq
