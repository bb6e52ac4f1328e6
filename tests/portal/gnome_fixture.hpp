// The fixture of the tests on the headless GNOME: the rig, Mutter's view of
// its screen and Mutter's pointer that clicks the consent dialog.
#pragma once

#include "gnome_rig.hpp"
#include "mutter_tools.hpp"

#include <gtest/gtest.h>

#include <memory>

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

} // namespace xoq::portal::testing
