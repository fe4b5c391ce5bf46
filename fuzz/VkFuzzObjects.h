#pragma once

// What the Vulkan decoder's fuzz targets share: the objects an input starts with, made through
// the decoder state's handlers as a guest's earlier packets would have made them, the handle
// slots of the input that name them, and a reply stream that drops what it is given.
//
// Any 8 bytes of an input whose upper 56 bits read kHandleMark become the boxed handle their low
// byte selects (modulo the count) among: an instance, its physical device, a device, its queue,
// a command pool with a recording and an idle command buffer, a buffer, device memory, an image
// (where the device offers its format), a fence, a semaphore, a descriptor set layout, pool and
// set, and a sampler. They are made once and again after an input destroyed one of them (and
// every 256 inputs, so that what packets make on the device does not pile up).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/IOStream.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VulkanStreamFeatureBits.h"
#include "utils/GfxApiLogger.h"

namespace nimbrel::fuzz {

// The upper 56 bits of a handle slot that names one of the input's objects.
constexpr uint64_t kHandleMark = 0x4e424c485f5f5f00ull;

// An IOStream that drops what it is given and checks each reservation against a bound.
class DroppingIOStream : public IOStream {
public:
    explicit DroppingIOStream(uint64_t reserveCap) : IOStream(16384), mReserveCap(reserveCap) {}
    void* reserveBuffer(size_t size) override {
        if (size > mReserveCap) {
            std::fprintf(stderr, "reply reservation of %zu bytes over the cap of %llu\n", size,
                         static_cast<unsigned long long>(mReserveCap));
            std::abort();
        }
        if (mStorage.size() < size) mStorage.resize(size);
        return mStorage.data();
    }
    int commitBuffer(size_t size) override { return static_cast<int>(size); }
    const unsigned char* readFully(void*, size_t) override { return nullptr; }
    void* mapDmaForReading(uint64_t) override { return nullptr; }
    void* mapDmaRegionForReading(uint64_t, uint64_t* size) override {
        *size = 0;
        return nullptr;
    }
    void releaseDma(uint64_t) override {}
    const unsigned char* readRaw(void*, size_t* length) override {
        *length = 0;
        return nullptr;
    }
    void saveState(tavoro::base::Stream*) override {}
    unsigned char* loadState(tavoro::base::Stream*) override { return nullptr; }
    size_t writeStorageSize() const override { return mStorage.size(); }

private:
    const uint64_t mReserveCap;
    std::vector<unsigned char> mStorage;
};

// The objects an input starts with, made through the decoder state's handlers as a guest's

struct Objects : nimbrel::test::CommandHarness {
    std::vector<uint64_t> boxed;
    // Whether each object is still live (an input may destroy any of them).
    std::vector<bool (*)(uint64_t)> live;

    template <class T>
    static bool isLive(uint64_t handle);

    // An object the device would not make keeps its place, as a null handle.
    template <class T>
    void keep(T handle) {
        boxed.push_back(zandle_vk::handleToU64(handle));
        live.push_back(&isLive<T>);
    }

    bool allLive() const {
        for (size_t i = 0; i < boxed.size(); ++i) {
            if (boxed[i] && !live[i](boxed[i])) return false;
        }
        return true;
    }

    // Where the image sits in the memory: past the buffer, at an offset every device's image
    // alignment divides.
    static constexpr VkDeviceSize kImageOffset = 16384;

    // The first host-visible memory type of the device (the device has one at least).
    uint32_t hostVisibleMemoryType() {
        std::lock_guard<VkDecoderGlobalState> hold(*state);
        auto device = records().deviceInfo.find(hostDevice);
        if (device == records().deviceInfo.end()) return 0;
        auto physical = records().physicalDeviceInfo.find(device->second.physicalDevice);
        if (physical == records().physicalDeviceInfo.end()) return 0;
        const VkPhysicalDeviceMemoryProperties& memory = physical->second.memoryProperties;
        for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
            if (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) return i;
        }
        return 0;
    }

    bool make() {
        if (!start()) return false;
        keep(instance);
        keep(physicalDevice(instance));
        keep(device);
        keep(queue);

        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        VkCommandPool commandPool = VK_NULL_HANDLE;
        state->on_vkCreateCommandPool(&pool, device, &poolInfo, nullptr, &commandPool);
        keep(commandPool);
        const std::vector<VkCommandBuffer> cbs =
            allocate(zandle_vk::try_unbox_VkCommandPool(commandPool), 2);
        if (cbs.size() == 2) {
            begin(cbs[0]);
            keep(cbs[0]);
            keep(cbs[1]);
        }

        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = 4096;
        bufferInfo.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                           VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        state->on_vkCreateBuffer(&pool, device, &bufferInfo, nullptr, &buffer);
        keep(buffer);

        VkMemoryAllocateInfo memoryInfo{};
        memoryInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        memoryInfo.allocationSize = 65536;
        memoryInfo.memoryTypeIndex = hostVisibleMemoryType();
        VkDeviceMemory memory = VK_NULL_HANDLE;
        state->on_vkAllocateMemory(&pool, device, &memoryInfo, nullptr, &memory, context);
        keep(memory);
        const VkDeviceMemory hostMemory = zandle_vk::try_unbox_VkDeviceMemory(memory);
        // Bound, so that commands that use it reach the memory; the image goes behind it.
        if (hostMemory) {
            state->on_vkBindBufferMemory(&pool, device, zandle_vk::try_unbox_VkBuffer(buffer),
                                         hostMemory, 0);
        }

        VkImageCreateInfo imageInfo{};
        imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        imageInfo.extent = {16, 16, 1};
        imageInfo.mipLevels = 1;
        imageInfo.arrayLayers = 1;
        imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
        imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
        imageInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        VkImage image = VK_NULL_HANDLE;
        state->on_vkCreateImage(&pool, device, &imageInfo, nullptr, &image);
        keep(image);
        if (hostMemory && image) {
            state->on_vkBindImageMemory(&pool, device, zandle_vk::try_unbox_VkImage(image),
                                        hostMemory, kImageOffset);
        }

        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence fence = VK_NULL_HANDLE;
        state->on_vkCreateFence(&pool, device, &fenceInfo, nullptr, &fence);
        keep(fence);

        VkSemaphoreCreateInfo semaphoreInfo{};
        semaphoreInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        VkSemaphore semaphore = VK_NULL_HANDLE;
        state->on_vkCreateSemaphore(&pool, device, &semaphoreInfo, nullptr, &semaphore);
        keep(semaphore);

        VkDescriptorSetLayoutBinding binding{};
        binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
        VkDescriptorSetLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        layoutInfo.bindingCount = 1;
        layoutInfo.pBindings = &binding;
        VkDescriptorSetLayout layout = VK_NULL_HANDLE;
        state->on_vkCreateDescriptorSetLayout(&pool, device, &layoutInfo, nullptr, &layout);
        keep(layout);

        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4};
        VkDescriptorPoolCreateInfo descriptorPoolInfo{};
        descriptorPoolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        descriptorPoolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        descriptorPoolInfo.maxSets = 4;
        descriptorPoolInfo.poolSizeCount = 1;
        descriptorPoolInfo.pPoolSizes = &size;
        VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
        state->on_vkCreateDescriptorPool(&pool, device, &descriptorPoolInfo, nullptr,
                                         &descriptorPool);
        keep(descriptorPool);

        const VkDescriptorSetLayout hostLayout = zandle_vk::try_unbox_VkDescriptorSetLayout(layout);
        VkDescriptorSetAllocateInfo setInfo{};
        setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        setInfo.descriptorPool = zandle_vk::try_unbox_VkDescriptorPool(descriptorPool);
        setInfo.descriptorSetCount = 1;
        setInfo.pSetLayouts = &hostLayout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        state->on_vkAllocateDescriptorSets(&pool, device, &setInfo, &set);
        keep(set);

        VkSamplerCreateInfo samplerInfo{};
        samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        samplerInfo.maxLod = 1.0f;
        VkSampler sampler = VK_NULL_HANDLE;
        state->on_vkCreateSampler(&pool, device, &samplerInfo, nullptr, &sampler);
        keep(sampler);
        pool.releaseAll();
        return true;
    }

    // Destroys the instances the decoder state knows besides `keepInstance`: those an input's
    // packets made, or all of them.
    void destroyInstancesBut(VkInstance keepInstance) {
        std::vector<VkInstance> left;
        {
            std::lock_guard<VkDecoderGlobalState> hold(*state);
            for (const auto& [host, info] : records().instanceInfo) {
                const auto boxedInstance = zandle_vk::handleFromU64<VkInstance>(info.boxedHandle);
                if (boxedInstance != keepInstance) left.push_back(boxedInstance);
            }
        }
        for (VkInstance boxedInstance : left) {
            state->on_vkDestroyInstance(&pool, boxedInstance, nullptr);
        }
        pool.releaseAll();
    }
};

#define NIMBREL_FUZZ_LIVE(T)                                                     \
    template <>                                                                  \
    bool Objects::isLive<T>(uint64_t handle) {                                   \
        return zandle_vk::try_unbox_##T(zandle_vk::handleFromU64<T>(handle)) !=  \
               VK_NULL_HANDLE;                                                   \
    }
NIMBREL_FUZZ_LIVE(VkInstance)
NIMBREL_FUZZ_LIVE(VkPhysicalDevice)
NIMBREL_FUZZ_LIVE(VkDevice)
NIMBREL_FUZZ_LIVE(VkQueue)
NIMBREL_FUZZ_LIVE(VkCommandPool)
NIMBREL_FUZZ_LIVE(VkCommandBuffer)
NIMBREL_FUZZ_LIVE(VkBuffer)
NIMBREL_FUZZ_LIVE(VkDeviceMemory)
NIMBREL_FUZZ_LIVE(VkImage)
NIMBREL_FUZZ_LIVE(VkFence)
NIMBREL_FUZZ_LIVE(VkSemaphore)
NIMBREL_FUZZ_LIVE(VkDescriptorSetLayout)
NIMBREL_FUZZ_LIVE(VkDescriptorPool)
NIMBREL_FUZZ_LIVE(VkDescriptorSet)
NIMBREL_FUZZ_LIVE(VkSampler)
#undef NIMBREL_FUZZ_LIVE

// Inputs that share one set of objects: what their packets make on the device stays until the
// set is made again.
constexpr int kInputsPerObjectSet = 256;

// The objects, made again after an input destroyed one of them and every kInputsPerObjectSet
// inputs.
inline Objects* objectsForInput() {
    static Objects* sObjects = nullptr;
    static int sInputs = 0;
    if (sObjects && (!sObjects->allLive() || ++sInputs >= kInputsPerObjectSet)) {
        sInputs = 0;
        sObjects->destroyInstancesBut(VK_NULL_HANDLE);
        sObjects->instance = VK_NULL_HANDLE;
        delete sObjects;
        sObjects = nullptr;
    }
    if (!sObjects) {
        auto* made = new Objects;
        if (!made->emulation || !made->make()) {
            made->destroyInstancesBut(VK_NULL_HANDLE);
            made->instance = VK_NULL_HANDLE;
            delete made;
            return nullptr;
        }
        sObjects = made;
    }
    return sObjects;
}

// Puts the selected objects' handles into the marked slots.
inline void substituteHandles(std::vector<uint8_t>& bytes, const std::vector<uint64_t>& handles) {
    if (handles.empty()) return;
    for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
        uint64_t value;
        std::memcpy(&value, bytes.data() + i, 8);
        if ((value & ~uint64_t{0xff}) != kHandleMark) continue;
        const uint64_t handle = handles[(value & 0xff) % handles.size()];
        std::memcpy(bytes.data() + i, &handle, 8);
        i += 7;
    }
}


// How long one input's decode may wait before its render thread is told to exit.
inline constexpr std::chrono::seconds kDecodeTimeLimit{2};

// Decodes `stream` (its handle slots already substituted) in one call of a new decoder, as a
// render thread decodes what it has buffered, with the API stream logger attached; replies are
// dropped, none larger than the decode pool's cap for `inputSize` bytes. The instances the
// packets made are destroyed afterwards.
inline void decodeWithObjects(Objects* objects, std::vector<uint8_t>& stream, size_t inputSize,
                              bool forSnapshotLoad, bool ordering) {
    std::unique_ptr<VulkanDecoder> decoder = makeVulkanDecoder(zandle_vk::findVkCommand);
    decoder->setForSnapshotLoad(forSnapshotLoad);
    // A number that never comes up closes the connection at once instead of after seconds.
    decoder->setSequenceWaitLimit(std::chrono::milliseconds(1));
    DroppingIOStream replies(zandle_vk::decodePoolCapForPacket(inputSize));
    cindra::GfxApiLogger gfxLogger(nullptr);
    cindra::ApiStreamLogger apiLogger(gfxLogger);
    VkDecoderContext context;
    context.processName = "fuzz";
    context.gfxApiLogger = &apiLogger;
    std::atomic<uint32_t> counter{0};
    // A guest may wait as long as it likes on what never signals; here the render thread is
    // told to exit after a while, as a closing connection tells it, which ends such waits.
    std::mutex lock;
    std::condition_variable cv;
    bool decoded = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!cv.wait_for(hold, kDecodeTimeLimit, [&] { return decoded; })) decoder->requestExit();
    });
    // One call takes every packet it can; what it leaves, a second call leaves too.
    decoder->decode(stream.data(), stream.size(), &replies, ordering ? &counter : nullptr,
                    context);
    {
        std::lock_guard<std::mutex> hold(lock);
        decoded = true;
    }
    cv.notify_one();
    watchdog.join();
    objects->destroyInstancesBut(objects->instance);
    objects->state->clearCreatedHandlesForSnapshotLoad();
}

// The input's first byte: bit 0 turns the ordering feature on (packets carry sequence numbers
// and wait for the counter, which starts at 0); bit 1 makes the decoder a snapshot replay, whose
// buffer starts with the list of handles to reuse; bits 2 to 4 are the stream feature bits the
// decoder's streams are made with.
inline constexpr uint8_t kOrdering = 1;
inline constexpr uint8_t kSnapshotLoad = 2;
inline constexpr int kStreamBitsShift = 2;

// Runs one input {u8 flags, stream bytes}: the features its flags give, the stream's handle
// slots substituted with the objects, the stream decoded.
inline void runInput(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint8_t flags = data[0];
    // Installed once: the feature control keeps every override it was given.
    static std::atomic<uint8_t> sFlags{0};
    static const bool sOverride = [] {
        tavoro::featurecontrol::installEnabledOverride([](tavoro::featurecontrol::Feature f) {
            const uint8_t bits = sFlags.load(std::memory_order_relaxed);
            if (f == tavoro::featurecontrol::VulkanQueueSubmitWithCommands) {
                return (bits & kOrdering) != 0;
            }
            return nimbrel::testing::vulkanStreamFeatureFromBits(f, bits >> kStreamBitsShift);
        });
        return true;
    }();
    (void)sOverride;
    sFlags.store(flags, std::memory_order_relaxed);

    if (Objects* objects = objectsForInput()) {
        std::vector<uint8_t> stream(data + 1, data + size);
        substituteHandles(stream, objects->boxed);
        decodeWithObjects(objects, stream, size, flags & kSnapshotLoad, flags & kOrdering);
    }
}

}  // namespace nimbrel::fuzz
