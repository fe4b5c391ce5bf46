#pragma once

// A guest's byte stream through an address-space-graphics instance, for tests that drive the
// backend library through its exports.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "host-common/AddressSpaceGraphicsContext.h"
#include "tests/support/AsgGuestRings.h"
#include "tests/support/MonitorHarness.h"
#include "tools/demo/GuestScene.h"

namespace nimbrel::testing {

// A guest's stream through an address-space-graphics instance on a blob: bytes go into the
// instance's transfer buffer by descriptor, each batch announced by a 0x1002 ping; replies come
// back through its from-host ring.
class AsgGuestStream final : public nimbrel::demo::GuestByteStream {
public:
    static constexpr uint32_t kBufferSize = 1 << 20;

    AsgGuestStream(MonitorHarness& m, uint32_t context, uint32_t blob, uint8_t* memory)
        : mLib(m.lib), mContext(context), mBlob(blob) {
        using tavoro::emulation::asg::AddressSpaceGraphicsContext;
        auto* storage = reinterpret_cast<asg_ring_storage*>(memory);
        uint8_t* buffer = memory + AddressSpaceGraphicsContext::kRingStorageSize;
        asg_context c{};
        c.to_host = &storage->to_host;
        c.buffer = buffer;
        c.host_state = &storage->to_host.state;
        c.ring_config = &storage->ring_config;
        c.to_host_large_xfer.ring = &storage->to_host_large_xfer;
        shared_ring_view_init(&c.to_host_large_xfer.view, buffer, kBufferSize);
        c.from_host_large_xfer.ring = &storage->from_host_large_xfer;
        shared_ring_view_init(&c.from_host_large_xfer.view, buffer, kBufferSize);
        c.buffer_size = kBufferSize;
        mRings = std::make_unique<AsgGuestRings>(c);
    }
    bool write(const void* data, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t at = 0; at < size;) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - at, 65536));
            mRings->sendDescriptor(p + at, n);
            at += n;
        }
        uint32_t ping[2] = {0x1002, mBlob};
        if (mLib.stream_renderer_submit_cmd(ping, mContext, 2) != 0) error = "the ping was refused";
        return error.empty();
    }
    std::vector<uint8_t> read(size_t size) override {
        const std::vector<char> reply = mRings->readReply(static_cast<uint32_t>(size));
        return std::vector<uint8_t>(reply.begin(), reply.end());
    }

private:
    nimbrel::demo::BackendLibrary& mLib;
    uint32_t mContext;
    uint32_t mBlob;
    std::unique_ptr<AsgGuestRings> mRings;
};

}  // namespace nimbrel::testing
