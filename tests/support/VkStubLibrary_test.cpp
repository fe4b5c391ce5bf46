// The stub Vulkan library, opened by the loader state's "mock" path: an entry for every member of
// the function table, its call records and injected results, the outputs it writes, the reads
// that let AddressSanitizer see a short input, and a device boxed over it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/System.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubLibrary.h"

namespace nimbrel::test {
namespace {

using zandle_vk::VulkanDispatch;

// Each call goes through useVkStub again. A library that failed to load marks the test failed here
// but does not stop it, since EXPECT_TRUE is not fatal. Tests that cannot go on without it assert
// loaded() themselves.
const VkStub& stub() {
    const VkStub& s = useVkStub();
    EXPECT_TRUE(s.loaded());
    return s;
}

// The stub() call is made for its effect and its result is dropped: the stub has to be chosen
// before a device is asked for. The result can be null, so callers assert on it before they use
// it.
VkStubDevice* device() {
    stub();
    return VkStubDevice::get();
}

TEST(VkStubLibrary, MockPathOpensTheStubInTheTestsOwnDirectory) {
    ASSERT_TRUE(stub().loaded());
    VulkanDispatch* loader = cindra::vkDispatch(false);
    ASSERT_TRUE(VulkanDispatch::hasLoaderEntryPoints(*loader));
    Dl_info info{};
    // dladdr finds the shared object that holds an address, so this tests where the entry really
    // came from rather than which path was asked for. It returns 0 on failure and leaves dli_fname
    // null, which must not reach the std::string below, hence the fatal assertion.
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(loader->vkCreateInstance), &info));
    EXPECT_EQ(tavoro::base::executableDirectory() + "/testlib64/libvulkan.so.1",
              std::string(info.dli_fname));
    // Not the loader tests' fake loader.
    EXPECT_EQ(nullptr, cindra::vulkanDispatchDlsym(cindra::vulkanDispatchDlopen(),
                                                   "nimbrel_fake_loader_tag"));
}

// Index i has to mean the same command in three places: the stub's own entries, kVulkanEntryInfo
// and the VulkanEntry values. The loop relies on that shared order and checks it by name at each
// step.
TEST(VkStubLibrary, OffersAnEntryForEveryMemberAndNoOther) {
    const VkStub& s = stub();
    VkStubDevice* d = device();
    ASSERT_NE(nullptr, d);
    // Fatal because the loop indexes kVulkanEntryInfo up to the stub's count; a larger count would
    // read past the end of that table.
    ASSERT_EQ(zandle_vk::kVulkanDispatchEntryCount, s.entryCount());
    for (uint32_t i = 0; i < s.entryCount(); ++i) {
        const zandle_vk::VulkanEntryInfo& e = zandle_vk::kVulkanEntryInfo[i];
        const auto entry = static_cast<zandle_vk::VulkanEntry>(i);
        // One entry missing or out of place would shift those after it, so the first mismatch ends
        // the test instead of reporting a long run of them.
        ASSERT_STREQ(e.name, s.entryName(i));
        if (e.kind == zandle_vk::VulkanEntryKind::LoaderOnly) {
            // Only ever looked up as the loader's symbols.
            EXPECT_NE(nullptr, zandle_vk::entryPointer(*d->loader, entry)) << e.name;
            // The instance and device tables are not checked for these entries.
            continue;
        }
        EXPECT_NE(nullptr, zandle_vk::entryPointer(d->instanceTable, entry)) << e.name;
        // A device-level command is expected twice, in the instance table and in the device table.
        // An instance-level one is checked in the instance table alone.
        if (e.level == zandle_vk::VulkanEntryLevel::Device) {
            EXPECT_NE(nullptr, zandle_vk::entryPointer(d->deviceTable, entry)) << e.name;
        }
    }
    // Commands no host driver here offers, through the device's own lookup.
    for (const char* name : {"vkCmdTraceRaysKHR", "vkGetMemoryWin32HandleKHR",
                             "vkQueueFlushCommandsBRONTEL", "vkCmdSubpassShadingHUAWEI",
                             "vkGetImageViewHandleNVX", "vkAcquirePerformanceConfigurationINTEL"}) {
        EXPECT_NE(nullptr, d->instanceTable.vkGetDeviceProcAddr(d->device, name)) << name;
    }
    EXPECT_EQ(nullptr, d->loader->vkGetInstanceProcAddr(d->instance, "vkNotACommandKHR"));
    // This is a real command name without its KHR suffix. Null here shows that the lookup compares
    // whole names and does not accept a prefix.
    EXPECT_EQ(nullptr, d->instanceTable.vkGetDeviceProcAddr(d->device, "vkCmdTraceRays"));
    // The loader's own symbols: core and window-system commands, no other extension's.
    EXPECT_NE(nullptr, d->loader->vkCmdDraw);
    EXPECT_NE(nullptr, d->loader->vkCreateSwapchainKHR);
    // The same name resolved through vkGetDeviceProcAddr above, so null here shows that the loader
    // table is filled by a different lookup with a narrower set of names.
    EXPECT_EQ(nullptr, d->loader->vkCmdTraceRaysKHR);
    // Asking for the count of a name that has no entry gives 0 rather than an error. The failed
    // lookups above leave no record under that name either.
    EXPECT_EQ(0u, s.calls("vkNotACommandKHR"));
}

// Pins the fixed shape of the stub's device that other tests can build on: queue family 0 with one
// queue, memory type 0 on the device and memory type 1 visible to the host.
TEST(VkStubLibrary, BringsUpOnePhysicalDeviceWithOneQueueFamilyAndTwoMemoryTypes) {
    VkStubDevice* d = device();
    ASSERT_NE(nullptr, d);
    const VulkanDispatch& vk = d->instanceTable;

    uint32_t count = 0;
    ASSERT_EQ(VK_SUCCESS, vk.vkEnumeratePhysicalDevices(d->instance, &count, nullptr));
    EXPECT_EQ(1u, count);
    VkPhysicalDevice devices[2] = {};
    // The capacity is larger than the number of devices, so the call has to lower count from 2 to
    // 1 as well as fill the first element.
    count = 2;
    ASSERT_EQ(VK_SUCCESS, vk.vkEnumeratePhysicalDevices(d->instance, &count, devices));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(d->physicalDevice, devices[0]);
    EXPECT_NE(VK_NULL_HANDLE, devices[0]);
    // With a non-null array, a count of 0 is a capacity and not a count query. One device does not
    // fit into it, so the result is VK_INCOMPLETE.
    count = 0;
    EXPECT_EQ(VK_INCOMPLETE, vk.vkEnumeratePhysicalDevices(d->instance, &count, devices));

    VkPhysicalDeviceProperties props{};
    vk.vkGetPhysicalDeviceProperties(d->physicalDevice, &props);
    EXPECT_GE(props.apiVersion, VK_API_VERSION_1_1);
    EXPECT_STRNE("", props.deviceName);
    // Code that rounds a mapped range to this size would divide by zero if it were 0.
    EXPECT_GT(props.limits.nonCoherentAtomSize, 0u);

    VkQueueFamilyProperties2 families[2] = {};
    // Both elements get their sType because the capacity passed is 2, although one family comes
    // back.
    families[0].sType = families[1].sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2;
    count = 2;
    vk.vkGetPhysicalDeviceQueueFamilyProperties2(d->physicalDevice, &count, families);
    ASSERT_EQ(1u, count);
    // The whole mask is compared, so an extra flag such as sparse binding fails the test just as a
    // missing one does.
    EXPECT_EQ(VkQueueFlags{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT},
              families[0].queueFamilyProperties.queueFlags);
    EXPECT_EQ(1u, families[0].queueFamilyProperties.queueCount);
    EXPECT_EQ(VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2, families[0].sType);

    VkPhysicalDeviceMemoryProperties memory{};
    vk.vkGetPhysicalDeviceMemoryProperties(d->physicalDevice, &memory);
    ASSERT_EQ(2u, memory.memoryTypeCount);
    EXPECT_TRUE(memory.memoryTypes[0].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    const VkMemoryPropertyFlags hostFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Here the two host flags are masked out first, so type 1 may carry others, such as a cached
    // flag, without failing.
    EXPECT_EQ(hostFlags, memory.memoryTypes[1].propertyFlags & hostFlags);
    EXPECT_LT(memory.memoryTypes[1].heapIndex, memory.memoryHeapCount);

    // The same queue for the same family and index.
    VkQueue again = VK_NULL_HANDLE;
    d->deviceTable.vkGetDeviceQueue(d->device, 0, 0, &again);
    EXPECT_EQ(d->queue, again);

    // Device memory maps onto host bytes, bounded by its size.
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = 4096;
    // Type 1 is the one shown above to be host-visible, which vkMapMemory needs.
    alloc.memoryTypeIndex = 1;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, d->deviceTable.vkAllocateMemory(d->device, &alloc, nullptr, &mem));
    void* mapped = nullptr;
    // From offset 4000, VK_WHOLE_SIZE leaves 4096 - 4000 = 96 bytes. The memset below writes
    // exactly those, up to the last byte of the allocation.
    ASSERT_EQ(VK_SUCCESS,
              d->deviceTable.vkMapMemory(d->device, mem, 4000, VK_WHOLE_SIZE, 0, &mapped));
    ASSERT_NE(nullptr, mapped);
    memset(mapped, 0x5A, 96);
    // 4000 + 97 = 4097, one byte more than the allocation holds, so this is the smallest size that
    // has to be refused at that offset.
    EXPECT_EQ(VK_ERROR_MEMORY_MAP_FAILED,
              d->deviceTable.vkMapMemory(d->device, mem, 4000, 97, 0, &mapped));
    // mapped still held the address from the successful call, so null shows that a failed map
    // overwrites its output.
    EXPECT_EQ(nullptr, mapped);
    d->deviceTable.vkFreeMemory(d->device, mem, nullptr);
    // The range would be valid for a live allocation, so the failure can only come from the handle
    // having been freed.
    EXPECT_EQ(VK_ERROR_MEMORY_MAP_FAILED,
              d->deviceTable.vkMapMemory(d->device, mem, 0, VK_WHOLE_SIZE, 0, &mapped));

    // A buffer needs as much memory as it holds, of either type.
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = 1000;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, d->deviceTable.vkCreateBuffer(d->device, &bufferInfo, nullptr, &buffer));
    VkMemoryRequirements req{};
    d->deviceTable.vkGetBufferMemoryRequirements(d->device, buffer, &req);
    EXPECT_GE(req.size, 1000u);
    // The size must be a whole number of alignment units. With an alignment of 16, for example,
    // 1000 bytes would be reported as 1008. An alignment of 0 would make this line divide by zero.
    EXPECT_EQ(0u, req.size % req.alignment);
    // Bits 0 and 1 stand for memory types 0 and 1, the two counted above.
    EXPECT_EQ(0x3u, req.memoryTypeBits);
    d->deviceTable.vkDestroyBuffer(d->device, buffer, nullptr);
}

// The decoder state makes its emulation, a guest instance and a guest device on the stub.
TEST(VkStubLibrary, DecoderStateBringsUpAnInstanceAndADevice) {
    // The stub is chosen and checked before the harness is built, because the harness makes its
    // emulation on whichever Vulkan library is in use by then.
    ASSERT_TRUE(stub().loaded());
    VkStateHarness h;
    ASSERT_NE(nullptr, h.emulation);
    const VkInstance instance = h.createInstance(VK_API_VERSION_1_1);
    ASSERT_NE(VK_NULL_HANDLE, instance);
    const VkPhysicalDevice physicalDevice = h.physicalDevice(instance);
    ASSERT_NE(VK_NULL_HANDLE, physicalDevice);
    EXPECT_NE(VK_NULL_HANDLE, h.createDevice(physicalDevice));
    // Only a nonzero count is asked for: the records are not reset in this test, so they may
    // include earlier calls.
    EXPECT_GT(stub().calls("vkCreateDevice"), 0u);
}

TEST(VkStubLibrary, RecordsCallsAndReturnsAnInjectedResultOnce) {
    const VkStub& s = stub();
    VkStubDevice* d = device();
    ASSERT_NE(nullptr, d);
    // Bringing up the shared device may already have left records, and the exact totals below need
    // a start from zero. With no call recorded, lastCall() is an empty string and not null.
    s.reset();
    EXPECT_EQ(0u, s.totalCalls());
    EXPECT_STREQ("", s.lastCall());

    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // injectResult returns 1 when the injection is taken and 0 when it is refused, as the two
    // refusals further down show.
    ASSERT_EQ(1, s.injectResult("vkCreateFence", VK_ERROR_OUT_OF_DEVICE_MEMORY));
    // Starts as a value that is not null, so the check below proves that the failing call wrote to
    // it.
    VkFence failed = reinterpret_cast<VkFence>(uintptr_t{0xABAB});
    EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY,
              d->deviceTable.vkCreateFence(d->device, &info, nullptr, &failed));
    EXPECT_EQ(VK_NULL_HANDLE, failed);   // a failed create hands out nothing
    VkFence fences[2] = {};
    // The first create used up the injected result, so these two succeed without a reset.
    for (VkFence& f : fences) {
        ASSERT_EQ(VK_SUCCESS, d->deviceTable.vkCreateFence(d->device, &info, nullptr, &f));
        EXPECT_NE(VK_NULL_HANDLE, f);
    }
    EXPECT_NE(fences[0], fences[1]);
    d->deviceTable.vkCmdTraceRaysKHR(VK_NULL_HANDLE, nullptr, nullptr, nullptr, nullptr, 1, 1, 1);

    // One failed create and two good ones: a call that returns an injected result is recorded like
    // the others.
    EXPECT_EQ(3u, s.calls("vkCreateFence"));
    EXPECT_EQ(1u, s.calls("vkCmdTraceRaysKHR"));
    EXPECT_EQ(4u, s.totalCalls());
    EXPECT_STREQ("vkCmdTraceRaysKHR", s.lastCall());
    // Four required region pointers were null: counted, nothing read.
    EXPECT_EQ(4u, s.nullPointers());

    // Injections only for entries that return a VkResult; a second replaces the first.
    EXPECT_EQ(0, s.injectResult("vkCmdTraceRaysKHR", VK_ERROR_UNKNOWN));
    EXPECT_EQ(0, s.injectResult("vkNotACommandKHR", VK_ERROR_UNKNOWN));
    ASSERT_EQ(1, s.injectResult("vkDeviceWaitIdle", VK_ERROR_DEVICE_LOST));
    ASSERT_EQ(1, s.injectResult("vkDeviceWaitIdle", VK_TIMEOUT));
    // VK_TIMEOUT shows that the later injection won. The VK_SUCCESS on the next call shows that
    // the earlier one was dropped and not queued behind it.
    EXPECT_EQ(VK_TIMEOUT, d->deviceTable.vkDeviceWaitIdle(d->device));
    EXPECT_EQ(VK_SUCCESS, d->deviceTable.vkDeviceWaitIdle(d->device));

    ASSERT_EQ(1, s.injectResult("vkQueueWaitIdle", VK_ERROR_DEVICE_LOST));
    // The reset comes between injection and call, to show that it discards a pending result along
    // with the counts.
    s.reset();
    EXPECT_EQ(VK_SUCCESS, d->deviceTable.vkQueueWaitIdle(d->queue));
    EXPECT_EQ(1u, s.totalCalls());
    EXPECT_EQ(0u, s.calls("vkCreateFence"));
    EXPECT_EQ(0u, s.nullPointers());
}

// Outputs are mostly filled with a nonzero pattern first, so that a zero found afterwards must
// have been written by the stub and was not there before.
TEST(VkStubLibrary, WritesEveryOutputByte) {
    VkStubDevice* d = device();
    ASSERT_NE(nullptr, d);
    const VulkanDispatch& vk = d->deviceTable;

    // An enumeration: a count query gets a small count; an array is filled to the capacity.
    uint32_t count = 0;
    ASSERT_EQ(VK_SUCCESS, d->instanceTable.vkEnumerateDeviceExtensionProperties(
                              d->physicalDevice, nullptr, &count, nullptr));
    EXPECT_GT(count, 0u);
    // One element more than the count query reported, which tells filling to the caller's capacity
    // apart from filling to the reported count.
    std::vector<VkExtensionProperties> extensions(count + 1);
    memset(extensions.data(), 0xAB, extensions.size() * sizeof(extensions[0]));
    count = static_cast<uint32_t>(extensions.size());
    ASSERT_EQ(VK_SUCCESS, d->instanceTable.vkEnumerateDeviceExtensionProperties(
                              d->physicalDevice, nullptr, &count, extensions.data()));
    EXPECT_EQ(extensions.size(), count);
    const auto* bytes = reinterpret_cast<const unsigned char*>(extensions.data());
    // Counts the zero bytes and compares them with the size of the whole array, so one byte left
    // at 0xAB, padding included, fails.
    EXPECT_EQ(extensions.size() * sizeof(extensions[0]),
              static_cast<size_t>(std::count(bytes, bytes + extensions.size() * sizeof(extensions[0]), 0)));

    // An output structure keeps its sType and chain; each known chained one is cleared too.
    VkPhysicalDeviceIDProperties id{};
    memset(&id, 0xAB, sizeof(id));
    // The pattern also covered sType and pNext. Both are put back before the call, since the stub
    // picks the structure by the first and would follow the second as an address.
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    id.pNext = nullptr;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &id;
    d->instanceTable.vkGetPhysicalDeviceProperties2(d->physicalDevice, &props);
    EXPECT_EQ(&id, props.pNext);
    EXPECT_EQ(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES, id.sType);
    EXPECT_EQ(0u, id.deviceNodeMask);
    // Samples the first byte after the chain pointer, the end of the second UUID and the last
    // member, so a clear that stops short shows up.
    EXPECT_EQ(0u, id.deviceUUID[0] | id.driverUUID[VK_UUID_SIZE - 1] | id.deviceLUIDValid);
    // The head structure carries real values, so it is not merely cleared like the chained one.
    EXPECT_GE(props.properties.apiVersion, VK_API_VERSION_1_1);

    // Created handles, counted by a member of an input structure: fresh and distinct.
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandBufferCount = 3;
    // The fourth element lies beyond commandBufferCount and must stay null, which shows that the
    // stub writes three handles and no more.
    VkCommandBuffer buffers[4] = {};
    ASSERT_EQ(VK_SUCCESS, vk.vkAllocateCommandBuffers(d->device, &alloc, buffers));
    EXPECT_NE(VK_NULL_HANDLE, buffers[0]);
    EXPECT_NE(buffers[0], buffers[1]);
    EXPECT_NE(buffers[1], buffers[2]);
    EXPECT_EQ(VK_NULL_HANDLE, buffers[3]);

    // An output array inside an input structure.
    VkResult results[2] = {VK_ERROR_UNKNOWN, VK_ERROR_UNKNOWN};
    const VkSwapchainKHR swapchains[2] = {};
    const uint32_t indices[2] = {};
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.swapchainCount = 2;
    present.pSwapchains = swapchains;
    present.pImageIndices = indices;
    present.pResults = results;
    ASSERT_EQ(VK_SUCCESS, vk.vkQueuePresentKHR(d->queue, &present));
    EXPECT_EQ(VK_SUCCESS, results[0]);
    EXPECT_EQ(VK_SUCCESS, results[1]);

    // Untyped bytes by their size; a file descriptor is none.
    unsigned char data[24];
    memset(data, 0xAB, sizeof(data));
    // The data size of 20 decides what is cleared. One query at a stride of 4 would cover only 4
    // bytes, yet all 20 must be zero and byte 20, the first one past them, untouched.
    ASSERT_EQ(VK_SUCCESS, vk.vkGetQueryPoolResults(d->device, VK_NULL_HANDLE, 0, 1, 20, data, 4, 0));
    EXPECT_EQ(20, std::count(data, data + 20, 0));
    EXPECT_EQ(0xAB, data[20]);
    VkMemoryGetFdInfoKHR fdInfo{};
    fdInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    int fd = 7;
    ASSERT_EQ(VK_SUCCESS, vk.vkGetMemoryFdKHR(d->device, &fdInfo, &fd));
    // Zero is a valid descriptor, so an output cleared to 0 would name an open file; -1 names
    // none.
    EXPECT_EQ(-1, fd);
    // A Win32 handle, through a table member typed for no platform.
    HANDLE handle = reinterpret_cast<HANDLE>(uintptr_t{0xABAB});
    VkMemoryGetWin32HandleInfoKHR winInfo{};
    winInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_WIN32_HANDLE_INFO_KHR;
    ASSERT_EQ(VK_SUCCESS, reinterpret_cast<PFN_vkGetMemoryWin32HandleKHR>(
                              vk.vkGetMemoryWin32HandleKHR)(d->device, &winInfo, &handle));
    EXPECT_EQ(nullptr, handle);
}

// A chain that leads back to its own start is walked a bounded number of times.
TEST(VkStubLibrary, AChainThatLoopsEndsItsWalk) {
    const VkStub& s = stub();
    VkStubDevice* d = device();
    ASSERT_NE(nullptr, d);
    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    VkMemoryAllocateFlagsInfo flags{};
    flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    flags.pNext = &dedicated;
    // Closes the loop: dedicated leads to flags and flags back to dedicated, so no null pNext ever
    // ends the walk.
    dedicated.pNext = &flags;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.pNext = &dedicated;
    alloc.allocationSize = 64;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    s.reset();
    // Returning at all is the main result here, since a walk without a bound would hang in this
    // call.
    ASSERT_EQ(VK_SUCCESS, d->deviceTable.vkAllocateMemory(d->device, &alloc, nullptr, &memory));
    EXPECT_EQ(1u, s.calls("vkAllocateMemory"));
    d->deviceTable.vkFreeMemory(d->device, memory, nullptr);
}

TEST(VkStubLibrary, BoxedDeviceAndQueueCallThroughTheStub) {
    const VkStub& s = stub();
    VkStubDevice* d = device();
    ASSERT_NE(nullptr, d);
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    // The box is given the address of the device's own table. dispatch_VkDevice below has to
    // return that same address, so the table must outlive the box.
    const VkDevice boxedDevice = state->new_boxed_VkDevice(d->device, &d->deviceTable, false);
    const VkQueue boxedQueue = state->new_boxed_VkQueue(d->queue, &d->deviceTable, false);
    ASSERT_NE(VK_NULL_HANDLE, boxedDevice);
    ASSERT_NE(VK_NULL_HANDLE, boxedQueue);
    // Reset after boxing, so that the total below covers only calls made through the boxed
    // handles.
    s.reset();

    VulkanDispatch* vk = zandle_vk::dispatch_VkDevice(boxedDevice);
    ASSERT_EQ(&d->deviceTable, vk);
    VkDeviceSize committed = 1;
    vk->vkGetDeviceMemoryCommitment(zandle_vk::unbox_VkDevice(boxedDevice), VK_NULL_HANDLE,
                                    &committed);
    EXPECT_EQ(0u, committed);
    ASSERT_EQ(1, s.injectResult("vkQueueWaitIdle", VK_ERROR_DEVICE_LOST));
    EXPECT_EQ(VK_ERROR_DEVICE_LOST, zandle_vk::dispatch_VkQueue(boxedQueue)->vkQueueWaitIdle(
                                        zandle_vk::unbox_VkQueue(boxedQueue)));
    // One commitment query and one queue wait. Finding the dispatch table and unboxing a handle
    // reach no entry of the stub.
    EXPECT_EQ(2u, s.totalCalls());
    EXPECT_STREQ("vkQueueWaitIdle", s.lastCall());

    state->delete_VkQueue(boxedQueue);
    state->delete_VkDevice(boxedDevice);
}

#if defined(__SANITIZE_ADDRESS__)
// Inputs shorter than their parameters describe: AddressSanitizer reports the entry's read.
TEST(VkStubLibraryDeathTest, ShortInputsAreReportedByAddressSanitizer) {
    // In this style the child process runs the test binary again from the start instead of going
    // on from a fork, so it sets up its own stub and device before it reaches the case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VkStubDevice* d = device();
    ASSERT_NE(nullptr, d);
    const VulkanDispatch& vk = d->deviceTable;
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture and receive the table and
        // the device as arguments.
        void (*run)(const VulkanDispatch&, VkDevice);
    };
    const Case cases[] = {
        {"an array shorter than its count parameter",
         [](const VulkanDispatch& vk, VkDevice) {
             // Allocated on the heap because the expected report is a heap-buffer-overflow; a
             // local variable would give a different one. One viewport is 24 bytes, while the
             // count of 2 describes 48.
             auto* one = new VkViewport{};
             vk.vkCmdSetViewport(VK_NULL_HANDLE, 0, 2, one);
             delete one;
         }},
        {"an array of a structure shorter than its count member",
         [](const VulkanDispatch& vk, VkDevice) {
             auto* one = new VkCommandBuffer{};
             VkSubmitInfo submit{};
             submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
             submit.commandBufferCount = 2;
             // The submit structure itself is complete. The short read is one level down, in the
             // array its count member describes.
             submit.pCommandBuffers = one;
             vk.vkQueueSubmit(VK_NULL_HANDLE, 1, &submit, VK_NULL_HANDLE);
             delete one;
         }},
        {"a chained structure shorter than its type",
         [](const VulkanDispatch& vk, VkDevice device) {
             // Only sType and pNext are allocated, but the sType set below names a structure that
             // goes on with an image and a buffer handle. Reading it at its full size runs past
             // the allocation.
             auto* header = new VkBaseInStructure{};
             header->sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
             VkMemoryAllocateInfo alloc{};
             alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
             alloc.pNext = header;
             VkDeviceMemory memory;
             vk.vkAllocateMemory(device, &alloc, nullptr, &memory);
             delete header;
         }},
        {"a string without its terminator",
         [](const VulkanDispatch& vk, VkDevice device) {
             char* name = new char[4];
             // All four bytes are used, so a search for the terminator has to read a fifth. The
             // characters also begin real command names, so comparing them does not stop early.
             memcpy(name, "vkCm", 4);
             vk.vkGetDeviceProcAddr(device, name);
             delete[] name;
         }},
        {"an output array shorter than the structure's count",
         [](const VulkanDispatch& vk, VkDevice device) {
             VkCommandBufferAllocateInfo info{};
             info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
             info.commandBufferCount = 2;
             // This is the one case where the short memory is an output: the count asks for two
             // handles and there is room for one.
             auto* one = new VkCommandBuffer{};
             vk.vkAllocateCommandBuffers(device, &info, one);
             delete one;
         }},
    };
    for (const Case& c : cases) {
        // Each case dies in a child process of its own, so the loop goes on to the next one. The
        // text is matched against what the child printed to stderr, so a crash for another reason
        // does not pass.
        EXPECT_DEATH(c.run(vk, d->device), "heap-buffer-overflow") << c.what;
    }
}
#endif

}  // namespace
}  // namespace nimbrel::test
