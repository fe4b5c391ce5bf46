#pragma once

// A monitor that starts the library with the guest rendering over Vulkan and the host presenting
// through its own swapchain: colour buffers are Vulkan images only, compositions run on the Vulkan
// compositor and posts go to a Vulkan display. Resources are RGBA8, YV12 or NV12 frames written
// through the exports; compositions go out as virtio-gpu compose commands.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "stream-servers/ComposeLayer.h"
#include "tests/support/MonitorHarness.h"
#include "tests/support/YuvReference.h"

namespace nimbrel::testing {

inline constexpr uint32_t kVulkanComposeFlags =
    STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL |
    STREAM_RENDERER_FLAGS_GUEST_USING_MORVEL | STREAM_RENDERER_FLAGS_HOST_NATIVE_SWAPCHAIN;

// The virgl formats of the frames.
inline constexpr uint32_t kVirglRgba8 = 67;
inline constexpr uint32_t kVirglYv12 = 163;
inline constexpr uint32_t kVirglNv12 = 166;

class VulkanComposeMonitor {
public:
    static constexpr uint32_t kContext = 1;

    int start() {
        const int result = m.start(kVulkanComposeFlags);
        if (result == 0 && m.lib.stream_renderer_context_create(kContext, 7, "compose", 0) != 0) {
            return -1;
        }
        return result;
    }

    // A resource of `format` holding `bytes` (the frame in the format's guest layout), written to
    // the host; false when a call failed.
    bool upload(uint32_t handle, uint32_t format, uint32_t w, uint32_t h,
                const std::vector<uint8_t>& bytes) {
        Memory& memory = mMemory[handle];
        memory.bytes = bytes;
        memory.iovec = {reinterpret_cast<uint64_t>(memory.bytes.data()), memory.bytes.size()};
        if (m.createResource(handle, format, 0x2, w, h, &memory.iovec, 1) != 0) return false;
        return write(handle, w, h);
    }
    // Writes the resource's guest memory to the host again after `bytes` replaced it.
    bool rewrite(uint32_t handle, uint32_t w, uint32_t h, const std::vector<uint8_t>& bytes) {
        std::memcpy(mMemory[handle].bytes.data(), bytes.data(),
                    std::min(bytes.size(), mMemory[handle].bytes.size()));
        return write(handle, w, h);
    }
    void remove(uint32_t handle) {
        m.lib.stream_renderer_resource_unref(handle);
        mMemory.erase(handle);
    }

    // A version 1 compose record into `target`, submitted on the context; returns once the
    // composition is done (a fence on the context's ring behind it has come).
    bool compose(uint32_t target, const std::vector<nimbrel::ComposeLayer>& layers) {
        return submitCompose(target, layers) && fence(true);
    }
    // The same without waiting: the post thread composes while the caller goes on.
    bool submitCompose(uint32_t target, const std::vector<nimbrel::ComposeLayer>& layers) {
        std::vector<uint32_t> words = {0xA003, 1, target, uint32_t(layers.size())};
        const size_t header = words.size();
        words.resize(header + layers.size() * sizeof(nimbrel::ComposeLayer) / 4);
        if (!layers.empty()) {
            std::memcpy(words.data() + header, layers.data(),
                        layers.size() * sizeof(nimbrel::ComposeLayer));
        }
        return m.lib.stream_renderer_submit_cmd(words.data(), kContext, int32_t(words.size())) ==
               0;
    }
    // The resource's bytes as the host holds them (RGBA for a composition target).
    std::vector<uint8_t> read(uint32_t handle, uint32_t w, uint32_t h) {
        VirtioGpuBox box{0, 0, 0, w, h, 1};
        if (m.lib.stream_renderer_transfer_read_iov(handle, 0, 0, 0, 0, &box, 0, nullptr, 0) != 0) {
            return {};
        }
        return mMemory[handle].bytes;
    }
    // Posts the resource to the display and waits for the post.
    bool post(uint32_t handle, uint32_t w, uint32_t h) {
        m.lib.stream_renderer_flush_resource_and_readback(handle, 0, 0, w, h, nullptr, 0);
        return fence(false);
    }
    // A fence behind the work so far, on the context's ring 0 or the global ring; true once it
    // has come.
    bool fence(bool contextRing) {
        VirtioGpuFenceRecord record{};
        record.flags = STREAM_RENDERER_FLAG_FENCE |
                       (contextRing ? STREAM_RENDERER_FLAG_FENCE_RING_IDX : 0);
        record.fence_id = ++mFenceId;
        record.ctx_id = contextRing ? kContext : 0;
        if (m.lib.stream_renderer_create_fence(&record) != 0) return false;
        for (const VirtioGpuFenceRecord& f : m.fences(++mFences)) {
            if (f.fence_id == record.fence_id) return true;
        }
        return false;
    }

    void stop() {
        m.lib.stream_renderer_context_destroy(kContext);
        m.lib.stream_renderer_teardown();
    }

    MonitorHarness m;

private:
    bool write(uint32_t handle, uint32_t w, uint32_t h) {
        VirtioGpuBox box{0, 0, 0, w, h, 1};
        return m.lib.stream_renderer_transfer_write_iov(handle, 0, 0, 0, 0, &box, 0, nullptr, 0) ==
               0;
    }

    struct Memory {
        std::vector<uint8_t> bytes;
        VirtioGpuIovec iovec{};
    };
    std::map<uint32_t, Memory> mMemory;
    uint64_t mFenceId = 0;
    size_t mFences = 0;
};

// A whole-frame layer of `w` x `h` pixels drawn into the frame `frame` of the target.
inline nimbrel::ComposeLayer frameLayer(uint32_t handle, nimbrel::ComposeRect frame,
                                        nimbrel::ComposeRectF crop, int32_t transform = 0) {
    nimbrel::ComposeLayer layer{};
    layer.cbHandle = handle;
    layer.composeMode = nimbrel::kComposeModeDevice;
    layer.displayFrame = frame;
    layer.crop = crop;
    layer.blendMode = nimbrel::kBlendModePremultiplied;
    layer.alpha = 1;
    layer.transform = transform;
    return layer;
}

}  // namespace nimbrel::testing
