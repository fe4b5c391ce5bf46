/*
 * Checks which callable a failed Vulkan result runs before the process ends, how the installed set
 * is replaced, how the preferred GPU is stored, and how findMemoryType picks an index. The fatal
 * cases are death tests: callables announce themselves on stderr, and the child's output is
 * matched against a pattern. The other tests run in the test process itself and share its callback
 * slot, so those that install a set reset it to null at the end.
 */
#include "stream-servers/vulkan/VkCheckCallbacks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "stream-servers/vulkan/VkUtils.h"

namespace cindra {
namespace {

// Callables that say on the standard error stream that they ran.
std::unique_ptr<VkCheckCallbacks> announcingSet(bool deviceLost, bool outOfMemory,
                                                bool onAllocation) {
    auto set = std::make_unique<VkCheckCallbacks>();
    if (deviceLost) set->onDeviceLost = [] { fprintf(stderr, "ran onDeviceLost\n"); };
    if (outOfMemory) {
        set->onOutOfMemory = [](VkResult r, const char* op, int32_t line) {
            fprintf(stderr, "ran onOutOfMemory %d %s %d\n", r, op, line);
        };
    }
    if (onAllocation) {
        set->onOutOfMemoryOnAllocation = [](VkResult r, const char* op, int32_t line,
                                            uint64_t size) {
            fprintf(stderr, "ran onOutOfMemoryOnAllocation %d %s %d %llu\n", r, op, line,
                    static_cast<unsigned long long>(size));
        };
    }
    return set;
}

// OnlyOutOfMemory leaves the other two callables empty, which tests a set that exists but lacks
// the callable wanted.
enum class Installed { None, OnlyOutOfMemory, All };

void install(Installed which) {
    if (which == Installed::None) {
        setVkCheckCallbacks(nullptr);
    } else {
        setVkCheckCallbacks(announcingSet(which == Installed::All, true, which == Installed::All));
    }
}

// Each case runs in a child process, so the set installed there never reaches this one.
TEST(VkCheckCallbacksDeathTest, CheckedCallRunsTheCallbackThenEnds) {
    struct Case {
        VkResult result;
        Installed installed;
        const char* ran;  // what runs before the fatal message; null: nothing
    } cases[] = {
        {VK_ERROR_DEVICE_LOST, Installed::None, nullptr},
        {VK_ERROR_DEVICE_LOST, Installed::OnlyOutOfMemory, nullptr},
        {VK_ERROR_DEVICE_LOST, Installed::All, "ran onDeviceLost\n"},
        {VK_ERROR_OUT_OF_HOST_MEMORY, Installed::None, nullptr},
        {VK_ERROR_OUT_OF_HOST_MEMORY, Installed::OnlyOutOfMemory, "ran onOutOfMemory -1 myOp 77\n"},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, Installed::All, "ran onOutOfMemory -2 myOp 77\n"},
        {VK_ERROR_OUT_OF_POOL_MEMORY, Installed::All, "ran onOutOfMemory -1000069000 myOp 77\n"},
        {VK_TIMEOUT, Installed::All, nullptr},
        {VK_NOT_READY, Installed::All, nullptr},
    };
    for (const Case& c : cases) {
        // The number is the raw VkResult: VK_ERROR_DEVICE_LOST gives "err code: -4: ".
        const std::string fatal = "FATAL in myOp, err code: " + std::to_string(c.result) + ": ";
        const std::string pattern = c.ran ? std::string(c.ran) + ".*" + fatal : fatal;
        EXPECT_DEATH(
            {
                install(c.installed);
                fprintf(stderr, "start\n");
                checkVkResult(c.result, __FILE__, "myOp", 77);
            },
            pattern)
            << c.result;
        // A death test pattern may match anywhere in the output, so the check above would pass
        // even if a callable had run. Here "start" must be followed directly by the line with the
        // fatal message; an extra "ran ..." line between them breaks the match.
        if (!c.ran) {
            // Nothing ran between the start and the fatal message.
            EXPECT_DEATH(
                {
                    install(c.installed);
                    fprintf(stderr, "start\n");
                    checkVkResult(c.result, __FILE__, "myOp", 77);
                },
                "start\n[^\n]*" + fatal)
                << c.result;
        }
    }
}

TEST(VkCheckCallbacksDeathTest, AllocationFormRunsOnlyTheAllocationCallback) {
    // The ^ ties the match to the start of the output, so onOutOfMemory, though installed, cannot
    // have printed before the allocation callable.
    EXPECT_DEATH(
        {
            install(Installed::All);
            checkVkAllocationResult(VK_ERROR_OUT_OF_DEVICE_MEMORY, __FILE__, "alloc", 9, 4096);
        },
        "^ran onOutOfMemoryOnAllocation -2 alloc 9 4096\n[^\n]*FATAL in alloc, err code: -2: ");
    // With onOutOfMemoryOnAllocation empty, the allocation form does not fall back to
    // onOutOfMemory.
    EXPECT_DEATH(
        {
            install(Installed::OnlyOutOfMemory);
            fprintf(stderr, "start\n");
            checkVkAllocationResult(VK_ERROR_OUT_OF_HOST_MEMORY, __FILE__, "alloc", 9, 4096);
        },
        "start\n[^\n]*FATAL in alloc, err code: -1: ");
    // A lost device reported by an allocation ends the process without running onDeviceLost, even
    // though it is installed.
    EXPECT_DEATH(
        {
            install(Installed::All);
            fprintf(stderr, "start\n");
            checkVkAllocationResult(VK_ERROR_DEVICE_LOST, __FILE__, "alloc", 9, 4096);
        },
        "start\n[^\n]*FATAL in alloc, err code: -4: ");
}

TEST(VkCheckCallbacksTest, SuccessGoesOn) {
    // With all callables installed, empty output shows that success ran none of them.
    install(Installed::All);
    testing::internal::CaptureStderr();
    checkVkResult(VK_SUCCESS, __FILE__, "op", 1);
    checkVkAllocationResult(VK_SUCCESS, __FILE__, "op", 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    setVkCheckCallbacks(nullptr);
}

TEST(VkCheckCallbacksTest, ReplacingDestroysThePreviousSetWhole) {
    // The lambda below holds a copy of this pointer, so the use count tells whether the set is
    // alive: 2 while it is installed, 1 once it has been destroyed.
    auto alive = std::make_shared<int>(0);
    auto set = std::make_unique<VkCheckCallbacks>();
    set->onDeviceLost = [alive] {};
    setVkCheckCallbacks(std::move(set));
    EXPECT_EQ(alive.use_count(), 2);
    ASSERT_NE(getVkCheckCallbacks(), nullptr);
    EXPECT_TRUE(getVkCheckCallbacks()->onDeviceLost);

    auto second = std::make_unique<VkCheckCallbacks>();
    second->onOutOfMemory = [](VkResult, const char*, int32_t) {};
    setVkCheckCallbacks(std::move(second));
    EXPECT_EQ(alive.use_count(), 1);
    // The set is swapped whole: the second one never had onDeviceLost, and the first one's is not
    // carried over.
    EXPECT_FALSE(getVkCheckCallbacks()->onDeviceLost);  // nothing merged
    setVkCheckCallbacks(nullptr);
    EXPECT_EQ(getVkCheckCallbacks(), nullptr);
}

TEST(VkCheckCallbacksTest, InvokeRunsOnlyWhatExists) {
    int outOfMemory = 0, onAllocation = 0;
    VkCheckCallbacks set;
    // A null set, then a set with an empty callable: both calls must do nothing, since calling an
    // empty std::function would throw.
    invokeVkCheckOutOfMemoryCallback(nullptr, VK_ERROR_OUT_OF_HOST_MEMORY, "op", 1);
    invokeVkCheckOutOfMemoryCallback(&set, VK_ERROR_OUT_OF_HOST_MEMORY, "op", 1, 8);
    set.onOutOfMemory = [&](VkResult, const char*, int32_t) { ++outOfMemory; };
    set.onOutOfMemoryOnAllocation = [&](VkResult, const char*, int32_t, uint64_t size) {
        // Adds the size instead of counting calls, so the expected 8 shows both that it ran once
        // and that the size got through.
        onAllocation += static_cast<int>(size);
    };
    invokeVkCheckOutOfMemoryCallback(&set, VK_ERROR_OUT_OF_HOST_MEMORY, "op", 1);
    invokeVkCheckOutOfMemoryCallback(&set, VK_ERROR_OUT_OF_HOST_MEMORY, "op", 1, 8);
    // Still 1 after the call with a size: each overload runs only its own callable.
    EXPECT_EQ(outOfMemory, 1);
    EXPECT_EQ(onAllocation, 8);
}

TEST(VkCheckCallbacksTest, SecondPreferredGpuReplacesBoth) {
    // Holds only if nothing earlier in the process has named a GPU, as there is no call that
    // clears the choice.
    EXPECT_FALSE(preferredDeviceUuid());
    EXPECT_FALSE(preferredDriverUuid());
    uint8_t a[16], b[16], c[16], d[16];
    for (int i = 0; i < 16; ++i) {
        // The three ranges, 0 to 15, 100 to 115 and 200 to 215, do not overlap, so one byte is
        // enough to tell which array was stored.
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(100 + i);
        c[i] = static_cast<uint8_t>(200 + i);
        d[i] = 0;
    }
    setPreferredRenderingGpu(a, b);
    ASSERT_TRUE(preferredDeviceUuid());
    EXPECT_EQ((*preferredDeviceUuid())[15], 15);
    EXPECT_EQ((*preferredDriverUuid())[0], 100);
    setPreferredRenderingGpu(c, d);
    EXPECT_EQ((*preferredDeviceUuid())[0], 200);
    EXPECT_EQ(*preferredDriverUuid(), VkUuid{});
}

// A global, because the dispatch table takes a plain function pointer and the fake has no other
// way to reach the test's data.
VkPhysicalDeviceMemoryProperties gMemory;
void VKAPI_PTR fakeMemoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* out) {
    *out = gMemory;
}

TEST(VkUtilsTest, FindMemoryType) {
    gMemory = {};
    gMemory.memoryTypeCount = 3;
    gMemory.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    gMemory.memoryTypes[1].propertyFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    gMemory.memoryTypes[2].propertyFlags =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Slot 5 lies beyond memoryTypeCount, so it must not be found even when all the bits are
    // allowed, as the last case checks.
    gMemory.memoryTypes[5].propertyFlags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;  // past the count
    zandle_vk::VulkanDispatch table{};
    table.vkGetPhysicalDeviceMemoryProperties = fakeMemoryProperties;

    // `bits` has one bit per memory type index, and the lowest allowed index with all the wanted
    // flags wins. 0x6 allows types 1 and 2 and gives 1 when no flags are wanted; 0x5 bars type 1,
    // so host-visible memory is found at 2.
    struct Case {
        uint32_t bits;
        VkMemoryPropertyFlags wanted;
        std::optional<uint32_t> index;
    } cases[] = {
        {0x7, 0, 0u},
        {0x6, 0, 1u},
        {0x0, 0, std::nullopt},
        {0x7, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 1u},
        {0x5, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 2u},
        {0x7, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 2u},
        {0xFFFFFFFF, VK_MEMORY_PROPERTY_HOST_CACHED_BIT, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vk_util::findMemoryType(&table, VK_NULL_HANDLE, c.bits, c.wanted), c.index)
            << c.bits << " " << c.wanted;
    }
    // A table without the memory properties function gives no index, where a call through its null
    // pointer would crash.
    zandle_vk::VulkanDispatch empty{};
    EXPECT_EQ(vk_util::findMemoryType(&empty, VK_NULL_HANDLE, 0x7, 0), std::nullopt);
}

}  // namespace
}  // namespace cindra
