// The wlroots tests run as an unprivileged uid, as sway and the code under
// test must: root drops its rights before any test starts.
#include "sway_harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (!xoq::wlroots::testing::dropRoot()) {
    std::perror("cannot drop root for the wlroots tests");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
