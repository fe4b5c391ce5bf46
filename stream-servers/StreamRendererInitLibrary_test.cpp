// The start-up call as a monitor makes it: through the shared library, loaded with dlopen.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/virtio_gpu.h"

namespace {

using InitFn = int (*)(const StreamRendererParam*, uint64_t);
using TeardownFn = void (*)();

// See StreamRendererInit_test.cpp: the Vulkan driver stays loaded for the life of the process.
const bool kVulkanDriverKept =
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE) != nullptr;

// The library is opened on the first call and the same handle is returned afterwards. RTLD_LOCAL
// keeps its symbols out of the global scope, so the tests reach them through dlsym on this handle.
void* backend() {
    static void* library = dlopen(NIMBREL_BACKEND_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    return library;
}

// Null when the library or the symbol can't be found, which is why each test asserts on the result
// before calling it.
InitFn loadInit() {
    return backend() ? reinterpret_cast<InitFn>(dlsym(backend(), "stream_renderer_init"))
                     : nullptr;
}

int fenceCookie;
void fenceCallback(void*, const VirtioGpuFenceRecord*) {}

// Each case runs in a process of its own.
TEST(BackendLibrary, InitStartsTheRenderer) {
    const InitFn init = loadInit();
    ASSERT_NE(init, nullptr);
    const StreamRendererParam params[] = {
        {STREAM_RENDERER_PARAM_USER_DATA, reinterpret_cast<uint64_t>(&fenceCookie)},
        {STREAM_RENDERER_PARAM_RENDERER_FLAGS, STREAM_RENDERER_FLAGS_ASYNC_FENCES},
        {STREAM_RENDERER_PARAM_FENCE_CALLBACK, reinterpret_cast<uint64_t>(&fenceCallback)},
    };
    testing::internal::CaptureStderr();
    const int result = init(params, 3);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0) << log;
    // 8388608 is the value of the ASYNC_FENCES flag passed above. It is echoed as a number
    // although it exceeds 4096, because RENDERER_FLAGS is an integer key.
    const size_t echo = log.find("] RENDERER_FLAGS - 8388608");
    EXPECT_NE(echo, std::string::npos) << log;
    // Searching from the echo onwards also checks the order: parameters are read first, the
    // renderer reported afterwards.
    EXPECT_NE(log.find("Started renderer", echo), std::string::npos) << log;
    const auto teardown = reinterpret_cast<TeardownFn>(dlsym(backend(), "stream_renderer_teardown"));
    ASSERT_NE(teardown, nullptr);
    teardown();
}

// No record is read, so all three required keys stay missing. Other refusals return -1 too; the
// log text shows it was this one.
TEST(BackendLibrary, InitWithoutParametersIsRefused) {
    const InitFn init = loadInit();
    ASSERT_NE(init, nullptr);
    testing::internal::CaptureStderr();
    const int result = init(nullptr, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.find("Failing initialization intentionally"), std::string::npos) << log;
}

}  // namespace
