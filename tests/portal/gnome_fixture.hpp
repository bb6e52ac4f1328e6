// The fixture of the tests on the headless GNOME (the rig, Mutter's view of
// its screen and Mutter's pointer that clicks the consent dialog) and wev,
// the Wayland client that shows what input arrived.
#pragma once

#include "gnome_rig.hpp"
#include "mutter_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace xoq::portal::testing {

class GnomeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(rig_.failure(), "");
    screen_ = std::make_unique<MutterScreen>(rig_.runtimeDir());
    ASSERT_EQ(screen_->failure(), "");
    pointer_ = std::make_unique<MutterPointer>();
    ASSERT_EQ(pointer_->failure(), "");
  }

  GnomeRig rig_;
  std::unique_ptr<MutterScreen> screen_;
  std::unique_ptr<MutterPointer> pointer_;
};

// What wev printed, read as it comes.
class Wev {
public:
  explicit Wev(const GnomeRig &rig) : process_(rig.spawn({"stdbuf", "-oL", "wev"}, "wev")) {}
  // Reads until a line holds every one of `parts` (in order of reading);
  // the lines before it are passed over.
  bool saw(const std::vector<std::string> &parts, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string event;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process_->line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) {
        return false;
      }
      // wev writes an event over several lines: its head, then indented
      // details (the keysym, the modifiers).
      if (!line->empty() && (*line)[0] == '[') {
        event = *line;
      } else {
        event += " " + *line;
      }
      bool all = true;
      for (const std::string &p : parts) {
        all = all && event.find(p) != std::string::npos;
      }
      if (all) {
        return true;
      }
    }
    return false;
  }

private:
  std::unique_ptr<UserProcess> process_;
};

} // namespace xoq::portal::testing
