// The debug, window-system, ray-tracing and vendor command cases of the Vulkan decoder, one
// packet at a time on lavapipe, with the driver's entries replaced where a test watches what the
// driver is given. Replies are read back field by field from the wire rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/BumpPool.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkDecoderHandDebug.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VkCommandFrame;
using zandle_vk::VkCommandOutcome;
using Bytes = nimbrel::testing::VkWireBytes;
using Dispatch = zandle_vk::VulkanDispatch;

// One packet through its case, as the packet loop runs it; the reply read back in order.
struct Rig {
    // The feature-bit object comes first so that both streams are constructed while it is alive.
    // It is a local, so it ends with the constructor, and run() works on streams that were set up
    // under those bits.
    Rig() {
        nimbrel::testing::ScopedVulkanStreamFeatureBits bits(1);   // optional strings: marker
        readStream = std::make_unique<zandle_vk::VulkanMemReadingStream>();
        replyStream = std::make_unique<zandle_vk::VulkanStream>(&io);
    }

    // Builds a full frame around one parameter block and calls the decode function found for the
    // opcode. It first clears the reply bytes and the read position, so a test must read what it
    // needs from one reply before it sends the next packet. The streams, mappings and pool are
    // members and are shared by all the packets of a test.
    VkCommandOutcome run(uint32_t opcode, const Bytes& params) {
        const zandle_vk::VkCommandEntry* entry = zandle_vk::findVkCommand(opcode);
        // ASSERT_NE can't be used here, because it returns without a value and this function
        // returns an outcome. The failure is recorded with the opcode, and the explicit return
        // below keeps the null entry from being called.
        EXPECT_NE(entry, nullptr) << opcode;
        if (!entry) return VkCommandOutcome::Framing;
        io.written.clear();
        at = 0;
        // The parameters are copied into a member because the read stream and the frame are handed
        // raw pointers into them. A caller may pass a temporary, and the bytes must stay in place
        // for the whole decode.
        packet = params.b;
        readStream->setBuf(packet.data(), packet.size());
        readStream->beginTrace();
        readStream->setHandleMapping(&unwrap);
        VkCommandFrame frame;
        frame.readStream = readStream.get();
        frame.replyStream = replyStream.get();
        frame.unwrapMapping = &unwrap;
        frame.createMapping = &create;
        frame.decoderPool = &pool;
        frame.hostDispatch = vkDispatch(false);
        frame.globalState = state;
        frame.context = &context;
        frame.ioStream = &io;
        frame.opcode = opcode;
        frame.packet = packet.data();
        // The length given to the case is 8 more than the bytes in the buffer, so 24 bytes of
        // parameters are announced as 32. The packet pointer above still addresses the first
        // parameter byte.
        frame.packetLength = static_cast<uint32_t>(8 + packet.size());
        frame.sequence = nullptr;
        // The case gets the address of the flag, not its value, so a test can set `exit` before a
        // run and the wait loops will see it.
        frame.exitRequested = &exit;
        return entry->decode(frame);
    }

    // Reads four reply bytes in the host's own byte order. Results come back as unsigned, so
    // callers cast to int32_t or VkResult before they compare with negative error codes.
    uint32_t u32() {
        uint32_t v = 0;
        take(&v, 4);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        take(&v, 8);
        return v;
    }
    // Reads eight bytes with the most significant first: each step shifts the value up by 8 bits
    // and adds the next byte, so 00 00 00 00 00 00 01 02 gives 0x0102. Deferred operation ids are
    // read this way, while boxed handles are read with u64().
    uint64_t be64() {
        uint8_t b[8] = {};
        take(b, 8);
        uint64_t v = 0;
        for (uint8_t x : b) v = (v << 8) | x;
        return v;
    }
    // Every field reader goes through here. If fewer than `n` bytes remain, it records a failure,
    // zeroes the output and moves to the end of the reply. After u64() on a 4-byte reply, for
    // example, the caller gets 0, left() is 0 and the next read fails as well, but nothing is read
    // past the buffer.
    void take(void* out, size_t n) {
        if (at + n > io.written.size()) {
            ADD_FAILURE() << "reply too short";
            std::memset(out, 0, n);
            at = io.written.size();
            return;
        }
        std::memcpy(out, io.written.data() + at, n);
        at += n;
    }
    // Can't wrap below zero: take() never moves `at` beyond the size, and run() sets it to 0 when
    // it clears the bytes. Tests compare it with 0 to prove that a reply holds no extra fields.
    size_t left() const { return io.written.size() - at; }

    // Must stay declared above `unwrap` and `create`, since members are initialised in declaration
    // order and both mappings are built from this pointer.
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    // Declared before `replyStream`, which keeps a pointer to it. Members are destroyed in reverse
    // order, so the stream goes before the buffer it was built on.
    nimbrel::testing::MemoryIOStream io;
    std::unique_ptr<zandle_vk::VulkanMemReadingStream> readStream;
    std::unique_ptr<zandle_vk::VulkanStream> replyStream;
    zandle_vk::BoxedHandleUnwrapMapping unwrap{state};
    zandle_vk::BoxedHandleCreateMapping create{state};
    tavoro::base::BumpPool pool;
    VkDecoderContext context{};
    std::vector<uint8_t> packet;
    // The position of the next unread reply byte, moved by take() and reset by run().
    size_t at = 0;
    std::atomic<bool> exit{false};   // the render thread asked to end
};

// A guest callback address that must never be called: calling it would end the test.
constexpr uint64_t kGuestCallback = 0xdead0000beefull;

// vkCreateDebugUtilsMessengerEXT's parameters: the instance, the create info with the guest's
// callback and one byte of user data, an allocator, the handle placeholder.
Bytes messengerCreate(VkInstance instance) {
    // Fills in each optional part that the decoder has to drop: a callback address, user data and
    // an allocator. The tests use it to prove that none of the three reaches the driver, so
    // leaving one out here would weaken them without making them fail.
    Bytes p;
    p.handle(instance).head(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    p.u32(0)
        .u32(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
             VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        .u32(VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT)
        .be64(kGuestCallback)
        .be64(0x4000).raw("\x2a", 1);
    // A nonzero marker says that the allocator is present, and a second one says the same of its
    // user data, followed by that one byte. The next five values fill the five function pointers
    // of VkAllocationCallbacks. They are small made-up numbers that could not be called.
    p.be64(0x7000).be64(0x7100).raw("\x01", 1);   // allocator with user data
    p.be64(0x11).be64(0x12).be64(0x13).be64(0x14).be64(0x15);
    p.u64(0);
    return p;
}

// The parameters of vkCreateDebugReportCallbackEXT, again with the guest's callback and one byte
// of user data. The allocator is absent here, so its marker is 0 and none of its fields follow.
Bytes reportCreate(VkInstance instance) {
    Bytes p;
    p.handle(instance).head(VK_STRUCTURE_TYPE_DEBUG_REPORT_CALLBACK_CREATE_INFO_EXT);
    p.u32(VK_DEBUG_REPORT_ERROR_BIT_EXT).be64(kGuestCallback).be64(0x4000).raw("\x2a", 1);
    p.be64(0);   // no allocator
    p.u64(0);
    return p;
}

// A destroy's parameters: the parent, the handle, no allocator.
Bytes handleDestroy(const void* parent, uint64_t handle) {
    // The parent is an untyped pointer so that the same bytes serve children of an instance and of
    // a device. The handle is written as given, so a test can also send a box that has already
    // been dropped.
    Bytes p;
    p.handle(parent).u64(handle).be64(0);
    return p;
}

// vkSubmitDebugUtilsMessageEXT: one message naming `objects` (type, value) pairs.
Bytes submitMessage(VkInstance instance,
                    const std::vector<std::pair<VkObjectType, uint64_t>>& objects) {
    Bytes p;
    p.handle(instance)
        .u32(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        .u32(VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT);
    // From here on the fields follow the order of VkDebugUtilsMessengerCallbackDataEXT. The
    // message text has no presence marker, only a length and its bytes, whereas the optional
    // message id name above it is just a zero marker.
    p.head(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT).u32(0);
    p.be64(0);                                       // pMessageIdName: absent
    p.u32(7);                                        // messageIdNumber
    p.be32(5).raw("hello", 5);                        // pMessage
    p.u32(0).be64(0);                                // queue labels: none
    p.u32(0).be64(0);                                // command-buffer labels: none
    // The count goes out first, then the marker of the array. An empty list must send marker 0,
    // because marker 1 announces that elements follow.
    p.u32(static_cast<uint32_t>(objects.size())).be64(objects.empty() ? 0 : 1);
    for (const auto& [type, value] : objects) {
        // Each element ends in a zero marker for its name. The type and value are sent as the test
        // gave them, so a mismatch between them can be tried on purpose.
        p.head(VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT).u32(type).u64(value).be64(0);
    }
    return p;
}

// The parameters of vkSetDebugUtilsObjectNameEXT. The name is present, so marker 1 is followed by
// the length 4 and four characters without a terminator. The value isn't checked here, which lets
// a test send a box, 0 or a number that no box has.
Bytes objectName(VkDevice device, VkObjectType type, uint64_t value) {
    Bytes p;
    p.handle(device).head(VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT);
    p.u32(type).u64(value).be64(1).be32(4).raw("name", 4);
    return p;
}

// The fixture keeps two instances apart: the harness's own, with its device, and `instance`, which
// has the debug extensions and which a test may destroy. Tests patch a dispatch table in place,
// send packets through `r`, and compare the reply with what the patched entries recorded. Boxes of
// made-up host values are collected in `standIns` and dropped in TearDown.
class VkDecoderWsiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body isn't run, but googletest still calls
        // TearDown, which therefore has to cope with a null `instance`.
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        instance = h.createInstance(VK_API_VERSION_1_1, nullptr,
                                    {"VK_EXT_debug_utils", "VK_EXT_debug_report"});
        if (!instance) GTEST_SKIP() << "no debug extensions on this host";
        // The table that commands on this instance go through, and the one a test patches to watch
        // them. It must not be used once the instance has been destroyed.
        instanceTable = zandle_vk::dispatch_VkInstance(instance);
    }
    void TearDown() override {
        // This runs even if the test body stopped at a failed ASSERT, so the boxes don't leak into
        // the next test through the shared decoder state.
        for (auto& drop : standIns) drop();
        // A test that destroys the instance itself sets the member to null, so that it isn't
        // destroyed a second time here.
        if (instance) h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    }
    // A box of a made-up host value, for a handle Vulkan requires in a command whose driver
    // entry the test replaces; dropped when the test ends.
    template <class T>
    T standIn(T (*box)(T), void (*drop)(T), uint64_t host) {
        // The box function gives the host value a guest handle that the decoder can unbox. No
        // driver object exists behind it, so the handle may only be used in commands whose driver
        // entry is replaced, or which are refused before the driver is called.
        const T boxed = box(reinterpret_cast<T>(uintptr_t{host}));
        // The lambda copies the delete function and the box, since it runs long after this call
        // has returned.
        standIns.push_back([drop, boxed] { drop(boxed); });
        return boxed;
    }
    // Each call makes another box of the same host value 0x6f00 and queues its own drop, so a test
    // that needs one surface twice should keep the returned handle.
    VkSurfaceKHR standInSurface() {
        return standIn(zandle_vk::new_boxed_non_dispatchable_VkSurfaceKHR,
                       zandle_vk::delete_VkSurfaceKHR, 0x6f00);
    }
    VkPipeline standInPipeline() {
        return standIn(zandle_vk::new_boxed_non_dispatchable_VkPipeline,
                       zandle_vk::delete_VkPipeline, 0x6f10);
    }
    // The driver's create (in `table`, not yet applied) makes `host`.
    static void makeDeferredOperationsAs(InPlaceOverrides& table, uint64_t host) {
        // The lambda must capture `host` by value, because it is called after this function has
        // returned. The caller still has to call apply(), which also lets it add further overrides
        // to the same table first.
        table.o.override<&Dispatch::vkCreateDeferredOperationKHR>(
            [host](VkDevice, const VkAllocationCallbacks*, VkDeferredOperationKHR* out) {
                *out = reinterpret_cast<VkDeferredOperationKHR>(uintptr_t{host});
                return VK_SUCCESS;
            });
    }
    // A deferred operation made through the decoder: the id its reply holds.
    uint64_t sendDeferredOperationCreate() {
        // The parameters are the device, a zero marker for the allocator and eight bytes for the
        // result. The reply is 12 bytes: the id, most significant byte first, and then the result.
        // Checks use EXPECT because the function returns a value, so a caller that depends on the
        // id has to check that it isn't 0.
        Bytes create;
        create.handle(h.device).be64(0).be64(0);
        EXPECT_EQ(r.run(zandle_vk::OP_vkCreateDeferredOperationKHR, create),
                  VkCommandOutcome::Done);
        const uint64_t id = r.be64();
        EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
        EXPECT_EQ(r.left(), 0u);
        return id;
    }

    // Owns the emulation, its own instance and device, and the pool used for direct calls to the
    // decoder state. `r` has a pool of its own for the packets.
    CommandHarness h;
    // Constructed with the fixture, which is before SetUp starts the harness, so its pointer to
    // the global state is taken at that point.
    Rig r;
    // Null until SetUp has created it. A test that destroys the instance must set it back to null.
    VkInstance instance = VK_NULL_HANDLE;
    Dispatch* instanceTable = nullptr;
    std::vector<std::function<void()>> standIns;
};

// On the real loader: both creates answer boxes; a message the guest submits reaches the host
// callback (never the guest's address); a destroy removes the box.
TEST_F(VkDecoderWsiTest, MessengerAndReportCallbackAreBoxedAndCallTheHostOnly) {
    // The create info holds the guest's callback address. If it were passed on to the driver, the
    // message submitted further down would jump to it and end the test program.
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateDebugUtilsMessengerEXT, messengerCreate(instance)),
              VkCommandOutcome::Done);
    const uint64_t messenger = r.u64();
    ASSERT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
    EXPECT_EQ(r.left(), 0u);
    ASSERT_NE(zandle_vk::try_unbox_VkDebugUtilsMessengerEXT(
                  reinterpret_cast<VkDebugUtilsMessengerEXT>(messenger)),
              VK_NULL_HANDLE);

    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateDebugReportCallbackEXT, reportCreate(instance)),
              VkCommandOutcome::Done);
    const uint64_t report = r.u64();
    ASSERT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
    EXPECT_NE(zandle_vk::try_unbox_VkDebugReportCallbackEXT(
                  reinterpret_cast<VkDebugReportCallbackEXT>(report)),
              VK_NULL_HANDLE);

    // The count is taken just before the message and compared with "greater than", not with "one
    // more". A messenger and a report callback are both registered by now, so one message may lead
    // to more than one host call.
    const uint64_t before = zandle_vk::vkdebug::hostMessageCount();
    ASSERT_EQ(r.run(zandle_vk::OP_vkSubmitDebugUtilsMessageEXT,
                    submitMessage(instance, {{VK_OBJECT_TYPE_DEVICE,
                                              reinterpret_cast<uintptr_t>(h.device)}})),
              VkCommandOutcome::Done);
    // The command returns nothing in Vulkan, so its packet must leave the reply stream empty.
    // Stray bytes would be read as the start of the next command's reply.
    EXPECT_EQ(r.io.written.size(), 0u);
    EXPECT_GT(zandle_vk::vkdebug::hostMessageCount(), before);

    // The destroy takes the boxed value just as the create's reply gave it. Afterwards the same
    // value must no longer unbox, which shows that the entry is removed and not merely passed on
    // to the driver.
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyDebugUtilsMessengerEXT,
                    handleDestroy(instance, messenger)),
              VkCommandOutcome::Done);
    EXPECT_EQ(zandle_vk::try_unbox_VkDebugUtilsMessengerEXT(
                  reinterpret_cast<VkDebugUtilsMessengerEXT>(messenger)),
              VK_NULL_HANDLE);
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyDebugReportCallbackEXT, handleDestroy(instance, report)),
              VkCommandOutcome::Done);
    EXPECT_EQ(zandle_vk::try_unbox_VkDebugReportCallbackEXT(
                  reinterpret_cast<VkDebugReportCallbackEXT>(report)),
              VK_NULL_HANDLE);
    // run() clears the bytes at each packet, so this speaks for the report callback's destroy
    // alone.
    EXPECT_EQ(r.io.written.size(), 0u);
}

// Replaces both creates with functions that record their arguments and then fail. What the driver
// was given can so be compared directly, without a message having to be raised and without a real
// object being made.
TEST_F(VkDecoderWsiTest, DriverSeesTheHostCallbackNoUserDataAndNoAllocator) {
    // The recorded pointers start as 1, not null. The checks for nullptr below can therefore pass
    // only if the replaced entry ran and really was given null.
    const void* userData = reinterpret_cast<void*>(1);
    const VkAllocationCallbacks* allocator = reinterpret_cast<const VkAllocationCallbacks*>(1);
    PFN_vkDebugUtilsMessengerCallbackEXT callback = nullptr;
    PFN_vkDebugReportCallbackEXT reportCallback = nullptr;
    const void* reportUserData = reinterpret_cast<void*>(1);
    InPlaceOverrides table(instanceTable);
    table.o.override<&Dispatch::vkCreateDebugUtilsMessengerEXT>(
        [&](VkInstance, const VkDebugUtilsMessengerCreateInfoEXT* info,
            const VkAllocationCallbacks* a, VkDebugUtilsMessengerEXT* out) {
            callback = info->pfnUserCallback;
            userData = info->pUserData;
            allocator = a;
            *out = reinterpret_cast<VkDebugUtilsMessengerEXT>(uintptr_t{0x99});
            return VK_ERROR_OUT_OF_HOST_MEMORY;   // nothing to destroy afterwards
        });
    table.o.override<&Dispatch::vkCreateDebugReportCallbackEXT>(
        [&](VkInstance, const VkDebugReportCallbackCreateInfoEXT* info,
            const VkAllocationCallbacks*, VkDebugReportCallbackEXT* out) {
            reportCallback = info->pfnCallback;
            reportUserData = info->pUserData;
            *out = VK_NULL_HANDLE;
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        });
    // Puts the collected overrides into the live table. Until this call the driver's own entries
    // are still the ones being used.
    table.apply();
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateDebugUtilsMessengerEXT, messengerCreate(instance)),
              VkCommandOutcome::Done);
    EXPECT_EQ(callback, &zandle_vk::vkdebug::hostMessengerCallback);
    EXPECT_EQ(userData, nullptr);
    EXPECT_EQ(allocator, nullptr);
    // A failed create answers the driver's bytes, unboxed, and its result.
    EXPECT_EQ(r.u64(), 0x99u);
    // The reply keeps its full layout on failure: the eight handle bytes come first and the error
    // after them, so the guest reads the same number of bytes either way.
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_ERROR_OUT_OF_HOST_MEMORY);
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateDebugReportCallbackEXT, reportCreate(instance)),
              VkCommandOutcome::Done);
    EXPECT_EQ(reportCallback, &zandle_vk::vkdebug::hostReportCallback);
    // The request carried the byte 0x2a as user data. A null pointer here shows that the decoder
    // read past it and dropped it.
    EXPECT_EQ(reportUserData, nullptr);
}

// Object values in name, tag and message structures: the driver gets the host handle; 0 stays 0;
// a value the registry does not hold, or one of another type, refuses without a driver call.
TEST_F(VkDecoderWsiTest, DebugObjectValuesReachTheDriverAsHostHandles) {
    // The guest's box and the host's handle of the same device. The first row of the table sends
    // one and expects the other.
    const uint64_t boxedDevice = reinterpret_cast<uintptr_t>(h.device);
    const uint64_t hostDevice = reinterpret_cast<uintptr_t>(h.hostDevice);
    // Starts with all bits set so that a host value of 0, as expected for the null buffer, can be
    // told from an entry that was never called.
    uint64_t named = ~0ull;
    int calls = 0;
    InPlaceOverrides table(h.vk);
    table.o.override<&Dispatch::vkSetDebugUtilsObjectNameEXT>(
        [&](VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
            ++calls;
            named = info->objectHandle;
            return VK_SUCCESS;
        });
    table.apply();
    // One row per kind of object value. `seen` counts only where `called` is true; the refused
    // rows leave it at 0 and it isn't compared.
    struct Case {
        VkObjectType type;
        uint64_t value;
        bool called;
        uint64_t seen;
    } cases[] = {
        {VK_OBJECT_TYPE_DEVICE, boxedDevice, true, hostDevice},
        {VK_OBJECT_TYPE_BUFFER, 0, true, 0},
        {VK_OBJECT_TYPE_BUFFER, boxedDevice, false, 0},            // another type's box
        {VK_OBJECT_TYPE_BUFFER, 0x0005000000001234ull, false, 0},  // never handed out
        {VK_OBJECT_TYPE_UNKNOWN, boxedDevice, false, 0},
        {VK_OBJECT_TYPE_DEFERRED_OPERATION_KHR, 0x1234, false, 0},
    };
    for (const Case& c : cases) {
        // Both records are reset for each row, otherwise a call from an earlier row could hide a
        // missing one.
        calls = 0;
        named = ~0ull;
        ASSERT_EQ(r.run(zandle_vk::OP_vkSetDebugUtilsObjectNameEXT,
                        objectName(h.device, c.type, c.value)),
                  VkCommandOutcome::Done);
        EXPECT_EQ(calls, c.called ? 1 : 0) << c.type << " " << c.value;
        if (c.called) {
            EXPECT_EQ(named, c.seen);
        }
        // A refusal is still a complete reply of four bytes. The guest gets
        // VK_ERROR_INITIALIZATION_FAILED in place of the driver's result, and the packet itself
        // counts as handled.
        EXPECT_EQ(static_cast<int32_t>(r.u32()),
                  c.called ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED);
        EXPECT_EQ(r.left(), 0u);
    }
}

// Covers the two message commands that name objects, with the driver entries replaced by counters.
// Neither command has a result to return, so a refusal shows only in the counters and never in the
// reply.
TEST_F(VkDecoderWsiTest, MessagesNamingUnknownObjectsNeverReachTheDriver) {
    int submits = 0;
    int reports = 0;
    uint64_t reported = 0;
    InPlaceOverrides table(instanceTable);
    table.o.override<&Dispatch::vkSubmitDebugUtilsMessageEXT>(
        [&](VkInstance, VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
            const VkDebugUtilsMessengerCallbackDataEXT*) { ++submits; });
    table.o.override<&Dispatch::vkDebugReportMessageEXT>(
        [&](VkInstance, VkDebugReportFlagsEXT, VkDebugReportObjectTypeEXT, uint64_t object,
            size_t, int32_t, const char*, const char*) {
            ++reports;
            reported = object;
        });
    table.apply();
    const uint64_t boxedDevice = reinterpret_cast<uintptr_t>(h.device);
    // The first object is a good device box and the second an image value with no box. One bad
    // entry must hold back the whole message, so the count stays 0 although the device alone would
    // have been accepted.
    ASSERT_EQ(r.run(zandle_vk::OP_vkSubmitDebugUtilsMessageEXT,
                    submitMessage(instance, {{VK_OBJECT_TYPE_DEVICE, boxedDevice},
                                             {VK_OBJECT_TYPE_IMAGE, 0x0006000000000777ull}})),
              VkCommandOutcome::Done);
    EXPECT_EQ(submits, 0);
    EXPECT_EQ(r.io.written.size(), 0u);

    // Writes the flags, object type, object value, location, message code, layer prefix and text
    // in the order of vkDebugReportMessageEXT. The location is a size_t and travels as eight bytes
    // with the most significant first; the two strings each carry a length.
    auto report = [&](VkDebugReportObjectTypeEXT type, uint64_t object) {
        Bytes p;
        p.handle(instance).u32(VK_DEBUG_REPORT_ERROR_BIT_EXT).u32(type).u64(object);
        p.be64(42).u32(3).be32(2).raw("ly", 2).be32(3).raw("msg", 3);
        return p;
    };
    ASSERT_EQ(r.run(zandle_vk::OP_vkDebugReportMessageEXT,
                    report(VK_DEBUG_REPORT_OBJECT_TYPE_DEVICE_EXT, boxedDevice)),
              VkCommandOutcome::Done);
    // A known device goes through once, and the driver sees its host handle. This proves that the
    // replaced entry works, so the unchanged count after the buffer value below means a refusal.
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported, reinterpret_cast<uintptr_t>(h.hostDevice));
    ASSERT_EQ(r.run(zandle_vk::OP_vkDebugReportMessageEXT,
                    report(VK_DEBUG_REPORT_OBJECT_TYPE_BUFFER_EXT, 0x0005000000004321ull)),
              VkCommandOutcome::Done);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(r.io.written.size(), 0u);
}

// Ray-tracing pipeline creates of both extensions box each pipeline the driver made, whatever
// the result, and answer null for the others; the guest's destroy takes a box, and what the guest
// leaves goes with its device, each host pipeline destroyed once.
TEST_F(VkDecoderWsiTest, RayTracingCreatesBoxEveryPipelineTheDriverMade) {
    // The test makes a device of its own because it destroys it near the end; the harness's device
    // has to survive for the teardown.
    const VkDevice device = h.createDevice(h.physicalDevice(h.instance));
    ASSERT_NE(device, VK_NULL_HANDLE);
    // Captured by reference in `fill`, so each case can choose what the driver answers without
    // changing the table again.
    VkResult next = VK_SUCCESS;
    // Rises only when a pipeline is made. The five cases take three, two, three, two and two
    // values, so the twelve host handles run from 0x5150 to 0x515b.
    uint64_t made = 0x5150;
    std::vector<uint64_t> destroyed;
    // On anything but success the driver makes the first and the last of three.
    auto fill = [&](uint32_t count, VkPipeline* out) {
        // With three pipelines and a result other than success, indexes 0 and 2 get a value and
        // index 1 gets null. The gap in the middle catches code that stops at the first null or
        // that looks only at the result.
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = next == VK_SUCCESS || i + 1 == count || i == 0
                         ? reinterpret_cast<VkPipeline>(uintptr_t{made++})
                         : VK_NULL_HANDLE;
        }
        return next;
    };
    // An empty table that `table` is pointed at once the device is gone, so that its cleanup has
    // live memory to work on. It is declared first because locals are destroyed in reverse order,
    // and it has to outlive the overrides.
    Dispatch gone{};
    InPlaceOverrides table(zandle_vk::dispatch_VkDevice(device));
    table.o.override<&Dispatch::vkCreateRayTracingPipelinesNV>(
        [&](VkDevice, VkPipelineCache, uint32_t count, const VkRayTracingPipelineCreateInfoNV*,
            const VkAllocationCallbacks*, VkPipeline* out) { return fill(count, out); });
    table.o.override<&Dispatch::vkCreateRayTracingPipelinesKHR>(
        [&](VkDevice, VkDeferredOperationKHR, VkPipelineCache, uint32_t count,
            const VkRayTracingPipelineCreateInfoKHR*, const VkAllocationCallbacks*,
            VkPipeline* out) { return fill(count, out); });
    // Notes the handle and doesn't call the driver, since these pipelines are made-up numbers that
    // a real driver must not be given.
    table.o.override<&Dispatch::vkDestroyPipeline>(
        [&](VkDevice, VkPipeline pipeline, const VkAllocationCallbacks*) {
            destroyed.push_back(reinterpret_cast<uintptr_t>(pipeline));
        });
    table.apply();
    const VkPipelineLayout layout = standIn(zandle_vk::new_boxed_non_dispatchable_VkPipelineLayout,
                                            zandle_vk::delete_VkPipelineLayout, 0x5140);

    // Builds a create of three pipelines for either extension. The two layouts share most fields,
    // but the KHR one has a deferred operation after the device and three more optional parts in
    // each create info.
    auto create = [&](uint32_t opcode) {
        Bytes p;
        p.handle(device);
        if (opcode == zandle_vk::OP_vkCreateRayTracingPipelinesKHR) p.be64(0);   // no deferral
        p.u64(0).u32(3);
        for (int i = 0; i < 3; ++i) {
            if (opcode == zandle_vk::OP_vkCreateRayTracingPipelinesKHR) {
                p.head(VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR)
                    .u32(0).u32(0).u32(0).u32(1)       // flags, no stages, no groups, depth
                    .be64(0).be64(0).be64(0);         // no library, interface or dynamic state
            } else {
                p.head(VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_NV)
                    .u32(0).u32(0).u32(0).u32(1);     // flags, no stages, no groups, depth
            }
            // There is no base pipeline: its handle is 0 and its index is 0xFFFFFFFF, which is -1
            // as a signed number.
            p.handle(layout).u64(0).u32(0xFFFFFFFF);  // layout, base pipeline and index
        }
        // A zero marker for the allocator is followed by three handle fields of eight bytes, one
        // for each pipeline in the count above.
        p.be64(0).u64(0).u64(0).u64(0);
        return p;
    };
    struct Case {
        const char* what;
        uint32_t opcode;
        VkResult result;
    } cases[] = {
        {"NV, success", zandle_vk::OP_vkCreateRayTracingPipelinesNV, VK_SUCCESS},
        {"NV, partial", zandle_vk::OP_vkCreateRayTracingPipelinesNV,
         VK_PIPELINE_COMPILE_REQUIRED_EXT},
        {"KHR, success", zandle_vk::OP_vkCreateRayTracingPipelinesKHR, VK_SUCCESS},
        {"KHR, partial", zandle_vk::OP_vkCreateRayTracingPipelinesKHR,
         VK_PIPELINE_COMPILE_REQUIRED_EXT},
        {"KHR, deferred", zandle_vk::OP_vkCreateRayTracingPipelinesKHR, VK_OPERATION_DEFERRED_KHR},
    };
    std::vector<uint64_t> hosts;
    std::vector<VkPipeline> boxes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        next = c.result;
        // Read before the packet is sent, so the loop can foretell each host value. It moves on
        // only for a pipeline that was made: in a partial case the first reply handle must unbox
        // to `host`, the second is null, and the third must unbox to the next value.
        uint64_t host = made;   // the driver's next value
        ASSERT_EQ(r.run(c.opcode, create(c.opcode)), VkCommandOutcome::Done);
        for (uint32_t i = 0; i < 3; ++i) {
            const auto boxed = reinterpret_cast<VkPipeline>(r.u64());
            if (c.result != VK_SUCCESS && i == 1) {
                EXPECT_EQ(boxed, VK_NULL_HANDLE);
                continue;
            }
            EXPECT_EQ(reinterpret_cast<uintptr_t>(zandle_vk::try_unbox_VkPipeline(boxed)), host);
            // The unboxing check alone doesn't show that the guest was given something other than
            // the raw host value; this line does.
            EXPECT_NE(reinterpret_cast<uintptr_t>(boxed), host);
            hosts.push_back(host++);
            boxes.push_back(boxed);
        }
        // The driver's result must reach the guest unchanged, including the partial and deferred
        // ones, even though some pipelines were boxed.
        EXPECT_EQ(static_cast<int32_t>(r.u32()), c.result);
        EXPECT_EQ(r.left(), 0u);
    }
    Bytes destroy;
    // The first box and the first host value belong together, since both lists grow in step. The
    // driver must see the host value at once, not when the device goes.
    destroy.handle(device).handle(boxes.front()).be64(0);
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyPipeline, destroy), VkCommandOutcome::Done);
    EXPECT_EQ(destroyed, std::vector<uint64_t>{hosts.front()});
    // Calls the decoder state directly instead of sending a packet. The eleven pipelines still
    // alive must now be destroyed with the device, while the one the guest destroyed must not be
    // destroyed again.
    h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
    table.target = &gone;   // the device's table went with it
    std::sort(destroyed.begin(), destroyed.end());
    std::sort(hosts.begin(), hosts.end());
    // Both lists are sorted first because the order of destruction is not part of the rule. Equal
    // lists also rule out duplicates, as each host value was made once.
    EXPECT_EQ(destroyed, hosts);
    for (VkPipeline boxed : boxes) EXPECT_EQ(zandle_vk::try_unbox_VkPipeline(boxed), VK_NULL_HANDLE);
}

// Surfaces are boxed at their create; a surface's destroy drops its box.
TEST_F(VkDecoderWsiTest, SurfacesAreBoxedAtTheirCreate) {
    // Starts as 1, which the driver never hands out here, so the check below proves that the
    // destroy entry was called with the host surface.
    VkSurfaceKHR destroyed = reinterpret_cast<VkSurfaceKHR>(uintptr_t{1});
    InPlaceOverrides inst(instanceTable);
    inst.o.override<&Dispatch::vkCreateHeadlessSurfaceEXT>(
        [](VkInstance, const VkHeadlessSurfaceCreateInfoEXT*, const VkAllocationCallbacks*,
           VkSurfaceKHR* out) {
            *out = reinterpret_cast<VkSurfaceKHR>(uintptr_t{0x6160});
            return VK_SUCCESS;
        });
    inst.o.override<&Dispatch::vkDestroySurfaceKHR>(
        [&](VkInstance, VkSurfaceKHR surface, const VkAllocationCallbacks*) {
            destroyed = surface;
        });
    inst.apply();
    Bytes s;
    s.handle(instance).head(VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT).u32(0);
    s.be64(0).u64(0);
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateHeadlessSurfaceEXT, s), VkCommandOutcome::Done);
    const uint64_t surface = r.u64();
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
    ASSERT_EQ(zandle_vk::try_unbox_VkSurfaceKHR(reinterpret_cast<VkSurfaceKHR>(surface)),
              reinterpret_cast<VkSurfaceKHR>(uintptr_t{0x6160}));
    // The guest sends back its box, and the replaced entry must receive 0x6160. So the box is
    // still valid while the destroy is decoded and is dropped only as part of it.
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroySurfaceKHR, handleDestroy(instance, surface)),
              VkCommandOutcome::Done);
    EXPECT_EQ(destroyed, reinterpret_cast<VkSurfaceKHR>(uintptr_t{0x6160}));
    EXPECT_EQ(zandle_vk::try_unbox_VkSurfaceKHR(reinterpret_cast<VkSurfaceKHR>(surface)),
              VK_NULL_HANDLE);
}

// A swapchain create info on `surface`.
Bytes& swapchainInfo(Bytes& p, VkSurfaceKHR surface) {
    // Appends to `p` and returns it, so the caller can go on with the allocator and handle fields.
    // Two infos in a row form the array that a shared create needs. Most fields are zero, because
    // the replaced creates never look at the info.
    p.head(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR).u32(0).handle(surface);
    // The nine numbers are the minimum image count, format, colour space, width, height, array
    // layers, usage, sharing mode and queue family count. The last must stay 0, as no indices are
    // sent.
    for (int i = 0; i < 9; ++i) p.u32(0);   // image count to queue family count
    p.u64(0);                                // no queue family indices
    p.u32(VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR).u32(VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
    p.u32(0).u32(0);                         // present mode, clipped
    return p.u64(0);                         // no old swapchain
}

// The parameters of vkCreateSwapchainKHR without an allocator. The last argument fills the eight
// handle bytes, which lets a test recognise them in the reply to a failed create.
Bytes swapchainCreate(VkDevice device, VkSurfaceKHR surface, uint64_t placeholder) {
    Bytes p;
    swapchainInfo(p.handle(device), surface);
    p.be64(0).u64(placeholder);
    return p;
}

// What the window system made under an instance and its device goes with the instance: the
// driver destroys each surface, swapchain and event fence the guest left, once (not those the
// guest destroyed), and no box of them, nor of a display mode, unboxes afterwards.
TEST_F(VkDecoderWsiTest, WindowSystemObjectsGoWithTheirParent) {
    // Taken from the fixture's instance and not from the harness's, so that destroying `instance`
    // below also takes the device made from it.
    const VkPhysicalDevice physical = h.physicalDevice(instance);
    const VkDevice device = h.createDevice(physical);
    ASSERT_NE(device, VK_NULL_HANDLE);
    // The create of a display mode is sent with a physical device, but its override sits in the
    // instance's table. This holds only if both share one table; otherwise the call would go to
    // the real driver.
    ASSERT_EQ(zandle_vk::dispatch_VkPhysicalDevice(physical), instanceTable);
    // One counter for all kinds of object, so a host value also tells which create made it. The
    // notes beside the creates below give the values.
    uint64_t made = 0x6160;
    // `out` is a pointer to some handle type. Removing the pointer from its type gives the handle
    // type itself, so the one lambda serves surfaces, modes, swapchains and fences.
    auto next = [&made](auto* out) {
        *out = reinterpret_cast<std::remove_pointer_t<decltype(out)>>(uintptr_t{made++});
        return VK_SUCCESS;
    };
    std::vector<uint64_t> destroyed;
    auto note = [&destroyed](auto handle) { destroyed.push_back(reinterpret_cast<uintptr_t>(handle)); };
    Dispatch gone{};
    InPlaceOverrides inst(instanceTable);
    inst.o.override<&Dispatch::vkCreateHeadlessSurfaceEXT>(
        [&](VkInstance, const VkHeadlessSurfaceCreateInfoEXT*, const VkAllocationCallbacks*,
            VkSurfaceKHR* out) { return next(out); });
    inst.o.override<&Dispatch::vkDestroySurfaceKHR>(
        [&](VkInstance, VkSurfaceKHR s, const VkAllocationCallbacks*) { note(s); });
    inst.o.override<&Dispatch::vkCreateDisplayModeKHR>(
        [&](VkPhysicalDevice, VkDisplayKHR, const VkDisplayModeCreateInfoKHR*,
            const VkAllocationCallbacks*, VkDisplayModeKHR* out) { return next(out); });
    inst.apply();
    InPlaceOverrides dev(zandle_vk::dispatch_VkDevice(device));
    dev.o.override<&Dispatch::vkCreateSwapchainKHR>(
        [&](VkDevice, const VkSwapchainCreateInfoKHR*, const VkAllocationCallbacks*,
            VkSwapchainKHR* out) { return next(out); });
    dev.o.override<&Dispatch::vkCreateSharedSwapchainsKHR>(
        [&](VkDevice, uint32_t count, const VkSwapchainCreateInfoKHR*,
            const VkAllocationCallbacks*, VkSwapchainKHR* out) {
            // One call fills `count` handles, each with the next number, so the two shared
            // swapchains can be told apart.
            for (uint32_t i = 0; i < count; ++i) next(out + i);
            return VK_SUCCESS;
        });
    dev.o.override<&Dispatch::vkDestroySwapchainKHR>(
        [&](VkDevice, VkSwapchainKHR s, const VkAllocationCallbacks*) { note(s); });
    dev.o.override<&Dispatch::vkRegisterDeviceEventEXT>(
        [&](VkDevice, const VkDeviceEventInfoEXT*, const VkAllocationCallbacks*, VkFence* out) {
            return next(out);
        });
    dev.o.override<&Dispatch::vkDestroyFence>(
        [&](VkDevice, VkFence f, const VkAllocationCallbacks*) { note(f); });
    dev.apply();

    // Each create answers one box per handle, then VK_SUCCESS.
    std::vector<uint64_t> boxes;
    // A failed ASSERT inside a lambda leaves the lambda and not the test. The check of the number
    // of boxes after the last create stops the test in that case, before the boxes are used by
    // index.
    auto create = [&](uint32_t opcode, const Bytes& params, int count) {
        ASSERT_EQ(r.run(opcode, params), VkCommandOutcome::Done);
        for (int i = 0; i < count; ++i) boxes.push_back(r.u64());
        EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
        EXPECT_EQ(r.left(), 0u);
    };
    Bytes surface;
    surface.handle(instance).head(VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT).u32(0);
    create(zandle_vk::OP_vkCreateHeadlessSurfaceEXT, surface.be64(0).u64(0), 1);   // 0x6160
    // The local variable has the same name as the method and hides it, so the call needs `this->`.
    // This surface lies outside the counter's range and isn't created through the decoder, so it
    // doesn't show up among the destroyed handles.
    const VkSurfaceKHR standInSurface = this->standInSurface();
    const VkDisplayKHR display = standIn(zandle_vk::new_boxed_non_dispatchable_VkDisplayKHR,
                                         zandle_vk::delete_VkDisplayKHR, 0x6f20);
    Bytes mode;
    mode.handle(physical).handle(display).head(VK_STRUCTURE_TYPE_DISPLAY_MODE_CREATE_INFO_KHR);
    // The mode is 640 by 480 with a refresh rate of 60000. Vulkan gives that rate in thousandths
    // of a hertz, so this is 60 Hz.
    mode.u32(0).u32(640).u32(480).u32(60000).be64(0).u64(0);
    create(zandle_vk::OP_vkCreateDisplayModeKHR, mode, 1);                         // 0x6161
    create(zandle_vk::OP_vkCreateSwapchainKHR, swapchainCreate(device, standInSurface, 0),
           1);                                                                     // 0x6162
    Bytes shared;
    shared.handle(device).u32(2);
    // Both infos follow the count directly. One allocator marker and two handle fields of eight
    // bytes come after the second info.
    swapchainInfo(shared, standInSurface);
    swapchainInfo(shared, standInSurface).be64(0).u64(0).u64(0);
    create(zandle_vk::OP_vkCreateSharedSwapchainsKHR, shared, 2);                  // 0x6163, 4
    Bytes event;
    event.handle(device).head(VK_STRUCTURE_TYPE_DEVICE_EVENT_INFO_EXT).u32(0).be64(0).u64(0);
    create(zandle_vk::OP_vkRegisterDeviceEventEXT, event, 1);                      // 0x6165
    create(zandle_vk::OP_vkRegisterDeviceEventEXT, event, 1);                      // 0x6166
    // One surface, one display mode, one swapchain, two shared swapchains and two event fences.
    // Box `i` belongs to host value 0x6160 + i, and the checks below rely on that order.
    ASSERT_EQ(boxes.size(), 7u);
    for (size_t i = 0; i < boxes.size(); ++i) EXPECT_NE(boxes[i], 0x6160 + i);

    // The guest destroys a swapchain and an event fence itself.
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroySwapchainKHR, handleDestroy(device, boxes[2])),
              VkCommandOutcome::Done);
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyFence, handleDestroy(device, boxes[5])),
              VkCommandOutcome::Done);
    // Compared without sorting: so far just these two calls were made, and they must have reached
    // the driver while their packets were decoded.
    EXPECT_EQ(destroyed, (std::vector<uint64_t>{0x6162, 0x6165}));

    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    instance = VK_NULL_HANDLE;
    inst.target = &gone;   // the tables went with their instance and device
    dev.target = &gone;
    std::sort(destroyed.begin(), destroyed.end());
    // 0x6161 is the display mode. Vulkan has no command to destroy one, so it isn't in the list,
    // yet its box must still go. The two handles that the guest destroyed appear once, which shows
    // that the parent didn't destroy them again.
    EXPECT_EQ(destroyed, (std::vector<uint64_t>{0x6160, 0x6162, 0x6163, 0x6164, 0x6165, 0x6166}));
    EXPECT_EQ(zandle_vk::try_unbox_VkSurfaceKHR(reinterpret_cast<VkSurfaceKHR>(boxes[0])),
              VK_NULL_HANDLE);
    EXPECT_EQ(zandle_vk::try_unbox_VkDisplayModeKHR(reinterpret_cast<VkDisplayModeKHR>(boxes[1])),
              VK_NULL_HANDLE);
    // Index 2 is the swapchain the guest destroyed itself, and 3 and 4 are those left to the
    // device. The result must be the same for both ways of going.
    for (size_t i : {2, 3, 4}) {
        EXPECT_EQ(zandle_vk::try_unbox_VkSwapchainKHR(reinterpret_cast<VkSwapchainKHR>(boxes[i])),
                  VK_NULL_HANDLE);
    }
    for (size_t i : {5, 6}) {
        EXPECT_EQ(zandle_vk::try_unbox_VkFence(reinterpret_cast<VkFence>(boxes[i])),
                  VK_NULL_HANDLE);
    }
}

// The other children of an instance or a device: what the guest left goes on the host once when
// the instance goes, what it destroyed is not destroyed again, and no box of either unboxes.
// Query pools, events, messengers and report callbacks are lavapipe's own; the driver entries of
// the kinds lavapipe lacks hand out made-up values.
TEST_F(VkDecoderWsiTest, ChildrenGoWithTheirParentOnce) {
    const VkPhysicalDevice physical = h.physicalDevice(instance);
    const VkDevice device = h.createDevice(physical);
    ASSERT_NE(device, VK_NULL_HANDLE);
    // The create info of the acceleration structure has to name a buffer. No driver object is
    // behind this one; its box is released by hand at the end of the test.
    const auto buffer = zandle_vk::new_boxed_non_dispatchable_VkBuffer(
        reinterpret_cast<VkBuffer>(uintptr_t{0x6100}));
    uint64_t made = 0x6200;
    auto next = [&made](auto* out) {
        *out = reinterpret_cast<std::remove_pointer_t<decltype(out)>>(uintptr_t{made++});
        return VK_SUCCESS;
    };
    std::vector<uint64_t> destroyed;
    auto note = [&destroyed](auto handle) {
        destroyed.push_back(reinterpret_cast<uintptr_t>(handle));
    };
    Dispatch gone{};
    InPlaceOverrides inst(instanceTable);
    // Messengers here are real driver objects, so the override notes the handle and then calls the
    // saved entry. Without that call the object would still exist when the driver's instance is
    // destroyed. Report callbacks, query pools and events are handled in the same way.
    inst.o.override<&Dispatch::vkDestroyDebugUtilsMessengerEXT>(
        [&](VkInstance i, VkDebugUtilsMessengerEXT m, const VkAllocationCallbacks* a) {
            note(m);
            inst.saved.vkDestroyDebugUtilsMessengerEXT(i, m, a);
        });
    inst.o.override<&Dispatch::vkDestroyDebugReportCallbackEXT>(
        [&](VkInstance i, VkDebugReportCallbackEXT c, const VkAllocationCallbacks* a) {
            note(c);
            inst.saved.vkDestroyDebugReportCallbackEXT(i, c, a);
        });
    inst.apply();
    InPlaceOverrides dev(zandle_vk::dispatch_VkDevice(device));
    dev.o.override<&Dispatch::vkDestroyQueryPool>(
        [&](VkDevice d, VkQueryPool q, const VkAllocationCallbacks* a) {
            note(q);
            dev.saved.vkDestroyQueryPool(d, q, a);
        });
    dev.o.override<&Dispatch::vkDestroyEvent>(
        [&](VkDevice d, VkEvent e, const VkAllocationCallbacks* a) {
            note(e);
            dev.saved.vkDestroyEvent(d, e, a);
        });
    dev.o.override<&Dispatch::vkCreateValidationCacheEXT>(
        [&](VkDevice, const VkValidationCacheCreateInfoEXT*, const VkAllocationCallbacks*,
            VkValidationCacheEXT* out) { return next(out); });
    // Only noted and not passed on, since the handle is a number from the counter that the driver
    // never made.
    dev.o.override<&Dispatch::vkDestroyValidationCacheEXT>(
        [&](VkDevice, VkValidationCacheEXT c, const VkAllocationCallbacks*) { note(c); });
    dev.o.override<&Dispatch::vkCreateAccelerationStructureKHR>(
        [&](VkDevice, const VkAccelerationStructureCreateInfoKHR*, const VkAllocationCallbacks*,
            VkAccelerationStructureKHR* out) { return next(out); });
    dev.o.override<&Dispatch::vkDestroyAccelerationStructureKHR>(
        [&](VkDevice, VkAccelerationStructureKHR s, const VkAllocationCallbacks*) { note(s); });
    dev.o.override<&Dispatch::vkCreateAccelerationStructureNV>(
        [&](VkDevice, const VkAccelerationStructureCreateInfoNV*, const VkAllocationCallbacks*,
            VkAccelerationStructureNV* out) { return next(out); });
    dev.o.override<&Dispatch::vkDestroyAccelerationStructureNV>(
        [&](VkDevice, VkAccelerationStructureNV s, const VkAllocationCallbacks*) { note(s); });
    dev.o.override<&Dispatch::vkCreateIndirectCommandsLayoutNV>(
        [&](VkDevice, const VkIndirectCommandsLayoutCreateInfoNV*, const VkAllocationCallbacks*,
            VkIndirectCommandsLayoutNV* out) { return next(out); });
    dev.o.override<&Dispatch::vkDestroyIndirectCommandsLayoutNV>(
        [&](VkDevice, VkIndirectCommandsLayoutNV l, const VkAllocationCallbacks*) { note(l); });
    dev.apply();

    // One row for each kind of child. The parent is untyped because it may be the instance or the
    // device, and the tag lets one generic unbox function check handles of different types.
    struct Kind {
        const char* what;
        const void* parent;
        uint16_t tag;
        uint32_t create;
        uint32_t destroy;
        Bytes params;
    };
    // The parameter bytes are built once for each kind and sent twice. Each of the two creates
    // must give a new object, so nothing in the bytes may be used up by the first.
    const Kind kinds[] = {
        {"query pool", device, zandle_vk::Tag_VkQueryPool, zandle_vk::OP_vkCreateQueryPool,
         zandle_vk::OP_vkDestroyQueryPool,
         Bytes().handle(device).head(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO).u32(0)
             .u32(VK_QUERY_TYPE_OCCLUSION).u32(4).u32(0).be64(0).u64(0)},
        {"event", device, zandle_vk::Tag_VkEvent, zandle_vk::OP_vkCreateEvent,
         zandle_vk::OP_vkDestroyEvent,
         Bytes().handle(device).head(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO).u32(0).be64(0).u64(0)},
        {"messenger", instance, zandle_vk::Tag_VkDebugUtilsMessengerEXT,
         zandle_vk::OP_vkCreateDebugUtilsMessengerEXT, zandle_vk::OP_vkDestroyDebugUtilsMessengerEXT,
         messengerCreate(instance)},
        {"report callback", instance, zandle_vk::Tag_VkDebugReportCallbackEXT,
         zandle_vk::OP_vkCreateDebugReportCallbackEXT, zandle_vk::OP_vkDestroyDebugReportCallbackEXT,
         reportCreate(instance)},
        {"validation cache", device, zandle_vk::Tag_VkValidationCacheEXT,
         zandle_vk::OP_vkCreateValidationCacheEXT, zandle_vk::OP_vkDestroyValidationCacheEXT,
         Bytes().handle(device).head(VK_STRUCTURE_TYPE_VALIDATION_CACHE_CREATE_INFO_EXT).u32(0)
             .be64(0).be64(0).u64(0)},
        {"acceleration structure", device, zandle_vk::Tag_VkAccelerationStructureKHR,
         zandle_vk::OP_vkCreateAccelerationStructureKHR,
         zandle_vk::OP_vkDestroyAccelerationStructureKHR,
         Bytes().handle(device).head(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR)
             .u32(0).u64(reinterpret_cast<uintptr_t>(buffer)).u64(0).u64(256)
             .u32(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR).u64(0).be64(0).u64(0)},
        {"NV acceleration structure", device, zandle_vk::Tag_VkAccelerationStructureNV,
         zandle_vk::OP_vkCreateAccelerationStructureNV,
         zandle_vk::OP_vkDestroyAccelerationStructureNV,
         Bytes().handle(device).head(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_NV)
             .u64(0).head(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_INFO_NV)
             .u32(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_NV).u32(0).u32(1).u32(0)
             .be64(0).u64(0)},
        {"indirect-commands layout", device, zandle_vk::Tag_VkIndirectCommandsLayoutNV,
         zandle_vk::OP_vkCreateIndirectCommandsLayoutNV,
         zandle_vk::OP_vkDestroyIndirectCommandsLayoutNV,
         Bytes().handle(device).head(VK_STRUCTURE_TYPE_INDIRECT_COMMANDS_LAYOUT_CREATE_INFO_NV)
             .u32(0).u32(VK_PIPELINE_BIND_POINT_GRAPHICS).u32(0).u32(0).be64(0).u64(0)},
    };
    // Two of each: the guest destroys the first itself, and leaves the second to its parent.
    struct Made {
        uint16_t tag;
        uint64_t box, host;
    };
    std::vector<Made> all;
    std::vector<uint64_t> left;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(r.run(k.create, k.params), VkCommandOutcome::Done);
            const uint64_t box = r.u64();
            ASSERT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
            // Unboxed while the object is alive, because the overrides record host values and the
            // box alone couldn't be matched against them later.
            const uint64_t host = zandle_vk::unboxHandle(box, k.tag, zandle_vk::UnboxFailure::Silent,
                                                         "test", k.what);
            ASSERT_NE(host, 0u);
            all.push_back({k.tag, box, host});
        }
        const size_t before = destroyed.size();
        // The pair was just added at the end of `all`, so the entry before the last is the first
        // of this kind. The driver must be called exactly once for it, and before the packet is
        // finished.
        ASSERT_EQ(r.run(k.destroy, handleDestroy(k.parent, all[all.size() - 2].box)),
                  VkCommandOutcome::Done);
        EXPECT_EQ(destroyed.size(), before + 1);
        left.push_back(all.back().host);
    }
    // Starts from what was already destroyed and adds the handles left to the parents. With eight
    // kinds that makes eight and eight, sixteen in total; a second destroy of a handle would make
    // the final list longer and the comparison fail.
    std::vector<uint64_t> expected(destroyed);
    expected.insert(expected.end(), left.begin(), left.end());

    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    instance = VK_NULL_HANDLE;
    inst.target = &gone;   // the tables went with their instance and device
    dev.target = &gone;
    // The device's own objects (its monitor's query pool) go too: only the guest's are counted.
    std::erase_if(destroyed, [&](uint64_t host) {
        // Keeps a host handle only if it came from one of the creates above, so objects the
        // decoder made for itself don't disturb the comparison. A guest object that was destroyed
        // twice would still be kept twice.
        return std::none_of(all.begin(), all.end(), [&](const Made& m) { return m.host == host; });
    });
    std::sort(destroyed.begin(), destroyed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(destroyed, expected);
    // Goes through both halves: the boxes the guest destroyed and those that went with a parent.
    // The failure message gives the tag, which tells the kind.
    for (const Made& m : all) {
        EXPECT_EQ(zandle_vk::unboxHandle(m.box, m.tag, zandle_vk::UnboxFailure::Silent, "test",
                                         "child"),
                  0u)
            << m.tag;
    }
    zandle_vk::delete_VkBuffer(buffer);
}

// Swapchains: boxed on success and accepted by their destroy, which drops the box; a failed
// create answers the 8 bytes as sent and the error.
TEST_F(VkDecoderWsiTest, SwapchainBoxesLiveFromTheirCreateToTheirDestroy) {
    VkResult next = VK_SUCCESS;
    VkSwapchainKHR destroyed = VK_NULL_HANDLE;
    InPlaceOverrides table(h.vk);
    table.o.override<&Dispatch::vkCreateSwapchainKHR>(
        [&](VkDevice, const VkSwapchainCreateInfoKHR*, const VkAllocationCallbacks*,
            VkSwapchainKHR* out) {
            // On failure the output isn't touched. The handle bytes in the reply can then only be
            // those the guest sent, which the second half of the test checks with 0x4242.
            if (next == VK_SUCCESS) *out = reinterpret_cast<VkSwapchainKHR>(uintptr_t{0x7170});
            return next;
        });
    table.o.override<&Dispatch::vkDestroySwapchainKHR>(
        [&](VkDevice, VkSwapchainKHR swapchain, const VkAllocationCallbacks*) {
            destroyed = swapchain;
        });
    table.apply();
    const VkSurfaceKHR surface = standInSurface();
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateSwapchainKHR, swapchainCreate(h.device, surface, 0)),
              VkCommandOutcome::Done);
    const uint64_t boxed = r.u64();
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
    EXPECT_EQ(r.left(), 0u);
    ASSERT_EQ(zandle_vk::try_unbox_VkSwapchainKHR(reinterpret_cast<VkSwapchainKHR>(boxed)),
              reinterpret_cast<VkSwapchainKHR>(uintptr_t{0x7170}));
    Bytes destroy;
    destroy.handle(h.device).u64(boxed).be64(0);
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroySwapchainKHR, destroy), VkCommandOutcome::Done);
    EXPECT_EQ(destroyed, reinterpret_cast<VkSwapchainKHR>(uintptr_t{0x7170}));
    EXPECT_EQ(r.io.written.size(), 0u);
    EXPECT_EQ(zandle_vk::try_unbox_VkSwapchainKHR(reinterpret_cast<VkSwapchainKHR>(boxed)),
              VK_NULL_HANDLE);

    next = VK_ERROR_SURFACE_LOST_KHR;
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateSwapchainKHR, swapchainCreate(h.device, surface, 0x4242)),
              VkCommandOutcome::Done);
    // Eight bytes of handle and four of result, the same size as a successful reply.
    EXPECT_EQ(r.io.written.size(), 12u);
    EXPECT_EQ(r.u64(), 0x4242u);
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_ERROR_SURFACE_LOST_KHR);
}

// Deferred operations travel as ids: the reply holds an id, not the driver's value; the id
// reaches the driver as its operation; the driver's value, or a released id, refuses.
TEST_F(VkDecoderWsiTest, DeferredOperationsTravelAsIdsOfTheirDevice) {
    constexpr uint64_t kHost = 0xabc0;
    // Records what the driver was asked to join. A refused id leaves it unchanged, so its length
    // tells how many joins got through.
    std::vector<uint64_t> joined;
    uint64_t destroyedOp = 0;
    InPlaceOverrides table(h.vk);
    makeDeferredOperationsAs(table, kHost);
    table.o.override<&Dispatch::vkDeferredOperationJoinKHR>(
        [&](VkDevice, VkDeferredOperationKHR op) {
            joined.push_back(reinterpret_cast<uintptr_t>(op));
            return VK_SUCCESS;
        });
    table.o.override<&Dispatch::vkDestroyDeferredOperationKHR>(
        [&](VkDevice, VkDeferredOperationKHR op, const VkAllocationCallbacks*) {
            destroyedOp = reinterpret_cast<uintptr_t>(op);
        });
    table.apply();
    const uint64_t id = sendDeferredOperationCreate();
    EXPECT_NE(id, 0u);
    // The reply must not show the driver's value. Were it to, the join with `kHost` below would no
    // longer test a number the guest was never given.
    EXPECT_NE(id, kHost);

    // The operation is written with the most significant byte first, as its id was read. The reply
    // is always the four bytes of the result, for a refusal too.
    auto join = [&](uint64_t value) {
        Bytes p;
        p.handle(h.device).be64(value);
        EXPECT_EQ(r.run(zandle_vk::OP_vkDeferredOperationJoinKHR, p), VkCommandOutcome::Done);
        EXPECT_EQ(r.io.written.size(), 4u);
        return static_cast<VkResult>(r.u32());
    };
    EXPECT_EQ(join(id), VK_SUCCESS);
    EXPECT_EQ(join(kHost), VK_ERROR_INITIALIZATION_FAILED);       // never handed out
    EXPECT_EQ(join(id + 1), VK_ERROR_INITIALIZATION_FAILED);
    // Three joins were sent but one reached the driver, with the host's operation and not with the
    // id.
    EXPECT_EQ(joined, std::vector<uint64_t>{kHost});

    Bytes destroy;
    destroy.handle(h.device).be64(id).be64(0);
    ASSERT_EQ(r.run(zandle_vk::OP_vkDestroyDeferredOperationKHR, destroy), VkCommandOutcome::Done);
    EXPECT_EQ(destroyedOp, kHost);
    EXPECT_EQ(r.io.written.size(), 0u);
    // The id was good a moment ago. It is refused now because the destroy released it, and the
    // list of joins still has one entry.
    EXPECT_EQ(join(id), VK_ERROR_INITIALIZATION_FAILED);          // released
    EXPECT_EQ(joined.size(), 1u);
}

// A host copy given a deferred operation runs at once: its info lives in the packet's pool, so
// the driver gets no operation; a success the guest asked to defer answers not deferred, other
// results pass through, an id never handed out refuses, and the operation itself still joins.
TEST_F(VkDecoderWsiTest, CopiesGivenADeferredOperationRunAtOnce) {
    constexpr uint64_t kHost = 0xdef0;
    VkResult next = VK_SUCCESS;
    std::vector<uint64_t> given;
    InPlaceOverrides table(h.vk);
    makeDeferredOperationsAs(table, kHost);
    table.o.override<&Dispatch::vkDeferredOperationJoinKHR>(
        [](VkDevice, VkDeferredOperationKHR op) {
            // Succeeds for the real operation alone. The join at the end therefore proves that the
            // id still leads to it after the copies.
            return reinterpret_cast<uintptr_t>(op) == kHost ? VK_SUCCESS
                                                             : VK_ERROR_UNKNOWN;
        });
    table.o.override<&Dispatch::vkCopyAccelerationStructureKHR>(
        [&](VkDevice, VkDeferredOperationKHR op, const VkCopyAccelerationStructureInfoKHR* info) {
            given.push_back(reinterpret_cast<uintptr_t>(op));
            // Shows that the copy's own info arrives as sent even when the operation is taken away
            // from the call.
            EXPECT_EQ(info->mode, VK_COPY_ACCELERATION_STRUCTURE_MODE_COMPACT_KHR);
            return next;
        });
    table.apply();
    const uint64_t id = sendDeferredOperationCreate();
    ASSERT_NE(id, 0u);
    const VkAccelerationStructureKHR structure =
        standIn(zandle_vk::new_boxed_non_dispatchable_VkAccelerationStructureKHR,
                zandle_vk::delete_VkAccelerationStructureKHR, 0x6f30);

    // `driver` is what the replaced copy returns and `reply` is what the guest must read. They
    // differ when a success was asked to be deferred, and when the id is unknown and the driver
    // isn't called.
    struct Case {
        const char* what;
        uint64_t operation;
        VkResult driver;
        VkResult reply;
        size_t calls;
    } cases[] = {
        {"deferral asked, success", id, VK_SUCCESS, VK_OPERATION_NOT_DEFERRED_KHR, 1},
        {"deferral asked, failure", id, VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_HOST_MEMORY,
         1},
        {"no deferral", 0, VK_SUCCESS, VK_SUCCESS, 1},
        {"unknown id", id + 1, VK_SUCCESS, VK_ERROR_INITIALIZATION_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        given.clear();
        next = c.driver;
        Bytes p;
        p.handle(h.device).be64(c.operation);
        p.head(VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_INFO_KHR)
            .handle(structure).handle(structure)
            .u32(VK_COPY_ACCELERATION_STRUCTURE_MODE_COMPACT_KHR);
        ASSERT_EQ(r.run(zandle_vk::OP_vkCopyAccelerationStructureKHR, p), VkCommandOutcome::Done);
        EXPECT_EQ(r.io.written.size(), 4u);
        EXPECT_EQ(static_cast<VkResult>(r.u32()), c.reply);
        // Expects `calls` entries that are all 0. One call with a null operation gives a list
        // holding one 0, and a refused id gives an empty list, so this checks the number of calls
        // and their argument together.
        EXPECT_EQ(given, std::vector<uint64_t>(c.calls, 0));
    }

    // The copies didn't use up or release the operation, so the guest can still join it as it
    // would after a real deferral.
    Bytes join;
    join.handle(h.device).be64(id);
    ASSERT_EQ(r.run(zandle_vk::OP_vkDeferredOperationJoinKHR, join), VkCommandOutcome::Done);
    EXPECT_EQ(static_cast<VkResult>(r.u32()), VK_SUCCESS);
}

// Reply layouts by hand, the driver's entries replaced.
TEST_F(VkDecoderWsiTest, QueryRepliesHoldTheirLayouts) {
    const VkPhysicalDevice physical = h.physicalDevice(h.instance);
    InPlaceOverrides inst(zandle_vk::dispatch_VkPhysicalDevice(physical));
    inst.o.override<&Dispatch::vkGetPhysicalDeviceSurfaceFormatsKHR>(
        [](VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkSurfaceFormatKHR* formats) {
            // Follows Vulkan's two-call pattern: a null array asks for the number, which is 3.
            // With room for two, both are filled in and the answer is VK_INCOMPLETE, because 2 is
            // less than 3.
            if (!formats) {
                *count = 3;
                return VK_SUCCESS;
            }
            for (uint32_t i = 0; i < *count; ++i) {
                formats[i] = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
            }
            return *count < 3 ? VK_INCOMPLETE : VK_SUCCESS;
        });
    inst.apply();
    InPlaceOverrides dev(h.vk);
    // Would report success without writing anything. The error expected for the missing output
    // must therefore come from the decoder.
    dev.o.override<&Dispatch::vkGetDeviceGroupSurfacePresentModesKHR>(
        [](VkDevice, VkSurfaceKHR, VkDeviceGroupPresentModeFlagsKHR*) { return VK_SUCCESS; });
    dev.o.override<&Dispatch::vkGetPipelineExecutablePropertiesKHR>(
        [](VkDevice, const VkPipelineInfoKHR*, uint32_t* count,
           VkPipelineExecutablePropertiesKHR*) {
            *count = 4;
            return VK_SUCCESS;
        });
    // Neither 99 nor the pointer 1 can come from the packet, so the later checks for 0 and null
    // show that the driver was called and what it was given.
    size_t handleSize = 99;
    const void* handleData = reinterpret_cast<void*>(1);
    dev.o.override<&Dispatch::vkGetRayTracingShaderGroupHandlesKHR>(
        [&](VkDevice, VkPipeline, uint32_t, uint32_t, size_t size, void* data) {
            handleSize = size;
            handleData = data;
            return VK_SUCCESS;
        });
    dev.o.override<&Dispatch::vkGetRayTracingShaderGroupStackSizeKHR>(
        [](VkDevice, VkPipeline, uint32_t, VkShaderGroupShaderKHR) -> VkDeviceSize {
            // Needs more than 32 bits, so a reply that cut the size down to four bytes would be
            // noticed.
            return 0x1122334455ull;
        });
    dev.o.override<&Dispatch::vkGetDeviceAccelerationStructureCompatibilityKHR>(
        [](VkDevice, const VkAccelerationStructureVersionInfoKHR*,
           VkAccelerationStructureCompatibilityKHR* out) {
            *out = VK_ACCELERATION_STRUCTURE_COMPATIBILITY_INCOMPATIBLE_KHR;
        });
    const void* initialData = reinterpret_cast<void*>(1);
    size_t initialSize = 99;
    dev.o.override<&Dispatch::vkCreateValidationCacheEXT>(
        [&](VkDevice, const VkValidationCacheCreateInfoEXT* info, const VkAllocationCallbacks*,
            VkValidationCacheEXT* out) {
            initialData = info->pInitialData;
            initialSize = info->initialDataSize;
            *out = reinterpret_cast<VkValidationCacheEXT>(uintptr_t{0x8180});
            return VK_SUCCESS;
        });
    dev.apply();

    // Both packet and reply are written out as bytes. The comparison covers presence markers,
    // counts, elements and results in one step, so a missing or additional field fails it.
    struct Case {
        const char* what;
        uint32_t opcode;
        Bytes params;
        Bytes reply;   // exact, for the cases whose reply holds no new box
    };
    Bytes versionData;
    // Makes 32 zero bytes, the two UUIDs of 16 bytes each that Vulkan defines as the version data
    // of an acceleration structure.
    for (int i = 0; i < 32; ++i) versionData.raw("\0", 1);
    const VkSurfaceKHR surface = standInSurface();
    const VkPipeline pipeline = standInPipeline();
    const VkValidationCacheEXT validationCache =
        standIn(zandle_vk::new_boxed_non_dispatchable_VkValidationCacheEXT,
                zandle_vk::delete_VkValidationCacheEXT, 0x6f40);
    // In the list queries the reply repeats a marker for the count, then the count, a marker for
    // the array, the elements and the result. Asking for two of three formats gives marker 1,
    // count 2, marker 1, two format and colour space pairs, and VK_INCOMPLETE. If the count is
    // absent, its marker and the array's are both 0. The checkpoint query returns no result, so
    // its reply ends at the array's marker.
    Case cases[] = {
        // Vulkan requires the output: sent absent, it refuses with the whole reply.
        {"present modes, zero marker", zandle_vk::OP_vkGetDeviceGroupSurfacePresentModesKHR,
         Bytes().handle(h.device).handle(surface).be64(0),
         Bytes().be64(0).u32(static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED))},
        {"surface formats, count only", zandle_vk::OP_vkGetPhysicalDeviceSurfaceFormatsKHR,
         Bytes().handle(physical).u64(0).be64(1).u32(0).be64(0),
         Bytes().be64(1).u32(3).be64(0).u32(VK_SUCCESS)},
        {"surface formats, incomplete", zandle_vk::OP_vkGetPhysicalDeviceSurfaceFormatsKHR,
         Bytes().handle(physical).u64(0).be64(1).u32(2).be64(1).u64(0).u64(0),
         Bytes().be64(1).u32(2).be64(1)
             .u32(VK_FORMAT_B8G8R8A8_UNORM).u32(VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
             .u32(VK_FORMAT_B8G8R8A8_UNORM).u32(VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
             .u32(VK_INCOMPLETE)},
        {"pipeline executables, count only", zandle_vk::OP_vkGetPipelineExecutablePropertiesKHR,
         Bytes().handle(h.device).head(VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR).handle(pipeline)
             .be64(1).u32(0).be64(0),
         Bytes().be64(1).u32(4).be64(0).u32(VK_SUCCESS)},
        {"shader group handles, no data", zandle_vk::OP_vkGetRayTracingShaderGroupHandlesKHR,
         Bytes().handle(h.device).handle(pipeline).u32(0).u32(1).be64(0),
         Bytes().u32(VK_SUCCESS)},
        {"stack size", zandle_vk::OP_vkGetRayTracingShaderGroupStackSizeKHR,
         Bytes().handle(h.device).handle(pipeline).u32(0).u32(0), Bytes().u64(0x1122334455ull)},
        {"compatibility", zandle_vk::OP_vkGetDeviceAccelerationStructureCompatibilityKHR,
         Bytes().handle(h.device).head(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_VERSION_INFO_KHR)
             .raw(versionData.b.data(), 32).u32(0),
         Bytes().u32(VK_ACCELERATION_STRUCTURE_COMPATIBILITY_INCOMPATIBLE_KHR)},
        // An array or data sent without its count or size is an argument fault.
        {"surface formats, array without count", zandle_vk::OP_vkGetPhysicalDeviceSurfaceFormatsKHR,
         Bytes().handle(physical).u64(0).be64(0).be64(1).u64(0),
         Bytes().be64(0).be64(0).u32(static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED))},
        {"pipeline executables, array without count",
         zandle_vk::OP_vkGetPipelineExecutablePropertiesKHR,
         Bytes().handle(h.device).head(VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR).handle(pipeline)
             .be64(0).be64(1),
         Bytes().be64(0).be64(0).u32(static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED))},
        {"validation cache data, data without size", zandle_vk::OP_vkGetValidationCacheDataEXT,
         Bytes().handle(h.device).handle(validationCache).be64(0).be64(1).u64(0),
         Bytes().be64(0).be64(0).u32(static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED))},
        {"checkpoints, count 0 behind an array marker", zandle_vk::OP_vkGetQueueCheckpointDataNV,
         Bytes().handle(h.queue).be64(1).u32(0).be64(1), Bytes().be64(1).u32(0).be64(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(r.run(c.opcode, c.params), VkCommandOutcome::Done);
        EXPECT_EQ(r.io.written, c.reply.b);
    }
    // The packet for the shader group handles sent a zero marker for its data. The driver must
    // then see size 0 together with a null pointer, not a pointer to an empty buffer.
    EXPECT_EQ(handleSize, 0u);
    EXPECT_EQ(handleData, nullptr);

    Bytes cache;
    cache.handle(h.device).head(VK_STRUCTURE_TYPE_VALIDATION_CACHE_CREATE_INFO_EXT).u32(0).be64(0);
    cache.be64(0).u64(0);
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateValidationCacheEXT, cache), VkCommandOutcome::Done);
    // With no initial data the driver must get size 0 and a null pointer. Both records started
    // with other values, so the replaced create must have set them.
    EXPECT_EQ(initialSize, 0u);
    EXPECT_EQ(initialData, nullptr);
    const auto boxedCache = reinterpret_cast<VkValidationCacheEXT>(r.u64());
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
    EXPECT_EQ(zandle_vk::try_unbox_VkValidationCacheEXT(boxedCache),
              reinterpret_cast<VkValidationCacheEXT>(uintptr_t{0x8180}));
    // The cache was made on the harness's device, and children left behind are destroyed with
    // their parent. By then the replaced entries are gone, so 0x8180 has to be forgotten here or
    // the real driver would be handed a made-up handle.
    VkDecoderGlobalState::forgetChild(reinterpret_cast<VkValidationCacheEXT>(uintptr_t{0x8180}));
    zandle_vk::delete_VkValidationCacheEXT(boxedCache);
}

// The acquires and the wait for a present give the driver slices of the guest's timeout, never
// an endless wait, and stop when the render thread is asked to end.
TEST_F(VkDecoderWsiTest, HostWaitsComeInSlicesThatWatchTheThreadsExit) {
    // The longest single wait that the decoder may hand to the driver. The test takes it from the
    // decoder's own constant, so it follows a change of that value.
    constexpr uint64_t kSlice = zandle_vk::vkdec::kWaitSliceNs;
    std::vector<uint64_t> slices;
    int timeouts = 0;   // VK_TIMEOUT answers before success; -1: always
    InPlaceOverrides table(h.vk);
    table.o.override<&Dispatch::vkAcquireNextImageKHR>(
        [&](VkDevice, VkSwapchainKHR, uint64_t timeout, VkSemaphore, VkFence, uint32_t* index) {
            slices.push_back(timeout);
            if (timeout == 0) return VK_NOT_READY;
            // The timeout has already been added to the list, so with `timeouts` at 2 the first
            // and second calls time out and the third succeeds. A negative value never lets the
            // acquire succeed.
            if (timeouts < 0 || static_cast<int>(slices.size()) <= timeouts) return VK_TIMEOUT;
            *index = 2;
            return VK_SUCCESS;
        });
    // Never writes the index and always times out. It can be sent with an endless timeout only
    // because the exit flag is set before it is used.
    table.o.override<&Dispatch::vkAcquireNextImage2KHR>(
        [&](VkDevice, const VkAcquireNextImageInfoKHR* info, uint32_t*) {
            slices.push_back(info->timeout);
            return VK_TIMEOUT;
        });
    table.o.override<&Dispatch::vkWaitForPresentKHR>(
        [&](VkDevice, VkSwapchainKHR, uint64_t, uint64_t timeout) {
            slices.push_back(timeout);
            return VK_TIMEOUT;
        });
    table.apply();
    const VkSwapchainKHR swapchain = standIn(zandle_vk::new_boxed_non_dispatchable_VkSwapchainKHR,
                                             zandle_vk::delete_VkSwapchainKHR, 0x6f50);
    // Sends no semaphore or fence and the index 7, and returns the index and result from the
    // reply. If the driver wrote an index the guest gets 2, otherwise the 7 comes back.
    auto acquire = [&](uint64_t timeout) {
        Bytes p;
        p.handle(h.device).handle(swapchain).u64(timeout).u64(0).u64(0).u32(7);
        EXPECT_EQ(r.run(zandle_vk::OP_vkAcquireNextImageKHR, p), VkCommandOutcome::Done);
        const uint32_t index = r.u32();
        const auto result = static_cast<VkResult>(r.u32());
        EXPECT_EQ(r.left(), 0u);
        return std::make_pair(index, result);
    };

    timeouts = 2;
    EXPECT_EQ(acquire(UINT64_MAX), std::make_pair(2u, VK_SUCCESS));
    ASSERT_EQ(slices.size(), 3u);
    // The guest asked for an endless wait, yet each of the three calls had to get exactly one
    // slice. Two timeouts stay inside the decoder, and the guest sees just the final success.
    for (uint64_t slice : slices) EXPECT_EQ(slice, kSlice);

    slices.clear();
    EXPECT_EQ(acquire(0), std::make_pair(7u, VK_NOT_READY));   // the guest's index kept
    // A zero timeout is a poll: it must go to the driver as 0, not as a slice, and its answer must
    // come back after one call.
    EXPECT_EQ(slices, std::vector<uint64_t>{0});

    // Asked to end: one slice, then the timeout, whatever the guest asked for.
    r.exit = true;
    timeouts = -1;
    slices.clear();
    EXPECT_EQ(acquire(UINT64_MAX), std::make_pair(7u, VK_TIMEOUT));
    // One entry, not none: the driver is asked once even when the thread is already to end, and
    // the flag stops the loop after that slice.
    EXPECT_EQ(slices, std::vector<uint64_t>{kSlice});

    slices.clear();
    Bytes two;
    two.handle(h.device).head(VK_STRUCTURE_TYPE_ACQUIRE_NEXT_IMAGE_INFO_KHR);
    two.handle(swapchain).u64(UINT64_MAX).u64(0).u64(0).u32(1).u32(0);
    ASSERT_EQ(r.run(zandle_vk::OP_vkAcquireNextImage2KHR, two), VkCommandOutcome::Done);
    // The index was sent as 0 and the replaced entry left it alone, so 0 comes back ahead of the
    // result.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_TIMEOUT);
    EXPECT_EQ(slices, std::vector<uint64_t>{kSlice});

    slices.clear();
    Bytes present;
    // Waits for present id 1 with an endless timeout. The reply holds only the result, as the
    // command has no output value.
    present.handle(h.device).handle(swapchain).u64(1).u64(UINT64_MAX);
    ASSERT_EQ(r.run(zandle_vk::OP_vkWaitForPresentKHR, present), VkCommandOutcome::Done);
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_TIMEOUT);
    EXPECT_EQ(r.left(), 0u);
    EXPECT_EQ(slices, std::vector<uint64_t>{kSlice});
}

}  // namespace
