#pragma once

// A guest's Vulkan connection on the road every guest's bytes take, inside this process: the
// guest's bytes go into a render channel in writes of at most kGuestWriteBytes, the channel's
// render thread reads them into its read buffer and decodes them with the production Vulkan
// decoder, each pass under the health monitor's watchdog, with the API stream logger, the
// metrics logger and the guest process's sequence counter; replies come back through the
// channel. The decoder works on this process's Vulkan emulation and decoder state, so handles
// made on the caller's thread are the render thread's too.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/System.h"
#include "stream-servers/ProcessResources.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/FakeRenderNeighbours.h"
#include "tests/support/VkGuestEncoder.h"

namespace nimbrel::bench {

// The most a guest hands the host in one write: what its stream buffers before it flushes.
inline constexpr size_t kGuestWriteBytes = 64 * 1024;

// The render threads' neighbours, installed once for the process: the production Vulkan decoder,
// the frame buffer's health monitor, a GL part that decodes nothing, no call log.
inline nimbrel::testing::FakeRenderThreadServices& vkRenderServices() {
    static nimbrel::testing::FakeRenderThreadServices* services = [] {
        auto* made = new nimbrel::testing::FakeRenderThreadServices();
        made->log.setKeepCalls(false);
        made->fb.enableHealthMonitor();
        made->vulkan = true;
        made->vkDecoderFactory = [] { return makeVulkanDecoder(zandle_vk::findVkCommand); };
        return made;
    }();
    return *services;
}

// One connection of its own guest process: the channel, its handshake and the process id sent.
class VkChannelGuest {
public:
    VkChannelGuest() : mPuid(nextPuid()) {
        nimbrel::testing::FakeRenderThreadServices& services = vkRenderServices();
        channel = std::make_unique<cindra::RenderChannelImpl>();
        services.fb.addProcessResources(mPuid);
        resources = services.fb.getProcessResources(mPuid);
        std::vector<char> first(4, 0);
        const std::vector<char> puid = nimbrel::testing::makeRcSetPuidPacket(mPuid);
        first.insert(first.end(), puid.begin(), puid.end());
        ok = true;
        ok = write(first.data(), first.size());
    }
    ~VkChannelGuest() {
        channel->stopFromHost();
        channel.reset();
        vkRenderServices().fb.takeProcessResources(mPuid);
    }
    VkChannelGuest(const VkChannelGuest&) = delete;
    VkChannelGuest& operator=(const VkChannelGuest&) = delete;

    // Copies the bytes into the channel, a write per kGuestWriteBytes, waiting while it is full.
    bool write(const void* data, size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (ok && size > 0) {
            const size_t n = std::min(size, kGuestWriteBytes);
            cindra::ChannelBuffer buffer;
            buffer.resize(n);
            std::memcpy(buffer.data(), p, n);
            cindra::RenderChannel::IoResult result;
            while ((result = channel->tryWrite(std::move(buffer))) ==
                   cindra::RenderChannel::IoResult::TryAgain) {
                std::this_thread::yield();
            }
            ok = result == cindra::RenderChannel::IoResult::Ok;
            p += n;
            size -= n;
        }
        return ok;
    }
    // `size` reply bytes, or fewer once the connection failed (30 s at most).
    std::vector<uint8_t> read(size_t size) {
        while (ok && mPending.size() < size) {
            cindra::ChannelBuffer buffer;
            ok = channel->readWithDeadline(&buffer, tavoro::base::monotonicUs() + 30'000'000) ==
                 cindra::RenderChannel::IoResult::Ok;
            mPending.insert(mPending.end(), buffer.begin(), buffer.end());
        }
        const size_t n = std::min(size, mPending.size());
        std::vector<uint8_t> out(mPending.begin(), mPending.begin() + n);
        mPending.erase(mPending.begin(), mPending.begin() + n);
        return out;
    }

    // Waits (10 s at most) until the render thread has decoded the guest's packets up to sequence
    // number `last`, so that what was sent last is done before the connection closes.
    bool drain(uint32_t last) {
        const uint64_t deadline = tavoro::base::monotonicUs() + 10'000'000;
        while (resources && resources->sequenceNumber.load() < last) {
            if (tavoro::base::monotonicUs() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::unique_ptr<cindra::RenderChannelImpl> channel;
    // The process's record: its sequence counter is the one the render thread orders by.
    std::shared_ptr<ProcessResources> resources;
    bool ok = false;

private:
    static uint64_t nextPuid() {
        static std::atomic<uint64_t> sNext{0x7e57'0000};
        return ++sNext;
    }

    const uint64_t mPuid;
    std::vector<uint8_t> mPending;
};

// A guest encoder's transport over a byte stream (write(data, size) and read(size) giving the
// bytes), buffering as a guest's stream does: what the encoder sends goes out when a reply is
// read, when kGuestWriteBytes have gathered, and at the end.
template <class Stream>
class BufferedVkTransport : public nimbrel::testing::VkGuestTransport {
public:
    explicit BufferedVkTransport(Stream& stream) : mStream(stream) {}
    ~BufferedVkTransport() override { flush(); }
    bool send(const uint8_t* packet, size_t size) override {
        mPending.insert(mPending.end(), packet, packet + size);
        mAsked = true;
        return mPending.size() < kGuestWriteBytes || flush();
    }
    bool receive(void* out, size_t size) override {
        if (mAsked) ++roundTrips;
        mAsked = false;
        if (!flush()) return false;
        const std::vector<uint8_t> got = mStream.read(size);
        if (got.size() != size) return false;
        std::memcpy(out, got.data(), size);
        return true;
    }
    bool flush() {
        if (mPending.empty()) return true;
        const bool written = mStream.write(mPending.data(), mPending.size());
        mPending.clear();
        return written;
    }

    // The times the guest waited for a reply to what it had sent: each a round trip to the render
    // thread and back.
    uint64_t roundTrips = 0;

private:
    Stream& mStream;
    std::vector<uint8_t> mPending;
    bool mAsked = false;  // sent since the last reply
};

}  // namespace nimbrel::bench
