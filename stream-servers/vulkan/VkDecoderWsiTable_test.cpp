// Every debug, window-system, ray-tracing and vendor command, sent by the guest encoder with
// zeroed arguments (null handles but the first, counts 0, zeroed structures) and decoded by the
// decoder on lavapipe: each answers exactly the layout the encoder reads, the connection stays
// in step and the process lives.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"
#include "tests/support/VkWsiCommandRows.h"

namespace {

using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::vkGuestDispatch;

// Each packet decoded at once by this thread's decoder; the replies kept for the encoder.
struct LoopbackTransport : nimbrel::testing::VkGuestTransport {
    explicit LoopbackTransport(std::atomic<uint32_t>* sequence)
        : decoder(makeVulkanDecoder(zandle_vk::findVkCommand)), sequence(sequence) {
        context.gfxApiLogger = &streamLogger;
    }
    bool send(const uint8_t* packet, size_t size) override {
        buffer.assign(packet, packet + size);
        const uint64_t used = decoder->decode(buffer.data(), buffer.size(), &io, sequence, context);
        reply.insert(reply.end(), io.written.begin(), io.written.end());
        io.written.clear();
        return used == size;
    }
    bool receive(void* out, size_t size) override {
        if (reply.size() - at < size) return false;
        std::memcpy(out, reply.data() + at, size);
        at += size;
        return true;
    }
    // Reply bytes no entry read.
    size_t unread() const { return reply.size() - at; }
    void forget() {
        reply.clear();
        at = 0;
    }
    std::unique_ptr<VulkanDecoder> decoder;
    std::atomic<uint32_t>* sequence;
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};
    VkDecoderContext context{};
    nimbrel::testing::MemoryIOStream io;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> reply;
    size_t at = 0;
};

// The arguments of one call: the first dispatchable handle the test's, every other handle null,
// every pointer the same zeroed block, every value 0.
struct ZeroArguments {
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkQueue queue;
    alignas(16) uint8_t block[1 << 16];

    template <class T>
    T get() {
        if constexpr (std::is_same_v<T, VkInstance>) {
            return instance;
        } else if constexpr (std::is_same_v<T, VkPhysicalDevice>) {
            return physicalDevice;
        } else if constexpr (std::is_same_v<T, VkDevice>) {
            return device;
        } else if constexpr (std::is_same_v<T, VkQueue>) {
            return queue;
        } else if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(block);
        } else {
            return T{};
        }
    }
    template <class R, class... A>
    void call(R (*entry)(A...)) {
        std::memset(block, 0, sizeof(block));
        if constexpr (std::is_void_v<R>) {
            entry(get<A>()...);
        } else {
            (void)entry(get<A>()...);
        }
    }
};

struct Entry {
    const char* name;
    bool encoded;   // the guest encoder carries it
    std::function<void(ZeroArguments&)> call;
};

std::vector<Entry> entries() {
    std::vector<Entry> out;
#define NIMBREL_WSI_ENTRY(name)                                         \
    out.push_back({#name, vkGuestDispatch().name != nullptr,            \
                   [](ZeroArguments& a) { a.call(vkGuestDispatch().name); }});
    NIMBREL_WSI_COMMANDS(NIMBREL_WSI_ENTRY)
#undef NIMBREL_WSI_ENTRY
    return out;
}

TEST(VkDecoderWsiTableTest, EveryCommandAnswersItsWholeLayoutAndTheStreamStaysInStep) {
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
    nimbrel::test::CommandHarness h;
    if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    std::atomic<uint32_t> counter{0};
    nimbrel::testing::VkGuestProcess process;
    LoopbackTransport transport(&counter);
    VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);

    auto args = std::make_unique<ZeroArguments>();
    args->instance = h.instance;
    args->physicalDevice = h.physicalDevice(h.instance);
    args->device = h.device;
    args->queue = h.queue;
    const std::vector<Entry> all = entries();
    EXPECT_EQ(all.size(), 118u);
    size_t carried = 0;
    for (const Entry& e : all) {
        SCOPED_TRACE(e.name);
        if (!e.encoded) continue;   // by hand below
        transport.forget();
        e.call(*args);
        ASSERT_TRUE(encoder.ok()) << e.name << ": the reply was short or the packet not taken";
        EXPECT_EQ(transport.unread(), 0u) << e.name << ": reply bytes left over";
        // The connection is still in step: a plain command after it answers.
        transport.forget();
        ASSERT_EQ(vkGuestDispatch().vkDeviceWaitIdle(h.device), VK_SUCCESS) << e.name;
        ++carried;
    }
    // The host-only commands the guest encoder does not carry (Win32 and WinRT types), by hand:
    // each refused with its whole reply, the result last.
    using Bytes = nimbrel::testing::VkWireBytes;
    for (const nimbrel::testing::WsiHostOnlyPacket& c :
         nimbrel::testing::wsiHostOnlyPackets(h.instance, args->physicalDevice, h.device)) {
        SCOPED_TRACE(c.name);
        transport.forget();
        const uint32_t number = process.nextSequence();
        Bytes packet;
        packet.u32(c.opcode).u32(static_cast<uint32_t>(12 + c.params.b.size())).u32(number);
        packet.raw(c.params.b.data(), c.params.b.size());
        ASSERT_TRUE(transport.send(packet.b.data(), packet.b.size()));
        ASSERT_EQ(transport.reply.size(), c.replySize);
        int32_t last = 0;
        std::memcpy(&last, transport.reply.data() + c.replySize - 4, 4);
        EXPECT_EQ(last, c.result ? VK_ERROR_EXTENSION_NOT_PRESENT : 0);
        transport.forget();
        ASSERT_EQ(vkGuestDispatch().vkDeviceWaitIdle(h.device), VK_SUCCESS);
        ++carried;
    }
    EXPECT_EQ(carried, all.size());
}

}  // namespace
