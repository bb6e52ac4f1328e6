#include "agent/screen_test/input_log.hpp"
#include "agent/screen_test/session.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace xoq::agent {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

TEST(InputLogLines, FormatEachMessage) {
  const Display d = test_display();
  EXPECT_EQ(pointer_line(d, {0.5f, 0.25f, 1}), "pointer 320.0 90.0 1");
  EXPECT_EQ(pointer_line(d, {1.5f, 0.25f, 255}), "pointer 960.0 90.0 255");
  EXPECT_EQ(pointer_line(d, {-0.5f, 0.0f, 0}), "pointer -320.0 0.0 0");
  EXPECT_EQ(scroll_line({0.0f, -3.0f}), "scroll 0.0 -3.0");
  EXPECT_EQ(scroll_line({1.25f, 2.75f}), "scroll 1.2 2.8");
  EXPECT_EQ(key_line({0, true, 0x100}), "key 0 down 100 vk 65");
  EXPECT_EQ(key_line({200, false, 0}), "key 200 up 0 vk -1");
  EXPECT_EQ(key_line({36, true, 0x1a0000}), "key 36 down 1a0000 vk 13");
  EXPECT_EQ(text_line(bytes("h\xc3\xa9")), "text h\xc3\xa9");
  EXPECT_EQ(text_line(bytes("a\xff"
                            "b")),
            "text a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(paste_line(bytes("hi")), "paste hi");
}

class InputLogFiles : public ::testing::Test {
protected:
  static std::string read(const std::string &path) { return test_support::read_file(path); }
  static void write(const std::string &path, const std::string &content) {
    test_support::write_file(path, content);
  }

  test_support::TempDir temp_{"xoq-input-log"};
  std::string dir_ = temp_.path();
  std::string log_path_ = dir_ + "/in.log";
  std::string clip_path_ = log_path_ + ".clipboard";
};

TEST_F(InputLogFiles, AppendsLinesToTheLog) {
  write(log_path_, "earlier\n");
  auto log = InputLog::open(log_path_, std::nullopt);
  ASSERT_TRUE(log) << log.error();
  log->write_line("key 0 down 100 vk 65");
  log->paste(bytes("hi"));
  EXPECT_EQ(read(log_path_), "earlier\nkey 0 down 100 vk 65\npaste hi\n");
}

TEST_F(InputLogFiles, OpeningInAMissingFolderFailsWithTheSystemText) {
  auto log = InputLog::open(dir_ + "/missing/in.log", std::nullopt);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), "No such file or directory (os error 2)");
}

TEST_F(InputLogFiles, ClipboardFileChangesAreReportedOnceAndPastesAreNotEchoed) {
  auto log = InputLog::open(log_path_, clip_path_);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->poll_clipboard(), std::nullopt) << "no file yet";
  write(clip_path_, "abc");
  EXPECT_EQ(log->poll_clipboard(), "abc");
  EXPECT_EQ(log->poll_clipboard(), std::nullopt) << "unchanged";
  log->paste(bytes("hi"));
  EXPECT_EQ(read(clip_path_), "hi");
  EXPECT_EQ(log->poll_clipboard(), std::nullopt) << "a paste is not sent back";
  write(clip_path_, "");
  EXPECT_EQ(log->poll_clipboard(), std::nullopt) << "empty text is never sent";
  write(clip_path_, "hi");
  EXPECT_EQ(log->poll_clipboard(), "hi") << "differs from the empty content before";
  write(clip_path_, std::string(InputLog::kMaxClipboard + 1, 'x'));
  EXPECT_EQ(log->poll_clipboard(), std::nullopt) << "too long";
  write(clip_path_, std::string(InputLog::kMaxClipboard, 'x'));
  EXPECT_EQ(log->poll_clipboard()->size(), InputLog::kMaxClipboard);
}

TEST_F(InputLogFiles, WithoutAClipboardFileNothingIsWrittenOrRead) {
  auto log = InputLog::open(log_path_, std::nullopt);
  ASSERT_TRUE(log);
  log->paste(bytes("hi"));
  EXPECT_EQ(log->poll_clipboard(), std::nullopt);
  EXPECT_EQ(::access(clip_path_.c_str(), F_OK), -1);
}

// Another user's doing in a shared folder such as /tmp.
enum class Plant { symlink, foreign };
constexpr uid_t kOtherUid = 4321;

bool plant(Plant how, const std::string &path, const std::string &victim) {
  if (how == Plant::symlink) {
    return ::symlink(victim.c_str(), path.c_str()) == 0;
  }
  test_support::write_file(path, "theirs\n");
  return ::chown(path.c_str(), kOtherUid, kOtherUid) == 0 && ::chmod(path.c_str(), 0666) == 0;
}

TEST_F(InputLogFiles, RefusesAPlantedLogOrClipboardFileNamingItAndWhy) {
  struct Case {
    bool clipboard;
    Plant how;
  } cases[] = {{false, Plant::symlink},
               {false, Plant::foreign},
               {true, Plant::symlink},
               {true, Plant::foreign}};
  for (const auto &c : cases) {
    SCOPED_TRACE(fmt::format("clipboard {} plant {}", c.clipboard, static_cast<int>(c.how)));
    test_support::TempDir temp("xoq-input-log");
    const std::string log_path = temp.file("in.log");
    const std::string clip_path = log_path + ".clipboard";
    const std::string victim = temp.file("victim");
    write(victim, "precious\n");
    const std::string &planted = c.clipboard ? clip_path : log_path;
    if (!plant(c.how, planted, victim)) {
      GTEST_SKIP() << "planting another user's file needs root";
    }
    auto log = InputLog::open(log_path, clip_path);
    ASSERT_FALSE(log);
    EXPECT_TRUE(log.error().starts_with(planted + " is ")) << log.error();
    EXPECT_NE(log.error().find(c.how == Plant::symlink ? "symbolic link" : "owned by uid 4321"),
              std::string::npos)
        << log.error();
    EXPECT_EQ(read(victim), "precious\n");
  }
}

TEST_F(InputLogFiles, AClipboardFilePlantedLaterIsNeitherReadNorWritten) {
  const std::string victim = dir_ + "/victim";
  write(victim, "precious\n");
  auto log = InputLog::open(log_path_, clip_path_);
  ASSERT_TRUE(log) << log.error();
  for (Plant how : {Plant::symlink, Plant::foreign}) {
    ::unlink(clip_path_.c_str());
    if (!plant(how, clip_path_, victim)) {
      GTEST_SKIP() << "planting another user's file needs root";
    }
    EXPECT_EQ(log->poll_clipboard(), std::nullopt);
    log->paste(bytes("hi"));
  }
  EXPECT_EQ(read(victim), "precious\n");
  EXPECT_EQ(read(clip_path_), "theirs\n");
  EXPECT_EQ(read(log_path_), "paste hi\npaste hi\n") << "the log lines are still written";
}

} // namespace
} // namespace xoq::agent
