// The structure codecs on what a real driver answers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/MemoryIOStream.h"

namespace zandle_vk {
namespace {

// No real structure has this value as its sType. The tests pass it as the root type of the
// outermost structure, to writer and reader alike.
constexpr VkStructureType kRoot = VK_STRUCTURE_TYPE_MAX_ENUM;

// Runs one writer over a VulkanStream backed by a memory connection and returns a copy of the
// bytes, since the connection ends with this call. The connection is declared first because the
// stream holds a pointer to it.
template <typename T>
std::vector<uint8_t> written(const T* value, void (*marshal)(VulkanStream*, VkStructureType, const T*)) {
    nimbrel::testing::MemoryIOStream connection;
    VulkanStream stream(&connection);
    marshal(&stream, kRoot, value);
    // Has to come before connection.written is read, so that the copy below holds the whole
    // encoding.
    stream.commitWrite();
    // An EXPECT, because gtest's fatal ASSERT macros work only in functions that return void.
    EXPECT_FALSE(stream.failed());
    return std::vector<uint8_t>(connection.written.begin(), connection.written.end());
}

// Reads four bytes as a big-endian word: 00 00 00 70 gives 112. The caller makes sure that at + 3
// is still inside the vector.
uint32_t be32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The members after sType and pNext are equal.
template <typename T>
bool sameBody(const T& a, const T& b) {
    // On a 64-bit host this is 16: sType at 0, four bytes of padding, pNext from 8 to 15. pNext
    // must be left out because a structure that was read back points to its own copy of the chain.
    constexpr size_t from = offsetof(VkBaseOutStructure, pNext) + sizeof(void*);
    // memcmp also covers padding inside and at the end of T, so both sides need equal bytes there.
    // Chain members made by the reader start zeroed in allocArray.
    return std::memcmp(reinterpret_cast<const uint8_t*>(&a) + from,
                       reinterpret_cast<const uint8_t*>(&b) + from, sizeof(T) - from) == 0;
}

// Gives each test the device that LavapipeDevice::get() returns. The tests use it through a plain
// pointer and do not delete it.
class MarshalingLavapipe : public testing::Test {
protected:
    void SetUp() override {
        device = nimbrel::test::LavapipeDevice::get();
        ASSERT_NE(device, nullptr);
        // The VkPhysicalDeviceVulkan11 and Vulkan12 structures both arrived with Vulkan 1.2, so an
        // older driver cannot fill them. Skipping in SetUp keeps the test body from running.
        if (device->properties.apiVersion < VK_API_VERSION_1_2) GTEST_SKIP() << "no Vulkan 1.2";
    }
    nimbrel::test::LavapipeDevice* device = nullptr;
};

TEST_F(MarshalingLavapipe, Properties2WithVulkan11And12) {
    VkPhysicalDeviceVulkan12Properties p12{};
    p12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES;
    VkPhysicalDeviceVulkan11Properties p11{};
    p11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES;
    // The chain is built from its tail: props, then p11, then p12. The size and order checks below
    // depend on this order.
    p11.pNext = &p12;
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &p11, {}};
    device->instanceTable.vkGetPhysicalDeviceProperties2(device->physicalDevice, &props);

    std::vector<uint8_t> bytes = written(&props, marshal_VkPhysicalDeviceProperties2);
    // Bytes 0 to 3 are the root's sType and 4 to 7 the size word of p11. 112 is the size in host
    // memory with pNext and padding, while its encoding with an empty chain takes 100. In the sum
    // below, each 4 taken off is the zero word that would end an empty chain, where the next entry
    // now starts; p12 keeps its own. The total is 808 + 104 + 732 = 1644.
    EXPECT_EQ(be32At(bytes, 4), 112u);  // the host size of the Vulkan 1.1 properties
    // Each chain entry: a size word and the sType before the member's own encoding.
    EXPECT_EQ(bytes.size(), (812u - 4) + (8 + 100 - 4) + (8 + 724));

    // The chained structures behind back are allocated through this stream, so it stays in scope
    // until the last check on them.
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    VkPhysicalDeviceProperties2 back{};
    unmarshal_VkPhysicalDeviceProperties2(&in, kRoot, &back);
    // Fatal, because the checks below follow pointers that a failed read may leave null.
    ASSERT_FALSE(in.failed());
    // The reader must use up the input exactly; a leftover would mean that writer and reader
    // disagree on some member's length.
    EXPECT_EQ(in.readPos(), bytes.size());
    EXPECT_STREQ(back.properties.deviceName, props.properties.deviceName);
    // This limit is a size_t, unlike the fixed-width members around it, so it gets a check of its
    // own.
    EXPECT_EQ(back.properties.limits.minMemoryMapAlignment,
              props.properties.limits.minMemoryMapAlignment);
    EXPECT_EQ(back.properties.limits.maxImageDimension2D, props.properties.limits.maxImageDimension2D);
    ASSERT_NE(back.pNext, nullptr);
    const auto* b11 = static_cast<const VkPhysicalDeviceVulkan11Properties*>(back.pNext);
    // The cast above is only right if the type matches, so this check must pass before any other
    // member is used.
    ASSERT_EQ(b11->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES);
    EXPECT_EQ(std::memcmp(b11->deviceUUID, p11.deviceUUID, VK_UUID_SIZE), 0);
    EXPECT_EQ(b11->maxMemoryAllocationSize, p11.maxMemoryAllocationSize);
    ASSERT_NE(b11->pNext, nullptr);
    const auto* b12 = static_cast<const VkPhysicalDeviceVulkan12Properties*>(b11->pNext);
    ASSERT_EQ(b12->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES);
    EXPECT_STREQ(b12->driverName, p12.driverName);
    EXPECT_EQ(b12->conformanceVersion.major, p12.conformanceVersion.major);
    // The zero size word after p12 has to come back as a null pNext.
    EXPECT_EQ(b12->pNext, nullptr);
    // Written again, the answer is the same bytes.
    EXPECT_EQ(written(&back, marshal_VkPhysicalDeviceProperties2), bytes);
}

TEST_F(MarshalingLavapipe, Features2WithVulkan11And12) {
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceVulkan11Features f11{};
    f11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    f11.pNext = &f12;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f11, {}};
    device->instanceTable.vkGetPhysicalDeviceFeatures2(device->physicalDevice, &features);

    std::vector<uint8_t> bytes = written(&features, marshal_VkPhysicalDeviceFeatures2);
    // 64 is the host size of the Vulkan 1.1 features: 16 bytes for sType, padding and pNext, then
    // 12 VkBool32 members of 4 bytes.
    EXPECT_EQ(be32At(bytes, 4), 64u);
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    VkPhysicalDeviceFeatures2 back{};
    unmarshal_VkPhysicalDeviceFeatures2(&in, kRoot, &back);
    ASSERT_FALSE(in.failed());
    EXPECT_EQ(in.readPos(), bytes.size());
    // Compares the root's features only. sameBody skips pNext, so each chained structure needs its
    // own check below.
    EXPECT_TRUE(sameBody(back, features));
    ASSERT_NE(back.pNext, nullptr);
    const auto* b11 = static_cast<const VkPhysicalDeviceVulkan11Features*>(back.pNext);
    EXPECT_TRUE(sameBody(*b11, f11));
    ASSERT_NE(b11->pNext, nullptr);
    EXPECT_TRUE(sameBody(*static_cast<const VkPhysicalDeviceVulkan12Features*>(b11->pNext), f12));
}

// Extension feature and property structures behind the root travel whole in its chain.
TEST_F(MarshalingLavapipe, ExtensionStructuresInTheChains) {
    // All three structures start zeroed. One that the driver does not fill still makes the round
    // trip, as zeros, so the test needs no extension check.
    VkPhysicalDeviceMaintenance4PropertiesKHR m4{};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES_KHR;
    VkPhysicalDeviceShaderIntegerDotProductPropertiesKHR dot{};
    dot.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES_KHR;
    dot.pNext = &m4;
    VkPhysicalDevicePushDescriptorPropertiesKHR push{};
    push.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR;
    push.pNext = &dot;
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &push, {}};
    device->instanceTable.vkGetPhysicalDeviceProperties2(device->physicalDevice, &props);

    std::vector<uint8_t> bytes = written(&props, marshal_VkPhysicalDeviceProperties2);
    // The size word describes the first chained structure alone, not the whole chain: push, which
    // props.pNext points to.
    EXPECT_EQ(be32At(bytes, 4), sizeof(push));
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    VkPhysicalDeviceProperties2 back{};
    unmarshal_VkPhysicalDeviceProperties2(&in, kRoot, &back);
    ASSERT_FALSE(in.failed());
    EXPECT_EQ(in.readPos(), bytes.size());
    const auto* bPush = static_cast<const VkPhysicalDevicePushDescriptorPropertiesKHR*>(back.pNext);
    ASSERT_NE(bPush, nullptr);
    EXPECT_TRUE(sameBody(*bPush, push));
    const auto* bDot = static_cast<const VkPhysicalDeviceShaderIntegerDotProductPropertiesKHR*>(bPush->pNext);
    ASSERT_NE(bDot, nullptr);
    EXPECT_TRUE(sameBody(*bDot, dot));
    const auto* bM4 = static_cast<const VkPhysicalDeviceMaintenance4PropertiesKHR*>(bDot->pNext);
    ASSERT_NE(bM4, nullptr);
    EXPECT_TRUE(sameBody(*bM4, m4));
    EXPECT_EQ(bM4->pNext, nullptr);

    // The same round trip for a features root, with two extension structures behind it.
    VkPhysicalDeviceSynchronization2FeaturesKHR sync2{};
    sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES_KHR;
    VkPhysicalDeviceDynamicRenderingFeaturesKHR rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR;
    rendering.pNext = &sync2;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &rendering, {}};
    device->instanceTable.vkGetPhysicalDeviceFeatures2(device->physicalDevice, &features);
    // Replaces the bytes that the first reading stream was built on, so nothing may be read from
    // that stream after this point.
    bytes = written(&features, marshal_VkPhysicalDeviceFeatures2);
    VulkanMemReadingStream fin(bytes.data(), bytes.size());
    VkPhysicalDeviceFeatures2 fback{};
    unmarshal_VkPhysicalDeviceFeatures2(&fin, kRoot, &fback);
    ASSERT_FALSE(fin.failed());
    EXPECT_EQ(fin.readPos(), bytes.size());
    const auto* bRendering = static_cast<const VkPhysicalDeviceDynamicRenderingFeaturesKHR*>(fback.pNext);
    ASSERT_NE(bRendering, nullptr);
    EXPECT_TRUE(sameBody(*bRendering, rendering));
    ASSERT_NE(bRendering->pNext, nullptr);
    EXPECT_TRUE(sameBody(*static_cast<const VkPhysicalDeviceSynchronization2FeaturesKHR*>(bRendering->pNext),
                         sync2));
    // Writing the copy again also covers what sameBody leaves out: the order of the chain and
    // where it ends.
    EXPECT_EQ(written(&fback, marshal_VkPhysicalDeviceFeatures2), bytes);
}

}  // namespace
}  // namespace zandle_vk
