// The decoder state's device memory on lavapipe: allocation, maps, frees, shared-memory and
// exported blobs, guest physical mappings through a recording monitor, host memory ids, and the
// structure transform hooks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/HostmemIdRegistry.h"
#include "stream-servers/RenderControlStrings.h"
#include "stream-servers/RenderThreadServices.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/FakeRenderNeighbours.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::registryVmOps;

namespace fc = tavoro::featurecontrol;
using nimbrel::test::InPlaceOverrides;
using nimbrel::test::VkStateHarness;
using zandle_vk::VulkanDispatch;

constexpr uint32_t kHostBlock = VkDecoderGlobalState::kHostBlockMemoryTypeIndex;

// Sets features for one test and puts them back.
struct ScopedFeatures {
    ScopedFeatures(std::initializer_list<std::pair<fc::Feature, bool>> values) {
        for (auto [feature, on] : values) {
            saved.emplace_back(feature, fc::isEnabled(feature));
            fc::setFeatureBit(feature, on);
        }
    }
    ~ScopedFeatures() {
        for (auto [feature, on] : saved) fc::setFeatureBit(feature, on);
    }
    std::vector<std::pair<fc::Feature, bool>> saved;
};

std::vector<VkStructureType> chainTypes(const void* chain) {
    std::vector<VkStructureType> types;
    for (auto* s = static_cast<const VkBaseInStructure*>(chain); s; s = s->pNext) {
        types.push_back(s->sType);
    }
    return types;
}

class VkDecoderGlobalStateMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
        // Plain host-mapped memory unless a test asks for blobs or direct mapping.
        features = std::make_unique<ScopedFeatures>(std::initializer_list<std::pair<fc::Feature, bool>>{
            {fc::ExternalBlob, false}, {fc::SystemBlob, false}, {fc::GLDirectMem, false}});
        instance = h.createInstance(VK_API_VERSION_1_1);
        ASSERT_NE(VK_NULL_HANDLE, instance);
        device = h.createDevice(h.physicalDevice(instance));
        ASSERT_NE(VK_NULL_HANDLE, device);
        hostDevice = zandle_vk::try_unbox_VkDevice(device);
        table = zandle_vk::dispatch_VkDevice(device);
        const auto& physical = h.records().physicalDeviceInfo.at(
            h.records().deviceInfo.at(hostDevice).physicalDevice);
        for (uint32_t i = 0; i < physical.memoryProperties.memoryTypeCount; ++i) {
            const VkMemoryPropertyFlags f = physical.memoryProperties.memoryTypes[i].propertyFlags;
            if ((f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && hostVisibleType == UINT32_MAX) {
                hostVisibleType = i;
            }
        }
        ASSERT_NE(UINT32_MAX, hostVisibleType);
    }
    void TearDown() override {
        if (instance) h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
        // The tear-down freed what a test left.
        for (const auto& [memory, record] : h.records().memoryInfo) {
            EXPECT_NE(hostDevice, record.device) << "memory left after the instance went";
        }
        features.reset();
    }

    // The boxed memory, or null; `chain` goes on the guest's allocate info.
    VkDeviceMemory allocate(VkDeviceSize size, uint32_t type, const void* chain = nullptr,
                            VkResult* result = nullptr) {
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, chain, size, type};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        const VkResult r =
            h.state->on_vkAllocateMemory(&h.pool, device, &info, nullptr, &memory, h.context);
        if (result) *result = r;
        return memory;
    }
    static VkDeviceMemory host(VkDeviceMemory boxed) {
        return zandle_vk::try_unbox_VkDeviceMemory(boxed);
    }
    VkDecoderGlobalState::Impl::MemoryInfo* record(VkDeviceMemory boxed) {
        auto it = h.records().memoryInfo.find(host(boxed));
        return it == h.records().memoryInfo.end() ? nullptr : &it->second;
    }
    void* map(VkDeviceMemory boxed, VkDeviceSize offset, VkDeviceSize size, VkResult* r) {
        void* data = reinterpret_cast<void*>(1);
        *r = h.state->on_vkMapMemory(&h.pool, device, host(boxed), offset, size, 0, &data);
        return data;
    }
    void free(VkDeviceMemory boxed) {
        h.state->on_vkFreeMemory(&h.pool, device, host(boxed), nullptr);
    }
    // The memory is refused as a host range, its outputs zeroed.
    void expectNoHostRange(VkDeviceMemory boxed) {
        uint64_t offset = 1, size = 1, id = 1;
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
                  h.state->on_vkGetMemoryHostAddressInfoBRONTEL(&h.pool, device, host(boxed),
                                                                &offset, &size, &id));
        EXPECT_EQ(0u, offset + size + id);
    }

    VkStateHarness h;
    std::unique_ptr<ScopedFeatures> features;
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkDevice hostDevice = VK_NULL_HANDLE;
    VulkanDispatch* table = nullptr;
    uint32_t hostVisibleType = UINT32_MAX;
};

// Host-visible memory written through the handler's map is what a host copy reads: the copy
// runs on the device between two buffers bound to the guest's memories.
TEST_F(VkDecoderGlobalStateMemoryTest, MappedMemoryIsCopiedByTheDevice) {
    constexpr VkDeviceSize kSize = 4096;
    const VkDeviceMemory src = allocate(kSize, hostVisibleType);
    const VkDeviceMemory dst = allocate(kSize, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, src);
    ASSERT_NE(VK_NULL_HANDLE, dst);
    VkResult r;
    auto* in = static_cast<uint8_t*>(map(src, 0, VK_WHOLE_SIZE, &r));
    ASSERT_EQ(VK_SUCCESS, r);
    auto* out = static_cast<uint8_t*>(map(dst, 0, kSize, &r));
    ASSERT_EQ(VK_SUCCESS, r);
    for (VkDeviceSize i = 0; i < kSize; ++i) in[i] = uint8_t(i * 7 + 3);
    memset(out, 0, kSize);

    const VkBuffer buffers[2] = {
        nimbrel::test::boundTransferBuffer(hostDevice, table, kSize, host(src)),
        nimbrel::test::boundTransferBuffer(hostDevice, table, kSize, host(dst))};
    ASSERT_NE(VK_NULL_HANDLE, buffers[0]);
    ASSERT_NE(VK_NULL_HANDLE, buffers[1]);
    ASSERT_TRUE(nimbrel::test::submitOnce(h.state, hostDevice, table, [&](VkCommandBuffer cb) {
        const VkBufferCopy region{0, 0, kSize};
        table->vkCmdCopyBuffer(cb, buffers[0], buffers[1], 1, &region);
    }));
    EXPECT_EQ(0, memcmp(in, out, kSize));
    // The decoder's queries see the same memory.
    EXPECT_EQ(in, h.state->getMappedHostPointer(host(src)));
    EXPECT_EQ(kSize, h.state->getDeviceMemorySize(host(src)));

    for (VkBuffer b : buffers) table->vkDestroyBuffer(hostDevice, b, nullptr);
    free(src);
    EXPECT_EQ(nullptr, h.state->getMappedHostPointer(host(src)));
    EXPECT_EQ(0u, h.state->getDeviceMemorySize(host(src)));
    // dst goes with the instance's tear-down.
}

// Memory type 32 is host memory the driver never sees: zero-filled, mapped at its address, freed
// without a driver call, capped in size, never exported.
TEST_F(VkDecoderGlobalStateMemoryTest, HostBlockMemoryMakesNoDriverCall) {
    InPlaceOverrides o(table);
    int driverCalls = 0;
    o.o.override<&VulkanDispatch::vkAllocateMemory>(
        [&](VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*, VkDeviceMemory*) {
            ++driverCalls;
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        });
    o.o.override<&VulkanDispatch::vkFreeMemory>(
        [&](VkDevice, VkDeviceMemory, const VkAllocationCallbacks*) { ++driverCalls; });
    o.o.override<&VulkanDispatch::vkMapMemory>(
        [&](VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags, void**) {
            ++driverCalls;
            return VK_ERROR_MEMORY_MAP_FAILED;
        });
    o.apply();

    const VkDeviceMemory memory = allocate(5000, kHostBlock);
    ASSERT_NE(VK_NULL_HANDLE, memory);
    auto* info = record(memory);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(5000u, info->size);
    EXPECT_EQ(kHostBlock, info->memoryIndex);
    VkResult r;
    auto* data = static_cast<uint8_t*>(map(memory, 100, 4900, &r));
    ASSERT_EQ(VK_SUCCESS, r);
    EXPECT_EQ(static_cast<uint8_t*>(info->hostAddress) + 100, data);
    for (int i = 0; i < 4900; ++i) ASSERT_EQ(0, data[i]) << i;
    // No export for memory the driver does not know.
    {
        ScopedFeatures blobs{{fc::ExternalBlob, true}};
        uint64_t address = 1, size = 1, id = 1;
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
                  h.state->on_vkGetMemoryHostAddressInfoBRONTEL(&h.pool, device, host(memory),
                                                                &address, &size, &id));
        EXPECT_EQ(0u, id);
    }
    free(memory);
    EXPECT_EQ(nullptr, record(memory));

    for (VkDeviceSize size : {VkDeviceSize(0), VkDeviceSize(VkDecoderGlobalState::kMaxHostBlockBytes + 1),
                              VkDeviceSize(UINT64_MAX - 0x10)}) {
        EXPECT_EQ(VK_NULL_HANDLE, allocate(size, kHostBlock, nullptr, &r)) << size;
        EXPECT_EQ(VK_ERROR_OUT_OF_HOST_MEMORY, r);
    }
    EXPECT_EQ(0, driverCalls);
}

// Commands a guest must not be able to make: each is refused before any host call, its outputs
// zeroed.
TEST_F(VkDecoderGlobalStateMemoryTest, RefusedCommandsMakeNoHostCall) {
    const VkDeviceMemory memory = allocate(4096, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, memory);
    // A second device's memory.
    const VkDevice other = h.createDevice(h.physicalDevice(instance));
    ASSERT_NE(VK_NULL_HANDLE, other);

    InPlaceOverrides o(table);
    int hostCalls = 0;
    o.o.override<&VulkanDispatch::vkAllocateMemory>(
        [&](VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*, VkDeviceMemory*) {
            ++hostCalls;
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        });
    o.o.override<&VulkanDispatch::vkMapMemory>(
        [&](VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags, void**) {
            ++hostCalls;
            return VK_ERROR_MEMORY_MAP_FAILED;
        });
    o.o.override<&VulkanDispatch::vkFreeMemory>(
        [&](VkDevice, VkDeviceMemory, const VkAllocationCallbacks*) { ++hostCalls; });
    o.apply();

    // Maps outside the memory.
    struct MapCase {
        VkDeviceSize offset, size;
    } maps[] = {{0, 4097}, {4096, VK_WHOLE_SIZE}, {4000, 97}, {0, 0}, {1, UINT64_MAX - 1}};
    for (const MapCase& c : maps) {
        const uint64_t before = h.refusals();
        VkResult r;
        EXPECT_EQ(nullptr, map(memory, c.offset, c.size, &r)) << c.offset << "+" << c.size;
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, r);
        EXPECT_EQ(before + 1, h.refusals());
    }
    // Memory of another device, and no memory at all, on each memory command.
    const VkDeviceMemory foreign = host(memory);
    void* data = reinterpret_cast<void*>(1);
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkMapMemory(&h.pool, other, foreign, 0, 16, 0, &data));
    EXPECT_EQ(nullptr, data);
    h.state->on_vkFreeMemory(&h.pool, other, foreign, nullptr);
    EXPECT_NE(nullptr, record(memory)) << "another device freed the memory";
    uint64_t address = 0x100000, size = 1, id = 1;
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkGetMemoryHostAddressInfoBRONTEL(&h.pool, other, foreign, &address,
                                                            &size, &id));
    EXPECT_EQ(0u, address + size + id);
    const VkDeviceMemory unknown = reinterpret_cast<VkDeviceMemory>(uintptr_t(0x5a5a0));
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkMapMemory(&h.pool, device, unknown, 0, 16, 0, &data));

    // Chains a guest must not send.
    int fd = ::dup(0);
    VkImportMemoryFdInfoKHR fdImport{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                     VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, fd};
    static uint8_t guestBytes[8192];
    VkImportMemoryHostPointerInfoEXT pointerImport{
        VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT, nullptr,
        VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, guestBytes};
    VkExportMemoryAllocateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                          VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
    VkImportBufferInfoBRONTEL bufferImport{VK_STRUCTURE_TYPE_IMPORT_BUFFER_INFO_BRONTEL, nullptr,
                                           77};
    VkImportColorBufferInfoBRONTEL both{VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL,
                                        &bufferImport, 78};
    VkImportColorBufferInfoBRONTEL unknownColorBuffer{
        VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL, nullptr, 0x7777};
    struct ChainCase {
        const char* name;
        const void* chain;
        uint32_t type;
        VkResult expected;
    } chains[] = {
        {"fd import", &fdImport, hostVisibleType, VK_ERROR_INVALID_EXTERNAL_HANDLE},
        {"host pointer import", &pointerImport, hostVisibleType, VK_ERROR_INVALID_EXTERNAL_HANDLE},
        {"export", &exportInfo, hostVisibleType, VK_ERROR_INVALID_EXTERNAL_HANDLE},
        {"two imports", &both, hostVisibleType, VK_ERROR_INVALID_EXTERNAL_HANDLE},
        {"unknown colour buffer", &unknownColorBuffer, hostVisibleType,
         VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"unknown buffer", &bufferImport, hostVisibleType, VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"type index past the types", nullptr, 31, VK_ERROR_INCOMPATIBLE_DRIVER},
    };
    for (const ChainCase& c : chains) {
        VkResult r;
        EXPECT_EQ(VK_NULL_HANDLE, allocate(4096, c.type, c.chain, &r)) << c.name;
        EXPECT_EQ(c.expected, r) << c.name;
    }
    // The guest's descriptor was neither taken nor closed.
    EXPECT_EQ(fd, ::dup2(fd, fd));
    ::close(fd);
    EXPECT_EQ(0, hostCalls);
}

// A host map that fails in allocation leaves neither memory nor a record behind.
TEST_F(VkDecoderGlobalStateMemoryTest, FailedHostMapFreesTheNewMemory) {
    InPlaceOverrides o(table);
    int frees = 0;
    o.o.fail<&VulkanDispatch::vkMapMemory>(VK_ERROR_MEMORY_MAP_FAILED);
    o.o.override<&VulkanDispatch::vkFreeMemory>(
        [&](VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
            ++frees;
            o.o.underlying().vkFreeMemory(d, m, a);
        });
    o.apply();
    const size_t before = h.records().memoryInfo.size();
    VkResult r;
    EXPECT_EQ(VK_NULL_HANDLE, allocate(4096, hostVisibleType, nullptr, &r));
    EXPECT_EQ(VK_ERROR_OUT_OF_HOST_MEMORY, r);
    EXPECT_EQ(1, frees);
    EXPECT_EQ(before, h.records().memoryInfo.size());
}

// SystemBlob: the allocation is a fresh shared-memory block of whole pages imported by host
// pointer (no export structure, also with ExternalBlob on); its host address info hands the
// block's descriptor to the registry.
TEST_F(VkDecoderGlobalStateMemoryTest, SystemBlobImportsASharedBlockByHostPointer) {
    ScopedFeatures blobs{{fc::SystemBlob, true}, {fc::ExternalBlob, true}};
    InPlaceOverrides o(table);
    std::vector<VkStructureType> seen;
    VkDeviceSize seenSize = 0;
    o.o.override<&VulkanDispatch::vkAllocateMemory>(
        [&](VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* a,
            VkDeviceMemory* out) {
            seen = chainTypes(info->pNext);
            seenSize = info->allocationSize;
            return o.o.underlying().vkAllocateMemory(d, info, a, out);
        });
    o.apply();
    const VkDeviceMemory memory = allocate(5000, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, memory);
    EXPECT_EQ(8192u, seenSize);
    EXPECT_EQ(std::vector<VkStructureType>{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT},
              seen);
    auto* info = record(memory);
    ASSERT_NE(nullptr, info);
    ASSERT_TRUE(info->sharedMemory.has_value());
    EXPECT_EQ(info->sharedMemory->get(), info->hostAddress);
    EXPECT_EQ(8192u, info->size);
    EXPECT_FALSE(info->needUnmap);
    static_cast<uint8_t*>(info->hostAddress)[8191] = 0x5c;

    uint64_t address = 1, size = 0, id = 0;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkGetMemoryHostAddressInfoBRONTEL(
                              &h.pool, device, host(memory), &address, &size, &id));
    EXPECT_EQ(0u, address);
    EXPECT_EQ(8192u, size);
    auto taken = HostmemIdRegistry::get().takeDescriptorInfo(id);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(HostmemIdRegistry::kHandleTypeSharedMemory, taken->handleType);
    EXPECT_GE(taken->descriptor.handle(), 0);
    // The descriptor names the same pages.
    void* view = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, int(taken->descriptor.handle()), 0);
    ASSERT_NE(MAP_FAILED, view);
    EXPECT_EQ(0x5c, static_cast<uint8_t*>(view)[8191]);
    munmap(view, 8192);
    // Handed out once.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkGetMemoryHostAddressInfoBRONTEL(&h.pool, device, host(memory),
                                                            &address, &size, &id));
    free(memory);
}

// ExternalBlob: the memory is exported as an opaque fd, which the registry keeps open under the
// id until the blob side takes it.
TEST_F(VkDecoderGlobalStateMemoryTest, ExternalBlobRegistersTheExportedDescriptor) {
    ScopedFeatures blobs{{fc::ExternalBlob, true}};
    InPlaceOverrides o(table);
    std::vector<VkStructureType> seen;
    o.o.override<&VulkanDispatch::vkAllocateMemory>(
        [&](VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* a,
            VkDeviceMemory* out) {
            seen = chainTypes(info->pNext);
            return o.o.underlying().vkAllocateMemory(d, info, a, out);
        });
    o.apply();
    const VkDeviceMemory memory = allocate(65536, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, memory);
    EXPECT_EQ(std::vector<VkStructureType>{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO}, seen);
    EXPECT_EQ(nullptr, record(memory)->hostAddress) << "the host maps no exported memory";
    uint64_t address = 1, size = 0, id = 0;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkGetMemoryHostAddressInfoBRONTEL(
                              &h.pool, device, host(memory), &address, &size, &id));
    EXPECT_EQ(0u, address);
    EXPECT_EQ(65536u, size);
    auto taken = HostmemIdRegistry::get().takeDescriptorInfo(id);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(HostmemIdRegistry::kHandleTypeOpaqueFd, taken->handleType);
    ASSERT_TRUE(taken->vulkanInfo.has_value());
    EXPECT_EQ(record(memory)->memoryIndex, taken->vulkanInfo->memoryIndex);
    EXPECT_EQ(0, memcmp(h.emulation->deviceInfo.idProperties.deviceUUID,
                        taken->vulkanInfo->deviceUUID, VK_UUID_SIZE));
    EXPECT_NE(-1, fcntl(int(taken->descriptor.handle()), F_GETFD)) << "open until taken";
    free(memory);
}

// Guest physical mappings and host ranges through a recording monitor: whole pages around
// contents that start 0x800 into a page, replacement at one address, refusals, and unmapping on
// free.
TEST_F(VkDecoderGlobalStateMemoryTest, GuestPhysicalMappingsCoverTheWholeContents) {
    nimbrel::testing::FakeAddressSpaceMonitor monitor;
    ScopedFeatures direct{{fc::GLDirectMem, true}};
    constexpr uint64_t kGpa = 0x300000000ull;
    // Host-block memory with its contents moved 0x800 into their first page (its block has room
    // past them).
    auto offsetMemory = [&] {
        const VkDeviceMemory memory = allocate(0x1000, kHostBlock);
        auto* info = record(memory);
        info->hostAddress = static_cast<uint8_t*>(info->hostBlock->data) + 0x800;
        return memory;
    };
    const VkDeviceMemory first = offsetMemory();
    ASSERT_NE(VK_NULL_HANDLE, first);
    auto* data = static_cast<uint8_t*>(record(first)->hostBlock->data);
    uint64_t address = kGpa;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkMapMemoryIntoAddressSpaceBRONTEL(&h.pool, device,
                                                                         host(first), &address));
    EXPECT_EQ(0x800u, address) << "the reply is the in-page offset, not the host address";
    EXPECT_EQ(data, monitor.hostPointerFor(kGpa));
    EXPECT_EQ(data + 0x1fff, monitor.hostPointerFor(kGpa + 0x1fff));
    EXPECT_EQ(nullptr, monitor.hostPointerFor(kGpa + 0x2000));
    EXPECT_EQ(0x2000u, record(first)->sizeToPage);
    EXPECT_EQ(reinterpret_cast<uint64_t>(data), record(first)->pageAlignedHva);

    // Contents that start inside a page are never a host range: its whole pages would show the
    // guest the bytes before them.
    expectNoHostRange(first);
    EXPECT_EQ(0u, monitor.hostMemoryCount());

    // Refused: a range that overlaps the first at another address, an unaligned address, and
    // any mapping with direct mapping off. Nothing is mapped or unmapped.
    const VkDeviceMemory second = offsetMemory();
    for (uint64_t gpa : {kGpa + 0x1000, kGpa - 0x1000, kGpa + 0x10}) {
        address = gpa;
        EXPECT_NE(VK_SUCCESS, h.state->on_vkMapMemoryIntoAddressSpaceBRONTEL(
                                  &h.pool, device, host(second), &address))
            << std::hex << gpa;
        EXPECT_EQ(gpa, address) << "a failure leaves the guest's address";
    }
    {
        ScopedFeatures off{{fc::GLDirectMem, false}};
        address = kGpa + 0x10000;
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.state->on_vkMapMemoryIntoAddressSpaceBRONTEL(
                                                      &h.pool, device, host(second), &address));
    }
    // Memory the state does not track: out of host memory, the address as sent.
    address = kGpa + 0x20000;
    EXPECT_EQ(VK_ERROR_OUT_OF_HOST_MEMORY,
              h.state->on_vkMapMemoryIntoAddressSpaceBRONTEL(
                  &h.pool, device, reinterpret_cast<VkDeviceMemory>(uintptr_t(0x1230)), &address));
    EXPECT_EQ(kGpa + 0x20000, address);
    EXPECT_EQ(1u, monitor.mappingCount());
    EXPECT_TRUE(monitor.unmapLog().empty());

    // The same address again: the old range is unmapped, then replaced.
    address = kGpa;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkMapMemoryIntoAddressSpaceBRONTEL(&h.pool, device,
                                                                         host(second), &address));
    EXPECT_EQ(std::vector<uint64_t>{kGpa}, monitor.unmapLog());
    EXPECT_EQ(1u, monitor.mappingCount());
    EXPECT_EQ(record(second)->hostBlock->data, monitor.hostPointerFor(kGpa));
    EXPECT_EQ(1u, zandle_vk::decoder_state::occupiedGuestRangeCount());

    // Freeing the first memory leaves the second's range alone; freeing the second unmaps it.
    // A memory's host range goes with it.
    free(first);
    EXPECT_EQ(1u, monitor.mappingCount());
    free(second);
    EXPECT_EQ(0u, monitor.mappingCount());
    EXPECT_EQ((std::vector<uint64_t>{kGpa, kGpa}), monitor.unmapLog());
    EXPECT_EQ(0u, zandle_vk::decoder_state::occupiedGuestRangeCount());
}

// A device destroyed with memory still mapped into the guest takes the mapping and the records
// with it: no guest range is left over freed host memory.
TEST_F(VkDecoderGlobalStateMemoryTest, DestroyedDeviceUnmapsItsMemory) {
    nimbrel::testing::FakeAddressSpaceMonitor monitor;
    ScopedFeatures direct{{fc::GLDirectMem, true}};
    const VkDeviceMemory memory = allocate(8192, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, memory);
    uint64_t address = 0x340000000ull;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkMapMemoryIntoAddressSpaceBRONTEL(&h.pool, device,
                                                                         host(memory), &address));
    EXPECT_EQ(1u, monitor.mappingCount());
    h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
    EXPECT_EQ(0u, monitor.mappingCount());
    EXPECT_EQ(nullptr, record(memory));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDeviceMemory(memory)) << "box left behind";
}

// Host address info registers a range only for memory with a host address.
TEST_F(VkDecoderGlobalStateMemoryTest, HostAddressInfoNeedsAHostAddress) {
    nimbrel::testing::FakeAddressSpaceMonitor monitor;
    const VkDeviceMemory memory = allocate(4096, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, memory);
    void* saved = record(memory)->hostAddress;
    record(memory)->hostAddress = nullptr;
    expectNoHostRange(memory);
    EXPECT_EQ(0u, monitor.hostMemoryCount());
    record(memory)->hostAddress = saved;
    uint64_t offset = 1, size = 1, id = 1;
    EXPECT_EQ(VK_ERROR_OUT_OF_HOST_MEMORY,
              h.state->on_vkGetMemoryHostAddressInfoBRONTEL(
                  &h.pool, device, reinterpret_cast<VkDeviceMemory>(uintptr_t(0x1230)), &offset,
                  &size, &id));
}

// A host range is whole pages that hold the memory alone: host-visible memory of 5000 bytes is
// allocated as two pages, and so is the range; a host block's range is its block's first pages;
// memory the host did not map itself (another object's pages) is no range.
TEST_F(VkDecoderGlobalStateMemoryTest, HostRangesAreWholePagesOfTheMemorysOwn) {
    nimbrel::testing::FakeAddressSpaceMonitor monitor;
    for (uint32_t type : {hostVisibleType, kHostBlock}) {
        SCOPED_TRACE(type);
        const VkDeviceMemory memory = allocate(5000, type);
        ASSERT_NE(VK_NULL_HANDLE, memory);
        EXPECT_EQ(type == kHostBlock ? 5000u : 8192u, record(memory)->size);
        uint64_t offset = 1, size = 0, id = 0;
        ASSERT_EQ(VK_SUCCESS, h.state->on_vkGetMemoryHostAddressInfoBRONTEL(
                                  &h.pool, device, host(memory), &offset, &size, &id));
        EXPECT_EQ(0u, offset);
        EXPECT_EQ(8192u, size);
        EXPECT_TRUE(monitor.hostMemoryRegistered(id));
        free(memory);
    }
    const VkDeviceMemory imported = allocate(8192, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, imported);
    record(imported)->needUnmap = false;
    expectNoHostRange(imported);
    record(imported)->needUnmap = true;
    free(imported);
    EXPECT_EQ(0u, monitor.hostMemoryCount());
}

// Memory a blob maps stays the driver's, mapped, until the last share of its range goes, after
// the guest freed it or destroyed its device: the driver's unmap and free (and the device's
// destroy) come then, in that order. Without a share out, a free is at once.
TEST_F(VkDecoderGlobalStateMemoryTest, MemoryABlobMapsIsFreedWithTheLastShare) {
    const QTavoroVmOperations* const saved = addressSpaceVmOps();
    addressSpaceSetVmOps(registryVmOps());
    HostmemIdRegistry& registry = HostmemIdRegistry::get();
    // Static: the device's table calls into it until the device goes.
    static std::vector<std::string> calls;
    calls.clear();
    PFN_vkFreeMemory driverFree = table->vkFreeMemory;
    PFN_vkUnmapMemory driverUnmap = table->vkUnmapMemory;
    PFN_vkDestroyDevice driverDestroy = table->vkDestroyDevice;
    static PFN_vkFreeMemory sFree;
    static PFN_vkUnmapMemory sUnmap;
    static PFN_vkDestroyDevice sDestroy;
    sFree = driverFree;
    sUnmap = driverUnmap;
    sDestroy = driverDestroy;
    // Plain entry points: the host keeps them past the device's tables.
    table->vkFreeMemory = [](VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
        calls.push_back("free");
        sFree(d, m, a);
    };
    table->vkUnmapMemory = [](VkDevice d, VkDeviceMemory m) {
        calls.push_back("unmap");
        sUnmap(d, m);
    };
    table->vkDestroyDevice = [](VkDevice d, const VkAllocationCallbacks* a) {
        calls.push_back("destroy device");
        sDestroy(d, a);
    };
    auto blobShareOf = [&](VkDeviceMemory memory, std::shared_ptr<void>* share) {
        uint64_t offset = 0, size = 0, id = 0;
        EXPECT_EQ(VK_SUCCESS, h.state->on_vkGetMemoryHostAddressInfoBRONTEL(
                                  &h.pool, device, host(memory), &offset, &size, &id));
        const HostmemIdRegistry::Entry entry = registry.getEntry(id, share);
        EXPECT_EQ(reinterpret_cast<uint64_t>(record(memory)->hostAddress), entry.hva);
        EXPECT_NE(nullptr, *share);
        return reinterpret_cast<uint8_t*>(entry.hva);
    };

    const VkDeviceMemory once = allocate(4096, hostVisibleType);
    std::shared_ptr<void> share;
    blobShareOf(once, &share);
    share.reset();
    free(once);
    EXPECT_EQ((std::vector<std::string>{"unmap", "free"}), calls);
    calls.clear();

    for (uint32_t type : {hostVisibleType, kHostBlock}) {
        SCOPED_TRACE(type);
        const VkDeviceMemory memory = allocate(12288, type);
        uint8_t* pages = blobShareOf(memory, &share);
        free(memory);
        EXPECT_EQ(nullptr, record(memory));
        EXPECT_TRUE(calls.empty());
        // Through the blob's mapping: the sanitizer sees any freed byte.
        memset(pages, 0x5a, 12288);
        EXPECT_EQ(0x5a, pages[12287]);
        share.reset();
        const std::vector<std::string> driverFree{"unmap", "free"};
        EXPECT_EQ(type == kHostBlock ? std::vector<std::string>() : driverFree, calls);
        calls.clear();
    }

    const VkDeviceMemory memory = allocate(8192, hostVisibleType);
    uint8_t* pages = blobShareOf(memory, &share);
    h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
    device = VK_NULL_HANDLE;
    // The device's own memories went at once; the blob's and the device wait.
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "destroy device"));
    calls.clear();
    memset(pages, 0xa5, 8192);
    share.reset();
    EXPECT_EQ((std::vector<std::string>{"unmap", "free", "destroy device"}), calls);
    addressSpaceSetVmOps(saved);
}

TEST_F(VkDecoderGlobalStateMemoryTest, HostFeatureSupportDescribesTheChosenDevice) {
    const auto support = h.state->getHostFeatureSupport();
    EXPECT_TRUE(support.supportsVulkan);
    const VkPhysicalDeviceProperties& p = h.emulation->deviceInfo.physicalDeviceProperties;
    EXPECT_EQ(p.apiVersion, support.apiVersion);
    EXPECT_EQ(p.vendorID, support.vendorID);
    EXPECT_EQ(p.deviceID, support.deviceID);
    EXPECT_EQ(p.apiVersion >= VK_API_VERSION_1_1, support.supportsVulkan1_1);
    EXPECT_EQ(h.emulation->deviceInfo.supportsExternalMemory, support.supportsExternalMemory);
    // Deferred command streams are offered as the emulation says.
    const bool deferred = h.emulation->useDeferredCommands;
    for (bool offered : {true, false}) {
        h.emulation->useDeferredCommands = offered;
        EXPECT_EQ(offered, h.state->getHostFeatureSupport().useDeferredCommands);
    }
    h.emulation->useDeferredCommands = deferred;
}

// The guest is offered Vulkan only where its render threads decode it, however live the
// emulation is.
TEST_F(VkDecoderGlobalStateMemoryTest, GuestsAreOfferedVulkanOnlyWhenRenderThreadsDecodeIt) {
    ASSERT_TRUE(h.state->getHostFeatureSupport().supportsVulkan);
    ASSERT_EQ(nullptr, cindra::installedRenderThreadServices());
    EXPECT_FALSE(nimbrel::currentGuestStringHostFacts().vulkan.supportsVulkan);
    nimbrel::testing::FakeRenderThreadServices services;
    EXPECT_FALSE(nimbrel::currentGuestStringHostFacts().vulkan.supportsVulkan);
    services.vulkan = true;
    EXPECT_TRUE(nimbrel::currentGuestStringHostFacts().vulkan.supportsVulkan);
}

// ---- The structure transform hooks.

TEST(VkDecoderGlobalStateTransformsTest, HandleTypesCrossTheBoundary) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    // Guest masks on the way in; host masks (answers) on the way back.
    struct Case {
        VkExternalMemoryHandleTypeFlags in, out;
    };
    const Case toHost[] = {{0x400, 0x1}, {0x800, 0x1}, {0x5, 0x0}, {0x3, 0x0},
                           {0x401, 0x1}, {0x10, 0x10}};
    const Case toGuest[] = {{0x1, 0xC00}, {0x3, 0xC00}, {0x2, 0x0}, {0x11, 0xC10}, {0x0, 0x0}};
    for (const Case& c : toHost) {
        VkExternalMemoryImageCreateInfo image[2] = {
            {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr, c.in},
            {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr, c.in}};
        state->transformImpl_VkExternalMemoryImageCreateInfo_tohost(image, 2);
        EXPECT_EQ(c.out, image[0].handleTypes) << std::hex << c.in;
        EXPECT_EQ(c.out, image[1].handleTypes) << std::hex << c.in;
        VkExportMemoryAllocateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO,
                                              nullptr, c.in};
        state->transformImpl_VkExportMemoryAllocateInfo_tohost(&exportInfo, 1);
        EXPECT_EQ(c.out, exportInfo.handleTypes) << std::hex << c.in;
        VkPhysicalDeviceExternalBufferInfo buffer{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO, nullptr, 0, 0,
            static_cast<VkExternalMemoryHandleTypeFlagBits>(c.in)};
        state->transformImpl_VkPhysicalDeviceExternalBufferInfo_tohost(&buffer, 1);
        EXPECT_EQ(c.out, static_cast<uint32_t>(buffer.handleType)) << std::hex << c.in;
    }
    for (const Case& c : toGuest) {
        // Both masks of the nested properties; the features unchanged.
        VkExternalImageFormatProperties props{
            VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES, nullptr, {0x7, c.in, c.in}};
        state->transformImpl_VkExternalImageFormatProperties_fromhost(&props, 1);
        EXPECT_EQ(0x7u, props.externalMemoryProperties.externalMemoryFeatures);
        EXPECT_EQ(c.out, props.externalMemoryProperties.exportFromImportedHandleTypes)
            << std::hex << c.in;
        EXPECT_EQ(c.out, props.externalMemoryProperties.compatibleHandleTypes);
        VkExternalMemoryBufferCreateInfo created{
            VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO, nullptr, c.in};
        state->transformImpl_VkExternalMemoryBufferCreateInfo_fromhost(&created, 1);
        EXPECT_EQ(c.out, created.handleTypes) << std::hex << c.in;
    }
}

// Image create infos: 4:2:0 formats become RGBA8 for every image; one that imports a colour
// buffer takes the buffer's UNORM format and joins its usage and flags.
TEST(VkDecoderGlobalStateTransformsTest, ImageCreateInfosMatchTheirColourBuffer) {
    VkEmulation* emulation = VkStateHarness::liveEmulation();
    if (!emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    VkImageCreateInfo plain{};
    plain.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    plain.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    state->transformImpl_VkImageCreateInfo_tohost(&plain, 1);
    EXPECT_EQ(VK_FORMAT_R8G8B8A8_UNORM, plain.format);

    // A colour buffer record as the emulation keeps it.
    constexpr uint32_t kHandle = 0x7e57;
    VkEmulation::ColorBufferInfo colorBuffer;
    colorBuffer.handle = kHandle;
    colorBuffer.imageCreateInfo = {};
    colorBuffer.imageCreateInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    colorBuffer.imageCreateInfo.imageType = VK_IMAGE_TYPE_2D;
    colorBuffer.imageCreateInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    colorBuffer.imageCreateInfo.extent = {64, 32, 1};
    colorBuffer.imageCreateInfo.mipLevels = 1;
    colorBuffer.imageCreateInfo.arrayLayers = 1;
    colorBuffer.imageCreateInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    colorBuffer.imageCreateInfo.usage =
        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    colorBuffer.imageCreateInfo.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    {
        std::lock_guard<tavoro::base::Lock> hold(getGlobalVkEmulationLock());
        emulation->colorBuffers[kHandle] = colorBuffer;
    }
    const uint32_t handle = kHandle;
    VkNativeBufferTAVORO native{};
    native.sType = VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO;
    native.handle = &handle;
    VkImageCreateInfo imported = colorBuffer.imageCreateInfo;
    imported.pNext = &native;
    imported.format = VK_FORMAT_R8G8B8A8_SRGB;
    imported.usage = VK_IMAGE_USAGE_STORAGE_BIT;
    imported.flags = 0;
    state->transformImpl_VkImageCreateInfo_tohost(&imported, 1);
    EXPECT_EQ(VK_FORMAT_R8G8B8A8_UNORM, imported.format);
    EXPECT_EQ(VK_IMAGE_USAGE_STORAGE_BIT | colorBuffer.imageCreateInfo.usage, imported.usage);
    EXPECT_EQ(VkImageCreateFlags(VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT), imported.flags);

    // An unknown handle checks nothing.
    const uint32_t unknown = 0x7e58;
    native.handle = &unknown;
    VkImageCreateInfo stray = imported;
    stray.format = VK_FORMAT_R8G8B8A8_SRGB;
    stray.usage = VK_IMAGE_USAGE_STORAGE_BIT;
    state->transformImpl_VkImageCreateInfo_tohost(&stray, 1);
    EXPECT_EQ(VK_FORMAT_R8G8B8A8_SRGB, stray.format);
    EXPECT_EQ(VkImageUsageFlags(VK_IMAGE_USAGE_STORAGE_BIT), stray.usage);
    {
        std::lock_guard<tavoro::base::Lock> hold(getGlobalVkEmulationLock());
        emulation->colorBuffers.erase(kHandle);
    }
}

}  // namespace
