#pragma once

// A monitor's side of the backend library for end-to-end tests: the library loaded with dlopen and
// started with a cookie and a fence callback that records every fence.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "tools/demo/BackendLibrary.h"

namespace nimbrel::testing {

class MonitorHarness {
public:
    // Loads the library and starts it with `flags`; 0 or the start-up call's result.
    int start(uint32_t flags) { return start(flags, {}); }
    // The same with the records of `extra` after the three required ones.
    int start(uint32_t flags, const std::vector<StreamRendererParam>& extra) {
        if (!lib.load(NIMBREL_BACKEND_LIBRARY)) {
            ADD_FAILURE() << lib.error();
            return -100;
        }
        std::vector<StreamRendererParam> params = {
            {STREAM_RENDERER_PARAM_USER_DATA, reinterpret_cast<uint64_t>(this)},
            {STREAM_RENDERER_PARAM_RENDERER_FLAGS, flags},
            {STREAM_RENDERER_PARAM_FENCE_CALLBACK, reinterpret_cast<uint64_t>(&onFence)},
        };
        params.insert(params.end(), extra.begin(), extra.end());
        return lib.stream_renderer_init(params.data(), params.size());
    }

    // The number of threads this process runs.
    static size_t threadCount() {
        size_t count = 0;
        for ([[maybe_unused]] const auto& task :
             std::filesystem::directory_iterator("/proc/self/task")) {
            ++count;
        }
        return count;
    }

    // A resource of the given format and bind flags, `width` x `height` (a 2D texture target),
    // over the given iovecs; the create call's result.
    int createResource(uint32_t handle, uint32_t format, uint32_t bind, uint32_t width,
                       uint32_t height, VirtioGpuIovec* iovecs = nullptr, int count = 0) {
        VirtioGpuResourceCreateArgs args{};
        args.handle = handle;
        args.target = 2;  // a 2D texture
        args.format = format;
        args.bind = bind;
        args.width = width;
        args.height = height;
        args.depth = 1;
        args.array_size = 1;
        return lib.stream_renderer_resource_create(&args, iovecs, count);
    }

    // The fences reported so far, once at least `count` have come or 10 s have passed.
    std::vector<VirtioGpuFenceRecord> fences(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mFences.size() >= count; });
        return mFences;
    }
    size_t fenceCount() {
        std::lock_guard<std::mutex> lock(mLock);
        return mFences.size();
    }

    // An export outside the `lib` table, looked up in the library `start` loaded; null when the
    // library does not export it. C++ names are given mangled.
    template <class T>
    T* symbol(const char* name) {
        void* handle = dlopen(NIMBREL_BACKEND_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        if (!handle) return nullptr;
        void* found = dlsym(handle, name);
        dlclose(handle);  // only drops the reference this look-up took
        return reinterpret_cast<T*>(found);
    }

    nimbrel::demo::BackendLibrary lib;

private:
    static void onFence(void* cookie, const VirtioGpuFenceRecord* fence) {
        auto* self = static_cast<MonitorHarness*>(cookie);
        std::lock_guard<std::mutex> lock(self->mLock);
        self->mFences.push_back(*fence);
        self->mChanged.notify_all();
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<VirtioGpuFenceRecord> mFences;
};

// A test that starts the library itself and tears it down at its end.
class MonitorTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (started) m.lib.stream_renderer_teardown();
    }
    void startWith(uint32_t flags) {
        ASSERT_EQ(m.start(flags), 0);
        started = true;
    }

    MonitorHarness m;
    bool started = false;
};

}  // namespace nimbrel::testing
