// The address-space device's hot paths on the test monitor.
//
// BM_NotifyPing: a graphics context's notify ping through control entry 11 (the handle found under
// the contexts lock, then the context) against calling the context's handlePing directly, side by
// side in each run; device_adds_ns is what the device adds per ping.
//
// BM_SharedSlotAllocateRelease: a shared-slot allocate and release served from an existing block,
// against a bare page-aligned allocation and free of the same size; slot_over_aligned is the ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/AlignedAlloc.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AddressSpaceSharedSlotsContext.h"
#include "host-common/AsgGlobalState.h"
#include "tests/support/FakeAddressSpaceMonitor.h"

namespace {

using namespace tavoro::emulation;
using nimbrel::testing::FakeAddressSpaceMonitor;

using Clock = std::chrono::steady_clock;
constexpr uint64_t kSlotSize = 65536;
constexpr int kBatch = 1024;

struct GraphicsInstance {
    GraphicsInstance() {
        asg::AsgConsumerHooks hooks;
        hooks.create = [](asg_context, tavoro::base::Stream*, asg::ConsumerCallbacks, uint32_t,
                          uint32_t, std::optional<std::string>) -> asg::ConsumerHandle {
            static int consumer;
            return &consumer;
        };
        hooks.destroy = [](asg::ConsumerHandle) {};
        asg::asgInstallConsumerHooks(hooks);
        handle = ops->addressSpaceNewHandle();
        AddressSpaceDevicePingInfo create{0, 0, 0};
        ops->addressSpacePingWithHostInfo(handle, &create);
        AddressSpaceDevicePingInfo version{0, 1, asg::AsgPingSetVersion};
        ops->addressSpacePingWithHostInfo(handle, &version);
        // Other live handles, so the lookup is not in a one-entry table.
        for (int i = 0; i < 64; ++i) {
            AddressSpaceDevicePingInfo other{0, 0, 5};
            ops->addressSpacePingWithHostInfo(ops->addressSpaceNewHandle(), &other);
        }
        context = ops->addressSpaceContextFor(handle);
    }
    ~GraphicsInstance() {
        ops->addressSpaceReset();
        asg::asgInstallConsumerHooks({});
    }

    FakeAddressSpaceMonitor monitor;
    const address_space_device_control_ops* ops = addressSpaceDeviceOps();
    uint32_t handle = 0;
    AddressSpaceDeviceContext* context = nullptr;
};

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Each iteration makes kBatch notify pings through control entry 11, then kBatch calls of the
// context's handlePing.
void BM_NotifyPing(benchmark::State& state) {
    GraphicsInstance instance;
    AddressSpaceDevicePingInfo info{};
    double deviceNs = 0;
    double directNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            info.metadata = asg::AsgPingNotifyAvailable;
            instance.ops->addressSpacePingWithHostInfo(instance.handle, &info);
            benchmark::DoNotOptimize(info.metadata);
        }
        deviceNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            info.metadata = asg::AsgPingNotifyAvailable;
            instance.context->handlePing(&info);
            benchmark::DoNotOptimize(info.metadata);
        }
        directNs += nsSince(start);
    }
    const double count = static_cast<double>(state.iterations()) * kBatch;
    state.counters["device_ns_per_ping"] = deviceNs / count;
    state.counters["direct_ns_per_ping"] = directNs / count;
    state.counters["device_adds_ns"] = (deviceNs - directNs) / count;
}
BENCHMARK(BM_NotifyPing);

// Each iteration makes kBatch slot allocations and releases from an existing block, then kBatch
// page-aligned allocations and frees of the same size.
void BM_SharedSlotAllocateRelease(benchmark::State& state) {
    FakeAddressSpaceMonitor monitor;
    AddressSpaceSharedSlotsHostMemoryAllocatorContext context(addressSpaceDeviceOps(),
                                                              monitor.hardwareFuncs());
    AddressSpaceDevicePingInfo keep{0, kSlotSize, 1};
    context.handlePing(&keep);  // the block exists and stays
    double slotNs = 0;
    double alignedNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            AddressSpaceDevicePingInfo info{0, kSlotSize, 1};
            context.handlePing(&info);
            info.phys_addr += FakeAddressSpaceMonitor::kRegionStart;
            info.metadata = 2;
            context.handlePing(&info);
            benchmark::DoNotOptimize(info.metadata);
        }
        slotNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            void* memory = tavoro::base::alignedAlloc(4096, kSlotSize);
            benchmark::DoNotOptimize(memory);
            tavoro::base::alignedFree(memory);
        }
        alignedNs += nsSince(start);
    }
    const double count = static_cast<double>(state.iterations()) * kBatch;
    state.counters["slot_ns"] = slotNs / count;
    state.counters["aligned_ns"] = alignedNs / count;
    state.counters["slot_over_aligned"] = slotNs / alignedNs;
    context.releaseAllSlots();
    AddressSpaceSharedSlotsHostMemoryAllocatorContext::clearSharedBlocks();
}
BENCHMARK(BM_SharedSlotAllocateRelease);

}  // namespace
