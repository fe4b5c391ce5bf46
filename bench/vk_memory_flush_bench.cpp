// A 4 KiB mapped-memory flush as the decoder makes it: the memory's host pointer and size from
// the decoder state (each under its lock), then the copy, against the bare copy into the same
// host-mapped lavapipe memory. Compare the pair within one run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/VkStateHarness.h"

namespace {

constexpr VkDeviceSize kFlushBytes = 4096;

struct Fixture {
    nimbrel::test::VkStateHarness h;
    VkDeviceMemory memory = VK_NULL_HANDLE;  // the host handle, as the decoder holds it
    uint8_t* mapped = nullptr;
    std::vector<uint8_t> guestBytes = std::vector<uint8_t>(kFlushBytes, 0x5a);

    Fixture() {
        if (!h.emulation) return;
        const VkInstance instance = h.createInstance(VK_API_VERSION_1_1);
        const VkDevice device = h.createDevice(h.physicalDevice(instance));
        if (!device) return;
        VkMemoryAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.allocationSize = 1 << 20;
        info.memoryTypeIndex = 0;  // lavapipe's one type is host visible
        VkDeviceMemory boxed = VK_NULL_HANDLE;
        if (h.state->on_vkAllocateMemory(&h.pool, device, &info, nullptr, &boxed, h.context) !=
            VK_SUCCESS) {
            return;
        }
        memory = zandle_vk::try_unbox_VkDeviceMemory(boxed);
        mapped = static_cast<uint8_t*>(h.state->getMappedHostPointer(memory));
    }
    static Fixture& get() {
        static Fixture* f = new Fixture();
        return *f;
    }
    bool ready(benchmark::State& state) {
        if (mapped) return true;
        state.SkipWithError("no host-mapped Vulkan memory on this host");
        return false;
    }
};

void BM_FlushThroughState(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    for (auto _ : state) {
        auto* host = static_cast<uint8_t*>(f.h.state->getMappedHostPointer(f.memory));
        const VkDeviceSize size = f.h.state->getDeviceMemorySize(f.memory);
        if (host && kFlushBytes <= size) memcpy(host, f.guestBytes.data(), kFlushBytes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FlushThroughState);

void BM_FlushBareCopy(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    for (auto _ : state) {
        memcpy(f.mapped, f.guestBytes.data(), kFlushBytes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FlushBareCopy);

}  // namespace
