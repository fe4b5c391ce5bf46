// External memory on the host's Mesa: an image that lavapipe clears and exports as an opaque
// descriptor becomes the storage of a texture through the translator's memory-object entries,
// and reads back Vulkan's colour. Also the texture snapshot slots of the interface table.
#include <gtest/gtest.h>

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/Gles2MesaTest.h"
#include "tests/support/LavapipeDevice.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

// Used as the extent of both the Vulkan image and the GL storage, which must agree for GL to
// interpret the imported memory correctly.
constexpr uint32_t kImageSize = 8;
// What the image is cleared to, and the bytes that reads back as.
constexpr VkClearColorValue kVulkanColor = {{0.25f, 0.5f, 0.75f, 1.0f}};
const std::vector<uint8_t> kVulkanPixel = {64, 128, 191, 255};

// The process's Vulkan device and its descriptor export.
struct VulkanSide {
    zandle_vk::VulkanDispatch instanceTable{};
    zandle_vk::VulkanDispatch deviceTable{};
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    PFN_vkGetMemoryFdKHR getMemoryFd = nullptr;

    // The static initialiser runs once, even with several threads calling. A failed init is
    // remembered as null and not tried again.
    static VulkanSide* get() {
        static VulkanSide* side = [] {
            auto* s = new VulkanSide;
            return s->init() ? s : nullptr;
        }();
        return side;
    }

    bool init() {
        const nimbrel::test::LavapipeDevice* lavapipe = nimbrel::test::LavapipeDevice::get();
        if (!lavapipe) return false;
        instanceTable = lavapipe->instanceTable;
        deviceTable = lavapipe->deviceTable;
        physicalDevice = lavapipe->physicalDevice;
        device = lavapipe->device;
        queue = lavapipe->queue;
        getMemoryFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(
            deviceTable.vkGetDeviceProcAddr(device, "vkGetMemoryFdKHR"));
        // The lookup gives null when the device was created without the descriptor extension,
        // which makes get() return null and the test stop at its first assertion.
        return getMemoryFd != nullptr;
    }

    // An RGBA8 image cleared to kVulkanColor; its memory exported as an opaque descriptor.
    struct Export {
        // Stays -1 unless the image was created, which is what the test's ASSERT_GE looks for.
        int fd = -1;
        VkDeviceSize size = 0;
    };
    // The descriptor is exported before the clear, yet it shows the cleared colour, because it
    // refers to the memory itself and not to a copy of its contents. TRANSFER_DST usage is
    // required by vkCmdClearColorImage.
    Export clearedImage() {
        nimbrel::test::LavapipeDevice::ExportedImage made;
        const bool ok = nimbrel::test::LavapipeDevice::get()->createExportedImage(
            VK_FORMAT_R8G8B8A8_UNORM, kImageSize,
            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
            &made);
        Export result;
        if (ok) {
            clear(made.image);
            result.fd = made.fd;
            result.size = made.size;
        }
        // The descriptor keeps the memory alive for the GL side.
        if (made.image) deviceTable.vkDestroyImage(device, made.image, nullptr);
        // Freed after the image that is bound to it. Both handles are tested even when creation
        // failed, since it may have stopped halfway.
        if (made.memory) deviceTable.vkFreeMemory(device, made.memory, nullptr);
        return result;
    }

    // Records and submits a one-time command buffer and returns only when the queue is idle, so
    // the colour is in memory before the caller goes on.
    void clear(VkImage image) {
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        VkCommandPool pool = VK_NULL_HANDLE;
        deviceTable.vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
        VkCommandBufferAllocateInfo cbInfo{};
        cbInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cbInfo.commandPool = pool;
        cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cbInfo.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        deviceTable.vkAllocateCommandBuffers(device, &cbInfo, &cb);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        deviceTable.vkBeginCommandBuffer(cb, &begin);
        // The colour aspect of one mip level from level 0 and one array layer from layer 0, which
        // is the whole image.
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // Used for both layout changes. The transfer write on the source side orders the second
        // change after the clear, and the one on the destination side orders the clear after the
        // first change.
        auto barrier = [&](VkImageLayout from, VkImageLayout to) {
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT;
            b.oldLayout = from;
            b.newLayout = to;
            // Ignored on both sides: the image changes layout but not its owning queue family.
            b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = range;
            deviceTable.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                             VK_PIPELINE_STAGE_TRANSFER_BIT |
                                                 VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                             0, 0, nullptr, 0, nullptr, 1, &b);
        };
        // Coming from UNDEFINED lets the driver discard the old contents, which is harmless
        // because the clear overwrites every pixel.
        barrier(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        deviceTable.vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                         &kVulkanColor, 1, &range);
        // The image ends in the GENERAL layout before its memory is read from GL.
        barrier(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
        deviceTable.vkEndCommandBuffer(cb);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        deviceTable.vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
        // No fence goes with the submit, so this wait is what makes it valid to destroy the pool,
        // and the command buffer with it, while nothing is pending.
        deviceTable.vkQueueWaitIdle(queue);
        deviceTable.vkDestroyCommandPool(device, pool, nullptr);
    }
};

class Gles2ExternalMemory : public nimbrel::test::Gles2MesaTest<GLES_3_1, 16, 16> {
protected:
    // The first pixel of the texture's level 0, read through a host framebuffer.
    static std::vector<uint8_t> firstPixel(GLuint hostTexture) {
        // The binding is saved and put back, so that the helper doesn't disturb the host state the
        // translator relies on.
        GLint previous = 0;
        D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
        GLuint fbo = 0;
        D::glGenFramebuffers(1, &fbo);
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        // Talks to the host directly and so needs a host texture name; callers get one from
        // glGetGlobalTexName.
        D::glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                  hostTexture, 0);
        // Zeros can't be mistaken for success: a read that fails leaves them in place, and they
        // differ from kVulkanPixel.
        std::vector<uint8_t> pixel(4, 0);
        D::glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
        D::glDeleteFramebuffers(1, &fbo);
        return pixel;
    }
};

// Follows the memory from Vulkan to GL: export, import into a memory object, texture storage on
// top of it, then a pixel read on the host.
TEST_F(Gles2ExternalMemory, VulkanImageExportedAsDescriptorBacksATexture) {
    VulkanSide* vk = VulkanSide::get();
    ASSERT_NE(vk, nullptr);
    const VulkanSide::Export exported = vk->clearedImage();
    ASSERT_GE(exported.fd, 0);

    GLuint memory = 0;
    gles2::glCreateMemoryObjectsEXT(1, &memory);
    ASSERT_NE(memory, 0u);
    const GLint dedicated = GL_TRUE;
    // Set before the import, after which the memory object can no longer be changed.
    gles2::glMemoryObjectParameterivEXT(memory, GL_DEDICATED_MEMORY_OBJECT_EXT, &dedicated);
    gles2::glImportMemoryFdEXT(memory, exported.size, GL_HANDLE_TYPE_OPAQUE_FD_EXT, exported.fd);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));  // the host owns the fd
    GLint readBack = 0;
    gles2::glGetMemoryObjectParameterivEXT(memory, GL_DEDICATED_MEMORY_OBJECT_EXT, &readBack);
    EXPECT_EQ(readBack, GL_TRUE);

    GLuint texture = 0;
    gles2::glGenTextures(1, &texture);
    gles2::glBindTexture(GL_TEXTURE_2D, texture);
    // One level at offset 0, so the texture covers the same memory as the Vulkan image.
    gles2::glTexStorageMem2DEXT(GL_TEXTURE_2D, 1, GL_RGBA8, kImageSize, kImageSize, memory, 0);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // The texture's record knows its size and format.
    auto* rec = static_cast<TextureData*>(
        ctx->shareGroup()->getObjectData(NamedObjectType::TEXTURE, texture));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->width, kImageSize);
    EXPECT_EQ(rec->height, kImageSize);
    EXPECT_EQ(rec->internalFormat, static_cast<GLenum>(GL_RGBA8));
    EXPECT_EQ(rec->storageLevels, 1u);

    EXPECT_EQ(firstPixel(gles2::glGetGlobalTexName(texture)), kVulkanPixel);
    // Asks the host itself, whose pending error is separate from the one the translator's
    // glGetError reported above.
    EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    gles2::glDeleteTextures(1, &texture);
    gles2::glDeleteMemoryObjectsEXT(1, &memory);
}

TEST_F(Gles2ExternalMemory, TextureStorageChecksComeBeforeTheHostCall) {
    GLuint memory = 0;
    // Nothing is imported into this memory object; the calls below must be refused before its
    // contents could matter.
    gles2::glCreateMemoryObjectsEXT(1, &memory);
    GLuint texture = 0;
    gles2::glGenTextures(1, &texture);
    gles2::glBindTexture(GL_TEXTURE_2D, texture);
    // More levels than an 8 x 8 chain has, and a negative size.
    gles2::glTexStorageMem2DEXT(GL_TEXTURE_2D, 5, GL_RGBA8, 8, 8, memory, 0);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gles2::glTexStorageMem2DEXT(GL_TEXTURE_2D, 1, GL_RGBA8, -8, 8, memory, 0);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    // The host has no error pending, as expected when neither refused call was passed on to it.
    EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    auto* rec = static_cast<TextureData*>(
        ctx->shareGroup()->getObjectData(NamedObjectType::TEXTURE, texture));
    ASSERT_NE(rec, nullptr);
    // A refused call must leave the record as it was, with no size and no storage levels.
    EXPECT_EQ(rec->width, 0u);
    EXPECT_EQ(rec->storageLevels, 0u);
    gles2::glDeleteTextures(1, &texture);
    gles2::glDeleteMemoryObjectsEXT(1, &memory);
}

// ---- Texture snapshot slots.

TEST_F(Gles2ExternalMemory, RestoreRunsTheLoaderOnceEvenFromTwoThreads) {
    // Atomic because the loader may run on either of the two threads.
    std::atomic<int> loads{0};
    std::unique_ptr<SaveableTexture> texture(
        s_gles->createTexture(&globalNameSpace, [&loads](SaveableTexture*) { ++loads; }));
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(texture->restorePending());
    // Both threads ask for the restore at about the same time, and whichever comes first runs the
    // loader.
    std::thread other([&] { s_gles->restoreTexture(texture.get()); });
    s_gles->restoreTexture(texture.get());
    other.join();
    // A later restore, with the loader already run, must not run it again.
    s_gles->restoreTexture(texture.get());
    s_gles->restoreTexture(nullptr);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_FALSE(texture->restorePending());
}

TEST_F(Gles2ExternalMemory, SaveBracketPutsBackViewportAndReadFramebuffer) {
    GLuint fbo = 0;
    D::glGenFramebuffers(1, &fbo);
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // Four different numbers, so that a swapped or lost component shows up in the comparison
    // below.
    D::glViewport(1, 2, 3, 4);
    s_gles->saveTexturePreSave();
    GLint during = 0;
    D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &during);
    // The bracket binds a framebuffer of its own, neither the default one nor the caller's.
    EXPECT_NE(during, 0);
    EXPECT_NE(static_cast<GLuint>(during), fbo);
    const GLuint readback = static_cast<GLuint>(during);
    // Changes the viewport inside the bracket, so the check below proves that it was put back and
    // not merely left alone.
    D::glViewport(0, 0, 1, 1);
    s_gles->saveTexturePostSave();
    GLint after = 0;
    D::glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &after);
    EXPECT_EQ(static_cast<GLuint>(after), fbo);
    GLint viewport[4] = {};
    D::glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{1, 2, 3, 4}));
    // The bracket's own framebuffer is gone after postSave; its name was kept above to test this.
    EXPECT_FALSE(D::glIsFramebuffer(readback));
    // A second postSave has nothing to put back.
    D::glViewport(5, 6, 7, 8);
    s_gles->saveTexturePostSave();
    D::glGetIntegerv(GL_VIEWPORT, viewport);
    // Would be 1 if the second postSave had applied the saved viewport again.
    EXPECT_EQ(viewport[0], 5);
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    D::glDeleteFramebuffers(1, &fbo);
}

}  // namespace
