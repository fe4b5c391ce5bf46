/*
 * Checks the deep copies from two sides. Small hand-built cases run against an allocator that
 * records each request, so they can assert exact sizes, order and pointers. A round trip then
 * covers each structure in the tables: it is filled, written and read back, the reader's tree is
 * copied, the tree's memory is overwritten and released, and the copy must write the same bytes
 * again. Two further tests cover an allocator without memory and chains beyond the length limit.
 */
#include "stream-servers/vulkan/codec/VulkanDeepcopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/codec/VkExtensionStructs.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopyTable.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingFill.h"
#include "tests/support/MemoryIOStream.h"

namespace zandle_vk {
namespace {

using tavoro::base::BumpPool;
// Passed as the root, this leaves a structure's own sType to decide how its chain is read; any
// other root given by the caller is kept.
constexpr VkStructureType kRoot = VK_STRUCTURE_TYPE_MAX_ENUM;
// A value the size table does not carry, so the chain walk must step over it and follow its pNext.
constexpr auto kUnknownType = static_cast<VkStructureType>(0x7ead0001);
// One number with two meanings: a color buffer import under root 5, fragment density map features
// under the other roots used here.
constexpr auto kFragmentDensityOrImport = static_cast<VkStructureType>(1000218000);

// A pool that records the size of every request, and can be made to have nothing.
class RecordingAllocator final : public tavoro::base::Allocator {
public:
    void* alloc(size_t size) override {
        // Recorded before the emptiness check, so a request that gets null is listed too. The list
        // keeps the order of the requests, which some cases compare exactly.
        sizes.push_back(size);
        return empty ? nullptr : pool.alloc(size);
    }
    std::vector<size_t> sizes;
    bool empty = false;
    BumpPool pool;
};

// A structure of the type, zero but for its sType and pNext.
template <typename T>
T make(VkStructureType sType, const void* next = nullptr) {
    T s{};
    s.sType = sType;
    // The cast adapts to the member's own type, since pNext is const void* in some structures,
    // void* in others and a typed pointer in the VkBase ones.
    s.pNext = (decltype(s.pNext))next;
    return s;
}

struct DeepcopyCase {
    const char* name;
    std::function<void(RecordingAllocator&)> run;
};

// Built once and shared. The cases keep no state of their own: what they need is made inside the
// lambda, and the allocator comes from the caller.
const std::vector<DeepcopyCase>& deepcopyCases() {
    static const std::vector<DeepcopyCase> cases = {
        {"a null chain, or one of unknown types only, gives null and allocates nothing",
         [](RecordingAllocator& a) {
             auto unknown = make<VkBaseInStructure>(kUnknownType);
             for (const void* chain : {static_cast<const void*>(nullptr),
                                       static_cast<const void*>(&unknown)}) {
                 auto from = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, chain);
                 // Left uninitialised, so a pNext of null below must have been written by the
                 // copy.
                 VkImageCreateInfo to;
                 deepcopy_VkImageCreateInfo(&a, kRoot, &from, &to);
                 EXPECT_EQ(to.pNext, nullptr);
             }
             EXPECT_TRUE(a.sizes.empty());
         }},
        {"a chain A, unknown, B is copied as A then B",
         [](RecordingAllocator& a) {
             const VkFormat formats[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
             auto b = make<VkImageFormatListCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
             b.viewFormatCount = 2;
             b.pViewFormats = formats;
             // Sits between two known structures, which makes the walk go on past it: the source
             // chain is first, unknown, b, and the copy has to link first straight to b.
             auto unknown = make<VkBaseInStructure>(kUnknownType, &b);
             auto first = make<VkExternalMemoryImageCreateInfo>(
                 VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, &unknown);
             first.handleTypes = 0x400;
             auto from = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &first);
             VkImageCreateInfo to;
             deepcopy_VkImageCreateInfo(&a, kRoot, &from, &to);
             auto* a2 = static_cast<const VkExternalMemoryImageCreateInfo*>(to.pNext);
             ASSERT_NE(a2, nullptr);
             EXPECT_NE(a2, &first);
             EXPECT_EQ(a2->sType, VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
             EXPECT_EQ(a2->handleTypes, 0x400u);
             auto* b2 = static_cast<const VkImageFormatListCreateInfo*>(a2->pNext);
             ASSERT_NE(b2, nullptr);
             EXPECT_NE(b2, &b);
             EXPECT_EQ(b2->sType, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
             EXPECT_EQ(b2->pNext, nullptr);
             ASSERT_EQ(b2->viewFormatCount, 2u);
             EXPECT_NE(b2->pViewFormats, formats);
             EXPECT_EQ(b2->pViewFormats[1], VK_FORMAT_R8G8B8A8_SRGB);
             // The order shows the recursion: memory for the first structure, then for b while the
             // first one's pNext is being copied, then for b's format array. The unknown structure
             // causes no request.
             EXPECT_EQ(a.sizes, (std::vector<size_t>{sizeof(first), sizeof(b), sizeof(formats)}));
         }},
        {"the root type decides what 1000218000 is: an import at root 5, features elsewhere",
         [](RecordingAllocator& a) {
             auto import = make<VkImportColorBufferInfoBRONTEL>(kFragmentDensityOrImport);
             import.colorBuffer = 77;
             auto allocate = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &import);
             VkMemoryAllocateInfo allocateCopy;
             deepcopy_VkMemoryAllocateInfo(&a, kRoot, &allocate, &allocateCopy);
             auto* importCopy = static_cast<const VkImportColorBufferInfoBRONTEL*>(allocateCopy.pNext);
             ASSERT_NE(importCopy, nullptr);
             EXPECT_EQ(importCopy->sType, kFragmentDensityOrImport);
             EXPECT_EQ(importCopy->colorBuffer, 77u);
             // The allocate info has nothing else to copy, so the last request is the chained
             // structure. Its size tells which of the two types the copy took it for.
             EXPECT_EQ(a.sizes.back(), sizeof(VkImportColorBufferInfoBRONTEL));

             // The same sType as the import above, this time under a device create info, so it has
             // to be copied as the larger features structure.
             auto features = make<VkPhysicalDeviceFragmentDensityMapFeaturesEXT>(kFragmentDensityOrImport);
             features.fragmentDensityMapNonSubsampledImages = VK_TRUE;
             auto device = make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features);
             VkDeviceCreateInfo deviceCopy;
             deepcopy_VkDeviceCreateInfo(&a, kRoot, &device, &deviceCopy);
             auto* featuresCopy =
                 static_cast<const VkPhysicalDeviceFragmentDensityMapFeaturesEXT*>(deviceCopy.pNext);
             ASSERT_NE(featuresCopy, nullptr);
             EXPECT_EQ(featuresCopy->fragmentDensityMapNonSubsampledImages, VK_TRUE);
             EXPECT_EQ(a.sizes.back(), sizeof(VkPhysicalDeviceFragmentDensityMapFeaturesEXT));

             // The image create info's own type (14) is the root of its chain; a root the
             // caller names is kept.
             auto image = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &features);
             VkImageCreateInfo imageCopy;
             deepcopy_VkImageCreateInfo(&a, kRoot, &image, &imageCopy);
             EXPECT_EQ(a.sizes.back(), sizeof(VkPhysicalDeviceFragmentDensityMapFeaturesEXT));
             // The same source chain as the call before, but with root 5 named by the caller, so
             // the request shrinks from the features size to the import size. Reading the features
             // as an import stays inside the source because the import is the smaller of the two.
             deepcopy_VkImageCreateInfo(&a, VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &image, &imageCopy);
             EXPECT_EQ(a.sizes.back(), sizeof(VkImportColorBufferInfoBRONTEL));
         }},
        {"string arrays: empty, missing and with a null element",
         [](RecordingAllocator& a) {
             const char* layers[1] = {"layer"};
             const char* extensions[2] = {"VK_KHR_surface", nullptr};
             auto from = make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
             // The array is set while its count stays 0. String arrays give null in that case,
             // unlike the plain arrays tested further down.
             from.ppEnabledLayerNames = layers;
             VkInstanceCreateInfo to;
             deepcopy_VkInstanceCreateInfo(&a, kRoot, &from, &to);
             EXPECT_EQ(to.ppEnabledLayerNames, nullptr);
             EXPECT_EQ(to.enabledLayerCount, 0u);
             from.ppEnabledLayerNames = nullptr;
             from.enabledLayerCount = 2;
             deepcopy_VkInstanceCreateInfo(&a, kRoot, &from, &to);
             EXPECT_EQ(to.ppEnabledLayerNames, nullptr);
             // The count is copied as it stands even though the array is null, so a consumer of
             // the copy sees the same pair as in the source.
             EXPECT_EQ(to.enabledLayerCount, 2u);
             from.enabledLayerCount = 0;
             from.enabledExtensionCount = 2;
             from.ppEnabledExtensionNames = extensions;
             deepcopy_VkInstanceCreateInfo(&a, kRoot, &from, &to);
             ASSERT_NE(to.ppEnabledExtensionNames, nullptr);
             EXPECT_STREQ(to.ppEnabledExtensionNames[0], "VK_KHR_surface");
             EXPECT_NE(to.ppEnabledExtensionNames[0], extensions[0]);
             // A null element keeps its place in the copied array, so the elements around it do
             // not shift.
             EXPECT_EQ(to.ppEnabledExtensionNames[1], nullptr);
         }},
        {"a sample mask is one word up to 32 samples and two for 64",
         [](RecordingAllocator& a) {
             const VkSampleMask mask[2] = {0x12345678, 0x9abcdef0};
             // The mask holds one 32-bit word for each 32 samples, rounded up: 1 and 32 samples
             // need one word, 64 need two.
             for (auto [samples, words] : {std::pair{VK_SAMPLE_COUNT_1_BIT, 1u},
                                           std::pair{VK_SAMPLE_COUNT_32_BIT, 1u},
                                           std::pair{VK_SAMPLE_COUNT_64_BIT, 2u}}) {
                 auto from = make<VkPipelineMultisampleStateCreateInfo>(
                     VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
                 from.rasterizationSamples = samples;
                 from.pSampleMask = mask;
                 VkPipelineMultisampleStateCreateInfo to;
                 // The allocator is shared by the three rounds, so earlier requests are dropped
                 // before the exact comparison.
                 a.sizes.clear();
                 deepcopy_VkPipelineMultisampleStateCreateInfo(&a, kRoot, &from, &to);
                 EXPECT_EQ(a.sizes, std::vector<size_t>{4 * words}) << samples;
                 EXPECT_EQ(std::memcmp(to.pSampleMask, mask, 4 * words), 0);
             }
         }},
        {"code of 10 bytes copies 8; a 3-character string takes 4",
         [](RecordingAllocator& a) {
             const uint32_t code[3] = {0x07230203, 0x00010000, 0xffffffff};
             auto module = make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
             // Code is copied in whole words: 10 / 4 = 2 words, so 8 bytes are requested and the
             // third word stays behind, while codeSize itself keeps the value 10.
             module.codeSize = 10;
             module.pCode = code;
             VkShaderModuleCreateInfo moduleCopy;
             deepcopy_VkShaderModuleCreateInfo(&a, kRoot, &module, &moduleCopy);
             EXPECT_EQ(a.sizes, std::vector<size_t>{8});
             EXPECT_EQ(moduleCopy.codeSize, 10u);
             EXPECT_EQ(moduleCopy.pCode[1], code[1]);

             auto app = make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
             app.pApplicationName = "abc";
             VkApplicationInfo appCopy;
             a.sizes.clear();
             deepcopy_VkApplicationInfo(&a, kRoot, &app, &appCopy);
             // Three characters and the NUL. The missing engine name stays null and adds no
             // request.
             EXPECT_EQ(a.sizes, std::vector<size_t>{4});
             EXPECT_STREQ(appCopy.pApplicationName, "abc");
             EXPECT_EQ(appCopy.pEngineName, nullptr);
         }},
        {"user data is one fresh byte; callbacks and unions keep their bytes",
         [](RecordingAllocator& a) {
             // The structure does not say how long user data is, so the copy takes just the first
             // byte; the second one here shows that no more is requested.
             uint8_t userData[2] = {0x5a, 0x6b};
             auto messenger = make<VkDebugUtilsMessengerCreateInfoEXT>(
                 VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
             messenger.pUserData = userData;
             // A made-up address that is only compared. Function pointers are carried over as
             // values, and nothing here calls it.
             messenger.pfnUserCallback =
                 reinterpret_cast<PFN_vkDebugUtilsMessengerCallbackEXT>(uintptr_t{0x1000});
             VkDebugUtilsMessengerCreateInfoEXT messengerCopy;
             deepcopy_VkDebugUtilsMessengerCreateInfoEXT(&a, kRoot, &messenger, &messengerCopy);
             EXPECT_EQ(a.sizes, std::vector<size_t>{1});
             EXPECT_NE(messengerCopy.pUserData, messenger.pUserData);
             EXPECT_EQ(*static_cast<uint8_t*>(messengerCopy.pUserData), 0x5a);
             EXPECT_EQ(messengerCopy.pfnUserCallback, messenger.pfnUserCallback);

             VkClearValue clears[2];
             // The same byte throughout fills the clear values whichever union member is looked
             // at, so the memcmp below checks the raw bytes.
             std::memset(clears, 0x3c, sizeof(clears));
             auto begin = make<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
             begin.clearValueCount = 2;
             begin.pClearValues = clears;
             VkRenderPassBeginInfo beginCopy;
             a.sizes.clear();
             deepcopy_VkRenderPassBeginInfo(&a, kRoot, &begin, &beginCopy);
             EXPECT_EQ(a.sizes, std::vector<size_t>{sizeof(clears)});
             EXPECT_EQ(std::memcmp(beginCopy.pClearValues, clears, sizeof(clears)), 0);

             auto triangles = make<VkAccelerationStructureGeometryTrianglesDataKHR>(
                 VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR);
             // Another made-up address. The union is copied as a value and the host address is not
             // followed, hence no request at all and an equal pointer.
             triangles.vertexData.hostAddress = reinterpret_cast<const void*>(uintptr_t{0x2000});
             VkAccelerationStructureGeometryTrianglesDataKHR trianglesCopy;
             a.sizes.clear();
             deepcopy_VkAccelerationStructureGeometryTrianglesDataKHR(&a, kRoot, &triangles,
                                                                       &trianglesCopy);
             EXPECT_TRUE(a.sizes.empty());
             EXPECT_EQ(trianglesCopy.vertexData.hostAddress, triangles.vertexData.hostAddress);
         }},
        {"arrays: a zero count with storage, a null array with a count",
         [](RecordingAllocator& a) {
             const uint32_t families[1] = {0};
             auto from = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
             from.pQueueFamilyIndices = families;
             VkImageCreateInfo to;
             deepcopy_VkImageCreateInfo(&a, kRoot, &from, &to);
             // A non-null array with count 0 still makes a request, of 0 bytes. The pool answers
             // it with a non-null pointer, so the copy stays non-null without pointing at the
             // source.
             EXPECT_EQ(a.sizes, std::vector<size_t>{0});
             EXPECT_NE(to.pQueueFamilyIndices, nullptr);
             EXPECT_NE(to.pQueueFamilyIndices, families);
             from.pQueueFamilyIndices = nullptr;
             from.queueFamilyIndexCount = 3;
             deepcopy_VkImageCreateInfo(&a, kRoot, &from, &to);
             EXPECT_EQ(to.pQueueFamilyIndices, nullptr);
             EXPECT_EQ(to.queueFamilyIndexCount, 3u);
         }},
        {"the dispatcher copies nothing from null",
         [](RecordingAllocator& a) {
             uint8_t to[64];
             // A known pattern over the whole target, so that a write of even one differing byte
             // shows.
             std::memset(to, 0xab, sizeof(to));
             deepcopy_extension_struct(&a, kRoot, nullptr, to);
             for (uint8_t byte : to) EXPECT_EQ(byte, 0xab);
             EXPECT_TRUE(a.sizes.empty());
         }},
    };
    return cases;
}

TEST(VulkanDeepcopy, EdgeCases) {
    for (const auto& c : deepcopyCases()) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so the recorded sizes start empty. A failed ASSERT inside a case
        // leaves only its lambda, and the remaining cases still run.
        RecordingAllocator allocator;
        c.run(allocator);
    }
}

TEST(VulkanDeepcopyDeathTest, AnAllocatorWithNothingEndsTheProcessWithTheSize) {
    RecordingAllocator allocator;
    allocator.empty = true;
    auto from = make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    // Six characters and the NUL make the 7 bytes that the message must name. The other pointers
    // are null, so this is the single request.
    from.pEngineName = "engine";
    VkApplicationInfo to;
    EXPECT_DEATH(deepcopy_VkApplicationInfo(&allocator, kRoot, &from, &to),
                 "the allocator has no 7 bytes");
}

// A chain longer than the number of known types (readers refuse such input) is cut there with
// a line, however long it is.
TEST(VulkanDeepcopy, ChainsStopAtTheKnownTypeCount) {
    // The limit itself, one more, and far more. Each copied structure nests another call, so
    // without the cut the longest chain would drive the recursion 100000 levels deep.
    for (size_t length : {size_t{kMaxExtensionChainLength}, size_t{kMaxExtensionChainLength} + 1,
                          size_t{100000}}) {
        SCOPED_TRACE(length);
        std::vector<VkExternalMemoryImageCreateInfo> chain(
            length, make<VkExternalMemoryImageCreateInfo>(
                        VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO));
        // Linked only after the vector has its final size, since growth would move the elements
        // and leave the pointers behind. The last pNext stays null and ends the chain.
        for (size_t i = 0; i + 1 < length; ++i) chain[i].pNext = &chain[i + 1];
        auto from = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, chain.data());
        VkImageCreateInfo to;
        BumpPool pool;
        ::testing::internal::CaptureStderr();
        deepcopy_VkImageCreateInfo(&pool, kRoot, &from, &to);
        const std::string log = ::testing::internal::GetCapturedStderr();
        size_t copied = 0;
        for (const void* p = to.pNext; p; p = static_cast<const VkBaseInStructure*>(p)->pNext) {
            ++copied;
        }
        EXPECT_EQ(copied, std::min<size_t>(length, kMaxExtensionChainLength));
        // Compared as two conditions, so a chain of exactly the limit must log nothing and a
        // longer one must log the line.
        EXPECT_EQ(log.find("extension chain goes on past") != std::string::npos,
                  length > kMaxExtensionChainLength);
    }
}

// ---- Every structure against the stream readers.

namespace fc = tavoro::featurecontrol;

std::vector<uint8_t> written(const std::function<void(VulkanStream*)>& write) {
    nimbrel::testing::MemoryIOStream connection;
    // Turns each feature off while the stream exists, so the encoding does not depend on what
    // other tests switched on. The inner block ends the stream before the override is removed.
    fc::installEnabledOverride([](fc::Feature) { return false; });
    std::vector<uint8_t> out;
    {
        VulkanStream stream(&connection);
        write(&stream);
        // Hands over what the stream still holds, so it must come before connection.written is
        // read.
        stream.commitWrite();
        EXPECT_FALSE(stream.failed()) << stream.failureName();
        out.assign(connection.written.begin(), connection.written.end());
    }
    fc::installEnabledOverride({});
    return out;
}

// Each structure, with a chain of two chained structures where it has one, is filled, written
// and read back: the deep copy of the reader's tree, made before the reader's pool is filled
// with other bytes and released, writes the same bytes. So the copy holds every member the
// encoding carries, and nothing of it leads into the source.
TEST(VulkanDeepcopyOracle, EveryStructureCopiesTheReadersTree) {
    using testing::structCodecs;
    using testing::structDeepcopies;
    const auto& codecs = structCodecs();
    const auto& copies = structDeepcopies();
    // A fixed number, so a structure added to or dropped from the tables has to be acknowledged
    // here.
    ASSERT_EQ(codecs.size(), 646u);
    ASSERT_EQ(copies.size(), codecs.size());
    std::vector<size_t> chained;
    for (size_t i = 0; i < codecs.size(); ++i) {
        // The same index is used in both tables below, so they must agree in order as well as in
        // length.
        ASSERT_STREQ(codecs[i].name, copies[i].name);
        if (!codecs[i].hasStype) continue;
        // Storage in 64-bit words gives the structure 8-byte alignment; the size is rounded up, so
        // 20 bytes take 3 words.
        std::vector<uint64_t> probe((codecs[i].size + 7) / 8);
        testing::Filler filler(1);
        codecs[i].fill(filler, probe.data());
        const uint32_t sType = extension_struct_type(probe.data());
        // Keeps the structures that the size table carries in a chain. The three fragment density
        // map values are left out because their type changes with the root, so they do not fit
        // under each structure tried below.
        if (extension_struct_size_of_type(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, sType) &&
            !(sType >= 1000218000 && sType <= 1000218002)) {
            chained.push_back(i);
        }
    }
    // Guards the filter: with few or no candidates the loop below would test hardly any chains.
    ASSERT_GT(chained.size(), 300u);
    size_t chainsCopied = 0;
    for (size_t i = 0; i < codecs.size(); ++i) {
        const auto& codec = codecs[i];
        SCOPED_TRACE(codec.name);
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            testing::Filler filler(seed);
            std::vector<uint64_t> value((codec.size + 7) / 8);
            codec.fill(filler, value.data());
            // Growing the outer vector moves the inner ones but not their heap buffers, so the
            // pNext pointers already set into them stay valid.
            std::vector<std::vector<uint64_t>> links;
            if (codec.hasStype) {
                void* tail = value.data();
                for (size_t k = 0; k < 2; ++k) {
                    // Picks two neighbours in the candidate list and shifts them with structure
                    // and seed: for i = 3 and seed 1 the indices are 43 and 44, for seed 2 they
                    // are 80 and 81. The modulo wraps at the end of the list.
                    const auto& link = codecs[chained[(i * 2 + k + seed * 37) % chained.size()]];
                    links.emplace_back((link.size + 7) / 8);
                    link.fill(filler, links.back().data());
                    // Set after both structures are filled, because filling writes into the same
                    // storage and could replace the link.
                    static_cast<VkBaseOutStructure*>(tail)->pNext =
                        static_cast<VkBaseOutStructure*>(static_cast<void*>(links.back().data()));
                    tail = links.back().data();
                }
            }
            const std::vector<uint8_t> first =
                written([&](VulkanStream* s) { codec.marshal(s, value.data()); });

            std::vector<uint64_t> copy((codec.size + 7) / 8);
            // Declared outside the inner block so that the copy's memory outlives the reader and
            // its pool.
            BumpPool pool;
            {
                auto in = std::make_unique<VulkanMemReadingStream>(
                    const_cast<uint8_t*>(first.data()), first.size());
                std::vector<uint64_t> tree((codec.size + 7) / 8);
                codec.unmarshal(in.get(), tree.data());
                ASSERT_FALSE(in->failed()) << in->failureName();
                copies[i].copy(&pool, kRoot, tree.data(), copy.data());
                // Overwrite the source: the root, then the pool with another structure's tree.
                std::memset(tree.data(), 0xa5, tree.size() * 8);
                // Seeds 1001 to 1004 never coincide with the seeds 1 to 4 used for the value, so
                // the overwriting data comes from a different fill.
                testing::Filler other(seed + 1000);
                std::vector<uint64_t> otherValue((codec.size + 7) / 8);
                codec.fill(other, otherValue.data());
                std::vector<uint8_t> otherBytes =
                    written([&](VulkanStream* s) { codec.marshal(s, otherValue.data()); });
                // Clearing the pool first lets the second read use its memory again. A pointer in
                // the copy that still led into the first tree would then meet other bytes, or
                // released memory once the block ends.
                in->clearPool();
                in->setBuf(otherBytes.data(), otherBytes.size());
                codec.unmarshal(in.get(), tree.data());
            }
            if (codec.hasStype && static_cast<VkBaseOutStructure*>(
                                      static_cast<void*>(copy.data()))->pNext) {
                ++chainsCopied;
            }
            const std::vector<uint8_t> again =
                written([&](VulkanStream* s) { codec.marshal(s, copy.data()); });
            // The first bytes were written from the filled value and these from the copy after the
            // reader is gone, so a lost member, a cut chain or a shared pointer appears as a
            // difference.
            ASSERT_EQ(again, first) << "seed " << seed;
        }
    }
    // Four seeds for more than 400 structures, so the result above cannot come from copies that
    // had no chain.
    EXPECT_GT(chainsCopied, 4u * 400);
}

}  // namespace
}  // namespace zandle_vk
