// Address-space-graphics contexts answering pings that the input writes, as a guest driver fills
// its ping records: any request code, size and address, on classic and virtio-gpu contexts that
// come and go, with the monitor refusing memory at times. Beyond "no crash": a context's ring and
// buffer answers never change and point at its own memory as the monitor maps it, the version
// never rises, a context starts at most one consumer, unknown codes leave the record as written,
// and only a context without memory answers with all ones.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AsgGlobalState.h"
#include "host-common/AsgSettings.h"
#include "host-common/AddressSpaceDevice.h"
#include "tests/support/FakeAddressSpaceMonitor.h"

namespace {

using namespace tavoro::emulation;
using namespace tavoro::emulation::asg;
using nimbrel::testing::FakeAddressSpaceMonitor;

// Aborting is what makes a broken check a finding: the fuzzer keeps the input that led to the
// abort, and the message on stderr names the rule.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "asg_ping_fuzzer: %s\n", what);
    std::abort();
}

// Counts the consumers alive across all contexts. The hooks capture `this`, so the object has to
// outlive every context that may still call them.
struct Consumers {
    int live = 0;
    AsgConsumerHooks hooks() {
        AsgConsumerHooks h;
        h.create = [this](asg_context, tavoro::base::Stream*, ConsumerCallbacks, uint32_t,
                          uint32_t, std::optional<std::string>) -> ConsumerHandle {
            ++live;
            // One handle serves for all consumers; it only has to be non-null, since the loop
            // below tells a context with a consumer by its non-null handle.
            return this;
        };
        h.destroy = [this](ConsumerHandle) { --live; };
        return h;
    }
};

// Held by pointer: a context must go before the memory it was given.
struct Tracked {
    std::vector<char> external;  // memory a virtio-gpu context was given
    // Declared after `external` so that it is destroyed first, while the memory it was given still
    // exists.
    std::unique_ptr<AddressSpaceGraphicsContext> context;
    // Both offsets hold the first answer plus one, so that 0 can mean "not asked yet" although 0
    // is itself a possible offset.
    uint64_t ringOffset = 0;
    uint64_t bufferOffset = 0;
    bool classic = false;
    // The last version the context answered, starting from the highest one accepted; later answers
    // may only equal it or go below.
    uint32_t version = 1;
};

}  // namespace

// Small transfer buffers keep a restorable context within a few pages of input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    getAsgSettings().perContextBufferSize = 4096;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The monitor and the consumer count live across inputs, so each input has to bring both back
    // to nothing before it returns.
    static FakeAddressSpaceMonitor* monitor = new FakeAddressSpaceMonitor();
    static Consumers* consumers = new Consumers();
    asgSetControlOps(addressSpaceDeviceOps());
    asgInstallConsumerHooks(consumers->hooks());
    {
        // The enclosing scope ends before the final checks, so the contexts still held are
        // destroyed by then.
        std::vector<std::unique_ptr<Tracked>> contexts;
        while (in.remaining_bytes() > 0) {
            const int op = in.ConsumeIntegralInRange<int>(0, 9);
            if (op == 0 || contexts.empty()) {  // a new context
                // At eight contexts the oldest makes room and nothing is created in this turn; a
                // later operation 0 can then add one.
                if (contexts.size() >= 8) {
                    contexts.erase(contexts.begin());
                    continue;
                }
                auto tracked = std::make_unique<Tracked>();
                Tracked& t = *tracked;
                AddressSpaceCreateInfo info;
                info.type = in.ConsumeBool() ? 10 : 0;
                t.classic = info.type == 0;
                // Each kind of memory is refused for one draw in sixteen. Once the input has run
                // out the provider returns the low end of a range, so both are refused then.
                monitor->refuseRegion = in.ConsumeIntegralInRange<int>(0, 15) == 0;
                monitor->refuseHostMemory = in.ConsumeIntegralInRange<int>(0, 15) == 0;
                if (info.type == 10 && in.ConsumeBool()) {
                    t.external.resize(in.ConsumeIntegralInRange<size_t>(1, 12288 + (1u << 20) +
                                                                               8192));
                    info.externalAddr = t.external.data();
                    // The claimed size never exceeds the allocation: with 100 bytes, a draw of 250
                    // gives 250 % 101 = 48. It may be 0 or fall short of the real size.
                    info.externalAddrSize = in.ConsumeBool() ? t.external.size()
                                                             : in.ConsumeIntegral<uint64_t>() %
                                                                   (t.external.size() + 1);
                }
                t.context = std::make_unique<AddressSpaceGraphicsContext>(info);
                // The refusals cover the construction only; left set, they would also reach the
                // pings that follow.
                monitor->refuseRegion = false;
                monitor->refuseHostMemory = false;
                contexts.push_back(std::move(tracked));
                continue;
            }
            if (op == 1) {
                // An empty list was already sent to the creation branch, so size() - 1 cannot wrap
                // here or in the pick below.
                contexts.erase(contexts.begin() +
                               in.ConsumeIntegralInRange<size_t>(0, contexts.size() - 1));
                continue;
            }
            Tracked& t = *contexts[in.ConsumeIntegralInRange<size_t>(0, contexts.size() - 1)];
            AddressSpaceGraphicsContext& context = *t.context;
            // Half of the draws stay among the low codes, as an arbitrary 64-bit value would
            // seldom hit a known request.
            const uint64_t code = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 5)
                                                   : in.ConsumeIntegral<uint64_t>();
            const AddressSpaceDevicePingInfo asked{in.ConsumeIntegral<uint64_t>(),
                                                   in.ConsumeIntegral<uint64_t>(), code};
            AddressSpaceDevicePingInfo ping = asked;
            // Both are read before the ping, because the ping itself may start the consumer.
            const int consumersBefore = consumers->live;
            const bool hadConsumer = context.consumer() != nullptr;
            context.handlePing(&ping);
            // Only the low 32 bits select the request: a code of 0x100000002 counts as request 2,
            // while 0x100000006 is compared as 6.
            const uint32_t request = static_cast<uint32_t>(code);
            // Tested before the memory check, since an unknown code must leave the record alone
            // even on a context without memory, where a known one must fail.
            if (request > AsgPingRestoreConfig) {
                if (ping.phys_addr != asked.phys_addr || ping.size != asked.size ||
                    ping.metadata != asked.metadata) {
                    fail("an unknown request changed the ping record");
                }
                continue;
            }
            if (!context.hasMemory()) {
                if (ping.metadata != kAddressSpacePingFailed) {
                    fail("a context without memory did not fail its ping");
                }
                continue;
            }
            if (ping.phys_addr != asked.phys_addr) fail("a ping changed the guest address");
            switch (request) {
                case AsgPingGetRing:
                case AsgPingGetBuffer: {
                    uint64_t& remembered =
                        request == AsgPingGetRing ? t.ringOffset : t.bufferOffset;
                    const uint64_t expectedSize = request == AsgPingGetRing
                                                      ? AddressSpaceGraphicsContext::kRingStorageSize
                                                      : AsgGlobalState::get()->perContextBufferSize();
                    if (ping.size != expectedSize) fail("a ring or buffer answer has a wrong size");
                    // An offset of 0 is remembered as 1; if a later answer were 4096, 4097 would
                    // not match and the check would fail.
                    if (remembered == 0) remembered = ping.metadata + 1;
                    if (remembered != ping.metadata + 1) fail("a ring or buffer answer changed");
                    // For other contexts the size and the constancy of the answer are all that is
                    // checked; the lookup through the shared region applies to classic ones.
                    if (!t.classic) break;
                    // Classic memory is found by the guest at that offset of the shared region.
                    const asg_context& host = context.hostContext();
                    const void* expected = request == AsgPingGetRing
                                               ? static_cast<const void*>(host.to_host)
                                               : static_cast<const void*>(host.buffer);
                    void* seen = monitor->hostPointerFor(FakeAddressSpaceMonitor::kRegionStart +
                                                         ping.metadata);
                    if (seen != expected) {
                        fail("the guest would not find the context's memory at its offset");
                    }
                    break;
                }
                case AsgPingSetVersion:
                    // A failed request is accepted here and leaves the remembered version as it
                    // was.
                    if (ping.metadata == kAddressSpacePingFailed) break;
                    // The answer's size field carries the version. After an answer of 0, for
                    // example, a later 1 fails.
                    if (ping.size > t.version) fail("the version rose");
                    t.version = static_cast<uint32_t>(ping.size);
                    // No other context runs during this ping, so a changed total can only come
                    // from this one. A context that had no consumer may start its first.
                    if (hadConsumer && consumers->live != consumersBefore) {
                        fail("a context started a second consumer");
                    }
                    break;
                default:
                    if (ping.metadata != 0) fail("notify or restore did not answer 0");
                    break;
            }
        }
    }
    // Consumers have to end with their contexts, or the count would carry over into the next
    // input.
    if (consumers->live != 0) fail("a destroyed context left its consumer");
    // Checked before asgClearAll, so the memory must have been given back by the contexts' own
    // destruction and not by the clearing.
    if (monitor->regionPieceCount() != 0 || monitor->mappingCount() != 0 ||
        monitor->hostMemoryCount() != 0) {
        fail("destroyed contexts left memory with the monitor");
    }
    // The global state is shared by all inputs in the process; clearing it keeps one input's
    // blocks from affecting the next.
    asgClearAll();
    return 0;
}
