// The decoder state's handlers of instances, the physical device, devices and queues on
// lavapipe under any sequence of calls: targets drawn from the handles handed out, from other
// types' handles, from destroyed ones and from arbitrary values; arbitrary counts, queue
// families and indices, formats and usages, extension names and chains with callback
// structures; device memory of any type, size and chain, mapped at any offset or guest address.
// Nothing may crash, and every instance made is destroyed at the end of the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "host-common/HostmemIdRegistry.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/VkStateHarness.h"

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool done() const { return mPos >= mSize; }
    uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    uint64_t u64() { return (static_cast<uint64_t>(u32()) << 32) | u32(); }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

const char* const kNames[] = {
    "VK_KHR_external_fence_capabilities",
    "VK_KHR_external_memory_capabilities",
    "VK_KHR_get_physical_device_properties2",
    "VK_EXT_debug_utils",
    "VK_KHR_external_fence_fd",
    "VK_EXT_device_memory_report",
    "VK_KHR_maintenance1",
    "VK_EXT_subgroup_size_control",
    "VK_KHR_buffer_device_address",
    "VK_KHR_external_memory_fd",
    "no_such_extension",
};

struct Session {
    using Pool = tavoro::base::BumpPool;
    nimbrel::test::VkStateHarness h;
    std::vector<uint64_t> handles;  // every value handed out, live or not
    std::vector<VkInstance> instances;

    uint64_t pick(Input& in) {
        const uint8_t choice = in.byte();
        if (choice < 160 && !handles.empty()) return handles[choice % handles.size()];
        if (choice < 200) return 0;
        return in.u64();
    }
    template <class T>
    T pickAs(Input& in) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(pick(in)));
    }

    std::vector<const char*> names(Input& in) {
        std::vector<const char*> out;
        const uint8_t n = in.byte() % 5;
        for (uint8_t i = 0; i < n; ++i) out.push_back(kNames[in.byte() % std::size(kNames)]);
        return out;
    }

    // ---- Device memory: arbitrary memory types, sizes, chains, offsets and guest addresses on
    // the devices made so far, with the blob and direct-mapping features drawn from the input.
    std::vector<uint64_t> memories;  // host handles handed out, live or not

    VkDeviceMemory pickMemory(Input& in) {
        const uint8_t choice = in.byte();
        if (choice < 200 && !memories.empty()) {
            return reinterpret_cast<VkDeviceMemory>(memories[choice % memories.size()]);
        }
        return reinterpret_cast<VkDeviceMemory>(static_cast<uintptr_t>(choice < 230 ? 0 : in.u64()));
    }

    void memoryStep(Input& in, uint8_t op) {
        namespace fc = tavoro::featurecontrol;
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        const uint8_t features = in.byte();
        fc::setFeatureBit(fc::ExternalBlob, features & 1);
        fc::setFeatureBit(fc::SystemBlob, features & 2);
        fc::setFeatureBit(fc::GLDirectMem, features & 4);
        const VkDevice device = pickAs<VkDevice>(in);
        switch (op % 6) {
            case 0: {
                if (memories.size() >= 16) break;
                const uint8_t kind = in.byte();
                const uint32_t type = kind % 4 == 0 ? in.u32() : kind % 4 == 1 ? 32u : kind % 3;
                const uint8_t sizeKind = in.byte() % 4;
                VkDeviceSize size = sizeKind == 0   ? VkDeviceSize(in.u32() % (8u << 20))
                                    : sizeKind == 1 ? VkDeviceSize(in.byte()) * 4097
                                    : sizeKind == 2 ? VkDecoderGlobalState::kMaxHostBlockBytes +
                                                          (in.byte() % 2)
                                                    : in.u64();
                if (type != 32 && size > (8u << 20)) size %= (8u << 20);
                static uint8_t guestBytes[4096];
                VkMemoryDedicatedAllocateInfo dedicated{};
                dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
                VkImportColorBufferInfoBRONTEL colorBuffer{
                    VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL, nullptr, in.u32()};
                VkImportBufferInfoBRONTEL buffer{VK_STRUCTURE_TYPE_IMPORT_BUFFER_INFO_BRONTEL,
                                                 nullptr, in.u32()};
                VkImportMemoryFdInfoKHR fd{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                           VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, -1};
                VkImportMemoryHostPointerInfoEXT pointer{
                    VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT, nullptr,
                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, guestBytes};
                VkExportMemoryAllocateInfo exportInfo{};
                exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
                VkBaseInStructure* links[] = {
                    reinterpret_cast<VkBaseInStructure*>(&dedicated),
                    reinterpret_cast<VkBaseInStructure*>(&colorBuffer),
                    reinterpret_cast<VkBaseInStructure*>(&buffer),
                    reinterpret_cast<VkBaseInStructure*>(&fd),
                    reinterpret_cast<VkBaseInStructure*>(&pointer),
                    reinterpret_cast<VkBaseInStructure*>(&exportInfo)};
                const uint8_t chainBits = in.byte();
                const void* head = nullptr;
                for (size_t i = 0; i < std::size(links); ++i) {
                    // Dedicated infos and the two imports are common; the refused ones rarer.
                    if (!(chainBits & (1u << i)) || (i >= 3 && (chainBits & 0xC0) != 0xC0)) {
                        continue;
                    }
                    links[i]->pNext = static_cast<const VkBaseInStructure*>(head);
                    head = links[i];
                }
                VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, head, size, type};
                VkDeviceMemory memory = VK_NULL_HANDLE;
                s->on_vkAllocateMemory(pool, device, &info, nullptr, &memory, h.context);
                if (const VkDeviceMemory hostMemory = zandle_vk::try_unbox_VkDeviceMemory(memory)) {
                    memories.push_back(reinterpret_cast<uint64_t>(hostMemory));
                }
                break;
            }
            case 1:
                s->on_vkFreeMemory(pool, device, pickMemory(in), nullptr);
                break;
            case 2: {
                const VkDeviceMemory memory = pickMemory(in);
                const VkDeviceSize offset = (in.byte() & 1) ? in.u64() : in.byte() * 64;
                const VkDeviceSize size =
                    (in.byte() & 1) ? VK_WHOLE_SIZE : (in.byte() & 1) ? in.u64() : in.byte() * 64;
                void* data = nullptr;
                if (s->on_vkMapMemory(pool, device, memory, offset, size, 0, &data) == VK_SUCCESS) {
                    // The whole range is the memory's: touch both ends.
                    const VkDeviceSize length =
                        size == VK_WHOLE_SIZE ? s->getDeviceMemorySize(memory) - offset : size;
                    static_cast<volatile uint8_t*>(data)[0] = 1;
                    static_cast<volatile uint8_t*>(data)[length - 1] = 2;
                }
                break;
            }
            case 3: {
                uint64_t address = (in.byte() & 1) ? in.u64() : (0x300000000ull + in.byte() * 0x1000ull);
                s->on_vkMapMemoryIntoAddressSpaceBRONTEL(pool, device, pickMemory(in), &address);
                break;
            }
            case 4: {
                uint64_t address = 0, size = 0, id = 0;
                if (s->on_vkGetMemoryHostAddressInfoBRONTEL(pool, device, pickMemory(in), &address,
                                                            &size, &id) == VK_SUCCESS) {
                    HostmemIdRegistry::get().takeDescriptorInfo(id);
                }
                break;
            }
            case 5:
                s->on_vkRegisterImageColorBufferBRONTEL(pool, device, VK_NULL_HANDLE, in.u32());
                break;
        }
    }

    void step(Input& in) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        const uint8_t op = in.byte();
        if (op >= 232) return memoryStep(in, op);
        switch (op % 12) {
            case 0: {
                if (instances.size() >= 3) break;
                VkDebugUtilsMessengerCreateInfoEXT messenger{};
                messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
                VkDebugReportCallbackCreateInfoEXT report{};
                report.sType = VK_STRUCTURE_TYPE_DEBUG_REPORT_CALLBACK_CREATE_INFO_EXT;
                const uint8_t chain = in.byte();
                const void* head = nullptr;
                if (chain & 1) {
                    report.pNext = head;
                    head = &report;
                }
                if (chain & 2) {
                    messenger.pNext = head;
                    head = &messenger;
                }
                const char* engine = (chain & 4) ? "MORVEL" : nullptr;
                const uint32_t apiVersion = in.u32();
                std::vector<const char*> extensions = names(in);
                const VkInstance made =
                    h.createInstance(apiVersion, engine, extensions, head, nullptr);
                if (made) {
                    instances.push_back(made);
                    handles.push_back(reinterpret_cast<uint64_t>(made));
                }
                break;
            }
            case 1: {
                const VkInstance target = pickAs<VkInstance>(in);
                s->on_vkDestroyInstance(pool, target, nullptr);
                std::erase(instances, target);
                break;
            }
            case 2: {
                uint32_t count = in.byte() % 4;
                VkPhysicalDevice devices[4] = {};
                const bool array = in.byte() & 1;
                const VkInstance target = pickAs<VkInstance>(in);
                s->on_vkEnumeratePhysicalDevices(pool, target, &count, array ? devices : nullptr);
                for (uint32_t i = 0; array && i < count && i < 4; ++i) {
                    handles.push_back(reinterpret_cast<uint64_t>(devices[i]));
                }
                break;
            }
            case 3: {
                const VkPhysicalDevice p = pickAs<VkPhysicalDevice>(in);
                VkPhysicalDeviceFeatures f;
                s->on_vkGetPhysicalDeviceFeatures(pool, p, &f);
                VkPhysicalDeviceSamplerYcbcrConversionFeatures ycbcr{};
                ycbcr.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES;
                VkPhysicalDeviceFeatures2 f2{};
                f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
                f2.pNext = (in.byte() & 1) ? &ycbcr : nullptr;
                s->on_vkGetPhysicalDeviceFeatures2(pool, p, &f2);
                break;
            }
            case 4: {
                const VkPhysicalDevice p = pickAs<VkPhysicalDevice>(in);
                VkPhysicalDeviceProperties props;
                s->on_vkGetPhysicalDeviceProperties(pool, p, &props);
                VkPhysicalDeviceProperties2 p2{};
                p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
                s->on_vkGetPhysicalDeviceProperties2KHR(pool, p, &p2);
                break;
            }
            case 5: {
                const VkPhysicalDevice p = pickAs<VkPhysicalDevice>(in);
                const VkFormat format = static_cast<VkFormat>(in.byte() % 200);
                VkFormatProperties fp;
                s->on_vkGetPhysicalDeviceFormatProperties(pool, p, format, &fp);
                VkFormatProperties2 fp2{};
                fp2.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
                s->on_vkGetPhysicalDeviceFormatProperties2(pool, p, format, &fp2);
                break;
            }
            case 6: {
                const VkPhysicalDevice p = pickAs<VkPhysicalDevice>(in);
                const VkFormat format = static_cast<VkFormat>(in.byte() % 200);
                const VkImageType type = static_cast<VkImageType>(in.byte() % 3);
                const VkImageUsageFlags usage = in.byte();
                VkImageFormatProperties ifp;
                s->on_vkGetPhysicalDeviceImageFormatProperties(
                    pool, p, format, type, VK_IMAGE_TILING_OPTIMAL, usage, 0, &ifp);
                VkPhysicalDeviceImageFormatInfo2 info{};
                info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
                info.format = format;
                info.type = type;
                info.usage = usage | 1;
                VkImageFormatProperties2 ifp2{};
                ifp2.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
                s->on_vkGetPhysicalDeviceImageFormatProperties2(pool, p, &info, &ifp2);
                break;
            }
            case 7: {
                const VkPhysicalDevice p = pickAs<VkPhysicalDevice>(in);
                VkPhysicalDeviceMemoryProperties m;
                s->on_vkGetPhysicalDeviceMemoryProperties(pool, p, &m);
                VkPhysicalDeviceMemoryProperties2 m2{};
                m2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
                s->on_vkGetPhysicalDeviceMemoryProperties2(pool, p, &m2);
                break;
            }
            case 8: {
                uint32_t count = in.byte() % 8;
                VkExtensionProperties props[8];
                const VkPhysicalDevice target = pickAs<VkPhysicalDevice>(in);
                const bool array = in.byte() & 1;
                s->on_vkEnumerateDeviceExtensionProperties(pool, target, nullptr, &count,
                                                           array ? props : nullptr);
                break;
            }
            case 9: {
                std::vector<VkDeviceQueueCreateInfo> queues(1 + in.byte() % 3);
                for (VkDeviceQueueCreateInfo& q : queues) {
                    q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
                    q.queueFamilyIndex = (in.byte() & 1) ? in.u32() : in.byte() % 2;
                    q.queueCount = (in.byte() & 1) ? in.u32() : in.byte() % 3;
                    q.flags = in.byte() % 3 == 0 ? VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT : 0;
                }
                VkPhysicalDeviceFeatures features{};
                const uint8_t bits = in.byte();
                features.textureCompressionETC2 = bits & 1;
                features.robustBufferAccess = (bits >> 1) & 1;
                VkDeviceDeviceMemoryReportCreateInfoEXT report{};
                report.sType = VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT;
                const VkPhysicalDevice target = pickAs<VkPhysicalDevice>(in);
                std::vector<const char*> extensions = names(in);
                const VkDevice made =
                    h.createDevice(target, extensions, (bits & 4) ? &features : nullptr, queues,
                                   nullptr, (bits & 8) ? &report : nullptr);
                if (made) handles.push_back(reinterpret_cast<uint64_t>(made));
                break;
            }
            case 10: {
                VkQueue queue = VK_NULL_HANDLE;
                const uint32_t family = (in.byte() & 1) ? in.u32() : in.byte() % 2;
                const uint32_t index = (in.byte() & 1) ? in.u32() : in.byte() % 3;
                const VkDevice target = pickAs<VkDevice>(in);
                s->on_vkGetDeviceQueue(pool, target, family, index, &queue);
                if (queue) handles.push_back(reinterpret_cast<uint64_t>(queue));
                break;
            }
            case 11:
                s->on_vkDestroyDevice(pool, pickAs<VkDevice>(in), nullptr);
                break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Guest physical mappings and host ranges go to a recording monitor.
    static nimbrel::testing::FakeAddressSpaceMonitor* const sMonitor =
        new nimbrel::testing::FakeAddressSpaceMonitor();
    (void)sMonitor;
    Session session;
    if (!session.h.emulation) return 0;
    Input in(data, size);
    for (int steps = 0; !in.done() && steps < 64; ++steps) session.step(in);
    for (VkInstance instance : session.instances) {
        session.h.state->on_vkDestroyInstance(&session.h.pool, instance, nullptr);
    }
    return 0;
}
