// A shared ring, inline or through a view over a buffer of any size, driven by a script of
// transfers from both sides and of guest writes to its positions. Whatever the positions say,
// every count stays within the ring and every copy within its data (ASan checks the copies). While
// the positions are only moved by the transfers, the bytes read are the bytes written, in order.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "host-common/SharedRing.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "shared_ring_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    auto ring = std::make_unique<shared_ring>();
    std::memset(ring.get(), 0, sizeof(shared_ring));
    const bool withView = in.ConsumeBool();
    std::vector<uint8_t> buffer;
    shared_ring_view view{};
    const shared_ring_view* v = nullptr;
    if (withView) {
        buffer.resize(in.ConsumeIntegralInRange<uint32_t>(1, 1u << 16));
        shared_ring_init_with_view(ring.get(), &view, buffer.data(),
                                   static_cast<uint32_t>(buffer.size()));
        if (view.size == 0 || view.size > buffer.size() || (view.size & view.mask) != 0) {
            fail("the view is not a power of two inside its buffer");
        }
        v = &view;
    } else {
        shared_ring_init(ring.get());
    }
    const uint32_t mask = v ? v->mask : 2047;
    std::deque<uint8_t> model;  // bytes written and not yet read, while positions are honest
    bool honest = true;
    std::vector<uint8_t> scratch;
    uint8_t next = 0;

    while (in.remaining_bytes() > 0) {
        const uint32_t readable = shared_ring_available_read(ring.get(), v);
        const uint32_t writable = shared_ring_available_write(ring.get(), v);
        if (readable > mask || writable > mask || readable + writable != mask) {
            fail("occupancy outside the ring");
        }
        if (honest && readable != model.size()) fail("readable bytes differ from those written");
        const uint32_t step = in.ConsumeIntegralInRange<uint32_t>(0, 2 * (mask + 1));
        const uint32_t steps = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: {  // producer
                scratch.resize(size_t(step) * steps);
                for (uint8_t& b : scratch) b = next++;
                const long done = v ? shared_ring_view_write(ring.get(), v, scratch.data(), step,
                                                             steps)
                                    : shared_ring_write(ring.get(), scratch.data(), step, steps);
                if (done < 0 || done > steps) fail("write reports more steps than asked");
                if (uint64_t(done) * step > writable) fail("write moved more than fitted");
                if (honest) {
                    model.insert(model.end(), scratch.begin(),
                                 scratch.begin() + static_cast<long>(done * step));
                }
                break;
            }
            case 1: {  // consumer
                scratch.assign(size_t(step) * steps, 0);
                const long done = v ? shared_ring_view_read(ring.get(), v, scratch.data(), step,
                                                            steps)
                                    : shared_ring_read(ring.get(), scratch.data(), step, steps);
                if (done < 0 || done > steps) fail("read reports more steps than asked");
                const size_t got = size_t(done) * step;
                if (got > readable) fail("read moved more than was readable");
                if (honest) {
                    for (size_t i = 0; i < got; ++i) {
                        if (scratch[i] != model.front()) fail("bytes read differ from those written");
                        model.pop_front();
                    }
                }
                break;
            }
            case 2: {  // peek
                scratch.assign(step, 0);
                const int r = shared_ring_copy_contents(ring.get(), v, step, scratch.data());
                if ((r == 0) != (step <= readable)) fail("copy_contents disagrees with readable");
                if (r == 0 && honest) {
                    for (uint32_t i = 0; i < step; ++i) {
                        if (scratch[i] != model[i]) fail("peeked bytes differ");
                    }
                }
                break;
            }
            case 3: {  // skip, from either side
                const bool readSide = in.ConsumeBool();
                const long done = readSide ? shared_ring_advance_read(ring.get(), step, steps)
                                           : shared_ring_advance_write(ring.get(), step, steps);
                if (done < 0 || done > steps) fail("advance reports more steps than asked");
                // Skips go by the inline ring's occupancy; the model follows only that ring.
                if (v || !readSide) {
                    honest = false;  // skipped-over bytes are whatever was there
                } else if (honest) {
                    if (size_t(done) * step > model.size()) fail("advance skipped unread bytes");
                    model.erase(model.begin(), model.begin() + static_cast<long>(done * step));
                }
                break;
            }
            case 4:  // the guest rewrites a position
                if (in.ConsumeBool()) {
                    __atomic_store_n(&ring->write_pos, in.ConsumeIntegral<uint32_t>(),
                                     __ATOMIC_RELEASE);
                } else {
                    __atomic_store_n(&ring->read_pos, in.ConsumeIntegral<uint32_t>(),
                                     __ATOMIC_RELEASE);
                }
                honest = false;
                break;
            case 5: {  // bounded waits never outlast their timeout
                const bool ok = in.ConsumeBool() ? shared_ring_wait_read(ring.get(), v, step, 0)
                                                 : shared_ring_wait_write(ring.get(), v, step, 0);
                (void)ok;
                break;
            }
            case 6: {  // whole transfers give up on the abort word
                const uint32_t abortWord = 1;
                scratch.assign(step, 0);
                if (in.ConsumeBool()) {
                    shared_ring_write_fully_with_abort(ring.get(), v, scratch.data(), step, 1,
                                                       &abortWord);
                } else {
                    shared_ring_read_fully_with_abort(ring.get(), v, scratch.data(), step, 1,
                                                      &abortWord);
                }
                honest = false;
                break;
            }
        }
    }
    return 0;
}
