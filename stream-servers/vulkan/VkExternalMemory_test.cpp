// Device memory on lavapipe: allocation sizes and mappings, export and import of opaque
// descriptors, the alignment retries and the staging memory type.
#include "stream-servers/vulkan/VkExternalMemory.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::LavapipeDevice;
using nimbrel::test::VulkanDispatchOverrides;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The count includes the "." and ".." entries and the descriptor that opendir itself holds, so
// only the difference between two counts means anything. It is 0 if the directory cannot be
// opened.
size_t openDescriptorCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// Gives each test a real device, an accounting allocator and an ExternalMemoryDevice that ties
// them together. mOwner holds pointers into the fixture, so a test that edits mDeviceInfo changes
// what the code under test sees through mOwner.
class VkExternalMemoryTest : public testing::Test {
protected:
    void SetUp() override {
        mLavapipe = LavapipeDevice::get();
        ASSERT_NE(mLavapipe, nullptr);
        auto devices = cindra::getRenderingDevices(*mLavapipe->loader, mLavapipe->instanceTable,
                                                   mLavapipe->instance);
        ASSERT_FALSE(devices.empty());
        mDeviceInfo = devices[0];
        ASSERT_TRUE(mDeviceInfo.supportsExternalMemory);
        // The field is filled with vkGetMemoryFdKHR, the entry point that matches how
        // allocExternalMemory calls it; without it every export would fail.
        mDeviceInfo.getMemoryWin32HandleFunc = reinterpret_cast<PFN_vkGetMemoryFdKHR>(
            mLavapipe->deviceTable.vkGetDeviceProcAddr(mLavapipe->device, "vkGetMemoryFdKHR"));
        ASSERT_NE(mDeviceInfo.getMemoryWin32HandleFunc, nullptr);
        mAllocator = std::make_unique<zandle_vk::MemoryAllocatorVk>(
            mLavapipe->device, mLavapipe->physicalDevice, &mLavapipe->instanceTable,
            &mLavapipe->deviceTable, VK_API_VERSION_1_1, nullptr, std::nullopt, false);
        // The last member is the guest unmap operation. It stays null here, so frees through
        // mOwner call no monitor operation.
        mOwner = {mLavapipe->device, &mDeviceInfo, mAllocator.get(), &mOccupiedGpas, nullptr};
    }

    uint32_t hostVisibleType() const {
        // Any type index is acceptable, so ~0u is passed as the mask and only the host visible
        // property narrows the choice.
        return mLavapipe->memoryType(~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    }

    LavapipeDevice* mLavapipe = nullptr;
    cindra::DeviceSupportInfo mDeviceInfo;
    std::unique_ptr<zandle_vk::MemoryAllocatorVk> mAllocator;
    std::unordered_set<uint64_t> mOccupiedGpas;
    ExternalMemoryDevice mOwner;
};

// The expected size is the request plus 8191, rounded down to a page: 4096 gives 12287 and so
// 8192, while 4097 gives exactly 12288. A request for 0 bytes still gets one page.
TEST_F(VkExternalMemoryTest, PlainMemoryGetsASparePageAndIsMapped) {
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 4096}, {1, 8192}, {4096, 8192},
                                                   {4097, 12288}};
    for (const auto& [size, allocated] : cases) {
        ExternalMemoryInfo info;
        info.size = size;
        info.typeIndex = hostVisibleType();
        ASSERT_TRUE(allocExternalMemory(mOwner, &mLavapipe->deviceTable, &info, false))
            << size;
        EXPECT_EQ(info.allocationSize, allocated) << size;
        ASSERT_NE(info.mappedPointer, nullptr);
        // Writes up to the rounded size and not just the requested one, so a mapping that stopped
        // at `size` would be overrun here.
        std::memset(info.mappedPointer, 0x5A, allocated);  // the whole allocation is mapped
        EXPECT_EQ(info.exportedHandle, -1);
        EXPECT_FALSE(info.exported);
        EXPECT_FALSE(info.dedicatedAllocation);
        freeExternalMemoryLocked(mOwner, &mLavapipe->deviceTable, &info);
        EXPECT_EQ(info.memory, VK_NULL_HANDLE);
        EXPECT_EQ(info.mappedPointer, nullptr);
    }
}

TEST_F(VkExternalMemoryTest, SizeThatWouldWrapIsRefused) {
    ExternalMemoryInfo info;
    // Only 100 below the maximum, while the rounding needs room for 8191. The refusal comes before
    // the allocator is called, which is why the memory handle keeps its initial null.
    info.size = UINT64_MAX - 100;
    info.typeIndex = hostVisibleType();
    CaptureStderr();
    EXPECT_FALSE(allocExternalMemory(mOwner, &mLavapipe->deviceTable, &info, false));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("too large"));
    EXPECT_EQ(info.memory, VK_NULL_HANDLE);
}

// An exported allocation imported through a duplicate shares its bytes; every descriptor is
// closed exactly once, and freeing twice does nothing the second time.
TEST_F(VkExternalMemoryTest, ExportImportSharesBytesAndClosesEachDescriptorOnce) {
    // Taken before the export, so the final comparison covers the record's descriptor as well as
    // the duplicates made by the imports.
    const size_t descriptorsBefore = openDescriptorCount();
    ExternalMemoryInfo info;
    // Rounds to an allocation of 12288 bytes. Offset 4999, used below, is the last requested byte
    // and lies in the second page.
    info.size = 5000;
    info.typeIndex = hostVisibleType();
    ASSERT_TRUE(allocExternalMemory(mOwner, &mLavapipe->deviceTable, &info, true));
    ASSERT_TRUE(info.exported);
    ASSERT_GE(info.exportedHandle, 0);
    EXPECT_NE(fcntl(info.exportedHandle, F_GETFD), -1);

    for (int round = 0; round < 2; ++round) {  // two imports: the record's own fd stays
        VkDeviceMemory imported = VK_NULL_HANDLE;
        ASSERT_TRUE(importExternalMemory(&mLavapipe->deviceTable, *mAllocator, &info, &imported));
        EXPECT_NE(fcntl(info.exportedHandle, F_GETFD), -1);
        void* view = nullptr;
        // The import is a memory object of its own and needs its own mapping; the two pointers
        // differ although the bytes behind them are shared.
        ASSERT_EQ(mLavapipe->deviceTable.vkMapMemory(mLavapipe->device, imported, 0,
                                                     VK_WHOLE_SIZE, 0, &view),
                  VK_SUCCESS);
        // The value changes with the round, 0x40 and then 0x41, so a byte left from the first
        // import cannot satisfy the second. The write to offset 0 below checks the other
        // direction.
        static_cast<uint8_t*>(info.mappedPointer)[4999] = static_cast<uint8_t>(0x40 + round);
        EXPECT_EQ(static_cast<uint8_t*>(view)[4999], 0x40 + round);
        static_cast<uint8_t*>(view)[0] = 0x77;
        EXPECT_EQ(static_cast<uint8_t*>(info.mappedPointer)[0], 0x77);
        mLavapipe->deviceTable.vkUnmapMemory(mLavapipe->device, imported);
        // Frees only the second allocation. The next round can import again because the record
        // still owns its descriptor and its memory.
        mAllocator->free(imported, nullptr);
    }

    freeExternalMemoryLocked(mOwner, &mLavapipe->deviceTable, &info);
    EXPECT_EQ(info.exportedHandle, -1);
    // The first free set the memory handle to null, and the second returns on that before it
    // reaches any Vulkan call or close.
    freeExternalMemoryLocked(mOwner, &mLavapipe->deviceTable, &info);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// Dedicated memory is exactly the image's requirement, and its import has that size too.
TEST_F(VkExternalMemoryTest, DedicatedImageMemoryHasTheRequiredSize) {
    const size_t descriptorsBefore = openDescriptorCount();
    // Vulkan wants an image that will be bound to exportable or imported memory to be created with
    // that handle type, hence this structure in the image's chain.
    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.pNext = &external;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {37, 21, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const auto& vk = mLavapipe->deviceTable;
    // Two images are made from the same description because an image can be bound to memory only
    // once, and dedicated memory accepts only the image it was allocated for.
    VkImage images[2] = {};
    for (VkImage& image : images) {
        ASSERT_EQ(vk.vkCreateImage(mLavapipe->device, &imageInfo, nullptr, &image), VK_SUCCESS);
    }
    VkMemoryRequirements requirements{};
    vk.vkGetImageMemoryRequirements(mLavapipe->device, images[0], &requirements);

    ExternalMemoryInfo info;
    // Dedicated memory is not rounded, so the caller has to pass the driver's full requirement as
    // the size.
    info.size = requirements.size;
    // No property is asked for, so the test takes whatever type the image allows, host visible or
    // not.
    info.typeIndex = mLavapipe->memoryType(requirements.memoryTypeBits, 0);
    // The two empty arguments are the device alignment and the dedicated buffer; images[0] lands
    // in the image parameter, which makes the allocation dedicated.
    ASSERT_TRUE(allocExternalMemory(mOwner, &vk, &info, true, std::nullopt, std::nullopt,
                                    images[0]));
    EXPECT_TRUE(info.dedicatedAllocation);
    EXPECT_EQ(info.allocationSize, requirements.size);
    EXPECT_EQ(vk.vkBindImageMemory(mLavapipe->device, images[0], info.memory, 0), VK_SUCCESS);

    VkDeviceMemory imported = VK_NULL_HANDLE;
    ASSERT_TRUE(
        importExternalMemoryDedicatedImage(&vk, *mAllocator, &info, images[1], &imported));
    EXPECT_EQ(vk.vkBindImageMemory(mLavapipe->device, images[1], imported, 0), VK_SUCCESS);

    // The images go before the memory bound to them, so neither refers to freed memory.
    for (VkImage image : images) vk.vkDestroyImage(mLavapipe->device, image, nullptr);
    mAllocator->free(imported, nullptr);
    freeExternalMemoryLocked(mOwner, &vk, &info);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// A refused import closes the duplicate it made; an allocation without a descriptor imports
// nothing.
TEST_F(VkExternalMemoryTest, FailedImportClosesItsDuplicate) {
    ExternalMemoryInfo info;
    info.size = 100;
    info.typeIndex = hostVisibleType();
    ASSERT_TRUE(allocExternalMemory(mOwner, &mLavapipe->deviceTable, &info, true));
    // Counted after the export, so the record's own descriptor is in both numbers and only a
    // leaked duplicate could make them differ.
    const size_t descriptorsBefore = openDescriptorCount();

    VulkanDispatchOverrides overrides(mLavapipe->deviceTable);
    // The duplicate is made before the allocation is attempted, so failing vkAllocateMemory
    // reaches the branch in which the importer still owns the duplicate and must close it.
    overrides.fail<&zandle_vk::VulkanDispatch::vkAllocateMemory>(
        VK_ERROR_INVALID_EXTERNAL_HANDLE);
    // Allocations go through the allocator, not through the table given to the import, so the
    // failing table has to be built into an allocator of its own.
    zandle_vk::MemoryAllocatorVk failing(mLavapipe->device, mLavapipe->physicalDevice,
                                         &mLavapipe->instanceTable, overrides.table(),
                                         VK_API_VERSION_1_1, nullptr, std::nullopt, false);
    VkDeviceMemory imported = VK_NULL_HANDLE;
    EXPECT_FALSE(importExternalMemory(overrides.table(), failing, &info, &imported));
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);

    // A default record has the descriptor value -1, which is turned down before anything is
    // duplicated.
    ExternalMemoryInfo none;
    EXPECT_FALSE(importExternalMemory(&mLavapipe->deviceTable, *mAllocator, &none, &imported));
    EXPECT_EQ(duplicateExternalMemoryHandle(-1), -1);
    // The record was allocated through the fixture's working allocator, so it is freed through
    // that one and not through `failing`.
    freeExternalMemoryLocked(mOwner, &mLavapipe->deviceTable, &info);
}

// A device without external memory allocates without export.
TEST_F(VkExternalMemoryTest, NoExportWithoutExternalMemory) {
    // mOwner points at mDeviceInfo, so the change takes effect without rebuilding the owner.
    // Export is still requested below, and its absence is not reported as a failure.
    mDeviceInfo.supportsExternalMemory = false;
    ExternalMemoryInfo info;
    info.size = 100;
    info.typeIndex = hostVisibleType();
    ASSERT_TRUE(allocExternalMemory(mOwner, &mLavapipe->deviceTable, &info, true));
    EXPECT_FALSE(info.exported);
    EXPECT_EQ(info.exportedHandle, -1);
    freeExternalMemoryLocked(mOwner, &mLavapipe->deviceTable, &info);
}

// A failed export reports failure with the memory still allocated for the caller's free.
TEST_F(VkExternalMemoryTest, FailedExportKeepsTheMemory) {
    // A lambda without captures converts to the plain function pointer that the field holds. It
    // refuses the export after allocation and mapping have already succeeded.
    mDeviceInfo.getMemoryWin32HandleFunc = [](VkDevice, const VkMemoryGetFdInfoKHR*, int*) {
        return VK_ERROR_TOO_MANY_OBJECTS;
    };
    ExternalMemoryInfo info;
    info.size = 100;
    info.typeIndex = hostVisibleType();
    EXPECT_FALSE(allocExternalMemory(mOwner, &mLavapipe->deviceTable, &info, true));
    EXPECT_NE(info.memory, VK_NULL_HANDLE);
    EXPECT_FALSE(info.exported);
    // The record still holds a live allocation and mapping, which this releases; its descriptor
    // stayed at -1, so there is nothing to close.
    freeExternalMemoryLocked(mOwner, &mLavapipe->deviceTable, &info);
}

// Mappings handed out at chosen page offsets, counting live allocations.
class MisalignedMappings {
public:
    // Wraps the allocate, free and map entry points of a real device. Callers pass at least one
    // page offset; the last one repeats once the list runs out. The wrappers capture `this`, so
    // the object must stay where it was built for as long as its table is in use.
    MisalignedMappings(const LavapipeDevice& lavapipe, std::vector<uintptr_t> pageOffsets)
        : mOverrides(lavapipe.deviceTable), mPageOffsets(std::move(pageOffsets)) {
        mOverrides.override<&zandle_vk::VulkanDispatch::vkAllocateMemory>(
            [this](VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* a,
                   VkDeviceMemory* out) {
                const VkResult r = mOverrides.underlying().vkAllocateMemory(d, info, a, out);
                // Only successful allocations count, so the balance with the frees stays exact
                // when the driver refuses one.
                if (r == VK_SUCCESS) ++mLive;
                return r;
            });
        mOverrides.override<&zandle_vk::VulkanDispatch::vkFreeMemory>(
            [this](VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
                // Vulkan allows freeing a null handle as a no-op, so such a call must not lower
                // the count.
                if (m) --mLive;
                mOverrides.underlying().vkFreeMemory(d, m, a);
            });
        mOverrides.override<&zandle_vk::VulkanDispatch::vkMapMemory>(
            [this](VkDevice d, VkDeviceMemory m, VkDeviceSize offset, VkDeviceSize size,
                   VkMemoryMapFlags flags, void** out) {
                const VkResult r =
                    mOverrides.underlying().vkMapMemory(d, m, offset, size, flags, out);
                // Offsets are used in call order. With {0x180, 0x180, 0x100} the third map call is
                // the first to suit an alignment of 256; with {0x180} each call misses.
                const uintptr_t pageOffset =
                    mMaps < mPageOffsets.size() ? mPageOffsets[mMaps] : mPageOffsets.back();
                ++mMaps;
                // The driver maps whole pages; the test only looks at the address.
                *out = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(*out) + pageOffset);
                return r;
            });
    }

    zandle_vk::VulkanDispatch* table() { return mOverrides.table(); }
    int live() const { return mLive; }
    size_t maps() const { return mMaps; }

private:
    VulkanDispatchOverrides mOverrides;
    std::vector<uintptr_t> mPageOffsets;
    std::atomic<int> mLive{0};
    size_t mMaps = 0;
};

// The number of map calls shows how often the allocation was retried, and the live count shows
// that the misses were released. With alignment 256, offset 0x180 leaves 0xE80 bytes, half a step
// short of a multiple.
TEST_F(VkExternalMemoryTest, MappingMustSuitTheDeviceAlignment) {
    struct Case {
        std::vector<uintptr_t> pageOffsets;
        bool succeeds;
        size_t maps;
    } cases[] = {
        {{0x100}, true, 1},               // 0x1000 - 0x100 is a multiple of 256
        {{0x180, 0x180, 0x100}, true, 3},  // 0xE80 is not: allocate again
        {{0x180}, false, 20},              // twenty misses
    };
    for (const Case& c : cases) {
        // Built anew for each case, so the map and live counters start from zero.
        MisalignedMappings mappings(*mLavapipe, c.pageOffsets);
        zandle_vk::MemoryAllocatorVk allocator(mLavapipe->device, mLavapipe->physicalDevice,
                                               &mLavapipe->instanceTable, mappings.table(),
                                               VK_API_VERSION_1_1, nullptr, std::nullopt, false);
        // A copy of the fixture's owner with the allocator exchanged. Allocation and free then
        // both pass through the counting table, and mOwner stays as it was.
        ExternalMemoryDevice owner = mOwner;
        owner.allocator = &allocator;
        ExternalMemoryInfo info;
        info.size = 64;
        info.typeIndex = hostVisibleType();
        EXPECT_EQ(allocExternalMemory(owner, mappings.table(), &info, false, 256), c.succeeds);
        EXPECT_EQ(mappings.maps(), c.maps);
        // Two misses and one hit still leave one live allocation; after twenty misses nothing may
        // be left.
        EXPECT_EQ(mappings.live(), c.succeeds ? 1 : 0);
        if (c.succeeds) {
            // The accepted address must be one from the shifted mapping, not the page-aligned
            // address the driver returned.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(info.mappedPointer) % 4096, 0x100u);
            // With a null pointer the free skips its own vkUnmapMemory, so the mapping is ended by
            // hand on the next line, while the memory handle is still valid.
            info.mappedPointer = nullptr;  // the shifted address is not the driver's
            mappings.table()->vkUnmapMemory(mLavapipe->device, info.memory);
            freeExternalMemoryLocked(owner, mappings.table(), &info);
        } else {
            EXPECT_EQ(info.memory, VK_NULL_HANDLE);
        }
        EXPECT_EQ(mappings.live(), 0);
    }
}

// Memory that is not host visible is never mapped, so any alignment suits it; a failed map
// frees what it was to map.
TEST_F(VkExternalMemoryTest, UnmappedMemoryIsAcceptedAtOnceAndFailedMapsLeaveNothing) {
    {
        // An offset of 0x180 would miss the alignment of 256 if the memory were mapped, so success
        // at the first attempt shows that no mapping was tried.
        MisalignedMappings mappings(*mLavapipe, {0x180});
        zandle_vk::MemoryAllocatorVk allocator(mLavapipe->device, mLavapipe->physicalDevice,
                                               &mLavapipe->instanceTable, mappings.table(),
                                               VK_API_VERSION_1_1, nullptr, std::nullopt, false);
        ExternalMemoryDevice owner = mOwner;
        owner.allocator = &allocator;
        ExternalMemoryInfo info;
        info.size = 64;
        info.typeIndex = hostVisibleType();
        // The code under test judges host visibility from this description and not from the
        // driver, so overwriting the flags is enough to make a mappable type count as unmappable.
        mDeviceInfo.memoryProperties.memoryTypes[info.typeIndex].propertyFlags =
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        ASSERT_TRUE(allocExternalMemory(owner, mappings.table(), &info, false, 256));
        EXPECT_EQ(mappings.maps(), 0u);
        EXPECT_EQ(info.mappedPointer, nullptr);
        freeExternalMemoryLocked(owner, mappings.table(), &info);
        EXPECT_EQ(mappings.live(), 0);
    }
    // Puts the host visible bit back, because the second half needs the code to attempt a mapping.
    mDeviceInfo.memoryProperties.memoryTypes[hostVisibleType()].propertyFlags |=
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;

    VulkanDispatchOverrides overrides(mLavapipe->deviceTable);
    int live = 0;
    overrides.override<&zandle_vk::VulkanDispatch::vkAllocateMemory>(
        [&](VkDevice d, const VkMemoryAllocateInfo* i, const VkAllocationCallbacks* a,
            VkDeviceMemory* out) {
            const VkResult r = overrides.underlying().vkAllocateMemory(d, i, a, out);
            // The lambdas share `live` by reference, and it has to return to zero even though the
            // allocation itself succeeds.
            if (r == VK_SUCCESS) ++live;
            return r;
        });
    overrides.override<&zandle_vk::VulkanDispatch::vkFreeMemory>(
        [&](VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
            if (m) --live;
            overrides.underlying().vkFreeMemory(d, m, a);
        });
    // The allocation succeeds and only the mapping fails, which is the case in which
    // allocExternalMemory holds memory that is in neither the record nor the set-aside list.
    overrides.fail<&zandle_vk::VulkanDispatch::vkMapMemory>(VK_ERROR_MEMORY_MAP_FAILED);
    zandle_vk::MemoryAllocatorVk allocator(mLavapipe->device, mLavapipe->physicalDevice,
                                           &mLavapipe->instanceTable, overrides.table(),
                                           VK_API_VERSION_1_1, nullptr, std::nullopt, false);
    ExternalMemoryDevice owner = mOwner;
    owner.allocator = &allocator;
    ExternalMemoryInfo info;
    info.size = 64;
    info.typeIndex = hostVisibleType();
    EXPECT_FALSE(allocExternalMemory(owner, overrides.table(), &info, false));
    EXPECT_EQ(info.memory, VK_NULL_HANDLE);
    EXPECT_EQ(live, 0);
}

// The record's memory leaves guest physical memory through the monitor's operation when it is
// freed.
TEST_F(VkExternalMemoryTest, FreeOnTheRecordUnmapsTheGuestRange) {
    // Static because the callback must be a plain function pointer, so the lambda cannot capture a
    // local. It is cleared first, since a static keeps its contents if the test runs again in the
    // same process.
    static std::vector<std::pair<uint64_t, uint64_t>> unmapped;
    unmapped.clear();
    setExternalMemoryGuestUnmap(
        [](uint64_t gpa, uint64_t size) { unmapped.emplace_back(gpa, size); });
    VkEmulation emulation;
    emulation.device = mLavapipe->device;
    emulation.deviceInfo = mDeviceInfo;
    // mAllocator is empty from here on, so the rest of the test works through `owner` and not
    // through mOwner.
    emulation.memoryAllocator = std::move(mAllocator);
    const ExternalMemoryDevice owner = externalMemoryDevice(emulation);

    ExternalMemoryInfo info;
    info.size = 100;
    info.typeIndex = hostVisibleType();
    ASSERT_TRUE(allocExternalMemory(owner, &mLavapipe->deviceTable, &info, true));
    EXPECT_TRUE(info.exported);
    // No guest exists here; the record is filled in by hand as it would look while mapped at this
    // address, with a non-zero sizeToPage marking it as mapped.
    info.gpa = 0x40000000;
    info.sizeToPage = 0x1000;
    info.pageAlignedHva = reinterpret_cast<uint64_t>(info.mappedPointer);
    // The second address belongs to some other memory and must still be registered after the free.
    emulation.occupiedGpas = {0x40000000, 0x50000000};
    freeExternalMemoryLocked(owner, &mLavapipe->deviceTable, &info);
    EXPECT_EQ(unmapped, (std::vector<std::pair<uint64_t, uint64_t>>{{0x40000000, 0x1000}}));
    EXPECT_EQ(emulation.occupiedGpas, (std::unordered_set<uint64_t>{0x50000000}));
    EXPECT_EQ(info.gpa, 0u);
    EXPECT_EQ(info.pageAlignedHva, 0u);
    EXPECT_EQ(info.exportedHandle, -1);

    // Memory never mapped into the guest holds address 0, at which another one is mapped.
    unmapped.clear();
    ExternalMemoryInfo unmappedInfo;
    unmappedInfo.size = 100;
    unmappedInfo.typeIndex = hostVisibleType();
    ASSERT_TRUE(allocExternalMemory(owner, &mLavapipe->deviceTable, &unmappedInfo, false));
    // The record's address is 0 by default and is registered here, so erasing by address alone
    // would remove the other memory's entry. The zero sizeToPage is what stops that.
    emulation.occupiedGpas = {0};
    freeExternalMemoryLocked(owner, &mLavapipe->deviceTable, &unmappedInfo);
    EXPECT_TRUE(unmapped.empty());
    EXPECT_EQ(emulation.occupiedGpas, (std::unordered_set<uint64_t>{0}));
    // The callback is global to the process, so it is removed to keep later tests from recording
    // into this vector.
    setExternalMemoryGuestUnmap(nullptr);
}

// What a guest mapping shows of host-mapped memory: whole pages from the first page boundary of
// the mapping, never past the allocation.
TEST(VkGuestMappingWindowTest, WholePagesInsideTheAllocation) {
    // Page alignment makes the offset added to `host` the real offset into the page. The array
    // only provides addresses; nothing is mapped, and the window function does not read it.
    alignas(4096) static char host[0x8000];
    // In the fourth row 0x2900 bytes round up to 0x3000, and 0x5000 minus the bind offset 0xF00
    // leaves 0x4000 in whole pages, so all of it fits. In the fifth, 0x2000 minus 0xF00 leaves
    // 0x1100, which holds a single page.
    struct Case {
        uint64_t size, allocationSize;
        uint32_t pageOffset;
        uint64_t requested;
        uint64_t hvaOffset, pages;
    } cases[] = {
        {0x2800, 0x4000, 0, 0, 0, 0x3000},          // plain memory, page aligned
        {0x2800, 0x4000, 0, 0x1000, 0, 0x1000},     // fewer bytes asked
        {0x2800, 0x4000, 0, 0x10000, 0, 0x3000},    // more asked than there is
        {0x2800, 0x5000, 0x100, 0, 0x1000, 0x3000}, // plain memory keeps a spare page
        {0x2000, 0x2000, 0x100, 0, 0x1000, 0x1000}, // dedicated: clipped to the allocation
        {0x800, 0x800, 0x100, 0, 0x1000, 0},        // no whole page inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.size << " " << c.pageOffset);
        ExternalMemoryInfo info;
        info.size = c.size;
        info.allocationSize = c.allocationSize;
        info.mappedPointer = host + c.pageOffset;
        info.pageOffset = c.pageOffset;
        // Moves the start to the next page boundary: page offset 0x100 gives 0xF00, and the two
        // add up to 0x1000. An aligned mapping needs 0, not a full page.
        info.bindOffset = c.pageOffset ? 4096 - c.pageOffset : 0;
        const GuestWindow window = guestMappingWindow(info, c.requested);
        EXPECT_EQ(window.pages, c.pages);
        // The address means nothing without pages. In the last row the bind offset 0xF00 exceeds
        // the 0x800 bytes allocated, so the function returns before setting it.
        if (c.pages) {
            EXPECT_EQ(window.hva, reinterpret_cast<uint64_t>(host + c.hvaOffset));
        }
    }
    // A default record has no host mapping, which is the other early return.
    EXPECT_EQ(guestMappingWindow(ExternalMemoryInfo{}, 0).pages, 0u);
}

// The row that excludes type 31 exercises the shift by 32. In the last row every type sits at
// place 0 when its turn comes, so each step shifts the mask right by one until nothing is left.
TEST(VkStagingMemoryTypeTest, ExcludedTypesAreRenumberedAway) {
    struct Case {
        uint32_t bits, exclude, result;
    } cases[] = {
        {0xF, 0x0, 0xF},
        {0xF, 0x1, 0x7},
        {0b1011, 0b0010, 0b101},   // type 1 goes, types 2 and 3 become 1 and 2
        {0b1101, 0b0110, 0b11},    // both counted before removal
        {0x80000001, 0x80000000, 0x1},
        {0xFFFFFFFF, 0xFFFFFFFF, 0x0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(excludeMemoryTypes(c.bits, c.exclude), c.result)
            << std::hex << c.bits << " without " << c.exclude;
    }
}

// Memory properties a test makes up, so the choice does not depend on the driver's types.
VkPhysicalDeviceMemoryProperties memoryTypes(std::vector<VkMemoryPropertyFlags> flags) {
    // Zeroed first, so entries past the given ones have no property flags. The failure message
    // walks the whole array, and stray flags there would show up as extra types.
    VkPhysicalDeviceMemoryProperties props{};
    props.memoryTypeCount = static_cast<uint32_t>(flags.size());
    for (size_t i = 0; i < flags.size(); ++i) props.memoryTypes[i].propertyFlags = flags[i];
    return props;
}

// Each case on a device handle of its own, since answers are kept per device.
class VkStagingMemoryTypeChoiceTest : public VkExternalMemoryTest {
protected:
    // vkCreateBuffer counts, and the test buffer's memory types are `typeBits`.
    void answerTypeBits(uint32_t typeBits) {
        // The device handles in these tests are made up, so each wrapper that reaches the driver
        // puts the real lavapipe device in their place. The requirements wrapper answers by itself
        // and asks no driver.
        mOverrides = std::make_unique<VulkanDispatchOverrides>(mLavapipe->deviceTable);
        mOverrides->override<&zandle_vk::VulkanDispatch::vkCreateBuffer>(
            [this](VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks* a,
                   VkBuffer* out) {
                ++mBuffersMade;
                return mOverrides->underlying().vkCreateBuffer(mLavapipe->device, info, a, out);
            });
        mOverrides->override<&zandle_vk::VulkanDispatch::vkGetBufferMemoryRequirements>(
            [typeBits](VkDevice, VkBuffer, VkMemoryRequirements* out) {
                *out = {};
                out->memoryTypeBits = typeBits;
            });
        mOverrides->override<&zandle_vk::VulkanDispatch::vkDestroyBuffer>(
            [this](VkDevice, VkBuffer buffer, const VkAllocationCallbacks* a) {
                mOverrides->underlying().vkDestroyBuffer(mLavapipe->device, buffer, a);
            });
    }
    // The handle serves only as a key for the remembered answers and must never reach the driver.
    // The counter is static because those answers outlive a single test, and a repeated handle
    // would return an earlier test's type.
    VkDevice nextDevice() { return reinterpret_cast<VkDevice>(++sDeviceTag); }

    std::unique_ptr<VulkanDispatchOverrides> mOverrides;
    int mBuffersMade = 0;
    static inline uintptr_t sDeviceTag = 0x1000;
};

// In the second row 0x3 rules out type 2, the cached one, so the choice falls back to type 1 with
// a warning. In the third, 0x6 without type 0 becomes 0x3, and index 1 of the table is the cached
// type.
TEST_F(VkStagingMemoryTypeChoiceTest, CachedHostVisibleFirstThenHostVisible) {
    constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags kCached = kVisible | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    struct Case {
        std::vector<VkMemoryPropertyFlags> types;
        uint32_t typeBits, exclude;
        uint32_t chosen;
        const char* warning;
    } cases[] = {
        {{kLocal, kVisible, kCached}, 0x7, 0, 2, nullptr},
        {{kLocal, kVisible, kCached}, 0x3, 0, 1, "non-cached HOST_VISIBLE"},
        // Type 0 excluded: the driver's types 1 and 2 are the table's 0 and 1.
        {{kVisible, kCached, kLocal}, 0x6, 0x1, 1, nullptr},
    };
    for (const Case& c : cases) {
        answerTypeBits(c.typeBits);
        const auto props = memoryTypes(c.types);
        // No table here has an entry 99, so a call that returned true without writing the index
        // would be noticed.
        uint32_t index = 99;
        CaptureStderr();
        ASSERT_TRUE(getStagingMemoryTypeIndex(mOverrides->table(), nextDevice(), &props,
                                              &c.exclude, &index));
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(index, c.chosen);
        if (c.warning) {
            EXPECT_THAT(err, HasSubstr(c.warning));
        } else {
            // Finding a cached type must print nothing at all; the warning belongs to the fallback
            // alone.
            EXPECT_EQ(err, "");
        }
        // Destroys this table before the next case builds another; assigning the new one in
        // answerTypeBits would construct it while the old one still existed.
        mOverrides.reset();
    }
}

// Type 1 is host visible and cached, but the mask 0x1 allows only type 0. The message still lists
// type 1, because the listing covers the whole table and not just the allowed types.
TEST_F(VkStagingMemoryTypeChoiceTest, NoHostVisibleTypeListsTheTypes) {
    answerTypeBits(0x1);
    const auto props = memoryTypes({VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                        VK_MEMORY_PROPERTY_HOST_CACHED_BIT});
    uint32_t index = 99;
    CaptureStderr();
    EXPECT_FALSE(getStagingMemoryTypeIndex(mOverrides->table(), nextDevice(), &props, nullptr,
                                           &index));
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("Error: Could not find suitable memory type index for staging buffer. "
                          "Memory type bits: 1\nAvailable host visible memory type indices:\n"
                          "Host visible memory type index: 1\n"
                          "Host cached memory type index: 1\n"));
    // The output is written only on success, so the starting value must survive.
    EXPECT_EQ(index, 99u);
}

TEST_F(VkStagingMemoryTypeChoiceTest, AnswerIsKeptPerDevice) {
    answerTypeBits(~0u);
    VkPhysicalDeviceMemoryProperties props{};
    mLavapipe->instanceTable.vkGetPhysicalDeviceMemoryProperties(mLavapipe->physicalDevice,
                                                                 &props);
    // One handle serves both calls, since the answer is looked up by device.
    const VkDevice device = nextDevice();
    // Different starting values, so the equality check below cannot pass merely because neither
    // was written.
    uint32_t first = 99, second = 98;
    ASSERT_TRUE(getStagingMemoryTypeIndex(mOverrides->table(), device, &props, nullptr, &first));
    EXPECT_EQ(mBuffersMade, 1);
    // Given again without a test buffer, whatever the other arguments say.
    const auto none = memoryTypes({});
    // An empty table offers no type to choose, so a fresh search would fail; success can only come
    // from the remembered answer.
    ASSERT_TRUE(getStagingMemoryTypeIndex(mOverrides->table(), device, &none, nullptr, &second));
    EXPECT_EQ(mBuffersMade, 1);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(props.memoryTypes[first].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
}

TEST_F(VkStagingMemoryTypeChoiceTest, TestBufferFailureIsReported) {
    VulkanDispatchOverrides overrides(mLavapipe->deviceTable);
    overrides.fail<&zandle_vk::VulkanDispatch::vkCreateBuffer>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const auto props = memoryTypes({VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT});
    uint32_t index = 0;
    CaptureStderr();
    EXPECT_FALSE(
        getStagingMemoryTypeIndex(overrides.table(), nextDevice(), &props, nullptr, &index));
    // The result -2 is sign-extended when it is cast to unsigned long long, which is why the text
    // shows sixteen hex digits.
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("Could not create test buffer for staging buffer query. VkResult: "
                          "0xfffffffffffffffe"));
}

}  // namespace
