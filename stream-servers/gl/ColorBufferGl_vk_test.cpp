// A color buffer's texture moved onto memory a lavapipe image exports: the GL calls, in order,
// with their handle type, tiling and swizzle; who closes the descriptor; and the pixels, which
// survive the move and read back through Vulkan.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream-servers/gl/ColorBufferGl.h"

#include <GLES2/gl2ext.h>
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/SwitchableContextHelper.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<uint8_t>;
// Edge length shared by the Vulkan image and the color buffer. Both must use it, because the
// texture is laid over the image's own memory. At four bytes per texel the pixels take 8 * 8 * 4 =
// 256 bytes.
constexpr uint32_t kSize = 8;

// The memory-object calls of the GLES 2/3 table, recorded on their way to the translator.
struct Recorder {
    // Static because the hooks are captureless lambdas kept in plain function pointers and can
    // reach no instance. The log stays readable after uninstall() and is emptied by the next
    // install().
    static inline std::vector<std::string> calls;
    // The table as it was before the hooks. They forward through this copy, since a call through
    // s_gles2 would land in the hook again.
    static inline GLESv2Dispatch real;

    // Must be paired with uninstall(). A second install() in a row would save the hooks as the
    // real entries, and a forwarded call would then recurse without end.
    static void install() {
        calls.clear();
        real = s_gles2;
        s_gles2.glCreateMemoryObjectsEXT = [](GLsizei n, GLuint* objects) {
            calls.push_back("CreateMemoryObjects");
            real.glCreateMemoryObjectsEXT(n, objects);
        };
        s_gles2.glMemoryObjectParameterivEXT = [](GLuint object, GLenum pname,
                                                  const GLint* params) {
            // Logs the first value only, which is enough for the single-valued parameter the tests
            // expect.
            calls.push_back("MemoryObjectParameter " + hex(pname) + " " + hex(GLenum(*params)));
            real.glMemoryObjectParameterivEXT(object, pname, params);
        };
        s_gles2.glImportMemoryFdEXT = [](GLuint object, GLuint64 size, GLenum type, GLint fd) {
            // The descriptor number is left out of the log because it can differ from run to run.
            // The size and handle type are what the tests compare.
            calls.push_back("ImportMemoryFd " + std::to_string(size) + " " + hex(type));
            real.glImportMemoryFdEXT(object, size, type, fd);
        };
        s_gles2.glTexParameteriHOST = [](GLenum target, GLenum pname, GLint param) {
            calls.push_back("TexParameteriHOST " + hex(pname) + " " + hex(GLenum(param)));
            real.glTexParameteriHOST(target, pname, param);
        };
        s_gles2.glTexStorageMem2DEXT = [](GLenum target, GLsizei levels, GLenum format,
                                          GLsizei w, GLsizei h, GLuint memory, GLuint64 offset) {
            calls.push_back("TexStorageMem2D " + hex(format) + " " + std::to_string(w) + "x" +
                            std::to_string(h) + " @" + std::to_string(offset));
            real.glTexStorageMem2DEXT(target, levels, format, w, h, memory, offset);
        };
        s_gles2.glTexParameteri = [](GLenum target, GLenum pname, GLint param) {
            // Other texture parameters are forwarded without a log line, so setting a filter or
            // wrap mode does not disturb the expected lists.
            if (pname == GL_TEXTURE_SWIZZLE_R || pname == GL_TEXTURE_SWIZZLE_B) {
                calls.push_back("Swizzle " + hex(pname) + " " + hex(GLenum(param)));
            }
            real.glTexParameteri(target, pname, param);
        };
    }
    static void uninstall() { s_gles2 = real; }
    // Gives lower-case digits without leading zeros, the form used in the expected strings: 1
    // becomes "0x1". The longest result is "0x", eight digits and the terminator, 11 of the 16
    // bytes.
    static std::string hex(GLenum value) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%x", value);
        return text;
    }
};

// An image of the process's lavapipe device, with its memory exported as an opaque descriptor.
struct VulkanImage {
    // Borrowed from the process-wide device and not destroyed here. When it is null, the
    // constructor and destructor do nothing and fd stays -1.
    test::LavapipeDevice* vk = test::LavapipeDevice::get();
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The size the driver asked for, which may exceed the 256 bytes of texels. The import must be
    // given this number, as it describes the whole allocation.
    VkDeviceSize size = 0;
    // Also the success flag: it is -1 unless every step of the constructor worked, so the tests
    // check only this. The destructor does not close it, because the tests hand it to
    // importMemory().
    int fd = -1;

    // Each step that fails returns early and leaves the handles made so far to the destructor.
    explicit VulkanImage(VkFormat format) {
        if (!vk) return;
        // Vulkan wants the exportable handle type declared on the image as well as on the
        // allocation below, and the two must name the same type.
        VkExternalMemoryImageCreateInfo external{};
        external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
        external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.pNext = &external;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {kSize, kSize, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (vk->deviceTable.vkCreateImage(vk->device, &info, nullptr, &image) != VK_SUCCESS) {
            return;
        }
        VkMemoryRequirements req{};
        vk->deviceTable.vkGetImageMemoryRequirements(vk->device, image, &req);
        // Ties the allocation to this one image. The three structures form a chain, alloc to
        // exportInfo to dedicated, and must all be alive when vkAllocateMemory() walks it.
        VkMemoryDedicatedAllocateInfo dedicated{};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
        dedicated.image = image;
        VkExportMemoryAllocateInfo exportInfo{};
        exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
        exportInfo.pNext = &dedicated;
        exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.pNext = &exportInfo;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // The bind runs only if the allocation succeeded. It binds at offset 0, which is why the
        // storage calls the tests expect end in "@0".
        if (vk->deviceTable.vkAllocateMemory(vk->device, &alloc, nullptr, &memory) != VK_SUCCESS ||
            vk->deviceTable.vkBindImageMemory(vk->device, image, memory, 0) != VK_SUCCESS) {
            return;
        }
        // An extension entry, so it is looked up on the device; the result is null if the device
        // does not offer it, and it is tested before the call below.
        auto getFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(
            vk->deviceTable.vkGetDeviceProcAddr(vk->device, "vkGetMemoryFdKHR"));
        VkMemoryGetFdInfoKHR fdInfo{};
        fdInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        fdInfo.memory = memory;
        fdInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        // Put back to -1 on failure so that no leftover value can pass the tests' check for a
        // descriptor.
        if (!getFd || getFd(vk->device, &fdInfo, &fd) != VK_SUCCESS) fd = -1;
        size = req.size;
    }
    ~VulkanImage() {
        if (!vk) return;
        // The image goes before the memory bound to it. The null checks let a half-built object be
        // destroyed.
        if (image) vk->deviceTable.vkDestroyImage(vk->device, image, nullptr);
        if (memory) vk->deviceTable.vkFreeMemory(vk->device, memory, nullptr);
    }

    // Finds the lowest type that the resource allows and that has all the wanted flags. With
    // allowed = 0b110, and only types 0 and 2 having the flags, type 0 is masked out, type 1 lacks
    // them, and 2 is returned.
    uint32_t memoryType(uint32_t allowed, VkMemoryPropertyFlags flags) const {
        VkPhysicalDeviceMemoryProperties props{};
        vk->instanceTable.vkGetPhysicalDeviceMemoryProperties(vk->physicalDevice, &props);
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
            if ((allowed & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return 0;
    }

    // The image's texels, copied into a host-visible buffer by the device.
    Bytes read() {
        // Assumes four bytes per texel, which holds for the R8G8B8A8 format both tests use.
        const VkDeviceSize bytes = kSize * kSize * 4;
        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = bytes;
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        vk->deviceTable.vkCreateBuffer(vk->device, &bufferInfo, nullptr, &buffer);
        VkMemoryRequirements req{};
        vk->deviceTable.vkGetBufferMemoryRequirements(vk->device, buffer, &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        // Coherent memory lets the mapped bytes be read without invalidating the range first.
        alloc.memoryTypeIndex = memoryType(req.memoryTypeBits,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        VkDeviceMemory hostMemory = VK_NULL_HANDLE;
        vk->deviceTable.vkAllocateMemory(vk->device, &alloc, nullptr, &hostMemory);
        vk->deviceTable.vkBindBufferMemory(vk->device, buffer, hostMemory, 0);

        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        VkCommandPool pool = VK_NULL_HANDLE;
        vk->deviceTable.vkCreateCommandPool(vk->device, &poolInfo, nullptr, &pool);
        VkCommandBufferAllocateInfo cbInfo{};
        cbInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cbInfo.commandPool = pool;
        cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cbInfo.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        vk->deviceTable.vkAllocateCommandBuffers(vk->device, &cbInfo, &cb);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vk->deviceTable.vkBeginCommandBuffer(cb, &begin);
        // A barrier orders only work submitted to Vulkan and cannot wait for GL. The caller must
        // have finished its GL commands before calling read().
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        // Naming the undefined layout here would allow the driver to throw away the very texels
        // this copy is meant to fetch.
        barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;  // as GL left it
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk->deviceTable.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                                             nullptr, 1, &barrier);
        // Row length and image height stay zero, which means tightly packed. A row takes 32 bytes
        // and texel (x, y) lands at (y * 8 + x) * 4, the same layout as the tests' pixel vectors.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kSize, kSize, 1};
        vk->deviceTable.vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                               buffer, 1, &region);
        vk->deviceTable.vkEndCommandBuffer(cb);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        vk->deviceTable.vkQueueSubmit(vk->queue, 1, &submit, VK_NULL_HANDLE);
        // No fence is used, so this wait is what allows the buffer to be mapped and the command
        // pool to be destroyed below.
        vk->deviceTable.vkQueueWaitIdle(vk->queue);

        Bytes texels(bytes);
        void* mapped = nullptr;
        vk->deviceTable.vkMapMemory(vk->device, hostMemory, 0, bytes, 0, &mapped);
        std::memcpy(texels.data(), mapped, bytes);
        vk->deviceTable.vkUnmapMemory(vk->device, hostMemory);
        // Destroying the pool also frees the command buffer allocated from it.
        vk->deviceTable.vkDestroyCommandPool(vk->device, pool, nullptr);
        vk->deviceTable.vkDestroyBuffer(vk->device, buffer, nullptr);
        vk->deviceTable.vkFreeMemory(vk->device, hostMemory, nullptr);
        return texels;
    }
};


// F_GETFD fails on a closed descriptor. The answer is meaningful only until the number is reused,
// so ask right after the import and before opening anything else.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class ColorBufferGlImport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Both variables are set before the loaders first run in this suite. Without DISPLAY, EGL
        // has no X server to turn to.
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        ASSERT_NE(EglDispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        // Goes through s_egl, so the table has to be filled first, and it must precede the
        // EmulationGl that SetUp() creates.
        s_egl.eglSelectOsEglBackend(1, 0);
    }
    void SetUp() override {
        // A machine without the device fails the test here instead of skipping it.
        ASSERT_NE(test::LavapipeDevice::get(), nullptr);
        mEmulation = EmulationGl::create(16, 16, false);
        ASSERT_NE(mEmulation, nullptr);
        // Wraps the emulation's own context helper and adds a switch, fail, with which a test can
        // make binding the context fail.
        mHelper = std::make_unique<test::SwitchableContextHelper>(
            mEmulation->getColorBufferContextHelper());
    }
    // Also covers a test that an ASSERT leaves between install() and uninstall(), so the hooks do
    // not stay in the table. Restoring a second time changes nothing.
    void TearDown() override { Recorder::uninstall(); }
    // The buffer goes on using mHelper after creation, as the test that flips its fail switch
    // shows. Buffers must therefore be gone before the fixture's members, which holds while they
    // are locals of a test body.
    std::unique_ptr<ColorBufferGl> make(GLenum format, bool vulkanOnly = false) {
        return ColorBufferGl::create(mEmulation->getEGLDisplay(), kSize, kSize, format,
                                     FRAMEWORK_FORMAT_GL_COMPATIBLE, 3, mHelper.get(), nullptr,
                                     false, vulkanOnly);
    }

    std::unique_ptr<EmulationGl> mEmulation;
    // Declared after mEmulation so that it is destroyed first, since it wraps a helper that
    // belongs to the emulation.
    std::unique_ptr<test::SwitchableContextHelper> mHelper;
};

Bytes gradient() {
    Bytes pixels(kSize * kSize * 4);
    // 7 is odd, so the 256 bytes all differ: they begin 3, 10, 17, 24, and byte 37 wraps from 262
    // to 6. A shifted row or swapped channels cannot go unnoticed.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + 3);
    return pixels;
}

TEST_F(ColorBufferGlImport, PixelsSurviveTheMoveOntoVulkanMemory) {
    // Declared before the color buffer, so the image outlives the texture that uses its memory.
    VulkanImage vulkan(VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_GE(vulkan.fd, 0);
    auto cb = make(GL_RGBA);
    ASSERT_NE(cb, nullptr);
    const Bytes pixels = gradient();
    ASSERT_TRUE(cb->replaceContents(pixels.data(), pixels.size()));
    const EGLImageKHR before = cb->getEglImage();

    Recorder::install();
    // The first flag matches the dedicated allocation and accounts for the MemoryObjectParameter
    // line, which the next test, passing false, does not get.
    ASSERT_TRUE(cb->importMemory({vulkan.fd}, vulkan.size, true, false, false));
    Recorder::uninstall();
    // The order counts as much as the values: the parameter is set before the import, and the
    // tiling before the texture gets its storage, after which neither may change.
    const std::vector<std::string> expected = {
        "CreateMemoryObjects",
        "MemoryObjectParameter 0x9581 0x1",
        "ImportMemoryFd " + std::to_string(vulkan.size) + " 0x9586",
        "TexParameteriHOST 0x9580 0x9584",  // optimal tiling
        "TexStorageMem2D 0x8058 8x8 @0",
    };
    EXPECT_EQ(Recorder::calls, expected);
    EXPECT_NE(cb->getEglImage(), before);  // the image was made again from the new texture
    // Reads back through GL, while read() below looks at the same memory through Vulkan. Both must
    // give the pixels written before the import.
    EXPECT_EQ(cb->getContents(), pixels);
    {
        // glFinish() needs a current context. It is the only synchronisation between GL and the
        // Vulkan copy that follows, as the two share no semaphore.
        ScopedContextBind bind(mHelper.get());
        s_gles2.glFinish();
    }
    EXPECT_EQ(vulkan.read(), pixels);  // the bytes live in Vulkan's memory now
}

TEST_F(ColorBufferGlImport, BgraStorageIsRgbaWithRedAndBlueSwizzled) {
    // The image is RGBA although the color buffer is BGRA: the storage has the same format as in
    // the test above, and the difference lies only in the swizzle.
    VulkanImage vulkan(VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_GE(vulkan.fd, 0);
    auto cb = make(GL_BGRA_EXT);
    ASSERT_NE(cb, nullptr);
    Recorder::install();
    ASSERT_TRUE(cb->importMemory({vulkan.fd}, vulkan.size, false, true, true));
    Recorder::uninstall();
    // No MemoryObjectParameter line this time, and the swizzles come last, once the storage
    // exists. Only the calls are compared here, not the pixels.
    const std::vector<std::string> expected = {
        "CreateMemoryObjects",
        "ImportMemoryFd " + std::to_string(vulkan.size) + " 0x9586",
        "TexParameteriHOST 0x9580 0x9585",  // linear tiling
        "TexStorageMem2D 0x8058 8x8 @0",
        "Swizzle 0x8e44 0x1903",
        "Swizzle 0x8e42 0x1905",
    };
    EXPECT_EQ(Recorder::calls, expected);
}

TEST_F(ColorBufferGlImport, TheDescriptorIsClosedOnlyWhenNotImported) {
    // Vulkan-only: nothing to import into, no GL call, the descriptor closed.
    auto vulkanOnly = make(GL_RGBA, true);
    ASSERT_NE(vulkanOnly, nullptr);
    // A valid descriptor that holds no exported memory, so it can show who closes it but could
    // never be imported.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Stays installed for all three parts. The log is not cleared in between, so the second check
    // for an empty log still covers the first import too.
    Recorder::install();
    EXPECT_TRUE(vulkanOnly->importMemory({fd}, 4096, true, false, false));
    EXPECT_TRUE(Recorder::calls.empty());
    EXPECT_FALSE(isOpen(fd));

    // No context: a failure (not a success with nothing imported), the descriptor closed.
    auto cb = make(GL_RGBA);
    ASSERT_NE(cb, nullptr);
    const Bytes pixels = gradient();
    ASSERT_TRUE(cb->replaceContents(pixels.data(), pixels.size()));
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    mHelper->fail = true;
    EXPECT_FALSE(cb->importMemory({fd}, 4096, true, false, false));
    mHelper->fail = false;
    // An empty log shows that the context is bound before the first memory-object call, not after
    // it.
    EXPECT_TRUE(Recorder::calls.empty());
    EXPECT_FALSE(isOpen(fd));

    // A descriptor the host refuses: a failure, closed, and the buffer keeps its pixels.
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(cb->importMemory({fd}, 4096, true, false, false));
    EXPECT_FALSE(isOpen(fd));
    Recorder::uninstall();
    // Holds after two failed imports in a row, the one without a context and the one the host
    // refused.
    EXPECT_EQ(cb->getContents(), pixels);
}

}  // namespace
}  // namespace nimbrel
