// The decoder state's handlers of instances, the physical device, devices and queues on
// lavapipe under any sequence of calls: targets drawn from the handles handed out, from other
// types' handles, from destroyed ones and from arbitrary values; arbitrary counts, queue
// families and indices, formats and usages, extension names and chains with callback
// structures. Nothing may crash, and every instance made is destroyed at the end of the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

    void step(Input& in) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        switch (in.byte() % 12) {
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
    Session session;
    if (!session.h.emulation) return 0;
    Input in(data, size);
    for (int steps = 0; !in.done() && steps < 64; ++steps) session.step(in);
    for (VkInstance instance : session.instances) {
        session.h.state->on_vkDestroyInstance(&session.h.pool, instance, nullptr);
    }
    return 0;
}
