#pragma once

// Runs a test body in a process of its own: the test binary is started again for the current
// case alone and runs the body there, so process-wide state that other cases of the binary make
// and cannot take back (an EGL display, an emulation, a frame buffer's start-up record,
// environment switches) is not there. The case fails if the body records a failure or does not
// end normally.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>

namespace nimbrel::testing {

inline void runInOwnProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace nimbrel::testing
