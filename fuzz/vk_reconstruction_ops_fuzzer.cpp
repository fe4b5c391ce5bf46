// The snapshot's reconstruction under any sequence of recording operations with arbitrary
// handle values, counts and records: adds, parent links, records, created handles,
// modifications, removals and saves. Nothing may crash or grow without bound, and every save
// must read back as a well-formed snapshot.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream-servers/vulkan/VkReconstruction.h"

namespace {

// Hands out the fuzz bytes in order. Past the end, reads give 0 rather than fail, so an operation
// cut short by the end of the input still runs, with zeros for what is missing.
class Input {
public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool done() const { return mPos >= mSize; }
    uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    // The first byte read ends up highest; if a single byte 01 is left, the result is
    // 0x0100000000000000.
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    zandle_vk::VkReconstruction r;
    // Handle values: mostly from a small set (so that the operations meet), sometimes any.
    std::vector<uint64_t> known = {0};
    // The 0 entry keeps the modulo picks below from dividing by zero and lets an operation name an
    // API before one was created.
    std::vector<uint64_t> apis = {0};
    // The first byte picks the source. Below 200 it reuses a known handle: 7 with three known
    // gives index 1. From 200 to 229 only bits 48-55 and 0-7 can be set; from 230 on, eight bytes
    // fill all 64 bits. New values join the list for later reuse.
    auto handle = [&] {
        const uint8_t b = in.byte();
        if (b < 200) return known[b % known.size()];
        const uint64_t v = b < 230 ? ((uint64_t{in.byte()} << 48) | in.byte()) : in.u64();
        known.push_back(v);
        return v;
    };
    auto handles = [&](std::vector<uint64_t>& out) {
        out.clear();
        const uint8_t n = in.byte() % 6;
        for (uint8_t i = 0; i < n; ++i) out.push_back(handle());
    };
    std::vector<uint64_t> hs;
    while (!in.done()) {
        const uint8_t op = in.byte() % 9;
        handles(hs);
        const uint32_t count = static_cast<uint32_t>(hs.size());
        // An even flag byte passes a null array with a count that can still be up to 5. Otherwise
        // p points into hs, which stays unchanged until the next round refills it.
        const uint64_t* p = in.byte() & 1 ? hs.data() : nullptr;
        switch (op) {
            case 0:
                r.addHandles(p, count);
                break;
            case 1:
                r.addHandleDependency(p, count, handle());
                break;
            case 2: {
                const uint64_t api = r.createApiInfo();
                std::vector<uint8_t> bytes(in.byte());
                r.setApiTrace(api, 20000 + in.byte(), bytes.data(), bytes.size());
                apis.push_back(api);
                break;
            }
            case 3:
                r.forEachHandleAddApi(p, count, apis[in.byte() % apis.size()]);
                break;
            case 4:
                r.setCreatedHandlesForApi(apis[in.byte() % apis.size()], p, count);
                break;
            case 5:
                r.forEachHandleAddModifyApi(p, count, apis[in.byte() % apis.size()]);
                break;
            case 6:
                r.removeHandles(p, count);
                break;
            case 7:
                r.forEachHandleDeleteApi(p, count);
                break;
            case 8: {
                const zandle_vk::VkReconstruction::Saved saved = r.saveBuffers();
                if (!zandle_vk::VkReconstruction::checkSaved(saved.handles, saved.packets)) {
                    __builtin_trap();
                }
                break;
            }
        }
    }
    // Checks the final state too, so an input with no save operation, even an empty one, still has
    // one save verified.
    const zandle_vk::VkReconstruction::Saved saved = r.saveBuffers();
    if (!zandle_vk::VkReconstruction::checkSaved(saved.handles, saved.packets)) __builtin_trap();
    return 0;
}
