// The address-space device's hot paths on the test monitor.
//
// BM_NotifyPingThroughDevice / BM_NotifyPingDirect: a graphics context's notify ping through
// control entry 11 (find the handle under the contexts lock, then the context) against calling
// the context's handlePing directly. The difference is what the device adds per ping.
//
// BM_SharedSlotAllocateRelease / BM_AlignedAllocFree: a shared-slot allocate and release served
// from an existing block, against a bare page-aligned allocation and free of the same size.

#include <benchmark/benchmark.h>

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

constexpr uint64_t kSlotSize = 65536;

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

void BM_NotifyPingThroughDevice(benchmark::State& state) {
    GraphicsInstance instance;
    AddressSpaceDevicePingInfo info{};
    for (auto _ : state) {
        info.metadata = asg::AsgPingNotifyAvailable;
        instance.ops->addressSpacePingWithHostInfo(instance.handle, &info);
        benchmark::DoNotOptimize(info.metadata);
    }
}
BENCHMARK(BM_NotifyPingThroughDevice);

void BM_NotifyPingDirect(benchmark::State& state) {
    GraphicsInstance instance;
    AddressSpaceDevicePingInfo info{};
    for (auto _ : state) {
        info.metadata = asg::AsgPingNotifyAvailable;
        instance.context->handlePing(&info);
        benchmark::DoNotOptimize(info.metadata);
    }
}
BENCHMARK(BM_NotifyPingDirect);

void BM_SharedSlotAllocateRelease(benchmark::State& state) {
    FakeAddressSpaceMonitor monitor;
    AddressSpaceSharedSlotsHostMemoryAllocatorContext context(addressSpaceDeviceOps(),
                                                              monitor.hardwareFuncs());
    AddressSpaceDevicePingInfo keep{0, kSlotSize, 1};
    context.handlePing(&keep);  // the block exists and stays
    for (auto _ : state) {
        AddressSpaceDevicePingInfo info{0, kSlotSize, 1};
        context.handlePing(&info);
        info.phys_addr += FakeAddressSpaceMonitor::kRegionStart;
        info.metadata = 2;
        context.handlePing(&info);
        benchmark::DoNotOptimize(info.metadata);
    }
    context.releaseAllSlots();
    AddressSpaceSharedSlotsHostMemoryAllocatorContext::clearSharedBlocks();
}
BENCHMARK(BM_SharedSlotAllocateRelease);

void BM_AlignedAllocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* memory = tavoro::base::alignedAlloc(4096, kSlotSize);
        benchmark::DoNotOptimize(memory);
        tavoro::base::alignedFree(memory);
    }
}
BENCHMARK(BM_AlignedAllocFree);

}  // namespace
