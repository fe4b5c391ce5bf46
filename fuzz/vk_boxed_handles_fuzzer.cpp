// The boxed-handle registry under any sequence of operations: boxing, deleting and unboxing
// arbitrary 64-bit values as any type, re-registering recorded values, snapshot lists, the
// mappings and clearing, over a store populated past its fixed range. A value resolves only as
// the type it was boxed as, to the host handle it was boxed with, while it is live.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "fuzz/FuzzOptions.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"

namespace {

using namespace zandle_vk;

struct TypeOps {
    uint16_t tag;
    bool dispatchable;
    uint64_t (*box)(uint64_t host);
    uint64_t (*unbox)(uint64_t boxed);
    void (*del)(uint64_t boxed);
};

#define DISPATCHABLE_OPS(T, tag)                                                               \
    {tag, true,                                                                                \
     [](uint64_t v) {                                                                          \
         return handleToU64(                                                                   \
             VkDecoderGlobalState::get()->new_boxed_##T(handleFromU64<T>(v), nullptr, true));  \
     },                                                                                        \
     [](uint64_t v) { return handleToU64(unbox_##T(handleFromU64<T>(v))); },                   \
     [](uint64_t v) { VkDecoderGlobalState::get()->delete_##T(handleFromU64<T>(v)); }},
#define NON_DISPATCHABLE_OPS(T, tag)                                                           \
    {tag, false,                                                                               \
     [](uint64_t v) { return handleToU64(new_boxed_non_dispatchable_##T(handleFromU64<T>(v))); }, \
     [](uint64_t v) { return handleToU64(unbox_##T(handleFromU64<T>(v))); },                   \
     [](uint64_t v) { delete_##T(handleFromU64<T>(v)); }},

const TypeOps kTypes[] = {NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(DISPATCHABLE_OPS)
                              NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(NON_DISPATCHABLE_OPS)};
constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

class Input {
public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool empty() const { return mAt >= mSize; }
    uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    // Up to `max` bytes of the input, as they stand.
    std::vector<uint8_t> bytes(size_t max) {
        const size_t n = std::min(max, mSize - std::min(mAt, mSize));
        std::vector<uint8_t> out(mData + mAt, mData + mAt + n);
        mAt += n;
        return out;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

[[noreturn]] void fail(const char* what, uint64_t value) {
    fprintf(stderr, "vk_boxed_handles: %s: 0x%llx\n", what, static_cast<unsigned long long>(value));
    abort();
}

// What the registry must hold: boxed value -> (type index, host handle).
struct Live {
    size_t type;
    uint64_t host;
};

void record(std::map<uint64_t, Live>& live, size_t type, uint64_t boxed, uint64_t host) {
    if (boxed == 0) return;
    if (boxedHandleTypeTag(boxed) != kTypes[type].tag) fail("boxed under another tag", boxed);
    if (live.count(boxed)) fail("a live value handed out twice", boxed);
    live[boxed] = Live{type, host};
}

void checkUnbox(const std::map<uint64_t, Live>& live, size_t type, uint64_t value) {
    const uint64_t got = kTypes[type].unbox(value);
    auto it = live.find(value);
    const bool expected = it != live.end() && it->second.type == type;
    if (!expected && got != 0) fail("resolved a value it must not", value);
    if (expected && got != it->second.host) fail("resolved to another host handle", value);
}

// Inputs as long as the loop's 4096 operations take (the long seeds are about 55 KB), unless
// the command line gives a length of its own: left to guess from the corpus, the fuzzer grows
// inputs past the short seeds too slowly to reach the loop's end.
constexpr const char kMaxLength[] = "-max_len=65536";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    nimbrel::fuzz::defaultOption(argc, argv, kMaxLength);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    state->clearCreatedHandlesForSnapshotLoad();
    state->impl()->clear();
    BoxedHandleManager& manager = boxedHandleManager();
    std::map<uint64_t, Live> live;
    std::vector<uint64_t> seen;  // every value handed out, live or not
    Input in(data, size);

    // A populated store: the fixed range full, so overflow values are in play.
    const size_t populate = in.byte() % 2 ? kBoxedHandleFixedCount + 8 : 64;
    for (size_t i = 0; i < populate; ++i) {
        const size_t type = 5 + i % (kTypeCount - 5);
        const uint64_t host = 0x100000 + i;
        const uint64_t boxed = kTypes[type].box(host);
        record(live, type, boxed, host);
        seen.push_back(boxed);
    }

    auto pickValue = [&]() -> uint64_t {
        const uint8_t how = in.byte();
        if (how < 160 && !seen.empty()) {
            uint64_t v = seen[in.u64() % seen.size()];
            if (how >= 128) v ^= uint64_t{1} << (in.byte() % 64);  // a near miss
            return v;
        }
        return in.u64();
    };

    for (int ops = 0; !in.empty() && ops < 4096; ++ops) {
        const size_t type = in.byte() % kTypeCount;
        switch (in.byte() % 8) {
            case 0: {  // box a host handle
                const uint64_t host = in.u64();
                const uint64_t boxed = kTypes[type].box(host);
                record(live, type, boxed, host);
                if (boxed) seen.push_back(boxed);
                break;
            }
            case 1: {  // delete any value as this type
                const uint64_t v = pickValue();
                kTypes[type].del(v);
                auto it = live.find(v);
                if (it != live.end() && it->second.type == type) live.erase(it);
                break;
            }
            case 2:  // unbox any value as this type
                checkUnbox(live, type, pickValue());
                break;
            case 3: {  // register a recorded value again
                const uint64_t v = pickValue();
                BoxedHandleInfo info;
                info.underlying = in.u64();
                const uint64_t got = manager.registerHandle(info, kTypes[type].tag, v);
                if (got != 0 && got != v) fail("registered under another value", got);
                record(live, type, got, info.underlying);
                break;
            }
            case 4: {  // a snapshot list, then creations that take its values
                std::vector<uint8_t> list = in.bytes(in.byte());
                state->setCreatedHandlesForSnapshotLoad(list.data(), list.size());
                for (int i = in.byte() % 4; i >= 0; --i) {
                    const uint64_t host = in.u64();
                    const uint64_t boxed = kTypes[type].box(host);
                    record(live, type, boxed, host);
                    if (boxed) seen.push_back(boxed);
                }
                state->clearCreatedHandlesForSnapshotLoad();
                break;
            }
            case 5: {  // unwrap through the mapping, as the decoder does for structures
                BoxedHandleUnwrapMapping unwrap(state);
                uint64_t values[4], hosts[4];
                for (uint64_t& v : values) v = pickValue();
                unwrap.mapHandlesToU64_VkBuffer(reinterpret_cast<const VkBuffer*>(values), hosts, 4);
                for (int i = 0; i < 4; ++i) {
                    auto it = live.find(values[i]);
                    const bool buffer = it != live.end() && kTypes[it->second.type].tag == Tag_VkBuffer;
                    if (hosts[i] != (buffer ? it->second.host : 0)) fail("unwrapped wrongly", values[i]);
                }
                break;
            }
            case 6:  // a stale or live value kept around, unboxed as every type
                for (size_t t = 0; t < kTypeCount; ++t) checkUnbox(live, t, pickValue());
                break;
            case 7:
                if (in.byte() < 16) {
                    state->impl()->clear();
                    live.clear();
                }
                break;
        }
    }
    // Every live value still resolves to its host handle, as its own type only.
    for (const auto& [boxed, l] : live) checkUnbox(live, l.type, boxed);
    if (manager.reverseCount() > live.size() + populate) fail("reverse entries piled up", 0);
    state->impl()->clear();
    return 0;
}
