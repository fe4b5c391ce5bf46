/*
 * Checks which decoder-state hooks the structure transforms call, in what order and with which
 * pointers and counts, by running them on hand-built Vulkan structures against a recording state.
 * Each table case builds a structure tree, runs one or more transforms and returns the calls it
 * expects; the driving test empties the log first and compares it with that list afterwards. The
 * log is shared through static functions of the recording state, so each test resets it before its
 * transforms run. Two further tests cover a chain that loops and the transforms that must leave
 * memory untouched.
 */
#include "stream-servers/vulkan/codec/VulkanTransforms.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VkGuestLimits.h"
#include "tests/support/RecordingVkDecoderState.h"

namespace zandle_vk {
namespace {

using nimbrel::testing::RecordingVkDecoderState;
using HookCall = RecordingVkDecoderState::TransformHookCall;

// A structure of the type, zero but for its sType and pNext.
template <typename T>
T make(VkStructureType sType, const void* next = nullptr) {
    // Value-initialisation leaves counts at 0 and pointers null, so a transform finds only the
    // members a case sets afterwards.
    T s{};
    s.sType = sType;
    // Vulkan declares pNext as const void* in input structures and as void* in output ones such as
    // VkMemoryRequirements2. The C-style cast serves both, dropping const where the member needs
    // it.
    s.pNext = (decltype(s.pNext))next;
    return s;
}

constexpr auto kUnknownType = static_cast<VkStructureType>(0x7ead0001);

// What a case expects of one hook call: the hook, the structure (or memory term) it got with
// its count, and for the device-memory hooks the other four terms.
struct Expected {
    std::string hook;
    // Compared as an address, never read through. The comparison runs after the case's lambda has
    // returned, so structures whose addresses are expected are static in their cases, while roots
    // that appear in no expectation can be plain locals.
    const void* structures;
    uint32_t count = 1;
    // Empty means the other terms are not compared. memoryCall fills in all four, so a null term
    // is checked as well.
    std::vector<std::pair<const void*, uint32_t>> otherTerms = {};
};

// Builds the expectation for a device-memory hook. The memory term has its own count because a
// case may expect null with 0; the other terms derive theirs from the pointer. Passing only an
// offset, for example, yields {offset, 1} followed by three {null, 0} pairs.
Expected memoryCall(const char* hook, const void* memory, uint32_t memoryCount,
                    const void* offset = nullptr, const void* size = nullptr,
                    const void* typeIndex = nullptr, const void* typeBits = nullptr) {
    auto term = [](const void* p) { return std::make_pair(p, p ? 1u : 0u); };
    return {hook, memory, memoryCount, {term(offset), term(size), term(typeIndex), term(typeBits)}};
}

void expectCalls(const std::vector<Expected>& expected) {
    const std::vector<HookCall> calls = RecordingVkDecoderState::transformHookCalls();
    // Must come before the loop, which indexes both lists by the same i. A failed ASSERT returns
    // from this helper only, so the calling test goes on to its next case.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(calls[i].hook, expected[i].hook);
        EXPECT_EQ(calls[i].structures, expected[i].structures);
        EXPECT_EQ(calls[i].count, expected[i].count);
        if (expected[i].otherTerms.empty()) continue;
        for (size_t t = 0; t < 4; ++t) {
            // The recorded terms are shifted by one against the expected ones: the offset is
            // otherTerms[0] but memoryTerms[1], and the type bits are otherTerms[3] but
            // memoryTerms[4]. The memory term itself is checked through structures and count
            // above.
            EXPECT_EQ(calls[i].memoryTerms[t + 1], expected[i].otherTerms[t]) << "term " << t + 1;
        }
    }
}

struct TransformCase {
    const char* name;
    // Builds the structures, runs the transforms and returns the calls they must make.
    std::function<std::vector<Expected>(VkDecoderGlobalState*)> run;
};

const std::vector<TransformCase>& transformCases() {
    static const std::vector<TransformCase> cases = {
        {"a type the walk does not know ends the chain before a hooked structure",
         [](VkDecoderGlobalState* state) {
             static auto external = make<VkExternalMemoryImageCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr);
             // Placed between the root and the hooked structure, so a walk that merely skipped
             // this entry would reach external and record a call.
             static VkBaseInStructure unknown{kUnknownType,
                                              reinterpret_cast<VkBaseInStructure*>(&external)};
             auto info = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &unknown);
             transform_tohost_VkImageCreateInfo(state, &info);
             return std::vector<Expected>{};
         }},
        {"the same chain without it converts the hooked structure",
         [](VkDecoderGlobalState* state) {
             // The control for the case before: it shows that external does have a hook, so the
             // empty result there comes from the unknown entry.
             static auto external = make<VkExternalMemoryImageCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr);
             auto info = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &external);
             transform_tohost_VkImageCreateInfo(state, &info);
             return std::vector<Expected>{{"VkExternalMemoryImageCreateInfo_tohost", &external}};
         }},
        {"sparse binds reach the device-memory hook in element order after the chain",
         [](VkDecoderGlobalState* state) {
             // Vulkan does not list this structure as an extension of VkBindSparseInfo; it serves
             // here as a chained entry whose hook call can be told apart from those of the binds.
             static auto chained = make<VkExportMemoryAllocateInfo>(VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr);
             // Two buffers with three binds each give six memory calls, seven with the chained
             // structure. The expected order is row by row: binds[0][0] to binds[0][2], then
             // binds[1][0] to binds[1][2].
             static VkSparseMemoryBind binds[2][3] = {};
             static VkSparseBufferMemoryBindInfo bufferBinds[2] = {
                 {VK_NULL_HANDLE, 3, binds[0]}, {VK_NULL_HANDLE, 3, binds[1]}};
             auto info = make<VkBindSparseInfo>(VK_STRUCTURE_TYPE_BIND_SPARSE_INFO, &chained);
             info.bufferBindCount = 2;
             info.pBufferBinds = bufferBinds;
             transform_tohost_VkBindSparseInfo(state, &info);
             std::vector<Expected> expected{{"VkExportMemoryAllocateInfo_tohost", &chained}};
             for (auto& row : binds) {
                 for (auto& bind : row) {
                     // Each bind makes its own call with a count of 1 rather than one call per
                     // array. Only the memory and its offset are handed over; the bind's size is
                     // expected as a null term.
                     expected.push_back(memoryCall("VkDeviceMemory_tohost", &bind.memory, 1,
                                                   &bind.memoryOffset));
                 }
             }
             return expected;
         }},
        {"a keyed mutex without releases hands the hook a null array",
         [](VkDecoderGlobalState* state) {
             // Both the acquire and release arrays stay null with count 0. The hook is still
             // expected once, unlike an empty array of structures, which leads to no call.
             auto info = make<VkWin32KeyedMutexAcquireReleaseInfoKHR>(VK_STRUCTURE_TYPE_WIN32_KEYED_MUTEX_ACQUIRE_RELEASE_INFO_KHR);
             transform_fromhost_VkWin32KeyedMutexAcquireReleaseInfoKHR(state, &info);
             return std::vector<Expected>{memoryCall("VkDeviceMemory_fromhost", nullptr, 0)};
         }},
        {"memory requirements hand over their type bits",
         [](VkDecoderGlobalState* state) {
             // Static because the expected address is that of a field inside the root itself.
             static auto info = make<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2);
             transform_fromhost_VkMemoryRequirements2(state, &info);
             return std::vector<Expected>{
                 memoryCall("VkDeviceMemory_fromhost", nullptr, 0, nullptr, nullptr, nullptr,
                            &info.memoryRequirements.memoryTypeBits)};
         }},
        {"an unknown type in one subpass's chain leaves the rest of that chain only",
         [](VkDecoderGlobalState* state) {
             static auto own = make<VkExternalMemoryBufferCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
             static auto hidden = make<VkExternalMemoryImageCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
             // Hides a hooked structure behind an unknown type in the first subpass's chain. A
             // call for hidden would mean the walk went past it; a missing call for second would
             // mean the stop spread to the next subpass.
             static VkBaseInStructure unknown{kUnknownType,
                                              reinterpret_cast<VkBaseInStructure*>(&hidden)};
             static auto second = make<VkExportMemoryAllocateInfo>(VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO);
             // The array holds copies of what make returns, but their pNext values point at the
             // statics above and so remain valid.
             static VkSubpassDescription2 subpasses[2] = {
                 make<VkSubpassDescription2>(VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2, &unknown),
                 make<VkSubpassDescription2>(VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2, &second)};
             auto info = make<VkRenderPassCreateInfo2>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2, &own);
             info.subpassCount = 2;
             info.pSubpasses = subpasses;
             transform_tohost_VkRenderPassCreateInfo2(state, &info);
             // The root's own chain comes first, then the subpasses in array order.
             return std::vector<Expected>{{"VkExternalMemoryBufferCreateInfo_tohost", &own},
                                          {"VkExportMemoryAllocateInfo_tohost", &second}};
         }},
        {"hooked structures under the image, buffer, allocation and image-format roots",
         [](VkDecoderGlobalState* state) {
             // Five separate roots run one after another without a reset, so their calls add up in
             // one log in the order of the transforms.
             static auto imageExternal = make<VkExternalMemoryImageCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
             auto image = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &imageExternal);
             transform_tohost_VkImageCreateInfo(state, &image);
             static auto bufferExternal = make<VkExternalMemoryBufferCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
             auto buffer = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, &bufferExternal);
             transform_tohost_VkBufferCreateInfo(state, &buffer);
             static auto exported = make<VkExportMemoryAllocateInfo>(VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO);
             // The only static root here, since the address of its memoryTypeIndex is part of the
             // expectation.
             static auto allocate = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exported);
             transform_tohost_VkMemoryAllocateInfo(state, &allocate);
             static auto formatExternal = make<VkPhysicalDeviceExternalImageFormatInfo>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO);
             auto format = make<VkPhysicalDeviceImageFormatInfo2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2, &formatExternal);
             transform_tohost_VkPhysicalDeviceImageFormatInfo2(state, &format);
             static auto propsExternal = make<VkExternalImageFormatProperties>(VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES);
             auto props = make<VkImageFormatProperties2>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2, &propsExternal);
             transform_fromhost_VkImageFormatProperties2(state, &props);
             // For the allocation the memory hook comes before the chained structure, the reverse
             // of the sparse-bind case, where the chain goes first. The last chained structure
             // produces two calls: one for itself, then one for the properties nested in it.
             return std::vector<Expected>{
                 {"VkExternalMemoryImageCreateInfo_tohost", &imageExternal},
                 {"VkExternalMemoryBufferCreateInfo_tohost", &bufferExternal},
                 memoryCall("VkDeviceMemory_tohost", nullptr, 0, nullptr, nullptr,
                            &allocate.memoryTypeIndex),
                 {"VkExportMemoryAllocateInfo_tohost", &exported},
                 {"VkPhysicalDeviceExternalImageFormatInfo_tohost", &formatExternal},
                 {"VkExternalImageFormatProperties_fromhost", &propsExternal},
                 {"VkExternalMemoryProperties_fromhost", &propsExternal.externalMemoryProperties}};
         }},
        {"a device image requirement runs the image-create hook, then the create info's chain",
         [](VkDecoderGlobalState* state) {
             static auto external = make<VkExternalMemoryImageCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
             // Reached through pCreateInfo, the image create info gets a hook call of its own.
             // Transforming a VkImageCreateInfo directly, as earlier cases do, records only its
             // chain.
             static auto image = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &external);
             auto info = make<VkDeviceImageMemoryRequirementsKHR>(VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS_KHR);
             info.pCreateInfo = &image;
             transform_tohost_VkDeviceImageMemoryRequirementsKHR(state, &info);
             return std::vector<Expected>{{"VkImageCreateInfo_tohost", &image},
                                          {"VkExternalMemoryImageCreateInfo_tohost", &external}};
         }},
        {"the chain of a geometry union is walked once",
         [](VkDecoderGlobalState* state) {
             static auto chained = make<VkExternalMemoryBufferCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
             static auto geometry = make<VkAccelerationStructureGeometryKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR);
             // The members of this union all begin with sType and pNext, so they share one chain
             // pointer. Visiting each member's chain would repeat the hook. geometryType stays 0,
             // which is the triangles value.
             geometry.geometry.triangles = make<VkAccelerationStructureGeometryTrianglesDataKHR>(
                 VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR, &chained);
             transform_tohost_VkAccelerationStructureGeometryKHR(state, &geometry);
             auto build = make<VkAccelerationStructureBuildGeometryInfoKHR>(VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR);
             build.geometryCount = 1;
             build.pGeometries = &geometry;
             transform_tohost_VkAccelerationStructureBuildGeometryInfoKHR(state, &build);
             // One call from transforming the geometry directly and one from reaching it through
             // pGeometries.
             return std::vector<Expected>{{"VkExternalMemoryBufferCreateInfo_tohost", &chained},
                                          {"VkExternalMemoryBufferCreateInfo_tohost", &chained}};
         }},
        {"null members and empty arrays visit nothing",
         [](VkDecoderGlobalState* state) {
             auto instance = make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
             transform_tohost_VkInstanceCreateInfo(state, &instance);
             auto pipeline = make<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
             // A nonzero count with pStages still null: the null pointer has to win over the
             // count.
             pipeline.stageCount = 3;
             transform_tohost_VkGraphicsPipelineCreateInfo(state, &pipeline);
             static VkSparseMemoryBind bind{};
             // The opposite mix: a valid pointer with a bind count of 0. Reading the element would
             // show up as a VkDeviceMemory_tohost call.
             VkSparseBufferMemoryBindInfo none{VK_NULL_HANDLE, 0, &bind};
             transform_tohost_VkSparseBufferMemoryBindInfo(state, &none);
             return std::vector<Expected>{};
         }},
    };
    return cases;
}

TEST(VulkanTransforms, HookCalls) {
    for (const auto& c : transformCases()) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case recorded, as the whole log is compared, not just its tail.
        RecordingVkDecoderState::reset();
        const std::vector<Expected> expected = c.run(VkDecoderGlobalState::get());
        expectCalls(expected);
    }
    RecordingVkDecoderState::reset();
}

// The walk goes no further than a valid chain can (readers refuse longer ones): a chain that
// comes back on itself ends.
TEST(VulkanTransforms, ChainWalksEndAtTheKnownTypeCount) {
    RecordingVkDecoderState::reset();
    // Locals are enough here, because only the number of calls is checked and no address is
    // compared later.
    auto first = make<VkExternalMemoryImageCreateInfo>(
        VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
    auto second = make<VkImageFormatListCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO,
                                                     &first);
    // Closes the loop: first leads to second and second back to first, so no null pNext ever ends
    // the walk.
    first.pNext = &second;
    transform_tohost_extension_struct(VkDecoderGlobalState::get(), &first);
    // Only first has a hook call to record, so every other step counts. With a limit of 4 the walk
    // would visit first, second, first, second and make 2 calls.
    EXPECT_EQ(RecordingVkDecoderState::transformHookCalls().size(),
              size_t{kMaxExtensionChainLength} / 2);
    RecordingVkDecoderState::reset();
}

// Empty transforms read nothing: each runs, in both directions, on a structure in a page that
// cannot be read.
TEST(VulkanTransforms, EmptyTransformsTouchNothing) {
    const long page = sysconf(_SC_PAGESIZE);
    // With PROT_NONE a read or a write in the page faults and ends the test process, so getting
    // through the list is itself the check.
    void* blocked = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(blocked, MAP_FAILED);
    RecordingVkDecoderState::reset();
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    size_t ran = 0;
// Runs both directions for one type and counts the type once. The compile-time size limit keeps
// the structure within a 4096-byte page, so that an access to any of its members lands in the
// blocked mapping.
#define NIMBREL_RUN_EMPTY_TRANSFORMS(T)                                   \
    static_assert(sizeof(T) <= 4096);                                     \
    transform_tohost_##T(state, static_cast<T*>(blocked));                \
    transform_fromhost_##T(state, static_cast<T*>(blocked));              \
    ++ran;
    NIMBREL_VK_EMPTY_TRANSFORM_TYPES(NIMBREL_RUN_EMPTY_TRANSFORMS)
#undef NIMBREL_RUN_EMPTY_TRANSFORMS
    EXPECT_EQ(ran, 111u);
    // A hook could be handed the pointer without reading through it, which would not fault, so the
    // log is checked too.
    EXPECT_TRUE(RecordingVkDecoderState::transformHookCalls().empty());
    munmap(blocked, page);
}

}  // namespace
}  // namespace zandle_vk
