// Guest commands that name live objects, through the Vulkan packet loop and its command cases
// on lavapipe. Each input starts with the objects of VkFuzzObjects.h (an instance, its device
// and queue, memory with a buffer and an image bound to it, a sampler, a descriptor set layout,
// pool and set, a command pool with a recording and an idle command buffer, a fence and a
// semaphore), made through the decoder state's handlers; the input's handle slots name them.
//
// Input: that of the stub decoder's target, whose seeds this one copies: {u8 flags, stream
// bytes}, flag bit 0 for sequence numbers, bit 1 for a snapshot replay, bits 2 to 4 the stream
// feature bits. The mutator keeps the packets whole: it changes the parameters of one packet
// (and sets its length to match), points a handle slot at another object, or repeats, drops or
// swaps packets, so that what reaches the command cases is a command on the live objects rather
// than a framing fault. An input it cannot split into packets is mutated as bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/VkFuzzObjects.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// Device memory is the guest's to size and the driver reserves it without touching it: an
// allocation no process can have fails as the driver expects, instead of ending the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using nimbrel::fuzz::kSnapshotLoad;
constexpr size_t kPacketHeader = 8;

// One packet of an input: its opcode and what follows the header (sequence number, if any, and
// parameters).
struct Packet {
    uint32_t opcode;
    std::vector<uint8_t> body;
};

// The packets of `data` after the flags byte; false when the stream does not split into whole
// packets (a snapshot replay's handle list ahead of them, a length past the end).
bool split(const uint8_t* data, size_t size, std::vector<Packet>* packets) {
    if (size < 1 || (data[0] & kSnapshotLoad)) return false;
    size_t at = 1;
    while (at < size) {
        if (size - at < kPacketHeader) return false;
        uint32_t opcode, length;
        std::memcpy(&opcode, data + at, 4);
        std::memcpy(&length, data + at + 4, 4);
        if (length < kPacketHeader || length > size - at) return false;
        packets->push_back(
            {opcode, std::vector<uint8_t>(data + at + kPacketHeader, data + at + length)});
        at += length;
    }
    return !packets->empty();
}

size_t join(uint8_t flags, const std::vector<Packet>& packets, uint8_t* out, size_t maxSize) {
    size_t at = 0;
    if (maxSize < 1) return 0;
    out[at++] = flags;
    for (const Packet& p : packets) {
        const size_t length = kPacketHeader + p.body.size();
        if (length > maxSize - at) break;
        const uint32_t length32 = static_cast<uint32_t>(length);
        std::memcpy(out + at, &p.opcode, 4);
        std::memcpy(out + at + 4, &length32, 4);
        if (!p.body.empty()) std::memcpy(out + at + kPacketHeader, p.body.data(), p.body.size());
        at += length;
    }
    return at;
}

// Points one of the packet's handle slots at another object; false when it has none.
bool repoint(Packet& p, std::minstd_rand& rng) {
    std::vector<size_t> slots;
    for (size_t i = 0; i + 8 <= p.body.size(); ++i) {
        uint64_t value;
        std::memcpy(&value, p.body.data() + i, 8);
        if ((value & ~uint64_t{0xff}) == nimbrel::fuzz::kHandleMark) slots.push_back(i);
    }
    if (slots.empty()) return false;
    p.body[slots[rng() % slots.size()]] = static_cast<uint8_t>(rng());
    return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    std::minstd_rand rng(seed);
    std::vector<Packet> packets;
    if (rng() % 16 == 0 || !split(data, size, &packets)) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    Packet& p = packets[rng() % packets.size()];
    switch (rng() % 8) {
        case 0:
            if (repoint(p, rng)) break;
            [[fallthrough]];
        default: {  // the parameters of one packet
            const size_t room = maxSize - std::min(maxSize, size - p.body.size());
            const size_t keep = p.body.size();
            p.body.resize(std::max(keep, room));
            p.body.resize(LLVMFuzzerMutate(p.body.data(), keep, p.body.size()));
            break;
        }
        case 1:  // the same command again
            packets.insert(packets.begin() + (rng() % (packets.size() + 1)), Packet(p));
            break;
        case 2:  // one command fewer
            if (packets.size() > 1) packets.erase(packets.begin() + (&p - packets.data()));
            break;
        case 3:  // two commands the other way round
            std::swap(p, packets[rng() % packets.size()]);
            break;
    }
    return join(data[0], packets, data, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nimbrel::fuzz::runInput(data, size);
    return 0;
}
