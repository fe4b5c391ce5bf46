// The decoder state's handlers of instances, the physical device, devices and queues on
// lavapipe under any sequence of calls: targets drawn from the handles handed out, from other
// types' handles, from destroyed ones and from arbitrary values; arbitrary counts, queue
// families and indices, formats and usages, extension names and chains with callback
// structures; device memory of any type, size and chain, mapped at any offset or guest address;
// buffers, images, views, samplers and conversions on those devices, bound to memory of arbitrary
// types, sizes and offsets (host-block memory too), and linear layouts of arbitrary extents and
// formats. Nothing may crash, and every instance made is destroyed at the end of the input.
// Command pools and command buffers, submissions, host sync and deferred streams join them
// (op bytes from 240 on), with arbitrary offsets, sizes, status words and sequence numbers; the
// host calls whose handles Vulkan leaves to the caller to validate are stubbed on each device.
// Shader modules, pipeline caches, render passes of both forms, framebuffers and graphics
// pipelines (op bytes 224 to 231) join them, with arbitrary attachment references, subpasses,
// dependencies, views and missing fixed-function states, and pipeline binds.
// Semaphores and fences (op bytes 208 to 215) join them: arbitrary chains, export ids, fence
// lists and counts, exported fences reset and pooled, and the sync thread's short waits and
// status queries on any value.
// Native-buffer images, their acquire and queue-signal-release and QSRI registrations (op bytes
// 200 to 207) join them, with arbitrary colour buffer handles, counts, semaphores and fences, and
// images prepared on the colour buffers of a small real frame buffer, released by staging copies
// or through memory shared with GL.
// Images in the compressed formats a device emulates (op bytes 192 to 199) join them, with
// copies into, out of and between them and plain images and barriers on them, of arbitrary
// regions, levels, layers, ranges and layouts; one op begins a command buffer beside such an
// image and a buffer, both bound to memory, so that those commands record and decode.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include <GLES3/gl3.h>

#include "fuzz/FrameBufferFuzzSupport.h"
#include "fuzz/FuzzOptions.h"
#include "gl-host-common/FeatureControl.h"
#include "host-common/HostmemIdRegistry.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/VkStateHarness.h"
#include "fuzz/shaders/PipelineScene_frag.spv.h"
#include "fuzz/shaders/PipelineScene_vert.spv.h"

namespace {

// Turns a byte string into at most 64 calls on one decoder state, on lavapipe; no result is
// compared with an expected one, so a crash, trap or sanitizer report is the only verdict.
// LLVMFuzzerTestOneInput makes a fresh Session for each input and calls step(), whose first byte
// picks a family of handlers and whose next bytes fill in the arguments. What a call creates goes
// into lists that destroying does not shorten, so later calls meet live, stale and wrongly typed
// handles alike. The memory made through the harness must be freed before the remaining instances
// are destroyed.
class Input {
public:
    // Borrows the fuzzer's buffer without copying it, so an Input may not outlive the call that
    // was given those bytes.
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool done() const { return mPos >= mSize; }
    // Past the end it gives 0 and leaves the position alone, so an input that stops in the middle
    // of a step still completes that step with zeros. For a handle drawn by pick(), for one, a
    // zero means the first recorded handle, or null when none is recorded.
    uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    // The first byte read becomes the most significant. An input that ends after the bytes 01 02
    // gives 0x01020000, because the two reads past the end shift in zeros.
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    // Takes eight bytes as two 32-bit halves. The cast has to come before the shift, as shifting a
    // 32-bit value by 32 is undefined.
    uint64_t u64() { return (static_cast<uint64_t>(u32()) << 32) | u32(); }

private:
    const uint8_t* mData;
    size_t mSize;
    // Only byte() moves it, and only while it is below mSize, so it stops at mSize and done()
    // stays true from then on.
    size_t mPos = 0;
};

// names() draws from this one list for instances and for devices, so device extensions are asked
// of instances and the other way round. The strings are literals, so the pointers in a drawn
// vector stay valid for the whole run. The last entry is there to be an extension that does not
// exist.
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

// Everything one input builds up, with the steps that act on it. A new Session starts with empty
// lists, so one input's handles are not offered to the next; what is static inside it, such as the
// frame buffer's colour buffers and the stub clock, is shared by all inputs of the process.
struct Session {
    using Pool = tavoro::base::BumpPool;
    using Impl = VkDecoderGlobalState::Impl;
    // Supplies the decoder state, its pool and context, and the records the steps look into. As
    // the first member it is constructed before the lists and destroyed after them.
    nimbrel::test::VkStateHarness h;
    // Holds the boxed values, for handlers that take a handle as the guest names it; host handles
    // have lists of their own further down. Nothing is erased from it, so a destroyed handle goes
    // on being drawn.
    std::vector<uint64_t> handles;  // every value handed out, live or not
    // The instances still to be destroyed at the end of the input. Unlike the other lists it must
    // shrink when a step destroys an instance, or the final loop would destroy the same one again.
    std::vector<VkInstance> instances;

    // Bytes 0 to 159 index the recorded handles, 160 to 199 give null and 200 to 255 read any
    // 64-bit value. With three handles recorded, byte 7 picks handles[1], as 7 % 3 is 1. While
    // nothing is recorded, the bytes below 160 give null too. Only the first 160 entries can be
    // reached this way.
    uint64_t pick(Input& in) {
        const uint8_t choice = in.byte();
        if (choice < 160 && !handles.empty()) return handles[choice % handles.size()];
        if (choice < 200) return 0;
        return in.u64();
    }
    // The list is shared by all handle types and the cast checks nothing, so a handler asked for a
    // device may be given an instance, a queue or a buffer. That mix is intended: the handlers
    // have to tell the types apart by the value.
    template <class T>
    T pickAs(Input& in) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(pick(in)));
    }

    // Gives none to four names and may give the same one twice.
    std::vector<const char*> names(Input& in) {
        std::vector<const char*> out;
        const uint8_t n = in.byte() % 5;
        for (uint8_t i = 0; i < n; ++i) out.push_back(kNames[in.byte() % std::size(kNames)]);
        return out;
    }

    // ---- Device memory: arbitrary memory types, sizes, chains, offsets and guest addresses on
    // the devices made so far, with the blob and direct-mapping features drawn from the input.
    std::vector<uint64_t> deviceMemories;  // host handles handed out, live or not

    // Like pick(), but from the host handles of device memory, since the memory handlers called
    // here take the memory unboxed. Bytes below 200 take a recorded one, 200 to 229 give null, and
    // higher ones read any 64-bit value; while the list is empty everything below 230 is null.
    VkDeviceMemory pickMemory(Input& in) {
        const uint8_t choice = in.byte();
        if (choice < 200 && !deviceMemories.empty()) {
            return reinterpret_cast<VkDeviceMemory>(deviceMemories[choice % deviceMemories.size()]);
        }
        return reinterpret_cast<VkDeviceMemory>(static_cast<uintptr_t>(choice < 230 ? 0 : in.u64()));
    }

    // Takes the op byte whole, 232 to 239, and reduces it by 6. As 232 % 6 is 4, the eight values
    // run through cases 4, 5, 0, 1, 2, 3, 4 and 5, so the address query and the colour buffer
    // registration come up twice as often as the rest.
    void memoryStep(Input& in, uint8_t op) {
        namespace fc = tavoro::featurecontrol;
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        // One byte sets all three features anew in each memory step, so allocation and mapping can
        // run under different settings within one input. A value of 5 turns ExternalBlob and
        // GLDirectMem on and SystemBlob off.
        const uint8_t features = in.byte();
        fc::setFeatureBit(fc::ExternalBlob, features & 1);
        fc::setFeatureBit(fc::SystemBlob, features & 2);
        fc::setFeatureBit(fc::GLDirectMem, features & 4);
        const VkDevice device = pickAs<VkDevice>(in);
        switch (op % 6) {
            case 0: {
                // Freed memory stays in the list, so the limit counts the allocations recorded
                // during the input, not those still alive. Breaking here reads no further bytes;
                // what follows is then taken as the next step.
                if (deviceMemories.size() >= 16) break;
                const uint8_t kind = in.byte();
                // A quarter of the values read any 32-bit index, a quarter give 32, and the rest
                // give 0 to 2: kind 6 gives 0 and kind 7 gives 1. Vulkan allows a device at most
                // 32 memory types, so index 32 is the first that no driver can report.
                const uint32_t type = kind % 4 == 0 ? in.u32() : kind % 4 == 1 ? 32u : kind % 3;
                const uint8_t sizeKind = in.byte() % 4;
                // Four kinds of size: below 8 MiB, a multiple of 4097 that mostly misses page
                // boundaries, the host block limit exactly or one byte above it, and any 64-bit
                // value.
                VkDeviceSize size = sizeKind == 0   ? VkDeviceSize(in.u32() % (8u << 20))
                                    : sizeKind == 1 ? VkDeviceSize(in.byte()) * 4097
                                    : sizeKind == 2 ? VkDecoderGlobalState::kMaxHostBlockBytes +
                                                          (in.byte() % 2)
                                                    : in.u64();
                // Keeps what the driver may be asked for small, so that an input does not exhaust
                // the machine. A size of 8 MiB + 5 becomes 5, and 16 MiB becomes 0, while exactly
                // 8 MiB stays. Type 32 is left out of this, so that the sizes around the host
                // block limit reach the handler unchanged.
                if (type != 32 && size > (8u << 20)) size %= (8u << 20);
                // Static, so that the host pointer import names real memory that stays in place
                // after the step, even if an allocation made from it is still alive then.
                static uint8_t guestBytes[4096];
                VkMemoryDedicatedAllocateInfo dedicated{};
                dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
                VkImportColorBufferInfoBRONTEL colorBuffer{
                    VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL, nullptr, in.u32()};
                VkImportBufferInfoBRONTEL buffer{VK_STRUCTURE_TYPE_IMPORT_BUFFER_INFO_BRONTEL,
                                                 nullptr, in.u32()};
                // Descriptor -1 names no open file, so the import carries nothing whose ownership
                // could pass to the driver.
                VkImportMemoryFdInfoKHR fd{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                           VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, -1};
                VkImportMemoryHostPointerInfoEXT pointer{
                    VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT, nullptr,
                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, guestBytes};
                VkExportMemoryAllocateInfo exportInfo{};
                exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
                // Vulkan's extensible structures all begin with sType and pNext, which is what
                // lets the loop below link six different types through one base type.
                VkBaseInStructure* links[] = {
                    reinterpret_cast<VkBaseInStructure*>(&dedicated),
                    reinterpret_cast<VkBaseInStructure*>(&colorBuffer),
                    reinterpret_cast<VkBaseInStructure*>(&buffer),
                    reinterpret_cast<VkBaseInStructure*>(&fd),
                    reinterpret_cast<VkBaseInStructure*>(&pointer),
                    reinterpret_cast<VkBaseInStructure*>(&exportInfo)};
                // Bits 0 to 5 choose the links, and the last three also need bits 6 and 7 both
                // set. So 0x09 chains the dedicated info alone, although bit 3 asks for the
                // descriptor import, and 0xC9 chains both.
                const uint8_t chainBits = in.byte();
                const void* head = nullptr;
                for (size_t i = 0; i < std::size(links); ++i) {
                    // Dedicated infos and the two imports are common; the refused ones rarer.
                    if (!(chainBits & (1u << i)) || (i >= 3 && (chainBits & 0xC0) != 0xC0)) {
                        continue;
                    }
                    // Each chosen link is put in front of those before it, so the chain runs
                    // against the order of the array: bits 0x03 give the colour buffer import
                    // first, then the dedicated info, then null.
                    links[i]->pNext = static_cast<const VkBaseInStructure*>(head);
                    head = links[i];
                }
                VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, head, size, type};
                VkDeviceMemory memory = VK_NULL_HANDLE;
                // The result code is not consulted. The allocation counts as made when the value
                // returned resolves to a host handle, and that host handle is what gets recorded,
                // because freeing and mapping take it unboxed.
                s->on_vkAllocateMemory(pool, device, &info, nullptr, &memory, h.context);
                if (const VkDeviceMemory hostMemory = zandle_vk::try_unbox_VkDeviceMemory(memory)) {
                    deviceMemories.push_back(reinterpret_cast<uint64_t>(hostMemory));
                }
                break;
            }
            case 1:
                // The handle stays in deviceMemories, so a later step can free it again or map it
                // after it is gone.
                s->on_vkFreeMemory(pool, device, pickMemory(in), nullptr);
                break;
            case 2: {
                const VkDeviceMemory memory = pickMemory(in);
                // Either any 64-bit offset or a multiple of 64 up to 16320. The size below is
                // drawn the same way, with VK_WHOLE_SIZE for half of the inputs, so sums that pass
                // the end of the memory or wrap around are common.
                const VkDeviceSize offset = (in.byte() & 1) ? in.u64() : in.byte() * 64;
                const VkDeviceSize size =
                    (in.byte() & 1) ? VK_WHOLE_SIZE : (in.byte() & 1) ? in.u64() : in.byte() * 64;
                void* data = nullptr;
                // A successful map promises that the range is readable and writable, and the two
                // writes put that to the test. With 8192 bytes of memory, offset 64 and
                // VK_WHOLE_SIZE the length is 8128, and the last byte touched is data[8127]. The
                // test rests on success meaning a range that is not empty. The pointers are
                // volatile so that the writes are not optimised away.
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
                // Half of the addresses are arbitrary, the others page-aligned from 0x300000000
                // upwards: byte 3 gives 0x300003000. The second kind gets past alignment checks,
                // and its small range makes two steps likely to name the same address.
                uint64_t address = (in.byte() & 1) ? in.u64() : (0x300000000ull + in.byte() * 0x1000ull);
                s->on_vkMapMemoryIntoAddressSpaceBRONTEL(pool, device, pickMemory(in), &address);
                break;
            }
            case 4: {
                uint64_t address = 0, size = 0, id = 0;
                // The id given on success is passed to the registry's take call at once. The
                // registry belongs to the process and not to the Session, so an entry left in it
                // would still be there for later inputs.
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

    // The families are tested from the highest op byte down, and each test relies on those above
    // it having returned. Four families get the offset into their range as their op, memoryStep
    // gets the byte itself, and pipelineStep and descriptorStep read another byte to choose. Below
    // 192 the byte is taken modulo 32: remainders 0 to 11 are handled here, and 12 to 31 go to
    // objectStep, which makes 120 of the 256 op bytes object steps.
    void step(Input& in) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        const uint8_t op = in.byte();
        if (op >= 240) return commandStep(in, op - 240);
        if (op >= 232) return memoryStep(in, op);
        if (op >= 224) return pipelineStep(in);
        if (op >= 216) return descriptorStep(in);
        if (op >= 208) return syncStep(in, op - 208);
        if (op >= 200) return nativeStep(in, op - 200);
        if (op >= 192) return emulatedStep(in, op - 192);
        switch (op % 32) {
            case 0: {
                // At most three instances live at once, since creating one on lavapipe is slow.
                // Destroying one through case 1 makes room again.
                if (instances.size() >= 3) break;
                VkDebugUtilsMessengerCreateInfoEXT messenger{};
                messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
                VkDebugReportCallbackCreateInfoEXT report{};
                report.sType = VK_STRUCTURE_TYPE_DEBUG_REPORT_CALLBACK_CREATE_INFO_EXT;
                // Bit 0 chains the report structure, bit 1 the messenger, bit 2 passes an engine
                // name. With both structures chosen the messenger comes first and points to the
                // report. Apart from sType and pNext they are zero, so their callback pointers are
                // null.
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
                // Goes into both lists: handles offers it to later steps, and instances makes sure
                // it is destroyed at the end.
                if (made) {
                    instances.push_back(made);
                    handles.push_back(reinterpret_cast<uint64_t>(made));
                }
                break;
            }
            case 1: {
                const VkInstance target = pickAs<VkInstance>(in);
                s->on_vkDestroyInstance(pool, target, nullptr);
                // The target may be any value at all; when it is not a recorded instance nothing
                // is erased. When it is, erasing it keeps the final loop from destroying it a
                // second time, while handles still offers the stale value.
                std::erase(instances, target);
                break;
            }
            case 2: {
                // At most 3, so the count given is always below the four slots of the array.
                uint32_t count = in.byte() % 4;
                VkPhysicalDevice devices[4] = {};
                const bool array = in.byte() & 1;
                const VkInstance target = pickAs<VkInstance>(in);
                s->on_vkEnumeratePhysicalDevices(pool, target, &count, array ? devices : nullptr);
                // The array starts zeroed, so slots the handler left alone, as after a refused
                // call, are recorded as null handles.
                for (uint32_t i = 0; array && i < count && i < 4; ++i) {
                    handles.push_back(reinterpret_cast<uint64_t>(devices[i]));
                }
                break;
            }
            // Cases 3 to 7 put the same question to one target through the plain query and through
            // its extensible form. The answers are not read: what matters is that both forms cope
            // with a target that is no physical device or no longer one.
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
                // Vulkan's core formats end at 184, so 185 to 199 are numbers that name no core
                // format.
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
                // May be 0 here, which Vulkan does not allow for an image. The extensible query
                // below sets bit 0 in its copy, so that one always asks with some usage.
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
                // One to three queue requests, with families and counts either small or any 32-bit
                // value. Nothing keeps two requests from naming the same family, and a count may
                // be 0.
                std::vector<VkDeviceQueueCreateInfo> queues(1 + in.byte() % 3);
                for (VkDeviceQueueCreateInfo& q : queues) {
                    q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
                    q.queueFamilyIndex = (in.byte() & 1) ? in.u32() : in.byte() % 2;
                    q.queueCount = (in.byte() & 1) ? in.u32() : in.byte() % 3;
                    q.flags = in.byte() % 3 == 0 ? VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT : 0;
                }
                VkPhysicalDeviceFeatures features{};
                // Bits 0 and 1 are feature values, bit 2 decides whether the feature structure is
                // passed at all, and bit 3 chains the memory report. So 0x05 asks for ETC2, while
                // 0x01 sets it in a structure that is then not passed.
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
                if (made) {
                    handles.push_back(reinterpret_cast<uint64_t>(made));
                    // Has to happen before any later step can draw the device, since those steps
                    // rely on its submissions and secondary command buffers not reaching the
                    // driver.
                    stubUnvalidatedCalls(made);
                }
                break;
            }
            case 10: {
                VkQueue queue = VK_NULL_HANDLE;
                // Family and index are either any 32-bit value or small enough to hit a queue the
                // device may have. A queue asked for twice is recorded twice, which makes it more
                // likely to be drawn.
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
            default:
                objectStep(in);
                break;
        }
    }

    // ---- Buffers, images, views, samplers and linear layouts. Their handles reach the
    // handlers as host handles, as the decoder unboxes them.
    std::vector<uint64_t> objects;  // host handles of every kind handed out, live or not
    // A null device marks a host block, which exists only as a record in the decoder state. Such
    // an entry is not dropped when devices go, and freeMemories() erases its record without
    // calling the driver's free.
    struct Memory {
        VkDevice device;  // boxed
        VkDeviceMemory memory;
    };
    // The case that allocates stops at 16 entries. makeLiveRecording() stops at 14, as it adds two
    // at a time.
    std::vector<Memory> memories;

    // One or two placeholder conversion infos in a chain: none may reach the host.
    struct ConversionInfos {
        // With two infos the first points to the second inside the same object, so a
        // ConversionInfos must stay where it was built: in a copy the chain would still lead into
        // the original.
        explicit ConversionInfos(bool two) {
            for (auto& y : infos) {
                y.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO;
                y.conversion = reinterpret_cast<VkSamplerYcbcrConversion>(uint64_t{0xFFFF0000});
            }
            if (two) infos[0].pNext = &infos[1];
        }
        const void* head() const { return &infos[0]; }
        VkSamplerYcbcrConversionInfo infos[2] = {};
    };

    // Draws a host handle for handlers that take their object unboxed. Bytes below 200 take a
    // recorded object, 200 to 229 a recorded memory, and 230 upwards any 64-bit value. With three
    // memories, byte 205 gives memories[1]. While there are no objects, the low bytes fall through
    // to the memories, and with neither list filled the result is null.
    template <class T>
    T objectAs(Input& in) {
        const uint8_t choice = in.byte();
        uint64_t value = 0;
        if (choice < 200 && !objects.empty()) {
            value = objects[choice % objects.size()];
        } else if (choice < 230 && !memories.empty()) {
            value = reinterpret_cast<uint64_t>(memories[choice % memories.size()].memory);
        } else if (choice >= 230) {
            value = in.u64();
        }
        return reinterpret_cast<T>(static_cast<uintptr_t>(value));
    }
    // Files a new object under both of its names: the boxed value for handlers that take it as the
    // guest sent it, the host handle for those that get it unboxed. A null of either kind is left
    // out, so failed creations add nothing.
    template <class T>
    void keep(T boxed, T host) {
        if (boxed) handles.push_back(reinterpret_cast<uint64_t>(boxed));
        if (host) objects.push_back(reinterpret_cast<uint64_t>(host));
    }
    // An odd byte gives any 64-bit value, an even one something below 128 KiB, which is in the
    // range of the buffers and memories made here.
    uint64_t size(Input& in) { return (in.byte() & 1) ? in.u64() : in.u32() % 0x20000; }
    // Makes create infos that are deliberately often wrong: image type 3 and tiling 2 lie outside
    // what Vulkan core defines, levels and layers may be 0, and of the sample counts 0 to 8 only
    // 1, 2, 4 and 8 are single bits. Usage and flags are masked down to their low nine and six
    // bits.
    VkImageCreateInfo imageInfo(Input& in) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = static_cast<VkImageType>(in.byte() % 4);
        info.format = static_cast<VkFormat>((in.byte() & 1) ? in.u32() : in.byte() % 190);
        const bool large = in.byte() & 1;
        // One decision serves all three dimensions: each is either any 32-bit number or at most
        // 69, with 0 among the possible values.
        for (uint32_t* e : {&info.extent.width, &info.extent.height, &info.extent.depth}) {
            *e = large ? in.u32() : in.byte() % 70;
        }
        info.mipLevels = in.byte() % 10;
        info.arrayLayers = in.byte() % 4;
        info.samples = static_cast<VkSampleCountFlagBits>(in.byte() % 9);
        info.tiling = static_cast<VkImageTiling>(in.byte() % 3);
        info.usage = in.u32() & 0x1FF;
        info.flags = in.byte() & 0x3F;
        return info;
    }

    void objectStep(Input& in) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        // Memory goes with its device, as the memory handlers' tear-down takes it.
        std::erase_if(memories, [this](const Memory& m) {
            // Runs at the start of each object step. Memory whose device no longer resolves went
            // away with that device, so its record has to leave the decoder state and the entry
            // has to leave the list before a bind can draw it. Host blocks, with their null
            // device, are kept.
            if (!m.device || zandle_vk::try_unbox_VkDevice(m.device)) return false;
            h.records().memoryInfo.erase(m.memory);
            return true;
        });
        const VkDevice device = pickAs<VkDevice>(in);
        switch (in.byte() % 16) {
            case 0: {
                VkBufferCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
                info.size = size(in);
                info.usage = in.u32() & 0x3FF;
                VkBuffer boxed = VK_NULL_HANDLE;
                VkMemoryRequirements reqs;
                // Half of the creations go through the combined call, which also returns the
                // memory requirements. Both paths must give a boxed handle that can be recorded in
                // the same way.
                if (in.byte() & 1) {
                    s->on_vkCreateBufferWithRequirementsBRONTEL(pool, device, &info, nullptr,
                                                                &boxed, &reqs);
                } else {
                    s->on_vkCreateBuffer(pool, device, &info, nullptr, &boxed);
                }
                keep(boxed, zandle_vk::try_unbox_VkBuffer(boxed));
                break;
            }
            case 1: {
                VkImageCreateInfo info = imageInfo(in);
                VkImage boxed = VK_NULL_HANDLE;
                VkMemoryRequirements reqs;
                if (in.byte() & 1) {
                    s->on_vkCreateImageWithRequirementsBRONTEL(pool, device, &info, nullptr,
                                                               &boxed, &reqs);
                } else {
                    s->on_vkCreateImage(pool, device, &info, nullptr, &boxed);
                }
                keep(boxed, zandle_vk::try_unbox_VkImage(boxed));
                break;
            }
            case 2: {
                // Host memory with its record, or a host block that never reaches the driver.
                const VkDevice host = zandle_vk::try_unbox_VkDevice(device);
                // Without a live device there is nothing to allocate from. The limit keeps the
                // driver memory an input can hold small.
                if (!host || memories.size() >= 16) break;
                // Types 0 to 31 go to the driver, 32 and 33 make a host block, so about one draw
                // in seventeen does. The length below is at least 1 and at most 256 KiB.
                const uint32_t type = in.byte() % 34;
                const uint64_t length = in.u32() % 0x40000 + 1;
                if (type >= 32) {
                    // An invented handle, the number of entries added to a base: with three
                    // entries present it is 0x7003. The driver has not seen it, so a bind that
                    // passed it on would fail there.
                    const auto block =
                        reinterpret_cast<VkDeviceMemory>(uintptr_t{0x7000} + memories.size());
                    nimbrel::test::adoptHostMemory(device, block, length, 32);
                    memories.push_back({VK_NULL_HANDLE, block});
                    break;
                }
                const VkDeviceMemory memory =
                    nimbrel::test::allocateHostMemory(device, length, type);
                if (memory) memories.push_back({device, memory});
                break;
            }
            case 3:
                s->on_vkBindBufferMemory(pool, device, objectAs<VkBuffer>(in),
                                         objectAs<VkDeviceMemory>(in), size(in));
                break;
            case 4:
                s->on_vkBindImageMemory(pool, device, objectAs<VkImage>(in),
                                        objectAs<VkDeviceMemory>(in), size(in));
                break;
            case 5: {
                // Up to three entries, the size of the arrays. Both arrays are filled whatever
                // call is chosen afterwards, so the form byte alone decides which handler sees
                // them and does not change how the bytes before it are read.
                const uint32_t count = in.byte() % 4;
                VkBindBufferMemoryInfo buffers[3] = {};
                VkBindImageMemoryInfo images[3] = {};
                VkBindImagePlaneMemoryInfo plane{};
                plane.sType = VK_STRUCTURE_TYPE_BIND_IMAGE_PLANE_MEMORY_INFO;
                plane.planeAspect = VK_IMAGE_ASPECT_PLANE_0_BIT;
                for (uint32_t i = 0; i < count && i < 3; ++i) {
                    buffers[i] = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr,
                                  objectAs<VkBuffer>(in), objectAs<VkDeviceMemory>(in), size(in)};
                    images[i] = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO,
                                 (in.byte() & 1) ? &plane : nullptr, objectAs<VkImage>(in),
                                 objectAs<VkDeviceMemory>(in), size(in)};
                }
                const uint8_t form = in.byte() % 3;
                if (form == 0) s->on_vkBindBufferMemory2(pool, device, count, buffers);
                if (form == 1) s->on_vkBindBufferMemory2KHR(pool, device, count, buffers);
                if (form == 2) s->on_vkBindImageMemory2KHR(pool, device, count, images);
                break;
            }
            // Three queries, each with an object of its own, so the buffer query may be asked
            // about an image and the image queries about a buffer. The last one may carry a plane
            // info for an image that has no planes.
            case 6: {
                VkMemoryRequirements reqs;
                s->on_vkGetBufferMemoryRequirements(pool, device, objectAs<VkBuffer>(in), &reqs);
                s->on_vkGetImageMemoryRequirements(pool, device, objectAs<VkImage>(in), &reqs);
                VkImagePlaneMemoryRequirementsInfo plane{};
                plane.sType = VK_STRUCTURE_TYPE_IMAGE_PLANE_MEMORY_REQUIREMENTS_INFO;
                plane.planeAspect = VK_IMAGE_ASPECT_PLANE_1_BIT;
                VkImageMemoryRequirementsInfo2 info{};
                info.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
                info.pNext = (in.byte() & 1) ? &plane : nullptr;
                info.image = objectAs<VkImage>(in);
                VkMemoryDedicatedRequirements dedicated{};
                dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
                VkMemoryRequirements2 reqs2{};
                reqs2.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
                reqs2.pNext = &dedicated;
                s->on_vkGetImageMemoryRequirements2(pool, device, &info, &reqs2);
                break;
            }
            case 7:
                s->on_vkDestroyBuffer(pool, device, objectAs<VkBuffer>(in), nullptr);
                break;
            case 8:
                s->on_vkDestroyImage(pool, device, objectAs<VkImage>(in), nullptr);
                break;
            case 9: {
                ConversionInfos ycbcr(in.byte() & 1);
                VkImageViewCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
                info.pNext = (in.byte() & 1) ? ycbcr.head() : nullptr;
                info.image = objectAs<VkImage>(in);
                info.viewType = static_cast<VkImageViewType>(in.byte() % 7);
                info.format = static_cast<VkFormat>((in.byte() & 1) ? 1000156003 : in.byte() % 190);
                // Aspect bits, levels and layers are small numbers, with zero counts among them.
                // The next statement replaces the level count by VK_REMAINING_MIP_LEVELS in half
                // of the cases, so both ways of naming a range are tried.
                info.subresourceRange = {in.byte() & 0xFu, in.byte() % 4u, in.byte() % 4u,
                                         in.byte() % 3u, in.byte() % 3u};
                if (in.byte() & 1) info.subresourceRange.levelCount = VK_REMAINING_MIP_LEVELS;
                VkImageView boxed = VK_NULL_HANDLE;
                s->on_vkCreateImageView(pool, device, &info, nullptr, &boxed);
                keep(boxed, zandle_vk::try_unbox_VkImageView(boxed));
                break;
            }
            case 10:
                s->on_vkDestroyImageView(pool, device, objectAs<VkImageView>(in), nullptr);
                break;
            case 11: {
                // Here the chain is always two infos long when it is passed, so a handler that
                // removed just the first conversion info would still leave one behind it.
                ConversionInfos ycbcr(true);
                VkSamplerCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
                info.pNext = (in.byte() & 1) ? ycbcr.head() : nullptr;
                info.addressModeU = static_cast<VkSamplerAddressMode>(in.byte() % 5);
                info.borderColor = static_cast<VkBorderColor>(in.byte() % 6);
                VkSampler boxed = VK_NULL_HANDLE;
                s->on_vkCreateSampler(pool, device, &info, nullptr, &boxed);
                keep(boxed, zandle_vk::try_unbox_VkSampler(boxed));
                break;
            }
            case 12:
                s->on_vkDestroySampler(pool, device, objectAs<VkSampler>(in), nullptr);
                break;
            // Creating and destroying share this case. The destroy takes any recorded object, not
            // just conversions.
            case 13: {
                VkSamplerYcbcrConversionCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO;
                info.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
                VkSamplerYcbcrConversion boxed = VK_NULL_HANDLE;
                if (in.byte() & 1) {
                    s->on_vkCreateSamplerYcbcrConversionKHR(pool, device, &info, nullptr, &boxed);
                    keep(boxed, zandle_vk::try_unbox_VkSamplerYcbcrConversion(boxed));
                } else {
                    s->on_vkDestroySamplerYcbcrConversion(
                        pool, device, objectAs<VkSamplerYcbcrConversion>(in), nullptr);
                }
                break;
            }
            case 14: {
                // The output pointers are optional in turn: the format query may get no place for
                // the alignment, the create info query none for the offset. A format drawn as a
                // 32-bit number loses its top bit, which keeps it within the values that VkFormat
                // can hold.
                VkDeviceSize offset, alignment;
                if (in.byte() & 1) {
                    // Enumeration parameters arrive as values of their enumeration.
                    const VkFormat format = static_cast<VkFormat>(
                        (in.byte() & 1) ? in.u32() & 0x7FFFFFFF : in.byte() % 190);
                    s->on_vkGetLinearImageLayoutBRONTEL(pool, device, format, &offset,
                                                        (in.byte() & 1) ? &alignment : nullptr);
                } else {
                    VkImageCreateInfo info = imageInfo(in);
                    s->on_vkGetLinearImageLayout2BRONTEL(pool, device, &info,
                                                         (in.byte() & 1) ? &offset : nullptr,
                                                         &alignment);
                }
                break;
            }
            case 15: {
                // The device drawn above is reinterpreted as a physical device. As both come from
                // the same list, the value is just as likely to be a real physical device as a
                // real device. The handle type is any 32-bit mask or one of the six lowest bits.
                VkPhysicalDeviceExternalSemaphoreInfo info{};
                info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO;
                info.handleType = static_cast<VkExternalSemaphoreHandleTypeFlagBits>(
                    (in.byte() & 1) ? in.u32() : 1u << (in.byte() % 6));
                VkExternalSemaphoreProperties props{};
                props.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES;
                s->on_vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(
                    pool, reinterpret_cast<VkPhysicalDevice>(device), &info, &props);
                break;
            }
        }
    }

    // ---- Command pools, command buffers and queue work.
    std::vector<VkCommandPool> pools;              // host handles, as the decoder passes them
    // Freeing a buffer or destroying its pool does not remove it from here, so later steps free,
    // execute and submit stale ones.
    std::vector<VkCommandBuffer> commandBuffers;   // host handles
    // 32 words, so 256 bytes, zeroed when the Session starts. Case 13 of commandStep() writes a
    // status word into it and shows it to the decoder through a temporary record.
    std::vector<uint64_t> block = std::vector<uint64_t>(32);  // a guest's shared command block
    // The key for that temporary record. It names no allocation of the driver.
    static inline const auto kBlockMemory = reinterpret_cast<VkDeviceMemory>(0xb10cull);

    static void noopCopy(VkCommandBuffer, VkQueryPool, uint32_t, uint32_t, VkBuffer, VkDeviceSize,
                         VkDeviceSize, VkQueryResultFlags) {}
    static void noopExecute(VkCommandBuffer, uint32_t, const VkCommandBuffer*) {}
    // Reports success without signalling the fence, so whoever waits on a fence given to this stub
    // runs to the timeout. That is why nativeStep() puts FenceOnlySubmits in its place for its own
    // calls.
    static VkResult noopSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
        return VK_SUCCESS;
    }
    static VkResult noopBindSparse(VkQueue, uint32_t, const VkBindSparseInfo*, VkFence) {
        return VK_SUCCESS;
    }
    // Each read returns the previous value and moves the clock on by 10,000,000, which is ten
    // seconds in the microseconds of hostSyncClockUs. A wait measured by this clock runs out after
    // a few reads instead of in real time. The counter is atomic, so several threads may read it.
    static uint64_t fastClock() {
        static std::atomic<uint64_t> now{0};
        return now.fetch_add(10'000'000);
    }
    // The calls whose other handles (query pools, buffers, semaphores, the state of what is
    // submitted or executed) the decoder state leaves to the driver.
    static void stubUnvalidatedCalls(VkDevice device) {
        // The stubs go into the dispatch table of one device, and without a table there is nothing
        // to change. They stay for as long as the table does.
        zandle_vk::VulkanDispatch* vk = zandle_vk::dispatch_VkDevice(device);
        if (!vk) return;
        vk->vkCmdCopyQueryPoolResults = &noopCopy;
        vk->vkCmdExecuteCommands = &noopExecute;
        vk->vkQueueSubmit = &noopSubmit;
        vk->vkQueueBindSparse = &noopBindSparse;
    }
    // Host pools for bytes below 200. Otherwise pick() reads again and may give a boxed handle,
    // null or any value in a place where a host handle is expected.
    VkCommandPool pickPool(Input& in) {
        const uint8_t choice = in.byte();
        if (choice < 200 && !pools.empty()) return pools[choice % pools.size()];
        return reinterpret_cast<VkCommandPool>(static_cast<uintptr_t>(pick(in)));
    }
    VkCommandBuffer pickHostCommandBuffer(Input& in) {
        const uint8_t choice = in.byte();
        if (choice < 200 && !commandBuffers.empty()) {
            return commandBuffers[choice % commandBuffers.size()];
        }
        return reinterpret_cast<VkCommandBuffer>(static_cast<uintptr_t>(pick(in)));
    }
    // None to three command buffers. Each is drawn on its own, so one buffer may appear more than
    // once in a list to free, execute or submit.
    std::vector<VkCommandBuffer> hostCommandBuffers(Input& in) {
        std::vector<VkCommandBuffer> out(in.byte() % 4);
        for (VkCommandBuffer& cb : out) cb = pickHostCommandBuffer(in);
        return out;
    }

    // The op is the op byte less 240, so all sixteen cases are reached. Begin, end, reset and the
    // target of an execute take a boxed command buffer, from pickAs(); lists to free, execute or
    // submit hold host handles, from hostCommandBuffers(). Mixing up the two draws would leave
    // most calls refused at the first lookup.
    void commandStep(Input& in, uint8_t op) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        // The decoder state's own records. Cases 9, 13 and 14 change them around a handler call
        // and must put them back, as the state goes on being used by later steps.
        Impl& im = *s->impl();
        cindra::ApiStreamLogger& logger = streamLogger();
        switch (op) {
            case 0: {
                VkCommandPoolCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
                info.flags = in.byte() & 3;
                VkCommandPool made = VK_NULL_HANDLE;
                // Recorded under both names, boxed for pick() and unboxed for pickPool().
                if (s->on_vkCreateCommandPool(pool, pickAs<VkDevice>(in), &info, nullptr, &made) ==
                    VK_SUCCESS) {
                    handles.push_back(reinterpret_cast<uint64_t>(made));
                    pools.push_back(zandle_vk::try_unbox_VkCommandPool(made));
                }
                break;
            }
            case 1: {
                const VkDevice device = pickAs<VkDevice>(in);
                s->on_vkDestroyCommandPool(pool, device, pickPool(in), nullptr);
                break;
            }
            case 2: {
                const VkDevice device = pickAs<VkDevice>(in);
                const VkCommandPool target = pickPool(in);
                s->on_vkResetCommandPool(pool, device, target, in.byte() & 1);
                break;
            }
            case 3: {
                VkCommandBufferAllocateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
                info.commandPool = pickPool(in);
                // Level 2 is neither primary nor secondary. The count is at most 3, so the four
                // slots below always suffice.
                info.level = static_cast<VkCommandBufferLevel>(in.byte() % 3);
                info.commandBufferCount = in.byte() % 4;
                VkCommandBuffer made[4] = {};
                if (s->on_vkAllocateCommandBuffers(pool, pickAs<VkDevice>(in), &info, made) ==
                    VK_SUCCESS) {
                    for (uint32_t i = 0; i < info.commandBufferCount; ++i) {
                        handles.push_back(reinterpret_cast<uint64_t>(made[i]));
                        commandBuffers.push_back(zandle_vk::try_unbox_VkCommandBuffer(made[i]));
                    }
                }
                break;
            }
            case 4: {
                const std::vector<VkCommandBuffer> freed = hostCommandBuffers(in);
                const VkDevice device = pickAs<VkDevice>(in);
                s->on_vkFreeCommandBuffers(pool, device, pickPool(in),
                                           static_cast<uint32_t>(freed.size()), freed.data());
                break;
            }
            case 5: {
                // Always passed, with no render pass or framebuffer named. Vulkan reads it for
                // secondary command buffers and ignores it for primary ones.
                VkCommandBufferInheritanceInfo inheritance{};
                inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
                VkCommandBufferBeginInfo info{};
                info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
                info.pInheritanceInfo = &inheritance;
                s->on_vkBeginCommandBuffer(pool, pickAs<VkCommandBuffer>(in), &info, logger);
                break;
            }
            case 6:
                s->on_vkEndCommandBuffer(pool, pickAs<VkCommandBuffer>(in), logger);
                break;
            case 7: {
                const VkCommandBuffer target = pickAs<VkCommandBuffer>(in);
                s->on_vkResetCommandBuffer(pool, target, in.byte() & 1);
                break;
            }
            case 8: {
                const std::vector<VkCommandBuffer> executed = hostCommandBuffers(in);
                s->on_vkCmdExecuteCommands(pool, pickAs<VkCommandBuffer>(in),
                                           static_cast<uint32_t>(executed.size()),
                                           executed.data());
                break;
            }
            case 9: {
                // An invented buffer with a record whose size comes from the input, so the handler
                // has something to hold the offset, stride and count against. With any 64-bit
                // offset and stride, the end of the last result may wrap around. The record has to
                // be there before the call and is erased after it, or later steps would find a
                // buffer that does not exist.
                const auto buffer = reinterpret_cast<VkBuffer>(0xbbull);
                im.bufferInfo[buffer].size = in.u64();
                const VkCommandBuffer target = pickAs<VkCommandBuffer>(in);
                const uint32_t first = in.u32();
                const uint32_t count = in.byte() % 3;
                const uint64_t offset = in.u64();
                const uint64_t stride = (in.byte() & 1) ? in.u64() : 0;
                s->on_vkCmdCopyQueryPoolResults(pool, target, VK_NULL_HANDLE, first, count, buffer,
                                                offset, stride, in.byte());
                im.bufferInfo.erase(buffer);
                break;
            }
            case 10: {
                const std::vector<VkCommandBuffer> submitted = hostCommandBuffers(in);
                VkSubmitInfo submit{};
                submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
                submit.commandBufferCount = static_cast<uint32_t>(submitted.size());
                submit.pCommandBuffers = submitted.data();
                const VkQueue queue = pickAs<VkQueue>(in);
                // Either a submission of no or one batch, or a wait for the queue to go idle. The
                // device's submit is stubbed, so the command buffers listed are not executed on
                // lavapipe.
                if (in.byte() & 1) {
                    const uint32_t count = in.byte() % 2;
                    s->on_vkQueueSubmit(pool, queue, count, &submit, VK_NULL_HANDLE);
                } else {
                    s->on_vkQueueWaitIdle(pool, queue);
                }
                break;
            }
            case 11: {
                // The quick clock must be in place before the sync call: a sequence number that no
                // other thread will deliver would otherwise be waited for in real time. One drawn
                // value then serves as a command buffer or as a queue.
                im.hostSyncClockUs.store(&fastClock);
                const uint32_t need = in.byte() & 1;
                const uint32_t sequence = in.u32();
                const uint64_t target = pick(in);
                if (in.byte() & 1) {
                    s->on_vkCommandBufferHostSyncBRONTEL(
                        pool, reinterpret_cast<VkCommandBuffer>(target), need, sequence);
                } else {
                    s->on_vkQueueHostSyncBRONTEL(pool, reinterpret_cast<VkQueue>(target), need,
                                                 sequence);
                }
                break;
            }
            case 12: {
                // Sixteen arbitrary bytes as an encoded command stream. The size is at most 16, so
                // it stays within the array; in one case out of eight the pointer is null, and the
                // size may then still be more than 0.
                uint8_t bytes[16];
                for (uint8_t& b : bytes) b = in.byte();
                const VkCommandBuffer target = pickAs<VkCommandBuffer>(in);
                const VkDeviceSize size = in.byte() % 17;
                s->on_vkQueueFlushCommandsBRONTEL(pool, VK_NULL_HANDLE, target, size,
                                                  (in.byte() & 7) ? bytes : nullptr, h.context);
                break;
            }
            case 13: {
                // The block lives in a record of a device the input picks.
                auto& memory = im.memoryInfo[kBlockMemory];
                // The device may come out null, or be another one than the command buffer's. In
                // one case out of eight the record has no host address, as for memory that is not
                // mapped.
                memory.device = zandle_vk::try_unbox_VkDevice(pickAs<VkDevice>(in));
                memory.hostAddress = (in.byte() & 7) ? block.data() : nullptr;
                memory.size = block.size() * 8;
                // An offset of any size, or one that falls inside the block's 256 bytes. The size
                // below is drawn in the same way, so the range may begin inside the block and end
                // beyond it.
                const uint64_t offset = (in.byte() & 1) ? in.u64() : in.byte() % 264;
                // 252 is the last offset at which a four-byte word still fits into the 256 bytes.
                // The word is 1 in seven cases out of eight and otherwise anything. It is copied
                // with memcpy because the offset need not be a multiple of 4.
                if (offset <= block.size() * 8 - 4) {
                    const uint32_t word = (in.byte() & 7) ? 1 : in.u32();
                    memcpy(reinterpret_cast<uint8_t*>(block.data()) + offset, &word, 4);
                }
                const uint64_t size = (in.byte() & 1) ? in.u64() : in.byte() % 264;
                const VkCommandBuffer target = pickAs<VkCommandBuffer>(in);
                const VkDeviceMemory named =
                    (in.byte() & 7) ? kBlockMemory : pickAs<VkDeviceMemory>(in);
                s->on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(pool, VK_NULL_HANDLE, target, named,
                                                               offset, size, h.context);
                // The record points into this Session's block, so it must not stay in the decoder
                // state once the step is over.
                im.memoryInfo.erase(kBlockMemory);
                break;
            }
            case 14: {
                const uint64_t values[2] = {in.u64(), in.u64()};
                // The value counts are drawn apart from the semaphore counts of the bind infos, so
                // there may be a semaphore without a value or a value without a semaphore. One
                // structure may be chained to several of the infos.
                VkTimelineSemaphoreSubmitInfo timeline{};
                timeline.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
                timeline.waitSemaphoreValueCount = in.byte() % 2;
                timeline.pWaitSemaphoreValues = values;
                timeline.signalSemaphoreValueCount = in.byte() % 2;
                timeline.pSignalSemaphoreValues = values + 1;
                const VkSemaphore semaphore = pickAs<VkSemaphore>(in);
                VkBindSparseInfo infos[3]{};
                for (VkBindSparseInfo& info : infos) {
                    info.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
                    info.pNext = (in.byte() & 1) ? &timeline : nullptr;
                    info.waitSemaphoreCount = in.byte() % 2;
                    info.pWaitSemaphores = &semaphore;
                    info.signalSemaphoreCount = in.byte() % 2;
                    info.pSignalSemaphores = &semaphore;
                }
                // Sparse binding where the input says so, on the queue's family.
                const VkQueue queue = pickAs<VkQueue>(in);
                const bool inject = in.byte() & 1;
                const uint32_t count = in.byte() % 4;
                // Walks from the queue to its device, to the physical device and to the properties
                // of the queue's family. Every link is looked up and the family index is held
                // against the list, because the queue may be any value. If a link is missing,
                // flags stays null and nothing is changed.
                auto qi = im.queueInfo.find(zandle_vk::try_unbox_VkQueue(queue));
                VkQueueFlags* flags = nullptr;
                if (inject && qi != im.queueInfo.end()) {
                    auto d = im.deviceInfo.find(qi->second.device);
                    if (d != im.deviceInfo.end()) {
                        auto p = im.physicalDeviceInfo.find(d->second.physicalDevice);
                        if (p != im.physicalDeviceInfo.end() &&
                            qi->second.queueFamilyIndex < p->second.queueFamilyProperties.size()) {
                            flags = &p->second.queueFamilyProperties[qi->second.queueFamilyIndex]
                                         .queueFlags;
                        }
                    }
                }
                // Few drivers' queues need to offer sparse binding for this to be tried: the bit
                // is set in the record just for the one call. It must be restored afterwards, as
                // the record belongs to the physical device and would show the ability to later
                // steps. The bind itself ends in the stub.
                const VkQueueFlags saved = flags ? *flags : 0;
                if (flags) *flags |= VK_QUEUE_SPARSE_BINDING_BIT;
                s->on_vkQueueBindSparse(pool, queue, count, infos, VK_NULL_HANDLE);
                if (flags) *flags = saved;
                break;
            }
            case 15: {
                VkDecoderContext context{};
                // The 32 bits are read as a signed number, because Vulkan's error codes are
                // negative: 0xFFFFFFFF becomes -1, which is VK_ERROR_OUT_OF_HOST_MEMORY.
                const auto result = static_cast<VkResult>(static_cast<int32_t>(in.u32()));
                s->checkOutOfMemoryResult(result, in.u32(), context);
                if (in.byte() == 0) s->on_DeviceLost();  // devices are healthy: it returns
                break;
            }
        }
    }

    // One logger for each thread, on top of one for the process. The process-wide one is
    // initialised first, since the other is built on it. Both outlive the Session.
    cindra::ApiStreamLogger& streamLogger() {
        static cindra::GfxApiLogger apiLogger(nullptr);
        static thread_local cindra::ApiStreamLogger logger(apiLogger);
        return logger;
    }

    // ---- Shader modules, pipeline caches, render passes, framebuffers and graphics pipelines.
    // Modules hold valid code of their stage (the driver compiles it); pipeline layouts are the
    // decoder's, made on the host for each create; binds take the pipelines still recorded, as
    // the decoder's unbox passes only live ones.
    std::vector<VkShaderModule> vertexModules, fragmentModules;  // host handles
    // May hold pipelines that are already destroyed; the bind in pipelineStep() removes those
    // before it chooses.
    std::vector<VkPipeline> graphicsPipelines;                   // host handles

    // Bytes below 220 take an entry of the list. The rest, or any byte while the list is empty, go
    // to objectAs(), which reads a byte of its own and may return an object of another type.
    template <class T>
    T fromList(Input& in, const std::vector<T>& list) {
        const uint8_t choice = in.byte();
        if (choice < 220 && !list.empty()) return list[choice % list.size()];
        return objectAs<T>(in);
    }
    // Bytes below 200 give 0 to 3, up to 229 VK_ATTACHMENT_UNUSED, and above that any number.
    // renderPassStep() describes at most three attachments, so index 3 is always out of range
    // there.
    uint32_t attachmentIndex(Input& in) {
        const uint8_t b = in.byte();
        return b < 200 ? b % 4 : b < 230 ? VK_ATTACHMENT_UNUSED : in.u32();
    }
    static VkImageLayout layout(Input& in) {
        static const VkImageLayout kLayouts[] = {
            VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_IMAGE_LAYOUT_GENERAL};
        return kLayouts[in.byte() % std::size(kLayouts)];
    }

    // Describes one render pass twice, in the old structures and in the extensible ones, with the
    // same values, and lets a byte near the end choose the form to create. Whatever shape the
    // input gives can so reach either handler. The fixed arrays are filled completely, whatever
    // the counts say, so the counts can only ever cover initialised entries.
    void renderPassStep(Input& in, VkDevice device) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        const uint32_t attachmentCount = in.byte() % 4;
        const uint32_t subpassCount = in.byte() % 3;
        const uint32_t dependencyCount = in.byte() % 3;
        const VkSampleCountFlagBits samples =
            (in.byte() & 1) ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
        // Rows 0 and 1 are the colour references of the two subpasses. Row 2 supplies the input
        // references, its first entry for subpass 0 and its second for subpass 1.
        VkAttachmentReference refs[3][3] = {};
        VkAttachmentReference2 refs2[3][3] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            for (uint32_t j = 0; j < 3; ++j) {
                refs[i][j] = {attachmentIndex(in), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
                refs2[i][j] = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr,
                               refs[i][j].attachment, refs[i][j].layout,
                               VK_IMAGE_ASPECT_COLOR_BIT};
            }
        }
        std::vector<VkAttachmentDescription> attachments(attachmentCount);
        std::vector<VkAttachmentDescription2> attachments2(attachmentCount);
        for (uint32_t i = 0; i < attachmentCount; ++i) {
            VkAttachmentDescription& a = attachments[i];
            a.format = VK_FORMAT_R8G8B8A8_UNORM;
            a.samples = samples;
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.initialLayout = layout(in);
            a.finalLayout = layout(in);
            // Vulkan forbids an undefined final layout, so that draw becomes the general layout.
            // An undefined initial layout is allowed and stays.
            if (a.finalLayout == VK_IMAGE_LAYOUT_UNDEFINED) a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
            attachments2[i] = {.sType = VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
            attachments2[i].format = a.format;
            attachments2[i].samples = a.samples;
            attachments2[i].loadOp = a.loadOp;
            attachments2[i].storeOp = a.storeOp;
            attachments2[i].initialLayout = a.initialLayout;
            attachments2[i].finalLayout = a.finalLayout;
        }
        VkSubpassDescription subpasses[2] = {};
        VkSubpassDescription2 subpasses2[2] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            const uint32_t colours = in.byte() % 3;
            subpasses[i].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
            subpasses[i].colorAttachmentCount = colours;
            subpasses[i].pColorAttachments = refs[i];
            subpasses2[i] = {.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
            subpasses2[i].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
            subpasses2[i].colorAttachmentCount = colours;
            subpasses2[i].pColorAttachments = refs2[i];
            if (in.byte() & 1) {
                subpasses[i].inputAttachmentCount = 1;
                subpasses[i].pInputAttachments = &refs[2][i];
                subpasses2[i].inputAttachmentCount = 1;
                subpasses2[i].pInputAttachments = &refs2[2][i];
            }
        }
        VkSubpassDependency dependencies[2] = {};
        VkSubpassDependency2 dependencies2[2] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            const uint8_t b = in.byte();
            // One byte makes both ends. Bit 0 makes the source external, and otherwise it is 0 or
            // 2; bit 1 keeps the destination between 0 and 2, and without it any number is read.
            // Byte 6 gives source 2 and destination 1. With at most two subpasses, 2 names none.
            dependencies[i].srcSubpass = (b & 1) ? VK_SUBPASS_EXTERNAL : b % 4;
            dependencies[i].dstSubpass = (b & 2) ? (b >> 2) % 3 : in.u32();
            dependencies[i].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
            dependencies[i].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
            dependencies2[i] = {.sType = VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2};
            dependencies2[i].srcSubpass = dependencies[i].srcSubpass;
            dependencies2[i].dstSubpass = dependencies[i].dstSubpass;
            dependencies2[i].srcStageMask = dependencies[i].srcStageMask;
            dependencies2[i].dstStageMask = dependencies[i].dstStageMask;
        }
        VkRenderPass boxed = VK_NULL_HANDLE;
        if (in.byte() & 1) {
            VkRenderPassCreateInfo2 info{.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
            info.attachmentCount = attachmentCount;
            info.pAttachments = attachments2.data();
            info.subpassCount = subpassCount;
            info.pSubpasses = subpasses2;
            info.dependencyCount = dependencyCount;
            info.pDependencies = dependencies2;
            s->on_vkCreateRenderPass2KHR(pool, device, &info, nullptr, &boxed);
        } else {
            VkRenderPassCreateInfo info{.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
            info.attachmentCount = attachmentCount;
            info.pAttachments = attachments.data();
            info.subpassCount = subpassCount;
            info.pSubpasses = subpasses;
            info.dependencyCount = dependencyCount;
            info.pDependencies = dependencies;
            s->on_vkCreateRenderPass(pool, device, &info, nullptr, &boxed);
        }
        keep(boxed, zandle_vk::try_unbox_VkRenderPass(boxed));
    }

    void graphicsPipelineStep(Input& in, VkDevice device) {
        VkDecoderGlobalState* s = h.state;
        const VkDevice host = zandle_vk::try_unbox_VkDevice(device);
        // The device is asked for its dispatch table only when it resolves. Without one the
        // layouts stay null, and the handler is still called, so that it meets the bad device as
        // well.
        zandle_vk::VulkanDispatch* vk = host ? zandle_vk::dispatch_VkDevice(device) : nullptr;
        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo setInfo{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        setInfo.bindingCount = 1;
        setInfo.pBindings = &binding;
        VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
        VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
        if (vk) {
            vk->vkCreateDescriptorSetLayout(host, &setInfo, nullptr, &setLayout);
            VkPipelineLayoutCreateInfo layoutInfo{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
            layoutInfo.setLayoutCount = 1;
            layoutInfo.pSetLayouts = &setLayout;
            vk->vkCreatePipelineLayout(host, &layoutInfo, nullptr, &pipelineLayout);
        }
        // Each bit leaves out one piece of state: 1 vertex input, 2 input assembly, 4 viewport
        // state, 8 multisampling, 0x10 depth, 0x20 blending, 0x80 rasterization. 0x40 keeps the
        // viewport state but removes the viewports it counts, so it has an effect only while bit 4
        // is clear.
        const uint8_t omit = in.byte();
        VkPipelineShaderStageCreateInfo stages[2] = {};
        for (auto& st : stages) {
            st.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            st.pName = "main";
        }
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        // Mostly a module that was made for the vertex stage, possibly destroyed since; otherwise
        // any object at all. The fragment module is drawn the same way from its own list.
        stages[0].module = fromList(in, vertexModules);
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fromList(in, fragmentModules);
        VkPipelineVertexInputStateCreateInfo vertexInput{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo assembly{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkViewport viewport{0, 0, 16, 16, 0, 1};
        VkRect2D scissor{{0, 0}, {16, 16}};
        VkPipelineViewportStateCreateInfo viewports{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        viewports.viewportCount = 1;
        viewports.pViewports = (omit & 0x40) ? nullptr : &viewport;
        viewports.scissorCount = 1;
        viewports.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo raster{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.lineWidth = 1.f;
        // Discard is on in one case out of eight. Vulkan then ignores the viewport, multisample,
        // depth and blend states, so leaving them out is valid with it and an error without it,
        // and the two draws together produce both situations.
        raster.rasterizerDiscardEnable = (in.byte() & 7) == 0;
        VkPipelineMultisampleStateCreateInfo multisample{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples =
            (in.byte() & 1) ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo depth{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        VkPipelineColorBlendAttachmentState blendAttachments[3] = {};
        for (auto& b : blendAttachments) b.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blend{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        // Up to 3, the size of the array, while the subpasses made here have at most two colour
        // attachments. The two numbers often disagree.
        blend.attachmentCount = in.byte() % 4;
        blend.pAttachments = blendAttachments;
        VkGraphicsPipelineCreateInfo info{.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = (omit & 1) ? nullptr : &vertexInput;
        info.pInputAssemblyState = (omit & 2) ? nullptr : &assembly;
        info.pViewportState = (omit & 4) ? nullptr : &viewports;
        info.pRasterizationState = (omit & 0x80) ? nullptr : &raster;
        info.pMultisampleState = (omit & 8) ? nullptr : &multisample;
        info.pDepthStencilState = (omit & 0x10) ? nullptr : &depth;
        info.pColorBlendState = (omit & 0x20) ? nullptr : &blend;
        info.layout = pipelineLayout;
        info.renderPass = objectAs<VkRenderPass>(in);
        // 0 to 2. The render passes made by renderPassStep() have at most two subpasses, so 2 is
        // out of range for them.
        info.subpass = in.byte() % 3;
        info.basePipelineHandle = objectAs<VkPipeline>(in);
        // Vulkan wants -1 here when a base pipeline is given by its handle. The handle counts only
        // with the derivative flag, which the next statement sets in half of the cases.
        info.basePipelineIndex = -1;
        if (in.byte() & 1) info.flags = VK_PIPELINE_CREATE_DERIVATIVE_BIT;
        const uint32_t count = 1 + in.byte() % 2;
        // Two equal infos that share the same state structures. The count passed is 1 or 2, so one
        // call may have to make two pipelines.
        const VkGraphicsPipelineCreateInfo infos[2] = {info, info};
        VkPipeline boxed[2] = {};
        s->on_vkCreateGraphicsPipelines(&h.pool, device, objectAs<VkPipelineCache>(in), count,
                                        infos, nullptr, boxed);
        // Looks at both slots even if one was asked for; the array starts zeroed, so an unfilled
        // slot holds null. A pipeline made is recorded in objects through keep() and also in the
        // list that binding and destroying draw from.
        for (VkPipeline p : boxed) {
            const VkPipeline made = zandle_vk::try_unbox_VkPipeline(p);
            keep(p, made);
            if (made) graphicsPipelines.push_back(made);
        }
        // The layouts were made directly on the driver and belong to this step, so they are
        // destroyed here too, after the create. Vulkan does not need a layout any more once the
        // pipelines are made from it. The pipeline layout goes before the set layout it was built
        // from.
        if (vk) {
            vk->vkDestroyPipelineLayout(host, pipelineLayout, nullptr);
            vk->vkDestroyDescriptorSetLayout(host, setLayout, nullptr);
        }
    }

    void pipelineStep(Input& in) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        const VkDevice device = pickAs<VkDevice>(in);
        // Twelve cases, of which 4 and 5 are the same, so render passes are made twice as often as
        // anything else here.
        switch (in.byte() % 12) {
            case 0: {
                const bool vertex = in.byte() & 1;
                VkShaderModuleCreateInfo info{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
                info.pCode = vertex ? PipelineScene_vert : PipelineScene_frag;
                info.codeSize = vertex ? sizeof(PipelineScene_vert) : sizeof(PipelineScene_frag);
                // SPIR-V consists of 32-bit words. In one case out of eight, 1 to 3 bytes are
                // taken off the size, so that it no longer counts whole words.
                if ((in.byte() & 7) == 0) info.codeSize -= 1 + in.byte() % 3;
                VkShaderModule boxed = VK_NULL_HANDLE;
                s->on_vkCreateShaderModule(pool, device, &info, nullptr, &boxed);
                const VkShaderModule made = zandle_vk::try_unbox_VkShaderModule(boxed);
                keep(boxed, made);
                // Filed by stage, so that graphicsPipelineStep() usually combines modules that
                // fit.
                if (made) (vertex ? vertexModules : fragmentModules).push_back(made);
                break;
            }
            case 1:
                s->on_vkDestroyShaderModule(pool, device, objectAs<VkShaderModule>(in), nullptr);
                break;
            case 2: {
                uint8_t data[32];
                // All 32 bytes are read before the size, which may be 0 to 32 and so stays within
                // the array. Arbitrary bytes will rarely form a pipeline cache header that the
                // driver accepts.
                for (uint8_t& b : data) b = in.byte();
                VkPipelineCacheCreateInfo info{.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
                info.initialDataSize = in.byte() % (sizeof(data) + 1);
                info.pInitialData = data;
                VkPipelineCache boxed = VK_NULL_HANDLE;
                s->on_vkCreatePipelineCache(pool, device, &info, nullptr, &boxed);
                keep(boxed, zandle_vk::try_unbox_VkPipelineCache(boxed));
                break;
            }
            case 3:
                s->on_vkDestroyPipelineCache(pool, device, objectAs<VkPipelineCache>(in), nullptr);
                break;
            case 4:
            case 5:
                renderPassStep(in, device);
                break;
            case 6:
                s->on_vkDestroyRenderPass(pool, device, objectAs<VkRenderPass>(in), nullptr);
                break;
            case 7: {
                VkImageView views[3];
                for (VkImageView& v : views) v = objectAs<VkImageView>(in);
                VkFramebufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
                info.renderPass = objectAs<VkRenderPass>(in);
                // 0 to 3 views, with room for three, and without regard to how many attachments
                // the render pass has.
                info.attachmentCount = in.byte() % 4;
                info.pAttachments = views;
                info.width = info.height = 1 + in.byte() % 16;
                info.layers = 1;
                VkFramebuffer boxed = VK_NULL_HANDLE;
                s->on_vkCreateFramebuffer(pool, device, &info, nullptr, &boxed);
                keep(boxed, zandle_vk::try_unbox_VkFramebuffer(boxed));
                break;
            }
            case 8:
                s->on_vkDestroyFramebuffer(pool, device, objectAs<VkFramebuffer>(in), nullptr);
                break;
            case 9:
                graphicsPipelineStep(in, device);
                break;
            case 10: {
                const VkPipeline target = fromList(in, graphicsPipelines);
                // Compute pipelines are not recorded: only graphics ones are destroyed here.
                if (!h.records().pipelineInfo.count(target)) break;
                s->on_vkDestroyPipeline(pool, device, target, nullptr);
                break;
            }
            case 11: {
                // Drops the pipelines whose record is gone before one is chosen. The at() further
                // down would throw for a pipeline without a record, so this has to come first in
                // each bind.
                std::erase_if(graphicsPipelines,
                              [&](VkPipeline p) { return !h.records().pipelineInfo.count(p); });
                if (graphicsPipelines.empty()) break;
                const VkPipeline target = graphicsPipelines[in.byte() % graphicsPipelines.size()];
                const auto bindPoint = static_cast<VkPipelineBindPoint>(in.byte() % 2);
                const VkCommandBuffer cb = pickAs<VkCommandBuffer>(in);
                // The bind reaches the host for a command buffer of the pipeline's device only.
                const VkCommandBuffer hostCb = zandle_vk::try_unbox_VkCommandBuffer(cb);
                auto record = h.records().commandBufferInfo.find(hostCb);
                if (record == h.records().commandBufferInfo.end() ||
                    record->second.device != h.records().pipelineInfo.at(target).device) {
                    break;
                }
                s->on_vkCmdBindPipeline(pool, cb, bindPoint, target);
                break;
            }
        }
    }

    // ---- Emulated compressed images, their copies and barriers.
    VkImageSubresourceLayers layers(Input& in) {
        // Levels 0 to 5 and layers 0 to 3, while the emulated images made here have at most four
        // levels and three layers, so some regions lie outside the image.
        return {VK_IMAGE_ASPECT_COLOR_BIT, in.byte() % 6u, in.byte() % 4u,
                (in.byte() & 1) ? VK_REMAINING_ARRAY_LAYERS : in.byte() % 4u};
    }
    // Up to 79, a little beyond the 70 texels an emulated image may measure, and mostly not on the
    // block boundaries of a compressed format.
    VkOffset3D offset(Input& in) {
        return {static_cast<int32_t>(in.byte() % 80), static_cast<int32_t>(in.byte() % 80),
                static_cast<int32_t>(in.byte() % 2)};
    }
    // Width and height may be 0; the depth is 1 or 2, although 2D images have just 1.
    VkExtent3D extent(Input& in) {
        return {in.byte() % 80u, in.byte() % 80u, 1u + in.byte() % 2u};
    }
    std::vector<VkBufferImageCopy> bufferRegions(Input& in) {
        std::vector<VkBufferImageCopy> out(in.byte() % 4);
        for (VkBufferImageCopy& r : out) {
            // Below 64 KiB, where the live buffer may be anything from one byte to 128 KiB. A row
            // length or image height of 0 means tightly packed in Vulkan. The other values, up to
            // 127, may be smaller than the region they describe.
            r.bufferOffset = in.u32() % 0x10000;
            r.bufferRowLength = in.byte() % 2 ? in.u32() % 128 : 0;
            r.bufferImageHeight = in.byte() % 2 ? in.u32() % 128 : 0;
            r.imageSubresource = layers(in);
            r.imageOffset = offset(in);
            r.imageExtent = extent(in);
        }
        return out;
    }
    // Mostly a live command buffer, boxed as the decoder passes it.
    // What the live set-up (op byte 199) made: a begun primary command buffer of a device, an
    // emulated image and a host-visible buffer there, both bound to memory.
    VkCommandBuffer liveCommandBuffer = VK_NULL_HANDLE;  // boxed
    // Host handles, like the buffer below, because the copy and barrier handlers take their images
    // and buffers unboxed. Neither is cleared when the object is destroyed, so a later draw may
    // give a stale one.
    VkImage liveImage = VK_NULL_HANDLE;
    VkBuffer liveBuffer = VK_NULL_HANDLE;
    // Returns the live object in 96 of 256 cases. No byte is read for that decision until a live
    // object has been set.
    template <class T>
    T liveOr(Input& in, T live) {
        if (live && in.byte() < 96) return live;
        return objectAs<T>(in);
    }
    // Makes the live set on the device of the index-th device record; false when it cannot.
    bool makeLiveRecording(Input& in) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        auto& devices = h.records().deviceInfo;
        if (devices.empty()) return false;
        auto record = devices.begin();
        std::advance(record, in.byte() % devices.size());
        // The record is found by host handle, while the handlers called below want the boxed
        // device, so the record's own boxed value is used.
        const auto device = reinterpret_cast<VkDevice>(record->second.boxedHandle);
        // Forced on, whatever the driver can do itself, so that compressed images take the
        // emulated path. It must be set before the image is created, and it stays set for the
        // device afterwards.
        record->second.emulateTextureEtc2 = record->second.emulateTextureAstc = true;
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        VkCommandPool commandPool = VK_NULL_HANDLE;
        if (s->on_vkCreateCommandPool(pool, device, &poolInfo, nullptr, &commandPool) !=
            VK_SUCCESS) {
            return false;
        }
        handles.push_back(reinterpret_cast<uint64_t>(commandPool));
        pools.push_back(zandle_vk::try_unbox_VkCommandPool(commandPool));
        VkCommandBufferAllocateInfo allocateInfo{};
        allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        // The host handle of the pool just made, which was pushed to the list a few statements
        // above; allocation takes the pool unboxed.
        allocateInfo.commandPool = pools.back();
        allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocateInfo.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        if (s->on_vkAllocateCommandBuffers(pool, device, &allocateInfo, &cb) != VK_SUCCESS) {
            return false;
        }
        handles.push_back(reinterpret_cast<uint64_t>(cb));
        commandBuffers.push_back(zandle_vk::try_unbox_VkCommandBuffer(cb));
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        if (s->on_vkBeginCommandBuffer(pool, cb, &begin, streamLogger()) != VK_SUCCESS) {
            return false;
        }
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        // Formats 147 to 184. The extents run from 1 to 70 and are mostly no multiple of a block,
        // which gives partly filled blocks at the edges. A combination the handler refuses ends
        // the set-up here.
        info.format = static_cast<VkFormat>(147 + in.byte() % 38);
        info.extent = {1u + in.byte() % 70, 1u + in.byte() % 70, 1};
        info.mipLevels = 1 + in.byte() % 4;
        info.arrayLayers = 1 + in.byte() % 3;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_SAMPLED_BIT;
        VkImage boxedImage = VK_NULL_HANDLE;
        if (s->on_vkCreateImage(pool, device, &info, nullptr, &boxedImage) != VK_SUCCESS) {
            return false;
        }
        const VkImage image = zandle_vk::try_unbox_VkImage(boxedImage);
        keep(boxedImage, image);
        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = 1 + in.u32() % 0x20000;
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer boxedBuffer = VK_NULL_HANDLE;
        if (s->on_vkCreateBuffer(pool, device, &bufferInfo, nullptr, &boxedBuffer) != VK_SUCCESS) {
            return false;
        }
        const VkBuffer buffer = zandle_vk::try_unbox_VkBuffer(boxedBuffer);
        keep(boxedBuffer, buffer);
        // Memory of the first type each needs, made with its record.
        VkMemoryRequirements imageNeeds{}, bufferNeeds{};
        s->on_vkGetImageMemoryRequirements(pool, device, image, &imageNeeds);
        s->on_vkGetBufferMemoryRequirements(pool, device, buffer, &bufferNeeds);
        // __builtin_ctz is undefined for 0, so an object that no memory type suits has to be
        // turned away first. The limit of 14 leaves room for the two entries added below without
        // passing the 16 that objectStep() allows.
        if (!imageNeeds.memoryTypeBits || !bufferNeeds.memoryTypeBits || memories.size() >= 14) {
            return false;
        }
        // The number of trailing zeros is the index of the lowest type allowed: bits 1100 give
        // type 2.
        const VkDeviceMemory imageMemory = nimbrel::test::allocateHostMemory(
            device, imageNeeds.size, static_cast<uint32_t>(__builtin_ctz(imageNeeds.memoryTypeBits)));
        if (!imageMemory) return false;
        // Recorded at once, so that freeMemories() still finds it if one of the later steps fails
        // and returns.
        memories.push_back({device, imageMemory});
        const VkDeviceMemory bufferMemory = nimbrel::test::allocateHostMemory(
            device, bufferNeeds.size, static_cast<uint32_t>(__builtin_ctz(bufferNeeds.memoryTypeBits)));
        if (!bufferMemory) return false;
        memories.push_back({device, bufferMemory});
        if (s->on_vkBindImageMemory(pool, device, image, imageMemory, 0) != VK_SUCCESS ||
            s->on_vkBindBufferMemory(pool, device, buffer, bufferMemory, 0) != VK_SUCCESS) {
            return false;
        }
        // Set together and only after everything succeeded. After a failure the earlier live set
        // stays in use, and the objects made so far remain in the general lists.
        liveCommandBuffer = cb;
        liveImage = image;
        liveBuffer = buffer;
        return true;
    }
    VkCommandBuffer pickRecordingCommandBuffer(Input& in) {
        if (liveCommandBuffer && in.byte() < 128) {
            // The live one, while its record lasts.
            const VkCommandBuffer host = zandle_vk::try_unbox_VkCommandBuffer(liveCommandBuffer);
            if (host && h.records().commandBufferInfo.count(host)) return liveCommandBuffer;
            // Forgotten once its record is gone, so that later calls neither test it again nor
            // spend a byte on it.
            liveCommandBuffer = VK_NULL_HANDLE;
        }
        // The draw gives a host handle, but commands are recorded through the boxed one. The
        // record leads from one to the other, and three times out of four that boxed value is
        // returned. Otherwise any handle is drawn.
        const VkCommandBuffer host = pickHostCommandBuffer(in);
        auto record = h.records().commandBufferInfo.find(host);
        if (record != h.records().commandBufferInfo.end() && (in.byte() & 3)) {
            return reinterpret_cast<VkCommandBuffer>(record->second.boxedHandle);
        }
        return pickAs<VkCommandBuffer>(in);
    }
    // Op 0 makes an image, 1 and 2 copy between buffer and image, 3 copies between images, 4 to 6
    // are barriers and 7 sets up the live recording. The command buffer is drawn before the
    // switch, so its bytes are read for ops 0 and 7 as well, which do not use it.
    void emulatedStep(Input& in, uint8_t op) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        const VkCommandBuffer cb = pickRecordingCommandBuffer(in);
        switch (op) {
            case 0: {
                // An image of the device that emulates its format.
                const VkDevice device = pickAs<VkDevice>(in);
                const VkDevice host = zandle_vk::try_unbox_VkDevice(device);
                auto record = h.records().deviceInfo.find(host);
                if (record == h.records().deviceInfo.end()) break;
                record->second.emulateTextureEtc2 = record->second.emulateTextureAstc = true;
                VkImageCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
                // A quarter of the images are 3D. Vulkan allows those a single layer, so the layer
                // count below is fixed at 1 for them, and only they get a depth above 1.
                info.imageType = (in.byte() & 3) ? VK_IMAGE_TYPE_2D : VK_IMAGE_TYPE_3D;
                info.format = static_cast<VkFormat>(147 + in.byte() % 38);
                info.extent = {1u + in.byte() % 70, 1u + in.byte() % 70,
                               info.imageType == VK_IMAGE_TYPE_3D ? 1u + in.byte() % 4 : 1u};
                info.mipLevels = 1 + in.byte() % 4;
                info.arrayLayers = info.imageType == VK_IMAGE_TYPE_3D ? 1 : 1 + in.byte() % 3;
                info.samples = VK_SAMPLE_COUNT_1_BIT;
                info.tiling = VK_IMAGE_TILING_OPTIMAL;
                info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                             VK_IMAGE_USAGE_SAMPLED_BIT;
                info.flags = in.byte() & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
                VkImage boxed = VK_NULL_HANDLE;
                s->on_vkCreateImage(pool, device, &info, nullptr, &boxed);
                keep(boxed, zandle_vk::try_unbox_VkImage(boxed));
                break;
            }
            case 1:
            case 2: {
                // Buffer and image are drawn independently, so the two may belong to different
                // devices, and either may be an object of another type. The region list may be
                // empty.
                const VkBuffer buffer = liveOr(in, liveBuffer);
                const VkImage image = liveOr(in, liveImage);
                const auto layout = static_cast<VkImageLayout>(in.byte() % 8);
                std::vector<VkBufferImageCopy> regions = bufferRegions(in);
                const auto n = static_cast<uint32_t>(regions.size());
                if (op == 1) {
                    s->on_vkCmdCopyBufferToImage(pool, cb, buffer, image, layout, n,
                                                 regions.data(), h.context);
                } else {
                    s->on_vkCmdCopyImageToBuffer(pool, cb, image, layout, buffer, n,
                                                 regions.data());
                }
                break;
            }
            case 3: {
                // Source and destination may both be the live image, which makes it a copy of an
                // image onto itself.
                const VkImage src = liveOr(in, liveImage);
                const VkImage dst = liveOr(in, liveImage);
                std::vector<VkImageCopy> regions(in.byte() % 4);
                for (VkImageCopy& r : regions) {
                    r.srcSubresource = layers(in);
                    r.srcOffset = offset(in);
                    r.dstSubresource = layers(in);
                    r.dstOffset = offset(in);
                    r.extent = extent(in);
                }
                s->on_vkCmdCopyImage(pool, cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     static_cast<uint32_t>(regions.size()), regions.data());
                break;
            }
            case 7:
                makeLiveRecording(in);
                break;
            default: {
                // Barriers with any layouts, ranges and queue families, memory and buffer ones
                // beside them.
                const VkImageLayout layouts[] = {
                    VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR};
                const uint32_t families[] = {VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_FOREIGN_EXT,
                                             VK_QUEUE_FAMILY_EXTERNAL, 0};
                std::vector<VkImageMemoryBarrier> images(in.byte() % 4);
                for (VkImageMemoryBarrier& b : images) {
                    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
                    for (VkImageLayout* l : {&b.oldLayout, &b.newLayout}) {
                        // Bytes from 250 on read any 32-bit number; the others pick one of the six
                        // layouts, byte 8 for example VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, as 8 %
                        // 6 is 2.
                        const uint8_t pickLayout = in.byte();
                        const uint32_t value = pickLayout >= 250
                                                   ? in.u32()
                                                   : static_cast<uint32_t>(
                                                         layouts[pickLayout % std::size(layouts)]);
                        // Copied as raw bytes, because a number outside the enumeration's range
                        // may not be cast to it.
                        memcpy(l, &value, sizeof(value));
                    }
                    b.srcQueueFamilyIndex = families[in.byte() % 4];
                    b.dstQueueFamilyIndex = families[in.byte() % 4];
                    b.image = liveOr(in, liveImage);
                    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, in.byte() % 6u,
                                          (in.byte() & 1) ? VK_REMAINING_MIP_LEVELS : in.byte() % 12u,
                                          in.byte() % 4u,
                                          (in.byte() & 1) ? VK_REMAINING_ARRAY_LAYERS : in.byte() % 4u};
                }
                VkMemoryBarrier memory{};
                memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
                const uint32_t memoryCount = in.byte() % 2;
                s->on_vkCmdPipelineBarrier(pool, cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, memoryCount,
                                           &memory, 0, nullptr,
                                           static_cast<uint32_t>(images.size()), images.data());
                break;
            }
        }
    }

    // The memory made for the input goes before its devices.
    void freeMemories() {
        // Memory with a live device is freed through the harness; for host blocks, and for memory
        // whose device is gone, just the record is erased. It has to run while the devices still
        // resolve, hence before the instances are destroyed.
        for (const Memory& m : memories) {
            if (m.device && zandle_vk::try_unbox_VkDevice(m.device)) {
                nimbrel::test::freeHostMemory(m.device, m.memory);
            } else {
                h.records().memoryInfo.erase(m.memory);
            }
        }
        memories.clear();
    }

    // ---- Descriptor layouts, pools, sets, buffer views, templates and batched commits (op bytes
    // 216 to 223): arbitrary bindings, counts, array elements, types and handles in writes,
    // copies, sized updates and commits, with pools made with and without pool ids.
    std::vector<uint64_t> poolIds;
    // Core descriptor types run from 0 to 10, so 11 is one that core does not define. Bytes from
    // 240 on read any 32-bit number.
    VkDescriptorType descriptorType(Input& in) {
        const uint8_t b = in.byte();
        return static_cast<VkDescriptorType>(b < 240 ? b % 12 : in.u32());
    }
    // Fifteen times out of sixteen a number less than below, otherwise any 32-bit one. below must
    // not be 0, as it is used as a divisor.
    uint32_t smallOrAny(Input& in, uint32_t below) {
        return (in.byte() & 15) ? in.byte() % below : in.u32();
    }
    void descriptorStep(Input& in) {
        namespace fc = tavoro::featurecontrol;
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        const VkDevice device = pickAs<VkDevice>(in);
        VkSampler samplers[4];
        VkDescriptorImageInfo images[4];
        VkDescriptorBufferInfo buffers[4];
        VkBufferView views[4];
        // Four samplers, image infos, buffer infos and views are drawn before the case is known,
        // so each descriptor step spends these bytes even if its case has no use for them. The
        // limit of 4 on descriptor counts further down comes from the length of these arrays.
        for (int i = 0; i < 4; ++i) {
            samplers[i] = objectAs<VkSampler>(in);
            images[i] = {objectAs<VkSampler>(in), objectAs<VkImageView>(in),
                         static_cast<VkImageLayout>(in.byte() % 8)};
            buffers[i] = {objectAs<VkBuffer>(in), size(in), (in.byte() & 1) ? VK_WHOLE_SIZE : size(in)};
            views[i] = objectAs<VkBufferView>(in);
        }
        switch (in.byte() % 12) {
            case 0: {
                VkDescriptorSetLayoutBinding bindings[4];
                const uint32_t n = in.byte() % 5;
                for (uint32_t i = 0; i < n; ++i) {
                    bindings[i] = {smallOrAny(in, 4), descriptorType(in), smallOrAny(in, 5),
                                   VK_SHADER_STAGE_ALL, (in.byte() & 1) ? samplers : nullptr};
                    // The immutable sampler array has four entries, and the handler reads as many
                    // as the count says, so a larger count is cut to 4. Without samplers a count
                    // may stay as large as it was drawn.
                    if (bindings[i].descriptorCount > 4 && bindings[i].pImmutableSamplers) {
                        bindings[i].descriptorCount = 4;
                    }
                }
                VkDescriptorSetLayoutCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
                info.bindingCount = n;
                info.pBindings = bindings;
                VkDescriptorSetLayout boxed = VK_NULL_HANDLE;
                s->on_vkCreateDescriptorSetLayout(pool, device, &info, nullptr, &boxed);
                keep(boxed, zandle_vk::try_unbox_VkDescriptorSetLayout(boxed));
                break;
            }
            case 1:
                s->on_vkDestroyDescriptorSetLayout(pool, device,
                                                   objectAs<VkDescriptorSetLayout>(in), nullptr);
                break;
            case 2: {
                VkDescriptorPoolSize sizes[3];
                const uint32_t n = in.byte() % 4;
                for (uint32_t i = 0; i < n; ++i) sizes[i] = {descriptorType(in), smallOrAny(in, 9)};
                VkDescriptorPoolCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
                info.flags = in.byte() & 3;
                info.maxSets = (in.byte() & 63) ? in.byte() % 8 : in.u32();
                info.poolSizeCount = n;
                info.pPoolSizes = sizes;
                const bool batched = in.byte() & 1;
                // The override is in force just while the pool is created, so pools with and
                // without ids can exist side by side. Meanwhile every other feature asked about
                // reads as off. The empty function installed afterwards removes it, and must do so
                // before any other handler runs.
                fc::installEnabledOverride([batched](fc::Feature f) {
                    return f == fc::VulkanBatchedDescriptorSetUpdate && batched;
                });
                VkDescriptorPool boxed = VK_NULL_HANDLE;
                s->on_vkCreateDescriptorPool(pool, device, &info, nullptr, &boxed);
                fc::installEnabledOverride({});
                const VkDescriptorPool host = zandle_vk::try_unbox_VkDescriptorPool(boxed);
                keep(boxed, host);
                if (host) {
                    uint32_t count = 0;
                    // The usual two calls: the first gives the number of ids, the second fetches
                    // at most eight of them. For 20 ids, eight are asked for. The count the second
                    // call leaves decides how many are kept, so it must not exceed the eight
                    // given.
                    s->on_vkCollectDescriptorPoolIdsBRONTEL(pool, device, host, &count, nullptr);
                    std::vector<uint64_t> ids(std::min<uint32_t>(count, 8));
                    count = static_cast<uint32_t>(ids.size());
                    s->on_vkCollectDescriptorPoolIdsBRONTEL(pool, device, host, &count, ids.data());
                    poolIds.insert(poolIds.end(), ids.begin(), ids.begin() + count);
                }
                break;
            }
            case 3:
                s->on_vkDestroyDescriptorPool(pool, device, objectAs<VkDescriptorPool>(in), nullptr);
                break;
            case 4:
                s->on_vkResetDescriptorPool(pool, device, objectAs<VkDescriptorPool>(in), 0);
                break;
            case 5: {
                VkDescriptorSetLayout layouts[4];
                const uint32_t n = in.byte() % 5;
                for (uint32_t i = 0; i < n; ++i) layouts[i] = objectAs<VkDescriptorSetLayout>(in);
                VkDescriptorSetAllocateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
                info.descriptorPool = objectAs<VkDescriptorPool>(in);
                info.descriptorSetCount = n;
                info.pSetLayouts = layouts;
                VkDescriptorSet sets[4] = {};
                if (s->on_vkAllocateDescriptorSets(pool, device, &info, sets) == VK_SUCCESS) {
                    // n is at most 4, the size of the arrays. Sets are recorded only after
                    // success, each under its boxed and its host value.
                    for (uint32_t i = 0; i < n; ++i) {
                        keep(sets[i], zandle_vk::try_unbox_VkDescriptorSet(sets[i]));
                    }
                }
                break;
            }
            case 6: {
                VkDescriptorSet sets[3];
                const uint32_t n = in.byte() % 4;
                // The sets may belong to another pool than the one named, may be freed already, or
                // may appear twice.
                for (uint32_t i = 0; i < n; ++i) sets[i] = setOf(in);
                s->on_vkFreeDescriptorSets(pool, device, objectAs<VkDescriptorPool>(in), n, sets);
                break;
            }
            case 7: {
                VkWriteDescriptorSet writes[3];
                const uint32_t n = in.byte() % 4;
                // Writes point into the four arrays filled at the top, which live until the step
                // ends. Their number is at most the three slots of the array, and the copies have
                // two.
                for (uint32_t i = 0; i < n; ++i) writes[i] = write(in, images, buffers, views);
                VkCopyDescriptorSet copies[2]{};
                const uint32_t c = in.byte() % 3;
                for (uint32_t i = 0; i < c; ++i) {
                    copies[i] = {VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, setOf(in),
                                 smallOrAny(in, 4), smallOrAny(in, 4), setOf(in), smallOrAny(in, 4),
                                 smallOrAny(in, 4), smallOrAny(in, 5)};
                }
                s->on_vkUpdateDescriptorSets(pool, device, n, writes, c, copies);
                break;
            }
            case 8: {
                VkDescriptorUpdateTemplateEntry entries[3];
                const uint32_t n = in.byte() % 4;
                for (uint32_t i = 0; i < n; ++i) {
                    // The last two members are the offset and the stride, any 32-bit numbers, so
                    // an entry may point far outside whatever data the template is applied to.
                    entries[i] = {smallOrAny(in, 4), smallOrAny(in, 4), smallOrAny(in, 5),
                                  descriptorType(in), in.u32(), in.u32()};
                }
                VkDescriptorUpdateTemplateCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
                info.descriptorUpdateEntryCount = n;
                info.pDescriptorUpdateEntries = entries;
                info.templateType = static_cast<VkDescriptorUpdateTemplateType>(in.byte() % 2);
                info.descriptorSetLayout = objectAs<VkDescriptorSetLayout>(in);
                VkDescriptorUpdateTemplate boxed = VK_NULL_HANDLE;
                if (in.byte() & 1) {
                    s->on_vkCreateDescriptorUpdateTemplateKHR(pool, device, &info, nullptr, &boxed);
                } else {
                    s->on_vkCreateDescriptorUpdateTemplate(pool, device, &info, nullptr, &boxed);
                }
                keep(boxed, zandle_vk::try_unbox_VkDescriptorUpdateTemplate(boxed));
                break;
            }
            case 9: {
                const VkDescriptorUpdateTemplate t = objectAs<VkDescriptorUpdateTemplate>(in);
                if (in.byte() & 1) {
                    s->on_vkDestroyDescriptorUpdateTemplateKHR(pool, device, t, nullptr);
                    break;
                }
                // The three counts are 0 to 4 and so stay within the filled arrays, but they need
                // not agree with what the template's entries ask for.
                s->on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL(
                    pool, device, setOf(in), t, in.byte() % 5, in.byte() % 5, in.byte() % 5,
                    nullptr, nullptr, nullptr, images, buffers, views);
                break;
            }
            case 10: {
                VkBufferViewCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
                info.buffer = objectAs<VkBuffer>(in);
                info.format = static_cast<VkFormat>(in.byte() % 110);
                info.offset = size(in);
                info.range = (in.byte() & 1) ? VK_WHOLE_SIZE : size(in);
                VkBufferView boxed = VK_NULL_HANDLE;
                if (in.byte() & 1) {
                    s->on_vkCreateBufferView(pool, device, &info, nullptr, &boxed);
                    keep(boxed, zandle_vk::try_unbox_VkBufferView(boxed));
                } else {
                    s->on_vkDestroyBufferView(pool, device, objectAs<VkBufferView>(in), nullptr);
                }
                break;
            }
            case 11: {
                VkDescriptorPool pools[2] = {objectAs<VkDescriptorPool>(in),
                                             objectAs<VkDescriptorPool>(in)};
                VkDescriptorSetLayout layouts[3];
                uint64_t ids[3];
                uint32_t which[3], pending[3], starts[3];
                const uint32_t n = in.byte() % 4;
                for (uint32_t i = 0; i < n; ++i) {
                    layouts[i] = objectAs<VkDescriptorSetLayout>(in);
                    const uint8_t c = in.byte();
                    // Mostly an id collected from a pool that was made here, possibly reset or
                    // destroyed since, otherwise any 64-bit value.
                    ids[i] = (c < 200 && !poolIds.empty()) ? poolIds[c % poolIds.size()] : in.u64();
                    // The array of pools has two entries and that of writes three, while which
                    // reaches 2 and starts reaches 3 even when they are drawn small. So both may
                    // lie just past the end, or anywhere.
                    which[i] = smallOrAny(in, 3);
                    pending[i] = in.byte() & 1;
                    starts[i] = smallOrAny(in, 4);
                }
                VkWriteDescriptorSet writes[3];
                const uint32_t w = in.byte() % 4;
                for (uint32_t i = 0; i < w; ++i) writes[i] = write(in, images, buffers, views);
                s->on_vkQueueCommitDescriptorSetUpdatesBRONTEL(pool, pickAs<VkQueue>(in),
                                                              1 + in.byte() % 2, pools, n, layouts,
                                                              ids, which, pending, starts, w,
                                                              writes);
                break;
            }
        }
    }
    // ---- Semaphores and fences.
    void syncStep(Input& in, uint8_t op) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        const VkDevice device = pickAs<VkDevice>(in);
        switch (op) {
            case 0: {
                // Bit 0 chooses a timeline semaphore, which takes effect only if bit 1 chains the
                // type info. Bit 2 chains the export info in front of it, and bit 3 passes no
                // create info at all. Shape 6 gives the export info first and then the type info.
                const uint8_t shape = in.byte();
                VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
                                               nullptr,
                                               static_cast<VkSemaphoreType>(shape & 1), in.u64()};
                VkExportSemaphoreCreateInfo exportInfo{
                    VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO, nullptr, in.u32()};
                const void* head = nullptr;
                if (shape & 2) {
                    type.pNext = head;
                    head = &type;
                }
                if (shape & 4) {
                    exportInfo.pNext = head;
                    head = &exportInfo;
                }
                VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, head, 0};
                VkSemaphore boxed = VK_NULL_HANDLE;
                s->on_vkCreateSemaphore(pool, device, (shape & 8) ? nullptr : &info, nullptr,
                                        &boxed);
                keep(boxed, zandle_vk::try_unbox_VkSemaphore(boxed));
                break;
            }
            case 1:
                s->on_vkDestroySemaphore(pool, device, objectAs<VkSemaphore>(in), nullptr);
                break;
            case 2: {
                VkSemaphoreGetFdInfoKHR info{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr,
                                             objectAs<VkSemaphore>(in),
                                             static_cast<VkExternalSemaphoreHandleTypeFlagBits>(
                                                 in.u32())};
                int fd = 0;
                s->on_vkGetSemaphoreFdKHR(pool, device, (in.byte() & 7) ? &info : nullptr, &fd);
                break;
            }
            case 3: {
                const uint8_t c = in.byte();
                // Small ids from 0 to 3 are likely to repeat between steps; the others are any
                // number. The same byte decides whether an info is passed: 9 gives id 1 with one,
                // 8 gives id 0 and passes null.
                const int id = c < 128 ? c % 4 : static_cast<int>(in.u32());
                VkImportSemaphoreFdInfoKHR info{VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR,
                                                nullptr, objectAs<VkSemaphore>(in), in.u32(),
                                                static_cast<VkExternalSemaphoreHandleTypeFlagBits>(
                                                    in.u32()),
                                                id};
                s->on_vkImportSemaphoreFdKHR(pool, device, (c & 7) ? &info : nullptr);
                break;
            }
            case 4: {
                // Bit 0 chains the export info, bit 1 creates the fence already signalled, and bit
                // 2 passes no create info.
                const uint8_t shape = in.byte();
                VkExportFenceCreateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO,
                                                   nullptr, in.u32()};
                VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
                                       (shape & 1) ? &exportInfo : nullptr,
                                       (shape & 2) ? VkFenceCreateFlags{VK_FENCE_CREATE_SIGNALED_BIT}
                                                   : 0u};
                VkFence boxed = VK_NULL_HANDLE;
                s->on_vkCreateFence(pool, device, (shape & 4) ? nullptr : &info, nullptr, &boxed);
                keep(boxed, zandle_vk::try_unbox_VkFence(boxed));
                break;
            }
            case 5: {
                VkFence list[4];
                const uint8_t c = in.byte();
                const uint32_t n = c < 240 ? c % 5 : in.u32();
                for (uint32_t i = 0; i < 4; ++i) list[i] = objectAs<VkFence>(in);
                // A count above 4 goes with a null list, so the handler is never given a real list
                // shorter than its count. Four fences are drawn in either case.
                s->on_vkResetFences(pool, device, n, n <= 4 ? list : nullptr);
                break;
            }
            case 6:
                s->on_vkDestroyFence(pool, device, objectAs<VkFence>(in), nullptr);
                break;
            case 7: {
                // Short waits only: a wait on a fence no submission names runs to its timeout.
                const uint64_t fence = (in.byte() & 1) ? pick(in) : in.u64();
                if (in.byte() & 1) {
                    // The timeout is 0, 100000, 200000 or 300000, which bounds the time one step
                    // can take.
                    s->waitForFence(fence, (in.byte() % 4) * 100000ull);
                } else {
                    s->getFenceStatus(fence);
                }
                break;
            }
        }
    }

    // A quarter of the draws, once pool ids are known, treat a pool id as a boxed descriptor set
    // and unbox it, since writes name their set by host handle. The others take any recorded
    // object.
    VkDescriptorSet setOf(Input& in) {
        const uint8_t c = in.byte();
        if (c < 64 && !poolIds.empty()) {
            return reinterpret_cast<VkDescriptorSet>(
                zandle_vk::try_unbox_VkDescriptorSet(reinterpret_cast<VkDescriptorSet>(
                    poolIds[c % poolIds.size()])));
        }
        return objectAs<VkDescriptorSet>(in);
    }
    // The count is at most 4, so the arrays passed in must have four entries. Which of the three
    // pointers are set is drawn apart from the descriptor type, so the array that the type needs
    // may be missing.
    VkWriteDescriptorSet write(Input& in, const VkDescriptorImageInfo* images,
                               const VkDescriptorBufferInfo* buffers, const VkBufferView* views) {
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = setOf(in);
        w.dstBinding = smallOrAny(in, 4);
        w.dstArrayElement = smallOrAny(in, 4);
        w.descriptorCount = in.byte() % 5;
        w.descriptorType = descriptorType(in);
        const uint8_t arrays = in.byte();
        w.pImageInfo = (arrays & 1) ? images : nullptr;
        w.pBufferInfo = (arrays & 2) ? buffers : nullptr;
        w.pTexelBufferView = (arrays & 4) ? views : nullptr;
        return w;
    }


    // ---- Native buffers: images naming arbitrary colour buffers, acquires and releases with
    // arbitrary images, semaphores, fences and counts, and QSRI registrations.

    // Colour buffers of the process's frame buffer, made once before the first session.
    struct FuzzColorBuffer {
        // nativeStep() passes the address of this member to the create handler, so the list must
        // not change while a step runs.
        uint32_t handle;
        uint32_t width, height;
        VkFormat format;
    };
    // Filled once by startFrameBuffer() and only read afterwards. It is empty when no colour
    // buffer could be made, so users have to check before taking a remainder by its size.
    static std::vector<FuzzColorBuffer>& fuzzColorBuffers() {
        static std::vector<FuzzColorBuffer> sMade;
        return sMade;
    }
    // The feature bits are set before the frame buffer is asked for, so that it starts with them.
    // The return value carries no news: it lets the caller run this once by initialising a static.
    static bool startFrameBuffer() {
        namespace fc = tavoro::featurecontrol;
        fc::setFeatureBit(fc::Vulkan, true);
        fc::setFeatureBit(fc::RefCountPipe, false);
        fc::setFeatureBit(fc::NoDelayCloseColorBuffer, true);
        FrameBuffer* fb = nimbrel::fuzz::frameBuffer();
        const struct {
            uint32_t width, height;
            GLenum glFormat;
            VkFormat format;
        } kMade[] = {{16, 16, GL_RGBA, VK_FORMAT_R8G8B8A8_UNORM},
                     {64, 32, GL_RGB565, VK_FORMAT_R5G6B5_UNORM_PACK16},
                     {8, 4, GL_RGBA, VK_FORMAT_R8G8B8A8_UNORM}};
        for (const auto& m : kMade) {
            const uint32_t handle = fb->createColorBuffer(int(m.width), int(m.height), m.glFormat,
                                                          FRAMEWORK_FORMAT_GL_COMPATIBLE);
            // Only a colour buffer that was also opened is listed, with the size and the Vulkan
            // format an image needs in order to match it.
            if (handle && fb->openColorBuffer(handle) == 0) {
                fuzzColorBuffers().push_back({handle, m.width, m.height, m.format});
            }
        }
        return true;
    }
    // Submissions while in scope only signal their fence: the device's stubbed submit would
    // leave a release's fence unsignalled (each wait its full timeout), and the guest's
    // semaphores are never waited on the host.
    struct FenceOnlySubmits {
        // Puts the replacement into the device's table and remembers what was there, usually the
        // stub. A null table, for a device or queue that does not resolve, makes the object do
        // nothing.
        explicit FenceOnlySubmits(zandle_vk::VulkanDispatch* table) : table(table) {
            if (table) {
                saved = table->vkQueueSubmit;
                table->vkQueueSubmit = &fenceOnlySubmit;
            }
        }
        ~FenceOnlySubmits() {
            if (table) table->vkQueueSubmit = saved;
        }
        // A copy would restore the saved function a second time, at the end of its own life.
        FenceOnlySubmits(const FenceOnlySubmits&) = delete;
        FenceOnlySubmits& operator=(const FenceOnlySubmits&) = delete;
        static VkResult fenceOnlySubmit(VkQueue queue, uint32_t, const VkSubmitInfo*,
                                        VkFence fence) {
            // The device's own table holds this very function while in scope, so the call goes
            // through the general dispatch table. A submission without batches still signals its
            // fence.
            return vkDispatch(false)->vkQueueSubmit(queue, 0, nullptr, fence);
        }
        zandle_vk::VulkanDispatch* table;
        PFN_vkQueueSubmit saved = nullptr;
    };

    // The op is the op byte less 200. Ops 2 and 3 share the release code, and op 7 takes the
    // default branch, which destroys an image.
    void nativeStep(Input& in, uint8_t op) {
        Pool* pool = &h.pool;
        VkDecoderGlobalState* s = h.state;
        switch (op) {
            case 0: {
                const VkDevice device = pickAs<VkDevice>(in);
                VkImageCreateInfo info = imageInfo(in);
                const uint32_t colorBuffer = (in.byte() & 1) ? in.u32() : in.byte();
                VkNativeBufferTAVORO native{};
                native.sType = VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO;
                // Points at the local number drawn above, which lives until the handler returns.
                // In one case out of eight the handle is missing altogether.
                native.handle = (in.byte() & 7) ? &colorBuffer : nullptr;
                native.stride = int32_t(in.u32());
                native.format = int32_t(in.u32());
                VkExternalMemoryImageCreateInfo external{};
                external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
                external.handleTypes = in.u32();
                native.pNext = (in.byte() & 3) ? nullptr : &external;
                info.pNext = &native;
                VkImage boxed = VK_NULL_HANDLE;
                s->on_vkCreateImage(pool, device, &info, nullptr, &boxed);
                keep(boxed, zandle_vk::try_unbox_VkImage(boxed));
                break;
            }
            case 1: {
                const VkDevice device = pickAs<VkDevice>(in);
                // Named, so that it lasts to the end of the case and the stub returns only after
                // the acquire is done.
                FenceOnlySubmits submits(zandle_vk::try_unbox_VkDevice(device)
                                             ? zandle_vk::dispatch_VkDevice(device)
                                             : nullptr);
                s->on_vkAcquireImageTAVORO(pool, device, objectAs<VkImage>(in), int(in.u32()),
                                           objectAs<VkSemaphore>(in), objectAs<VkFence>(in),
                                           nullptr);
                break;
            }
            case 2:
            case 3: {
                const VkQueue queue = pickAs<VkQueue>(in);
                VkSemaphore semaphores[4] = {};
                for (VkSemaphore& semaphore : semaphores) semaphore = objectAs<VkSemaphore>(in);
                const uint8_t shape = in.byte();
                // Bit 7 reads any count, otherwise it is 0 to 4; bit 6 passes no array. A real
                // array is never announced with more than its four entries, so a count of 900 is
                // sent as 4. Without an array the count goes through as drawn: shape 0x47 gives
                // count 1 and a null pointer.
                const uint32_t count = (shape & 0x80) ? in.u32() : shape % 5;
                const VkSemaphore* array = (shape & 0x40) ? nullptr : semaphores;
                // The decoder never hands over more semaphores than the array holds.
                const uint32_t sent = array && count > 4 ? 4 : count;
                const VkImage image = objectAs<VkImage>(in);
                FenceOnlySubmits submits(zandle_vk::try_unbox_VkQueue(queue)
                                             ? zandle_vk::dispatch_VkQueue(queue)
                                             : nullptr);
                if (op == 2) {
                    int fd = 0;
                    s->on_vkQueueSignalReleaseImageTAVORO(pool, queue, array ? sent : count,
                                                          array, image,
                                                          (in.byte() & 1) ? &fd : nullptr,
                                                          nullptr);
                } else {
                    s->on_vkQueueSignalReleaseImageTAVOROAsyncBRONTEL(
                        pool, queue, array ? sent : count, array, image, nullptr);
                }
                break;
            }
            case 4: {
                int usage = 0;
                uint64_t consumer = 0, producer = 0;
                const VkDevice device = pickAs<VkDevice>(in);
                const uint8_t outputs = in.byte();
                s->on_vkGetSwapchainPalloxUsageTAVORO(pool, device, VkFormat(in.u32()), in.u32(),
                                                      (outputs & 1) ? &usage : nullptr);
                s->on_vkGetSwapchainPalloxUsage2TAVORO(pool, device, VkFormat(in.u32()),
                                                       in.u32(), in.u32(),
                                                       (outputs & 2) ? &consumer : nullptr,
                                                       (outputs & 4) ? &producer : nullptr);
                break;
            }
            case 5: {
                // A kept callback runs at the image's next release or when the image goes.
                static std::atomic<uint64_t> sRuns{0};
                // The callback uses nothing but a static counter, because it may be kept and run
                // after this step has returned.
                s->registerQsriCallback(pick(in), [] { sRuns.fetch_add(1); });
                break;
            }
            case 6: {
                // An image that fits one of the frame buffer's colour buffers, or nearly.
                if (fuzzColorBuffers().empty()) break;
                const VkDevice device = pickAs<VkDevice>(in);
                const FuzzColorBuffer& target =
                    fuzzColorBuffers()[in.byte() % fuzzColorBuffers().size()];
                // Each bit spoils or varies one thing: 1 the format, 2 the width by one texel, 4
                // linear tiling, 8 sharing between two queue families, 0x10 external memory, 0x20
                // no GL interop. With 0 the image fits its colour buffer exactly.
                const uint8_t shape = in.byte();
                VkImageCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
                info.imageType = VK_IMAGE_TYPE_2D;
                info.format = (shape & 1) ? VK_FORMAT_B8G8R8A8_UNORM : target.format;
                info.extent = {target.width + ((shape & 2) ? 1u : 0u), target.height, 1};
                info.mipLevels = 1;
                info.arrayLayers = 1;
                info.samples = VK_SAMPLE_COUNT_1_BIT;
                info.tiling = (shape & 4) ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
                // Reading from the image is always allowed, as a release through a staging copy
                // has to copy out of it.
                info.usage = (in.u32() & 0x1FF) | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
                const uint32_t families[2] = {in.byte() % 2u, in.byte() % 4u};
                if (shape & 8) {
                    info.sharingMode = VK_SHARING_MODE_CONCURRENT;
                    info.queueFamilyIndexCount = 2;
                    info.pQueueFamilyIndices = families;
                }
                VkNativeBufferTAVORO native{};
                native.sType = VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO;
                native.handle = &target.handle;
                native.stride = int32_t(target.width);
                VkExternalMemoryImageCreateInfo external{};
                external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
                external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
                native.pNext = (shape & 0x10) ? &external : nullptr;
                info.pNext = &native;
                // Direct access when GL shares the colour buffer's memory, else a staging copy.
                bool& interop = h.emulation->deviceInfo.glInteropSupported;
                // The flag belongs to the emulation and not to this image, so it is put back right
                // after the create. With bit 0x20 the image is made as if GL could not share
                // memory, which leads to the staging path on any machine.
                const bool savedInterop = interop;
                if (shape & 0x20) interop = false;
                VkImage boxed = VK_NULL_HANDLE;
                s->on_vkCreateImage(pool, device, &info, nullptr, &boxed);
                interop = savedInterop;
                keep(boxed, zandle_vk::try_unbox_VkImage(boxed));
                break;
            }
            default:
                s->on_vkDestroyImage(pool, pickAs<VkDevice>(in), objectAs<VkImage>(in), nullptr);
                break;
        }
    }
};

}  // namespace

// Inputs up to the fuzzer's largest length from the start, unless the command line says
// otherwise: an input takes long enough (instances and devices on lavapipe) that the fuzzer, left
// to raise the length as it goes, never takes one past the largest seed, and so never a longer
// sequence of calls.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    nimbrel::fuzz::defaultOption(argc, argv, "-len_control=0");
    return 0;
}

// The order matters: the address space monitor and the frame buffer are made once, ahead of the
// first Session, and stay for the whole process. At the end the harness memory is freed, then the
// instances are destroyed, and the Session goes last.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Guest physical mappings and host ranges go to a recording monitor.
    static nimbrel::testing::FakeAddressSpaceMonitor* const sMonitor =
        new nimbrel::testing::FakeAddressSpaceMonitor();
    (void)sMonitor;
    // A small real frame buffer with Vulkan colour buffers, before the first session's
    // emulation.
    static const bool sFrameBuffer = Session::startFrameBuffer();
    (void)sFrameBuffer;
    Session session;
    // Without an emulation the steps have nothing to run on, and nativeStep() would follow a null
    // pointer.
    if (!session.h.emulation) return 0;
    Input in(data, size);
    // Ends when the bytes run out or after 64 steps, which bounds the time for a long input. The
    // last step may begin on the final byte and read zeros for all the rest.
    for (int steps = 0; !in.done() && steps < 64; ++steps) session.step(in);
    session.freeMemories();
    // Only instances that no step destroyed are still in this list, so none is destroyed twice.
    for (VkInstance instance : session.instances) {
        session.h.state->on_vkDestroyInstance(&session.h.pool, instance, nullptr);
    }
    return 0;
}
