#include "common/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(CloseDescriptorsFrom, ClosesEverythingFromTheLowestButTheOneKept) {
  struct Case {
    int keep;
    std::vector<int> open_after;
  } cases[] = {{-1, {0, 1, 2}}, {7, {0, 1, 2, 7}}, {3, {0, 1, 2, 3}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keep);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports on the kept descriptor, or on standard input.
      int out = c.keep >= 0 ? c.keep : 0;
      for (int fd : {3, 4, 7, 90, 255, out}) {
        if (fd != report[1] && ::dup2(report[1], fd) < 0) {
          ::_exit(2);
        }
      }
      xoq::close_descriptors_from(3, c.keep);
      unsigned char open_set[256] = {};
      for (int fd = 0; fd < 256; ++fd) {
        open_set[fd] = ::fcntl(fd, F_GETFD) >= 0;
      }
      ::_exit(::write(out, open_set, sizeof open_set) == sizeof open_set ? 0 : 3);
    }
    ::close(report[1]);
    unsigned char open_set[256] = {};
    ssize_t got = ::read(report[0], open_set, sizeof open_set);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, 256);
    std::vector<int> open_after;
    for (int fd = 0; fd < 256; ++fd) {
      if (open_set[fd]) {
        open_after.push_back(fd);
      }
    }
    EXPECT_EQ(open_after, c.open_after);
  }
}

} // namespace
