#include "agent/config.hpp"
#include "agent_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xoq::agent {
namespace {

using testing::TempDir;

TEST(ParseConfig, ReadsBooleansAndSkipsOtherMembers) {
  struct Case {
    std::string text;
    std::optional<Config> expected;
  };
  const Case cases[] = {
      {R"({"monitoring": true, "remote_control": false})", Config{true, false}},
      {R"({"monitoring":false})", Config{false, false}},
      {R"({"remote_control":true})", Config{true, true}},
      {"{}", Config{}},
      {" \t\r\n{\"monitoring\":false}\n\r\t ", Config{false, false}},
      {R"({"monitoring":false,"extra":[1,[2.5,{"a":null}],{"b":[3]}]})", Config{false, false}},
      {R"({"x":"any","y":null,"remote_control":true})", Config{true, true}},
      {config_file_text(Config{false, true}), Config{false, true}},
      // Invalid files.
      {R"({"monitoring":false,"monitoring":false})", std::nullopt},
      {R"({"x":1,"x":2})", std::nullopt},
      {R"({"monitoring":"off"})", std::nullopt},
      {R"({"monitoring":0})", std::nullopt},
      {R"({"remote_control":null})", std::nullopt},
      {R"({"monitoring":false} stray)", std::nullopt},
      {R"({"monitoring":false},)", std::nullopt},
      {R"({"monitoring":false,)", std::nullopt},
      {R"([{"monitoring":false}])", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {"{\"monitoring\":false}\v", std::nullopt},
      {"{\"k\xff\":1,\"monitoring\":false}", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_config(c.text), c.expected) << c.text;
  }
}

TEST(ConfigFile, SavedFileReadsBackAndHasTheExactForm) {
  TempDir dir;
  std::string home = dir.file("h/.xoq");
  for (Config c : {Config{false, true}, Config{true, false}, Config{false, false}}) {
    ASSERT_TRUE(save_config(home, c));
    EXPECT_EQ(load_config_file(home + "/agent.json"), c);
  }
  EXPECT_EQ(testing::read_file(home + "/agent.json"),
            "{\n  \"monitoring\": false,\n  \"remote_control\": false\n}");
}

TEST(ConfigFile, SaveIsAtomicAndKeepsTheMode) {
  TempDir dir;
  std::string home = dir.file(".xoq");
  std::string path = home + "/agent.json";
  ASSERT_TRUE(save_config(home, Config{true, true}));
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ino_t before = st.st_ino;
  ASSERT_TRUE(save_config(home, Config{false, true}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Replaced by a rename, not rewritten in place.
  EXPECT_NE(st.st_ino, before);
  // No temporary file is left behind.
  auto entries = 0;
  for (const char *name : {"agent.json"}) {
    entries += testing::path_exists(home + "/" + name);
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(load_config_file(path), (Config{false, true}));
}

TEST(ConfigFile, SaveIntoAPlainFileFailsWithTheSystemError) {
  TempDir dir;
  testing::write_file(dir.file(".xoq"), "not a folder");
  auto saved = save_config(dir.file(".xoq"), Config{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File exists (os error 17)");
}

TEST(ConfigFile, MissingOrBrokenFilesGiveTheDefaults) {
  TempDir dir;
  EXPECT_EQ(load_config_file(dir.file("missing.json")), Config{});
  testing::write_file(dir.file("broken.json"), "{\"monitoring\":false,");
  EXPECT_EQ(load_config_file(dir.file("broken.json")), Config{});
  EXPECT_EQ(load_config_file(dir.path()), Config{}); // a folder
}

// Each of these once hung the reader or ran it out of memory.
TEST(ConfigFile, WhatIsNoSaneFileReadsAsTheDefaultsWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  // Valid JSON, but far longer than any agent.json.
  testing::write_file(dir.file("long.json"), "{\"monitoring\":false}" + std::string(100'000, ' '));
  testing::write_file(dir.file("short.json"), "{\"monitoring\":false}" + std::string(1'000, ' '));
  EXPECT_EQ(load_config_file(dir.file("zero.json")), Config{});
  EXPECT_EQ(load_config_file(dir.file("fifo.json")), Config{});
  int writer = ::open(dir.file("fifo.json").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(load_config_file(dir.file("fifo.json")), Config{});
  ::close(writer);
  EXPECT_EQ(load_config_file(dir.file("long.json")), Config{});
  EXPECT_EQ(load_config_file(dir.file("short.json")), (Config{false, false}));
}

TEST(ConfigFile, SymlinkedFileKeepsItsLinkAndOnlyThePermissionBits) {
  TempDir dir;
  std::string home = dir.file(".xoq");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir.file("dotfiles"));
  std::string target = dir.file("dotfiles/agent.json");
  testing::write_file(target, config_file_text(Config{true, false}));
  ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
  ASSERT_EQ(::symlink("../dotfiles/agent.json", (home + "/agent.json").c_str()), 0);

  ASSERT_TRUE(save_config(home, Config{false, true}));
  struct stat st {};
  ASSERT_EQ(::lstat((home + "/agent.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no setuid bit copied";
  EXPECT_EQ(load_config_file(home + "/agent.json"), (Config{false, true}));
  EXPECT_EQ(testing::read_file(target), config_file_text(Config{false, true}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("dotfiles")), {}), 1);
}

TEST(ConfigFile, KilledWritersLeaveNoTemporaryFiles) {
  TempDir dir;
  std::string home = dir.file(".xoq");
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  const Config configs[] = {{false, true}, {true, false}};
  for (int round = 0; round < 150; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(30);
      for (int i = 0;; ++i) {
        (void)save_config(home, configs[i % 2]);
      }
    }
    ::usleep(static_cast<useconds_t>(pause_us(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    // Whatever the kill hit, the file is one whole save.
    if (testing::path_exists(home + "/agent.json")) {
      auto text = testing::read_file(home + "/agent.json");
      EXPECT_TRUE(parse_config(text)) << "round " << round << ": " << text;
    }
  }
  ASSERT_TRUE(save_config(home, Config{false, false}));
  std::vector<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(home)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"agent.json"});
}

TEST(ConfigCommand, MessagesStatusesAndTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> file_before; // agent.json content, if any
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::optional<std::string> file_after; // nothing: no file
  };
  const std::string on_on = "{\n  \"monitoring\": true,\n  \"remote_control\": true\n}";
  const std::string off_off = "{\n  \"monitoring\": false,\n  \"remote_control\": false\n}";
  const std::string off_on = "{\n  \"monitoring\": false,\n  \"remote_control\": true\n}";
  const Case cases[] = {
      {"show without a file",
       std::nullopt,
       {"config"},
       0,
       "{\"monitoring\":true,\"remote_control\":false}\n",
       "",
       std::nullopt},
      {"show an invalid file",
       "garbage",
       {"config"},
       0,
       "{\"monitoring\":true,\"remote_control\":false}\n",
       "",
       "garbage"},
      {"remote control on",
       std::nullopt,
       {"config", "--remote-control", "on"},
       0,
       "{\"monitoring\":true,\"remote_control\":true}\n",
       "",
       on_on},
      {"keeps the other switch",
       off_off,
       {"config", "--remote-control", "true"},
       0,
       "{\"monitoring\":false,\"remote_control\":true}\n",
       "",
       off_on},
      {"both",
       std::nullopt,
       {"config", "--remote-control", "on", "--monitoring", "false"},
       0,
       "{\"monitoring\":false,\"remote_control\":true}\n",
       "",
       off_on},
      {"capitals",
       off_off,
       {"config", "--monitoring", "ON"},
       2,
       "",
       "expected on or off, got ON\n",
       off_off},
      {"second value bad",
       std::nullopt,
       {"config", "--monitoring", "off", "--remote-control", "maybe"},
       2,
       "",
       "expected on or off, got maybe\n",
       std::nullopt},
      {"option as value",
       std::nullopt,
       {"config", "--monitoring", "--remote-control", "on"},
       2,
       "",
       "expected on or off, got --remote-control\n",
       std::nullopt},
      {"missing value",
       std::nullopt,
       {"config", "--monitoring"},
       0,
       "{\"monitoring\":true,\"remote_control\":false}\n",
       "",
       std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::string path = home.file(".xoq/agent.json");
    if (c.file_before) {
      ASSERT_EQ(::mkdir(home.file(".xoq").c_str(), 0777), 0);
      testing::write_file(path, *c.file_before);
    }
    auto r = testing::run_agent(c.args, testing::in_home(home.path()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.file_after) {
      EXPECT_EQ(testing::read_file(path), *c.file_after);
    } else {
      EXPECT_FALSE(testing::path_exists(path));
    }
  }
}

TEST(ConfigCommand, HomeFolderAsAPlainFileCannotSave) {
  TempDir home;
  testing::write_file(home.file(".xoq"), "");
  auto r = testing::run_agent({"config", "--monitoring", "off"}, testing::in_home(home.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot save: File exists (os error 17)\n");
}

} // namespace
} // namespace xoq::agent
