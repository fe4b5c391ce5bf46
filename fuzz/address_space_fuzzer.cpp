// The address-space device on the test monitor. The first byte picks the mode:
//   0: a ping sequence (handles, phys_addr, size, metadata) against the control table, with
//      mappings, resets and a save and reload in between;
//   1: the device loader over the rest of the input;
//   2: one context's loader (its type from the next byte);
//   3: the DMA map's loader.
// Whatever happens, the host memory held stays within its limits; a failed device load leaves
// nothing behind; and a reset always gives every mapping and region piece back to the monitor.
// A context's consumer is a thread that takes its messages until it is told to exit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzSupport.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/AddressSpaceHostMemoryAllocatorContext.h"
#include "host-common/AddressSpaceSettings.h"
#include "host-common/AddressSpaceSharedSlotsContext.h"
#include "host-common/AsgGlobalState.h"
#include "host-common/AsgSettings.h"
#include "host-common/DmaMap.h"
#include "tests/support/FakeAddressSpaceMonitor.h"

namespace {

using namespace tavoro::emulation;
using nimbrel::testing::FakeAddressSpaceMonitor;
using tavoro::base::MemStream;

constexpr uint64_t kPerContextLimit = 4u << 20;
constexpr uint64_t kTotalLimit = 16u << 20;
constexpr uint64_t kRamStart = 0x1000000;
constexpr uint64_t kRamSize = 65536;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "address_space_fuzzer: %s\n", what);
    std::abort();
}

FakeAddressSpaceMonitor& monitor() {
    // Room for two shared blocks and the graphics blocks, so a run stays within its memory budget.
    static auto* fake = new FakeAddressSpaceMonitor(160u << 20);
    return *fake;
}

class FuzzDmaMap : public tavoro::DmaMap {
protected:
    void* mapGuestMemory(uint64_t guestAddress, uint64_t) override {
        return monitor().hostPointerFor(guestAddress);
    }
    void unmapHostMemory(void*, uint64_t) override {}
};

void checkLimits() {
    if (AddressSpaceHostMemoryAllocatorContext::totalBytesHeld() > kTotalLimit) {
        fail("host memory passed its total limit");
    }
}

void resetAndCheck() {
    addressSpaceDeviceOps()->addressSpaceReset();
    if (monitor().mappingCount() != 0) fail("a reset left a mapping with the monitor");
    if (monitor().regionPieceCount() != 0) fail("a reset left a region piece with the monitor");
    if (AddressSpaceHostMemoryAllocatorContext::totalBytesHeld() != 0) fail("host memory kept");
}

std::vector<char> saveDevice() {
    MemStream out;
    AddressSpaceDeviceRegistry::get().save(&out);
    std::vector<char> bytes(static_cast<size_t>(out.unreadBytes()));
    out.read(bytes.data(), bytes.size());
    return bytes;
}

void pingSequence(FuzzedDataProvider& in) {
    const address_space_device_control_ops* ops = addressSpaceDeviceOps();
    auto* ram = static_cast<AddressSpaceDevicePingInfo*>(monitor().hostPointerFor(kRamStart));
    std::vector<uint32_t> handles;
    std::vector<char> host(8192);
    bool reloaded = false;
    static constexpr uint64_t kMetadata[] = {0, 1, 2, 3, 4, 5, 6, 10, 7};
    for (int steps = 0; in.remaining_bytes() > 0 && steps < 64; ++steps) {
        const auto handle = [&] {
            return handles.empty() ? in.ConsumeIntegral<uint32_t>()
                                   : handles[in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)];
        };
        const auto metadata = [&] {
            return in.ConsumeBool() ? kMetadata[in.ConsumeIntegralInRange<size_t>(0, 8)]
                                    : in.ConsumeIntegral<uint64_t>();
        };
        const auto physAddr = [&] {
            return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 64) * 4096 +
                                          FakeAddressSpaceMonitor::kRegionStart
                                    : in.ConsumeIntegral<uint64_t>();
        };
        switch (in.ConsumeIntegralInRange<int>(0, 8)) {
            case 0:
                handles.push_back(ops->addressSpaceNewHandle());
                break;
            case 1:
                ops->addressSpaceReleaseHandle(handle());
                break;
            case 2:
            case 3: {
                AddressSpaceDevicePingInfo info;
                info.phys_addr = physAddr();
                info.size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1 << 20)
                                             : in.ConsumeIntegral<uint64_t>();
                info.metadata = metadata();
                ops->addressSpacePingWithHostInfo(handle(), &info);
                break;
            }
            case 4: {
                const uint32_t h = handle();
                ram[0] = {physAddr(), in.ConsumeIntegralInRange<uint64_t>(0, 1 << 20), metadata()};
                ops->addressSpaceSetPingInfo(h, in.ConsumeBool() ? kRamStart
                                                                 : in.ConsumeIntegral<uint64_t>());
                ops->addressSpacePing(h);
                break;
            }
            case 5: {
                const uint64_t gpa = physAddr();
                const uint64_t size = in.ConsumeIntegralInRange<uint64_t>(0, host.size());
                if (in.ConsumeBool()) {
                    ops->addressSpaceMapMemory(gpa, host.data(), size);
                } else {
                    ops->addressSpaceUnmapMemory(gpa, nullptr, size);
                }
                ops->addressSpaceHostPointerFor(in.ConsumeIntegral<uint64_t>());
                break;
            }
            case 6: {
                AddressSpaceCreateInfo create;
                create.handle = handle();
                create.type = static_cast<uint32_t>(metadata());
                create.physAddr = physAddr();
                ops->addressSpaceNewContextFromInfo(&create);
                break;
            }
            case 7:
                if (!reloaded) {
                    reloaded = true;
                    const std::vector<char> bytes = saveDevice();
                    MemStream again{std::vector<char>(bytes)};
                    if (AddressSpaceDeviceRegistry::get().load(&again) != 0) {
                        fail("the device did not load what it saved");
                    }
                }
                break;
            default:
                ops->addressSpaceReset();
                break;
        }
        checkLimits();
    }
    // Mappings the sequence made by hand point at `host`: the reset drops them with the rest.
    resetAndCheck();
}

void deviceLoad(const uint8_t* data, size_t size) {
    MemStream in = nimbrel::fuzz::memStreamOf(data, size);
    if (AddressSpaceDeviceRegistry::get().load(&in) != 0) {
        if (monitor().mappingCount() != 0 || monitor().regionPieceCount() != 0 ||
            !AddressSpaceSharedSlotsHostMemoryAllocatorContext::blockSizes().empty()) {
            fail("a failed load left memory behind");
        }
    } else {
        checkLimits();
        const std::vector<char> bytes = saveDevice();
        MemStream again{std::vector<char>(bytes)};
        if (AddressSpaceDeviceRegistry::get().load(&again) != 0) fail("a loaded device reloads");
    }
    resetAndCheck();
}

void contextLoad(const uint8_t* data, size_t size) {
    if (size == 0) return;
    static constexpr uint32_t kTypes[] = {1, 5, 6};
    AddressSpaceCreateInfo create;
    create.type = kTypes[data[0] % 3];
    create.fromSnapshot = true;
    MemStream stream = nimbrel::fuzz::memStreamOf(data + 1, size - 1);
    {
        auto context = addressSpaceCreateContext(create);
        context->load(&stream);
        checkLimits();
    }
    resetAndCheck();
}

void dmaLoad(const uint8_t* data, size_t size) {
    static FuzzDmaMap* map = new FuzzDmaMap;
    tavoro::DmaMap::set(map);
    MemStream in = nimbrel::fuzz::memStreamOf(data, size);
    tavoro::dmaMapOps()->dmaLoad(&in);
    for (uint64_t gpa : {kRamStart, uint64_t(0), uint64_t(4096)}) {
        tavoro::dmaMapOps()->dmaGetHostAddr(gpa);
        tavoro::dmaMapOps()->dmaUnlock(gpa);
    }
    tavoro::dmaMapOps()->dmaResetHostMappings();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    asg::getAsgSettings().perContextBufferSize = 4096;
    AddressSpaceSettings& settings = getAddressSpaceSettings();
    settings.hostMemoryPerContextLimit = kPerContextLimit;
    settings.hostMemoryTotalLimit = kTotalLimit;
    settings.sharedSlotLimit = 16u << 20;
    monitor().addGuestRam(kRamStart, kRamSize);
    // Each consumer waits on its context's messages as a render thread does when the rings
    // stay empty, until the context tells it to exit: wake-ups and snapshot pauses are taken,
    // so a context's message channel drains as it would under a renderer.
    asg::AsgConsumerHooks hooks;
    hooks.create = [](asg_context, tavoro::base::Stream*, asg::ConsumerCallbacks callbacks,
                      uint32_t, uint32_t, std::optional<std::string>) -> asg::ConsumerHandle {
        return new std::thread([wait = std::move(callbacks.onUnavailableRead)] {
            while (wait() != -1) {
            }
        });
    };
    hooks.destroy = [](asg::ConsumerHandle consumer) {
        auto* thread = static_cast<std::thread*>(consumer);
        thread->join();
        delete thread;
    };
    hooks.save = [](asg::ConsumerHandle, tavoro::base::Stream*) {};
    asg::asgInstallConsumerHooks(hooks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            pingSequence(in);
            break;
        case 1:
            deviceLoad(data + 1, size - 1);
            break;
        case 2:
            contextLoad(data + 1, size - 1);
            break;
        default:
            dmaLoad(data + 1, size - 1);
            break;
    }
    return 0;
}
