// The address-space-graphics snapshot loaders over the input: AsgGlobalState::load (and with it
// every block's loadBlock and SubAllocator::load), then AddressSpaceGraphicsContext::load for the
// contexts that follow. A failed global load leaves no block and nothing with the monitor; a
// successful one gives blocks whose sub-allocators tile them and which save and load back to the
// same bytes; a loaded context's rings lie inside the blocks and answer their pings (one saved
// without memory fails them). A classic block may store only the start of its contents, so it
// costs its 16 MiB whatever the input holds: the monitor's shared region here is 64 MiB, four
// blocks, which keeps an input's blocks and their saves within the memory budget. Any other claim
// the input cannot back costs no memory (the smoke run's memory budget turns that into a finding).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/SubAllocatorCheck.h"
#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AsgGlobalState.h"
#include "host-common/AsgSettings.h"
#include "host-common/AddressSpaceDevice.h"
#include "tests/support/FakeAddressSpaceMonitor.h"

namespace {

using namespace tavoro::emulation;
using namespace tavoro::emulation::asg;
using nimbrel::testing::FakeAddressSpaceMonitor;
using tavoro::base::MemStream;

constexpr const char* kWho = "asg_load_fuzzer";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", kWho, what);
    std::abort();
}

constexpr AsgBlockKind kKinds[] = {AsgBlockKind::Ring, AsgBlockKind::Buffer,
                                   AsgBlockKind::Combined};

std::vector<char> savedBytes(AsgGlobalState* state) {
    MemStream saved;
    state->save(&saved);
    std::vector<char> bytes(static_cast<size_t>(saved.unreadBytes()));
    saved.read(bytes.data(), bytes.size());
    return bytes;
}

// True when [p, p + n) lies inside one non-empty block.
bool insideABlock(AsgGlobalState* state, const void* p, uint64_t n) {
    const char* at = static_cast<const char*>(p);
    for (AsgBlockKind kind : kKinds) {
        for (const AsgBlock& block : state->blocks(kind)) {
            if (block.isEmpty) continue;
            const uint64_t size = block.subAlloc->totalSize();
            if (at >= block.buffer && at <= block.buffer + size &&
                n <= static_cast<uint64_t>(block.buffer + size - at)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Small transfer buffers keep a restorable context within a few pages of input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    getAsgSettings().perContextBufferSize = 4096;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FakeAddressSpaceMonitor* monitor = new FakeAddressSpaceMonitor(64ull << 20);
    asgSetControlOps(addressSpaceDeviceOps());
    AsgConsumerHooks hooks;
    int consumers = 0;
    hooks.create = [&consumers](asg_context, tavoro::base::Stream*, ConsumerCallbacks, uint32_t,
                                uint32_t, std::optional<std::string>) -> ConsumerHandle {
        ++consumers;
        return &consumers;
    };
    hooks.destroy = [&consumers](ConsumerHandle) { --consumers; };
    asgInstallConsumerHooks(hooks);
    AsgGlobalState* state = AsgGlobalState::get();

    MemStream stream = nimbrel::fuzz::memStreamOf(data, size);
    if (!state->load(&stream)) {
        for (AsgBlockKind kind : kKinds) {
            if (!state->blocks(kind).empty()) fail("a failed load left blocks");
        }
        if (monitor->regionPieceCount() != 0 || monitor->mappingCount() != 0 ||
            monitor->hostMemoryCount() != 0) {
            fail("a failed load left memory with the monitor");
        }
        asgInstallConsumerHooks({});
        return 0;
    }
    for (AsgBlockKind kind : kKinds) {
        for (const AsgBlock& block : state->blocks(kind)) {
            if (block.isEmpty) continue;
            if (!block.buffer || !block.subAlloc) fail("a loaded block has no memory");
            nimbrel::fuzz::checkSubAllocatorTiles(*block.subAlloc, kWho);
        }
    }
    // What was loaded saves, loads and saves again to the same bytes.
    const std::vector<char> first = savedBytes(state);
    {
        MemStream again;
        again.write(first.data(), first.size());
        if (!state->load(&again)) fail("a loaded state does not load back");
        if (savedBytes(state) != first) fail("a loaded state saves differently");
    }

    {
        std::vector<std::unique_ptr<AddressSpaceGraphicsContext>> contexts;
        while (stream.unreadBytes() > 0 && contexts.size() < 4) {
            AddressSpaceCreateInfo info;
            info.fromSnapshot = true;
            auto context = std::make_unique<AddressSpaceGraphicsContext>(info);
            if (!context->load(&stream)) {
                if (context->hasMemory()) fail("a failed context load kept memory");
                break;
            }
            if (!context->hasMemory()) {
                // Saved as it was made: without memory, failing every ping.
                AddressSpaceDevicePingInfo ping{0, 0, AsgPingGetRing};
                context->handlePing(&ping);
                if (ping.metadata != kAddressSpacePingFailed) {
                    fail("a loaded context without memory answers its ring ping");
                }
                contexts.push_back(std::move(context));
                continue;
            }
            const asg_context& host = context->hostContext();
            if (!insideABlock(state, host.to_host, AddressSpaceGraphicsContext::kRingStorageSize) ||
                !insideABlock(state, host.buffer, host.buffer_size)) {
                fail("a loaded context's rings lie outside the blocks");
            }
            AddressSpaceDevicePingInfo ping{0, 0, AsgPingGetRing};
            context->handlePing(&ping);
            // The answer is the ring allocation, which the record may have made larger than
            // the rings.
            if (ping.size < AddressSpaceGraphicsContext::kRingStorageSize ||
                !insideABlock(state, host.to_host, ping.size)) {
                fail("a loaded context does not answer its ring ping with its rings");
            }
            contexts.push_back(std::move(context));
        }
    }
    if (consumers != 0) fail("destroyed contexts left consumers");
    asgClearAll();
    if (monitor->regionPieceCount() != 0 || monitor->mappingCount() != 0 ||
        monitor->hostMemoryCount() != 0) {
        fail("a cleared state left memory with the monitor");
    }
    asgInstallConsumerHooks({});
    return 0;
}
