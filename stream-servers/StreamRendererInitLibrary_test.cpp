// The start-up call as a monitor makes it: through the shared library, loaded with dlopen.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/virtio_gpu.h"

namespace {

using InitFn = int (*)(const StreamRendererParam*, uint64_t);

InitFn loadInit() {
    void* library = dlopen(NIMBREL_BACKEND_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    if (!library) return nullptr;
    return reinterpret_cast<InitFn>(dlsym(library, "stream_renderer_init"));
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
    const size_t echo = log.find("] RENDERER_FLAGS - 8388608");
    EXPECT_NE(echo, std::string::npos) << log;
    EXPECT_NE(log.find("Started renderer", echo), std::string::npos) << log;
}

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
