// Shared main for every GoogleTest executable of the project.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // Keep Mesa from writing shader caches into the home directory and from reusing stale ones.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // Death tests re-execute the binary, which is safe with the threads tests start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
