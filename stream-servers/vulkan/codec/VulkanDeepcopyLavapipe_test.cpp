// Deep copies that outlive their source make real objects.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include "stream-servers/vulkan/codec/VulkanDeepcopy.h"
#include "tests/support/LavapipeDevice.h"

namespace zandle_vk {
namespace {

using tavoro::base::BumpPool;

// A structure of the type in the pool, zero but for its sType.
template <typename T>
T* inPool(BumpPool& pool, VkStructureType sType) {
    // The braces zero the whole structure, so pNext is null and each count or pointer a test does
    // not set is 0.
    T* s = new (pool.alloc(sizeof(T))) T{};
    s->sType = sType;
    return s;
}

const char* textInPool(BumpPool& pool, const char* text) {
    // One byte more than strlen, for the NUL that strcpy writes.
    char* s = static_cast<char*>(pool.alloc(std::strlen(text) + 1));
    std::strcpy(s, text);
    return s;
}

class DeepcopyLavapipe : public testing::Test {
protected:
    void SetUp() override {
        // The process's own instance stays, so the driver stays loaded after ours goes.
        device = nimbrel::test::LavapipeDevice::get();
        ASSERT_NE(device, nullptr);
    }
    // Shared by the process and not owned here, so the tests destroy only the objects they make
    // from it.
    nimbrel::test::LavapipeDevice* device = nullptr;
};

// The source tree lives in a pool that ends with the inner block, and the instance is created
// after that. A pointer still leading into the source would be read after its memory was released.
TEST_F(DeepcopyLavapipe, CopiedInstanceCreateInfoCreatesAnInstance) {
    BumpPool copies;
    VkInstanceCreateInfo copy;
    {
        auto source = std::make_unique<BumpPool>();
        auto* app = inPool<VkApplicationInfo>(*source, VK_STRUCTURE_TYPE_APPLICATION_INFO);
        app->pApplicationName = textInPool(*source, "deep copy");
        app->apiVersion = VK_API_VERSION_1_1;
        // The pointer array comes from the source pool too, so the array, both strings and the
        // application info all disappear together.
        auto** names = static_cast<const char**>(source->alloc(2 * sizeof(const char*)));
        names[0] = textInPool(*source, VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME);
        names[1] = textInPool(*source, VK_KHR_EXTERNAL_MEMORY_CAPABILITIES_EXTENSION_NAME);
        auto* info = inPool<VkInstanceCreateInfo>(*source, VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        info->pApplicationInfo = app;
        info->enabledExtensionCount = 2;
        info->ppEnabledExtensionNames = names;
        // The top structure is written into the local variable; what it points to goes into
        // copies, which therefore has to outlive the vkCreateInstance call.
        deepcopy_VkInstanceCreateInfo(&copies, VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, info, &copy);
    }
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(device->loader->vkCreateInstance(&copy, nullptr, &instance), VK_SUCCESS);
    // The enabled extension's command is there.
    EXPECT_NE(device->loader->vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2KHR"),
              nullptr);
    // Looked up through the new instance, because the command has to belong to the instance it
    // destroys.
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(
        device->loader->vkGetInstanceProcAddr(instance, "vkDestroyInstance"));
    ASSERT_NE(destroy, nullptr);
    destroy(instance, nullptr);
}

// Apart from pNext this structure holds no pointers, so the test is about plain members arriving
// intact.
TEST_F(DeepcopyLavapipe, CopiedSamplerCreateInfoCreatesASampler) {
    BumpPool copies;
    VkSamplerCreateInfo copy;
    {
        auto source = std::make_unique<BumpPool>();
        auto* info = inPool<VkSamplerCreateInfo>(*source, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        info->magFilter = VK_FILTER_LINEAR;
        info->minFilter = VK_FILTER_NEAREST;
        info->mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        // Three different modes, so that a mix-up of the axes would change the copy.
        info->addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        info->addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
        info->addressModeW = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        info->maxLod = 4.0f;
        info->borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        deepcopy_VkSamplerCreateInfo(&copies, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO, info, &copy);
    }
    // 4.0 is exact in a float, so plain equality is enough.
    EXPECT_EQ(copy.maxLod, 4.0f);
    VkSampler sampler = VK_NULL_HANDLE;
    ASSERT_EQ(device->deviceTable.vkCreateSampler(device->device, &copy, nullptr, &sampler),
              VK_SUCCESS);
    EXPECT_NE(sampler, VK_NULL_HANDLE);
    device->deviceTable.vkDestroySampler(device->device, sampler, nullptr);
}

}  // namespace
}  // namespace zandle_vk
