// The shared helpers of every unit: the report of a failed assertion.
#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "scene/uShared.hpp"

namespace {

TEST(AssertionDeathTest, ReportsMessageUnitAndLineWithCode217) {
  EXPECT_EXIT(STDOUT_TO_STDERR(Assert(false, "glx window setup, xvis_info is nil", "uGLX", 86)),
              testing::ExitedWithCode(217), "^glx window setup, xvis_info is nil \\(uGLX, line 86\\)\n$");
}

}  // namespace
