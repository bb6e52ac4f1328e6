// `cmake --install` of the build tree: exactly the four programs, the two
// user units (pointing at the installed programs) and the README; both units
// pass `systemd-analyze verify --user` with nothing on either stream.

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace xoq {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::RunOptions;
using test_support::TempDir;

const std::string kCmake = XOQ_CMAKE_COMMAND;
const std::string kSystemdAnalyze = "/usr/bin/systemd-analyze";

// Regular files under `root`, relative, sorted.
std::vector<std::string> files_under(const std::string &root) {
  std::vector<std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) {
      files.push_back(fs::relative(e.path(), root).string());
    }
  }
  std::ranges::sort(files);
  return files;
}

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

class InstallTree : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir("xoq-install");
    RunOptions options;
    options.timeout = std::chrono::milliseconds(240000);
    install_ = new test_support::RunResult(
        run_program({kCmake, "--install", XOQ_BUILD_DIR, "--prefix", prefix_->path()}, options));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete prefix_;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->out << install_->err; }

  static std::string path(const std::string &relative) { return prefix_->file(relative); }

  // systemd-analyze verify --user on `units`, with a private runtime folder
  // (it needs one and this machine has no user manager).
  static test_support::RunResult verify(const std::vector<std::string> &units) {
    TempDir runtime("xoq-runtime");
    std::vector<std::string> argv{"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime.path(),
                                  kSystemdAnalyze, "verify", "--user"};
    argv.insert(argv.end(), units.begin(), units.end());
    RunOptions options;
    options.home = runtime.path();
    options.timeout = std::chrono::milliseconds(120000);
    return run_program(argv, options);
  }

  static inline TempDir *prefix_ = nullptr;
  static inline test_support::RunResult *install_ = nullptr;
};

TEST_F(InstallTree, HoldsExactlyTheProgramsTheUnitsAndTheReadme) {
  const std::vector<std::string> expected = {
      "bin/xoq-agent",
      "bin/xoq-export",
      "bin/xoq-probe",
      "bin/xoq-screen",
      "lib/systemd/user/xoq-agent.service",
      "lib/systemd/user/xoq-screen.service",
      "share/doc/xoq/README.md",
  };
  EXPECT_EQ(files_under(prefix_->path()), expected);
  for (const auto &program : {"xoq-agent", "xoq-export", "xoq-probe", "xoq-screen"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path(std::string("bin/") + program).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0) << program;
  }
  EXPECT_EQ(read_file(path("share/doc/xoq/README.md")),
            read_file(std::string(XOQ_SOURCE_DIR) + "/README.md"));
}

TEST_F(InstallTree, UnitsStartTheInstalledProgramsAsServices) {
  const std::string agent = read_file(path("lib/systemd/user/xoq-agent.service"));
  for (const auto &line : {
           "ExecStart=" + path("bin/xoq-agent") + " run",
           std::string("Restart=on-failure"),
           std::string("NoNewPrivileges=yes"),
           std::string("ProtectSystem=strict"),
           std::string("ReadWritePaths=-%h/.xoq"),
           std::string("ExecStartPre=+/bin/mkdir -p %h/.xoq"),
           std::string("RestrictAddressFamilies=AF_UNIX"),
           std::string("WantedBy=default.target"),
       }) {
    EXPECT_TRUE(has_line(agent, line)) << line << "\n" << agent;
  }
  const std::string screen = read_file(path("lib/systemd/user/xoq-screen.service"));
  for (const auto &line : {
           "ExecStart=" + path("bin/xoq-screen") + " serve",
           std::string("PartOf=graphical-session.target"),
           std::string("After=graphical-session.target"),
           std::string("Restart=on-failure"),
           std::string("WantedBy=graphical-session.target"),
       }) {
    EXPECT_TRUE(has_line(screen, line)) << line << "\n" << screen;
  }
}

TEST_F(InstallTree, SystemdVerifiesBothUnitsWithoutAWord) {
  auto r = verify(
      {path("lib/systemd/user/xoq-agent.service"), path("lib/systemd/user/xoq-screen.service")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The check above would pass on a verifier that says nothing: a unit with a
// bad value and a missing program must make it speak.
TEST_F(InstallTree, SystemdVerifySpeaksUpOnABrokenUnit) {
  TempDir dir("xoq-units");
  std::string unit = read_file(path("lib/systemd/user/xoq-agent.service"));
  unit.replace(unit.find("Restart=on-failure"), 18, "Restart=sometimes");
  unit.replace(unit.find(path("bin/xoq-agent")), path("bin/xoq-agent").size(), dir.file("missing"));
  test_support::write_file(dir.file("xoq-agent.service"), unit);
  auto r = verify({dir.file("xoq-agent.service")});
  EXPECT_NE(r.err.find("sometimes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is not executable"), std::string::npos) << r.err;
}

} // namespace
} // namespace xoq
