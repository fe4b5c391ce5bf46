// The decoder state's type hooks as the decoder runs them on lavapipe: a guest's own handle types
// reach the host as its opaque fd type and come back in guest terms, and image create infos that
// import a colour buffer or name a 4:2:0 format reach the host as the host keeps such images.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkExternalMemoryTransforms.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::InPlaceOverrides;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestProcess;
using nimbrel::testing::vkGuestDispatch;
using zandle_vk::VulkanDispatch;

// The guest's handle types are plain flag values, while the query's handleType field is a Vulkan
// enum; C++ does not convert an integer to an enum by itself, hence the casts.
constexpr VkExternalMemoryHandleTypeFlagBits kGuestHardwareBuffer =
    static_cast<VkExternalMemoryHandleTypeFlagBits>(zandle_vk::kGuestHardwareBufferHandleType);
constexpr VkExternalMemoryHandleTypeFlagBits kGuestMemoryObject =
    static_cast<VkExternalMemoryHandleTypeFlagBits>(zandle_vk::kGuestMemoryObjectHandleType);

// Calls go in as a guest makes them, through the guest dispatch table, encoder and in-process
// transport. Entries of the host's dispatch tables are replaced with recorders that note what the
// decoder passes to the driver and then make the real call. A test can so check both ends: what
// the host was asked, and what the guest was told. Recorders must be applied before the first
// guest call they are meant to see.
class VkDecoderTypeHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    }

    // A plain sampled image in which only the format varies. The usage is the sampled bit alone,
    // so that anything a hook adds shows up, and both sides of the extent are even, as 4:2:0
    // formats need.
    VkImageCreateInfo imageInfo(VkFormat format) const {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {64, 32, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        return info;
    }

    nimbrel::test::CommandHarness h;
    // Declared after the harness, so it is destroyed before it.
    nimbrel::testing::VkInProcessTransport road;
};

// Both commands, for both of the guest's handle types: the host is asked about its opaque fd
// type, and the guest hears the host's answer for it with the host type turned into its own two.
TEST_F(VkDecoderTypeHooksTest, ExternalBufferQueryAnswersTheHostsOpaqueFdAnswerInGuestTerms) {
    const VkPhysicalDevice physicalDevice = h.physicalDevice(h.instance);
    ASSERT_NE(physicalDevice, VK_NULL_HANDLE);
    // The guest calls take the boxed handle; the direct call to the driver below needs the host's
    // own.
    const VkPhysicalDevice hostPhysicalDevice = zandle_vk::unbox_VkPhysicalDevice(physicalDevice);
    // The recorder goes into this table itself, not into a copy, so calls the decoder makes
    // through it are caught.
    VulkanDispatch* instanceTable = zandle_vk::dispatch_VkPhysicalDevice(physicalDevice);
    ASSERT_NE(instanceTable->vkGetPhysicalDeviceExternalBufferProperties, nullptr);

    VkPhysicalDeviceExternalBufferInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkExternalBufferProperties host{};
    host.sType = VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES;
    // The host's own answer is fetched before the recorder is in place and serves as the reference
    // for all the guest queries below.
    instanceTable->vkGetPhysicalDeviceExternalBufferProperties(hostPhysicalDevice, &info, &host);
    const VkExternalMemoryProperties& hostMemory = host.externalMemoryProperties;
    // The premise of the test: if the host could not share buffers as opaque fds, there would be
    // nothing to turn into guest types.
    ASSERT_NE(hostMemory.compatibleHandleTypes & VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, 0u)
        << "lavapipe shares buffers through opaque fds";

    std::vector<VkExternalMemoryHandleTypeFlagBits> asked;
    InPlaceOverrides table(instanceTable);
    // Forwards through the saved table, because the live entry is the recorder itself once applied
    // and would call itself without end.
    const auto record = [&](VkPhysicalDevice device, const VkPhysicalDeviceExternalBufferInfo* in,
                            VkExternalBufferProperties* out) {
        asked.push_back(in->handleType);
        table.saved.vkGetPhysicalDeviceExternalBufferProperties(device, in, out);
    };
    // Both names are covered, so the call is seen whichever of the two entries the decoder uses
    // for a command.
    table.o.override<&VulkanDispatch::vkGetPhysicalDeviceExternalBufferProperties>(record);
    table.o.override<&VulkanDispatch::vkGetPhysicalDeviceExternalBufferPropertiesKHR>(record);
    table.apply();

    VkGuestProcess process;
    VkGuestEncoder encoder(road, process);
    VkGuestEncoder::Current current(encoder);
    const VulkanDispatch& vk = vkGuestDispatch();
    // Two commands by two guest types make four queries, each checked in full.
    for (const bool khr : {false, true}) {
        for (const VkExternalMemoryHandleTypeFlagBits guestType :
             {kGuestHardwareBuffer, kGuestMemoryObject}) {
            SCOPED_TRACE(testing::Message() << "KHR " << khr << ", guest type " << guestType);
            // Emptied each time, so that the size check below counts the host calls of one query.
            asked.clear();
            info.handleType = guestType;
            VkExternalBufferProperties guest{};
            guest.sType = VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES;
            (khr ? vk.vkGetPhysicalDeviceExternalBufferPropertiesKHR
                 : vk.vkGetPhysicalDeviceExternalBufferProperties)(physicalDevice, &info, &guest);
            // An ASSERT, because the next line reads the first element. Exactly one host call also
            // rules out a second query with the guest's own type.
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0], VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT);
            const VkExternalMemoryProperties& got = guest.externalMemoryProperties;
            // Feature bits name no handle type, so they pass through unchanged.
            EXPECT_EQ(got.externalMemoryFeatures, hostMemory.externalMemoryFeatures);
            EXPECT_NE(got.externalMemoryFeatures, 0u) << "the guest may share its buffers";
            EXPECT_EQ(got.compatibleHandleTypes, zandle_vk::transformExternalMemoryHandleTypeFlags_fromhost(
                                                     hostMemory.compatibleHandleTypes,
                                                     zandle_vk::kWantedGuestHandleTypes));
            // The check above takes its expected value from the transform itself. This one and the
            // next do not: both guest bits must be set and the host's fd bit must be gone, even if
            // the transform were to change.
            EXPECT_EQ(got.compatibleHandleTypes & zandle_vk::kWantedGuestHandleTypes,
                      zandle_vk::kWantedGuestHandleTypes);
            EXPECT_EQ(got.compatibleHandleTypes & VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, 0u)
                << "a guest is never offered the host's fd type";
            EXPECT_EQ(got.exportFromImportedHandleTypes,
                      zandle_vk::transformExternalMemoryHandleTypeFlags_fromhost(
                          hostMemory.exportFromImportedHandleTypes,
                          zandle_vk::kWantedGuestHandleTypes));
        }
    }
    EXPECT_TRUE(encoder.ok());
}

// The three commands that take an image create info hand it to the image hook before the host
// sees it: a 4:2:0 format becomes RGBA8, and a colour-buffer import gains the usage colour
// buffers have (the hook sees the guest's own handle type, which the chain's transform then
// turns into the host's).
TEST_F(VkDecoderTypeHooksTest, ImageCreateInfosPassThroughTheImageHook) {
    // The structure is copied because the caller's pointer is good only during the call. The
    // copy's pNext still points into the caller's chain, which is why the handle types are
    // recorded separately.
    std::vector<VkImageCreateInfo> created;
    std::vector<VkExternalMemoryHandleTypeFlags> importTypes;
    InPlaceOverrides table(h.vk);
    table.o.override<&VulkanDispatch::vkCreateImage>(
        [&](VkDevice device, const VkImageCreateInfo* info, const VkAllocationCallbacks* a,
            VkImage* image) {
            created.push_back(*info);
            // All bits set stands for a chain without the external memory structure, a value that
            // cannot pass for the opaque fd type alone.
            VkExternalMemoryHandleTypeFlags types = ~0u;
            for (auto* s = static_cast<const VkBaseInStructure*>(info->pNext); s; s = s->pNext) {
                if (s->sType == VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO) {
                    types = reinterpret_cast<const VkExternalMemoryImageCreateInfo*>(s)->handleTypes;
                }
            }
            importTypes.push_back(types);
            // The real create still runs, so the guest gets an actual image or the driver's own
            // error.
            return table.saved.vkCreateImage(device, info, a, image);
        });
    table.apply();

    VkGuestProcess process;
    VkGuestEncoder encoder(road, process);
    VkGuestEncoder::Current current(encoder);
    const VulkanDispatch& vk = vkGuestDispatch();

    VkExternalMemoryImageCreateInfo import{};
    import.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    import.handleTypes = zandle_vk::kGuestHardwareBufferHandleType;
    // Already RGBA8, so what this case shows is the change of usage and handle type, not of
    // format.
    VkImageCreateInfo imported = imageInfo(VK_FORMAT_R8G8B8A8_UNORM);
    imported.pNext = &import;
    VkImageCreateInfo yuv = imageInfo(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);

    // The command that also returns memory requirements has to apply the same hook as the plain
    // create, so both are run over both infos.
    for (const bool withRequirements : {false, true}) {
        SCOPED_TRACE(withRequirements ? "vkCreateImageWithRequirements" : "vkCreateImage");
        for (const VkImageCreateInfo* info : {&imported, &yuv}) {
            created.clear();
            importTypes.clear();
            VkImage image = VK_NULL_HANDLE;
            VkMemoryRequirements requirements{};
            // The result is not asserted: the test is about what reached the host, whatever the
            // driver makes of it. It only decides whether there is an image to destroy.
            const VkResult result =
                withRequirements
                    ? vk.vkCreateImageWithRequirementsBRONTEL(h.device, info, nullptr, &image,
                                                              &requirements)
                    : vk.vkCreateImage(h.device, info, nullptr, &image);
            // Guards the reads of element 0 below, and shows that one guest create causes one host
            // create.
            ASSERT_EQ(created.size(), 1u);
            if (info == &imported) {
                EXPECT_EQ(importTypes[0], VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT);
                constexpr VkImageUsageFlags kColorBufferUsage =
                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
                // Of these four bits the guest gave only the sampled one, so the other three come
                // from the hook. The mask leaves the host free to add more.
                EXPECT_EQ(created[0].usage & kColorBufferUsage, kColorBufferUsage);
            } else {
                EXPECT_EQ(created[0].format, VK_FORMAT_R8G8B8A8_UNORM);
                // Compared without a mask: a 4:2:0 image that imports nothing has its format
                // changed but must not gain the colour buffer usage.
                EXPECT_EQ(created[0].usage, VK_IMAGE_USAGE_SAMPLED_BIT);
            }
            if (result == VK_SUCCESS) vk.vkDestroyImage(h.device, image, nullptr);
        }
    }

    // The linear layout of a 4:2:0 image is that of the RGBA8 image the host makes for it.
    VkDeviceSize yuvOffset = 7, yuvAlignment = 7;
    vk.vkGetLinearImageLayout2BRONTEL(h.device, &yuv, &yuvOffset, &yuvAlignment);
    const VkImageCreateInfo rgba = imageInfo(VK_FORMAT_R8G8B8A8_UNORM);
    VkDeviceSize rgbaOffset = 0, rgbaAlignment = 0;
    // Asked through the same guest command, so the two answers differ only if the format makes a
    // difference.
    vk.vkGetLinearImageLayout2BRONTEL(h.device, &rgba, &rgbaOffset, &rgbaAlignment);
    // The alignment started at 0, so this shows that an answer was really written and that the
    // equal values below are not just two untouched ones.
    EXPECT_NE(rgbaAlignment, 0u);
    EXPECT_EQ(yuvOffset, rgbaOffset);
    EXPECT_EQ(yuvAlignment, rgbaAlignment);
    EXPECT_TRUE(encoder.ok());
}

}  // namespace
