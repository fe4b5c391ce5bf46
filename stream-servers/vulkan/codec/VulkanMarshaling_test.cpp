/*
 * Checks the Vulkan structure codec at the level of bytes: writers against recorded vectors,
 * readers against the same vectors, and both against hand-built guest input, extension chains and
 * filled structures. Writers run through written(), which gives back what a VulkanStream committed
 * to an in-memory connection; readers run on a VulkanMemReadingStream over such bytes. The golden
 * tests join two maps by name, golden() parsed from a text file and cases() built from static
 * structures, so a vector and its case have to be added together. Feature bits come from an
 * override that FeatureBits installs, and it has to be in place before a stream is built. What a
 * reader's pointer members refer to lives in its stream's pool, so the checks that follow such
 * pointers run while that stream is alive.
 */
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VulkanHandleMapping.h"
#include "stream-servers/vulkan/codec/VkExtensionStructs.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingFill.h"
#include "tests/support/MemoryIOStream.h"

namespace zandle_vk {
namespace {

namespace fc = tavoro::featurecontrol;
// The root type given to a codec that is called directly. It is the undecided root: a structure
// that has an sType then uses its own as the root for its chain, which is how a test picks a root
// by the sType it puts in the bytes.
constexpr VkStructureType kRoot = VK_STRUCTURE_TYPE_MAX_ENUM;

// Streams built while this is alive have the given feature bits.
class FeatureBits {
public:
    // Bit 1 answers for null optional strings, bit 2 for ignored handles and bit 4 for the
    // Float16Int8 member; any other feature reads as off. So bits 3 turns on the first two and
    // leaves Float16Int8 off. The lambda holds bits by value because it stays installed after the
    // constructor returns.
    explicit FeatureBits(uint32_t bits) {
        fc::installEnabledOverride([bits](fc::Feature f) {
            return (f == fc::VulkanNullOptionalStrings && (bits & 1)) ||
                   (f == fc::VulkanIgnoredHandles && (bits & 2)) ||
                   (f == fc::VulkanShaderFloat16Int8 && (bits & 4));
        });
    }
    // Installs an empty override instead of putting back an earlier one, so when guards nest, the
    // end of the inner one also ends the outer one's effect. Streams that were built before that
    // point are not rebuilt and keep what they took.
    ~FeatureBits() { fc::installEnabledOverride({}); }
};

// What a writer committed.
std::vector<uint8_t> written(const std::function<void(VulkanStream*)>& write, uint32_t bits = 0,
                             VulkanHandleMapping* mapping = nullptr) {
    // Declared before the stream, which keeps a pointer to it, so that it is destroyed after the
    // stream.
    nimbrel::testing::MemoryIOStream connection;
    // Has to come before the stream below, which takes its feature bits when it is built.
    FeatureBits features(bits);
    VulkanStream stream(&connection);
    // With no mapping given the stream keeps the one it started with.
    if (mapping) stream.setHandleMapping(mapping);
    write(&stream);
    // Written bytes stay pending in the stream until this call hands them to the connection;
    // without it the result would be empty.
    stream.commitWrite();
    // Makes any test that writes through here also a test that the writer did not fail the stream,
    // so callers need to look only at the bytes.
    EXPECT_FALSE(stream.failed()) << stream.failureName();
    return std::vector<uint8_t>(connection.written.begin(), connection.written.end());
}

// ---- the golden file

struct Golden {
    // The feature bits both the writing and the reading stream get for this vector; 0 when its
    // header line has no bits= word.
    uint32_t bits = 0;
    // False, from reread=no, when the bytes written from the value read back are not to be
    // compared with the vector. The reader must still take the vector whole and without failing.
    bool reread = true;
    std::vector<uint8_t> bytes;   // markers as 00 .. 01
    std::vector<size_t> markers;  // where a BE64 marker starts
};

// Turns the text into vectors. A line "= name bits=1 reread=no" opens one, later lines add bytes
// to it, and # starts a comment. A byte word is two hex digits, Zn stands for n zero bytes and NZ8
// for an eight-byte marker. So "05 Z3 NZ8" gives 05, three zeros, then seven zeros and 01: twelve
// bytes with a marker recorded at offset 4.
std::map<std::string, Golden> loadGolden() {
    std::ifstream in(NIMBREL_CODEC_TESTDATA "/structs.golden");
    EXPECT_TRUE(in.good());
    std::map<std::string, Golden> out;
    // Points into the map, whose elements stay where they are as further names are added. Byte
    // lines are stored through it, so a header line has to come before the first of them.
    Golden* cur = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        // Without a # find gives npos and the whole line is kept; a line that is only a comment
        // becomes empty and is skipped by the test for a first word below.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string w;
        if (!(words >> w)) continue;
        if (w == "=") {
            std::string name;
            words >> name;
            // A name that appears a second time reopens its vector, and the bytes that follow are
            // added behind the ones it already has.
            cur = &out[name];
            while (words >> w) {
                if (w.rfind("bits=", 0) == 0) cur->bits = std::stoul(w.substr(5));
                if (w == "reread=no") cur->reread = false;
            }
            continue;
        }
        // The first word was already taken out of the line to look for a header, so the body has
        // to run once before the next word is read.
        do {
            if (w == "NZ8") {
                // Remembers the offset before the eight bytes are added; matches() reads the
                // marker from there. The stored 00 .. 01 is only a placeholder that keeps the size
                // right and gives the readers a non-zero marker.
                cur->markers.push_back(cur->bytes.size());
                for (int i = 0; i < 7; ++i) cur->bytes.push_back(0);
                cur->bytes.push_back(1);
            } else if (w[0] == 'Z') {
                // The count after Z is decimal, unlike the byte words, which are hex: Z10 adds ten
                // zero bytes, while the word 10 adds one byte of value 16.
                cur->bytes.insert(cur->bytes.end(), std::stoul(w.substr(1)), 0);
            } else {
                cur->bytes.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
            }
        } while (words >> w);
    }
    return out;
}

const std::map<std::string, Golden>& golden() {
    // Parsed on the first call and shared by all later ones. The map is not deleted, so references
    // to it hold until the process ends.
    static const auto* g = new std::map<std::string, Golden>(loadGolden());
    return *g;
}

// Compares written bytes with a vector whose markers match any non-zero value.
::testing::AssertionResult matches(const std::vector<uint8_t>& got, const Golden& want) {
    // Tested first because the loops below index the written bytes with offsets taken from the
    // vector; equal sizes keep a marker's eight bytes in range.
    if (got.size() != want.bytes.size()) {
        return ::testing::AssertionFailure()
               << got.size() << " bytes written, " << want.bytes.size() << " expected";
    }
    std::vector<bool> isMarker(got.size(), false);
    for (size_t at : want.markers) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) {
            // The bytes are joined into one value only to tell zero from non-zero. A written
            // marker of 00 00 7f 10 00 00 00 00 matches a vector that holds 00 .. 01, and eight
            // zeros do not.
            v = v << 8 | got[at + i];
            isMarker[at + i] = true;
        }
        if (v == 0) return ::testing::AssertionFailure() << "a zero marker at " << at;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // Marker bytes were judged as a group above; comparing them one by one would demand the
        // placeholder's exact value.
        if (!isMarker[i] && got[i] != want.bytes[i]) {
            return ::testing::AssertionFailure()
                   << "byte " << i << ": " << int(got[i]) << ", expected " << int(want.bytes[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- the structures of the vectors

struct Case {
    // Writes the case's static structure to the given stream with the undecided root.
    std::function<void(VulkanStream*)> write;
    // Reads one structure; writes it again to `rewrite` when that is not null.
    std::function<void(VulkanStream* in, VulkanStream* rewrite)> read;
};

// Wraps one structure and its two codec functions as a case without the type T. The case keeps
// only the pointer, so the value has to outlive it; the callers pass statics. The type_identity_t
// around the check keeps it out of the deduction of T, which is what lets a caller pass a plain
// lambda there.
template <typename T>
Case caseOf(const T* value, void (*w)(VulkanStream*, VkStructureType, const T*),
            void (*r)(VulkanStream*, VkStructureType, T*),
            std::type_identity_t<std::function<void(const T&)>> check = {}) {
    Case c;
    c.write = [=](VulkanStream* s) { w(s, kRoot, value); };
    c.read = [=](VulkanStream* in, VulkanStream* rewrite) {
        // Starts as zeros, so that a reader stopped by short input leaves null pointers and zero
        // counts in what it did not reach.
        T t{};
        r(in, kRoot, &t);
        // Skipped on a failed stream: the prefix test feeds cut input through the same function,
        // and a check would then follow pointers that were never filled.
        if (check && !in->failed()) check(t);
        // Has to happen here, while the input stream is in scope, since the members of t point
        // into that stream's pool.
        if (rewrite) w(rewrite, kRoot, &t);
    };
    return c;
}

// Expands to two arguments, the writer and then the reader, in the order that caseOf and roundTrip
// take them.
#define CODEC(T) marshal_##T, unmarshal_##T

// The common head of a Vulkan structure and nothing more, for a chain member without a codec. The
// writers can still read its type and follow its pNext.
struct Unknown {
    uint32_t sType;
    const void* pNext;
};

// Builds the structures behind the vectors once, keyed by the names in the golden file. They are
// statics because a Case stores a pointer to its value. Where two names share one value, the
// difference lies in the feature bits of their vectors, so a check put on such a value has to hold
// under both.
const std::map<std::string, Case>& cases() {
    static const auto* all = [] {
        auto* m = new std::map<std::string, Case>;
        auto& c = *m;
        {
            // The only member of this chain has no codec and is left out, so the structure goes
            // out with an empty chain even though its pNext is not null.
            static Unknown unknown{1000385002, nullptr};
            static VkSubpassEndInfo v{VK_STRUCTURE_TYPE_SUBPASS_END_INFO, &unknown};
            c["empty-chain"] = caseOf(&v, CODEC(VkSubpassEndInfo));
        }
        {
            static VkPhysicalDeviceVulkan11Features v11{};
            v11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
            v11.storageBuffer16BitAccess = VK_TRUE;
            v11.shaderDrawParameters = VK_TRUE;
            // The member without a codec stands in front of one that has a codec, so the writer
            // meets the known structure only if it goes on along pNext.
            static Unknown unknown{1000385002, &v11};
            static VkPhysicalDeviceFeatures2 v{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &unknown, {}};
            v.features.robustBufferAccess = VK_TRUE;
            v.features.inheritedQueries = VK_TRUE;
            c["features2-unknown-then-vulkan11"] = caseOf(&v, CODEC(VkPhysicalDeviceFeatures2));
        }
        {
            // The value 1000218000 has two meanings. Under a memory allocation root it names this
            // colour buffer import; under a device root it names the fragment density map
            // features, as in the case after this one. The root type picks the structure, so the
            // sType alone is not enough to choose a codec.
            static VkImportColorBufferInfoBRONTEL imp{
                static_cast<VkStructureType>(1000218000), nullptr, 0x11223344};
            static VkMemoryAllocateInfo v{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &imp, 0x1000, 2};
            c["alloc-import-under-root5"] =
                caseOf(&v, CODEC(VkMemoryAllocateInfo), [](const VkMemoryAllocateInfo& r) {
                    // The import keeps its own value, whichever value named it.
                    ASSERT_NE(r.pNext, nullptr);
                    auto* got = static_cast<const VkImportColorBufferInfoBRONTEL*>(r.pNext);
                    EXPECT_EQ(got->sType, VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL);
                    EXPECT_EQ(got->colorBuffer, 0x11223344u);
                });
        }
        {
            // The other meaning of 1000218000: under a device create info the same value has to be
            // written as the density map features with their three members.
            static VkPhysicalDeviceFragmentDensityMapFeaturesEXT fdm{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_FEATURES_EXT, nullptr, 1, 0, 1};
            static VkDeviceCreateInfo v{};
            v.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
            v.pNext = &fdm;
            c["device-fdm-under-root3"] = caseOf(&v, CODEC(VkDeviceCreateInfo));
        }
        {
            static VkImportColorBufferInfoBRONTEL imp{
                static_cast<VkStructureType>(1000218000), nullptr, 9};
            // The import hangs off the dedicated allocation, not off the root. It is recognised as
            // an import only if the allocation's type 5 is handed down the chain; with the
            // dedicated structure's own sType as root, 1000218000 would mean the density map
            // features.
            static VkMemoryDedicatedAllocateInfo dedicated{
                VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, &imp,
                reinterpret_cast<VkImage>(uint64_t{0xa}), VK_NULL_HANDLE};
            static VkMemoryAllocateInfo v{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &dedicated, 0x100, 0};
            c["dedicated-passes-root5-down"] = caseOf(&v, CODEC(VkMemoryAllocateInfo));
        }
        {
            static VkPhysicalDeviceShaderFloat16Int8Features f16{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES, nullptr, 1, 0};
            static VkPhysicalDeviceFeatures2 v{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f16, {}};
            c["float16int8-with-bit4"] = caseOf(&v, CODEC(VkPhysicalDeviceFeatures2));
            // The same value under a second name. The vector's feature bits make the difference:
            // without bit 4 the stream does not carry this member.
            c["float16int8-without-bit4"] = c["float16int8-with-bit4"];
        }
        {
            // The engine name is null while the application name is not, which separates an absent
            // string from an empty one. With bit 1 on the absence survives the trip, and so the
            // check for a null engine name goes only with the second name below.
            static VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "ab", 7,
                                         nullptr, 0, 0x00402000};
            static const char* layers[] = {"L"};
            static VkInstanceCreateInfo v{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app,
                                          1, layers, 0, nullptr};
            c["instance-bit1-off"] = caseOf(&v, CODEC(VkInstanceCreateInfo));
            c["instance-bit1-on"] =
                caseOf(&v, CODEC(VkInstanceCreateInfo), [](const VkInstanceCreateInfo& r) {
                    ASSERT_NE(r.pApplicationInfo, nullptr);
                    EXPECT_STREQ(r.pApplicationInfo->pApplicationName, "ab");
                    EXPECT_EQ(r.pApplicationInfo->pEngineName, nullptr);
                    ASSERT_EQ(r.enabledLayerCount, 1u);
                    EXPECT_STREQ(r.ppEnabledLayerNames[0], "L");
                    EXPECT_EQ(r.ppEnabledExtensionNames, nullptr);
                });
        }
        {
            static VkPhysicalDeviceFeatures features{};
            features.robustBufferAccess = VK_TRUE;
            static VkDeviceCreateInfo v{};
            v.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
            v.pEnabledFeatures = &features;
            c["device-features-set"] = caseOf(&v, CODEC(VkDeviceCreateInfo));
        }
        {
            static VkAttachmentReference colors[] = {{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                                     {1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
            static VkAttachmentReference resolves[] = {{2, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                                       {3, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
            static uint32_t preserve[] = {5};
            // The colour and resolve arrays share the one count of 2. In the second structure the
            // resolves are null with that same count, which Vulkan allows, so the reader has to
            // give back null there while the colour references come back whole.
            static VkSubpassDescription with{0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 2,
                                             colors, resolves, nullptr, 1, preserve};
            static VkSubpassDescription without{0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 2,
                                                colors, nullptr, nullptr, 1, preserve};
            c["subpass-resolves"] = caseOf(&with, CODEC(VkSubpassDescription));
            c["subpass-no-resolves"] =
                caseOf(&without, CODEC(VkSubpassDescription), [](const VkSubpassDescription& r) {
                    EXPECT_EQ(r.pResolveAttachments, nullptr);
                    EXPECT_EQ(r.pInputAttachments, nullptr);
                    ASSERT_NE(r.pColorAttachments, nullptr);
                    EXPECT_EQ(r.pColorAttachments[1].attachment, 1u);
                });
        }
        {
            // A count of zero with null arrays is valid, and both arrays have to read back as null
            // instead of as pointers to nothing.
            static VkSemaphoreWaitInfo v{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 0,
                                         nullptr, nullptr};
            c["semaphore-wait-count0"] =
                caseOf(&v, CODEC(VkSemaphoreWaitInfo), [](const VkSemaphoreWaitInfo& r) {
                    EXPECT_EQ(r.pSemaphores, nullptr);
                    EXPECT_EQ(r.pValues, nullptr);
                });
        }
        {
            static VkPipelineShaderStageCreateInfo stage{
                VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                VK_SHADER_STAGE_VERTEX_BIT, reinterpret_cast<VkShaderModule>(uint64_t{0x77}), "m",
                nullptr};
            // The viewport and multisample states are given on purpose although
            // rasterizerDiscardEnable is set below. Vulkan ignores these states when rasterization
            // is discarded, so neither may show up on the reading side, and the check expects null
            // for both.
            static VkPipelineViewportStateCreateInfo viewport{
                VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 0, nullptr, 0,
                nullptr};
            static VkPipelineRasterizationStateCreateInfo raster{};
            raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
            raster.rasterizerDiscardEnable = VK_TRUE;
            raster.lineWidth = 1.0f;
            static VkPipelineMultisampleStateCreateInfo multisample{};
            multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
            static VkGraphicsPipelineCreateInfo v{};
            v.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
            v.stageCount = 1;
            v.pStages = &stage;
            v.pViewportState = &viewport;
            v.pRasterizationState = &raster;
            v.pMultisampleState = &multisample;
            v.layout = reinterpret_cast<VkPipelineLayout>(uint64_t{0x10});
            v.renderPass = reinterpret_cast<VkRenderPass>(uint64_t{0x20});
            v.basePipelineIndex = -1;
            c["pipeline-rasterizer-discard"] = caseOf(
                &v, CODEC(VkGraphicsPipelineCreateInfo), [](const VkGraphicsPipelineCreateInfo& r) {
                    EXPECT_EQ(r.pViewportState, nullptr);
                    EXPECT_EQ(r.pMultisampleState, nullptr);
                    EXPECT_EQ(r.pDepthStencilState, nullptr);
                    EXPECT_EQ(r.pColorBlendState, nullptr);
                    ASSERT_NE(r.pRasterizationState, nullptr);
                    EXPECT_EQ(r.pRasterizationState->rasterizerDiscardEnable, VK_TRUE);
                    ASSERT_NE(r.pStages, nullptr);
                    EXPECT_STREQ(r.pStages[0].pName, "m");
                });
        }
        {
            // Vulkan uses only pBufferInfo for a uniform buffer descriptor, so pImageInfo may hold
            // anything. The descriptor type, not the pointer, decides which array is written, and
            // the stray pointer has to read back as null.
            static VkDescriptorImageInfo stray{};
            static VkDescriptorBufferInfo buffer{reinterpret_cast<VkBuffer>(uint64_t{9}), 0x10, 0x20};
            static VkWriteDescriptorSet v{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr,
                                          reinterpret_cast<VkDescriptorSet>(uint64_t{5}), 1, 0, 1,
                                          VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, &stray, &buffer,
                                          nullptr};
            c["descriptor-write-stray-image"] =
                caseOf(&v, CODEC(VkWriteDescriptorSet), [](const VkWriteDescriptorSet& r) {
                    EXPECT_EQ(r.pImageInfo, nullptr);
                    ASSERT_NE(r.pBufferInfo, nullptr);
                    EXPECT_EQ(r.pBufferInfo->range, 0x20u);
                });
        }
        {
            static VkImageView views[] = {reinterpret_cast<VkImageView>(uint64_t{0xa}),
                                          reinterpret_cast<VkImageView>(uint64_t{0xb})};
            // With the imageless flag Vulkan ignores pAttachments, but attachmentCount keeps its
            // meaning. The reader therefore has to return a count of 2 beside a null array,
            // although real views were passed in.
            static VkFramebufferCreateInfo v{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr,
                                             VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT,
                                             reinterpret_cast<VkRenderPass>(uint64_t{3}), 2, views,
                                             64, 32, 1};
            c["imageless-framebuffer"] =
                caseOf(&v, CODEC(VkFramebufferCreateInfo), [](const VkFramebufferCreateInfo& r) {
                    EXPECT_EQ(r.pAttachments, nullptr);
                    EXPECT_EQ(r.attachmentCount, 2u);
                });
        }
        {
            // The code size of 10 counts bytes and is no multiple of 4: it covers two whole words
            // and half of the third. The array holds all three words, so rounding the size up to
            // 12 still reads within it.
            static const uint32_t code[] = {0x07230203, 0x00010000, 0xAAAAAAAA};
            static VkShaderModuleCreateInfo v{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr,
                                              0, 10, code};
            c["shader-code-size-10"] = caseOf(&v, CODEC(VkShaderModuleCreateInfo));
        }
        {
            static VkPhysicalDeviceLimits v{};
            v.viewportSubPixelBits = 8;
            // A size_t among 32-bit and VkDeviceSize members. The three values set here differ
            // from one another, so a member encoded at the wrong width or place shows in the
            // comparison.
            v.minMemoryMapAlignment = 64;
            v.minTexelBufferOffsetAlignment = 16;
            c["limits-be64"] = caseOf(&v, CODEC(VkPhysicalDeviceLimits));
        }
        {
            static VkPhysicalDeviceMemoryProperties v{};
            v.memoryTypeCount = 2;
            v.memoryTypes[0] = {1, 0};
            v.memoryTypes[1] = {6, 0};
            // Lies far past the count of 2, as the heap in slot 15 lies past the count of 1. The
            // arrays travel whole whatever the counts say: 4 + 32 * 8 + 4 + 16 * 12 makes the 456
            // bytes that the size test expects.
            v.memoryTypes[31] = {0x55, 0x66};
            v.memoryHeapCount = 1;
            v.memoryHeaps[0] = {0x40000000, 1};
            v.memoryHeaps[15] = {7, 0};
            c["memory-properties-2-1"] = caseOf(&v, CODEC(VkPhysicalDeviceMemoryProperties));
        }
        {
            // The number of mask words follows from the sample count, 32 samples to a word: 64
            // samples take two words and 4 samples take one. The structure has no count member, so
            // a wrong rounding would read past mask4.
            static const VkSampleMask mask64[] = {0xffffffff, 1};
            static const VkSampleMask mask4[] = {0xf};
            static VkPipelineMultisampleStateCreateInfo v64{};
            v64.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
            v64.rasterizationSamples = VK_SAMPLE_COUNT_64_BIT;
            v64.pSampleMask = mask64;
            // Copied after the assignments above, so it takes the sType along; only the sample
            // count and the mask change.
            static VkPipelineMultisampleStateCreateInfo v4 = v64;
            v4.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
            v4.pSampleMask = mask4;
            c["multisample-64"] = caseOf(&v64, CODEC(VkPipelineMultisampleStateCreateInfo));
            c["multisample-4"] = caseOf(&v4, CODEC(VkPipelineMultisampleStateCreateInfo));
        }
        {
            static VkClearValue v{};
            // Fills the first 8 bytes of a 16-byte union. The braces on the line above zero the
            // rest, which keeps the remaining bytes of the vector fixed.
            v.depthStencil = {1.0f, 7};
            c["clear-value-depth-stencil"] = caseOf(&v, CODEC(VkClearValue));
        }
        {
            static VkConformanceVersion v{1, 2, 3, 4};
            c["conformance-version"] = caseOf(&v, CODEC(VkConformanceVersion));
        }
        {
            // Four 32-bit members, then offset and stride. Those two are size_t and take 8 bytes
            // each, which gives 4 * 4 + 2 * 8 = 32 bytes on the wire.
            static VkDescriptorUpdateTemplateEntry v{1, 2, 3, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 16,
                                                     24};
            c["template-entry-offset-16"] = caseOf(&v, CODEC(VkDescriptorUpdateTemplateEntry));
        }
        {
            static VkPhysicalDeviceGroupProperties v{};
            v.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GROUP_PROPERTIES;
            v.physicalDeviceCount = 2;
            v.physicalDevices[0] = reinterpret_cast<VkPhysicalDevice>(uint64_t{0x1111});
            v.physicalDevices[1] = reinterpret_cast<VkPhysicalDevice>(uint64_t{0x2222});
            // Set beyond physicalDeviceCount to show that all 32 slots are written: 4 + 4 + 4 + 32
            // * 8 + 4 = 272 bytes.
            v.physicalDevices[31] = reinterpret_cast<VkPhysicalDevice>(uint64_t{0x3333});
            v.subsetAllocation = VK_TRUE;
            c["group-properties-unmapped"] = caseOf(&v, CODEC(VkPhysicalDeviceGroupProperties));
        }
        {
            static const VkDebugUtilsLabelEXT queue{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr,
                                                    "q", {1.0f, 0, 0, 0}};
            static const VkDebugUtilsLabelEXT cmd{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr,
                                                  "c", {0, 0, 0, 1.0f}};
            static const VkDebugUtilsObjectNameInfoEXT object{
                VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, VK_OBJECT_TYPE_IMAGE,
                0x1234, "o"};
            static const VkDebugUtilsMessengerCallbackDataEXT v{
                VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT, nullptr, 0, "id", 7, "msg",
                1, &queue, 1, &cmd, 1, &object};
            // Shared by both names below. The strings it looks at are not null in the source, so
            // the answers do not depend on bit 1; only the encoding does.
            const auto check = [](const VkDebugUtilsMessengerCallbackDataEXT& r) {
                EXPECT_STREQ(r.pMessageIdName, "id");
                ASSERT_NE(r.pCmdBufLabels, nullptr);
                EXPECT_STREQ(r.pCmdBufLabels[0].pLabelName, "c");
                EXPECT_EQ(r.pCmdBufLabels[0].color[3], 1.0f);
                ASSERT_NE(r.pObjects, nullptr);
                EXPECT_EQ(r.pObjects[0].objectHandle, 0x1234u);
                EXPECT_STREQ(r.pObjects[0].pObjectName, "o");
            };
            c["debug-callback-data-bit1-off"] =
                caseOf(&v, CODEC(VkDebugUtilsMessengerCallbackDataEXT), check);
            c["debug-callback-data-bit1-on"] = c["debug-callback-data-bit1-off"];
        }
        {
            static const VkDebugUtilsObjectNameInfoEXT unnamed{
                VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, VK_OBJECT_TYPE_IMAGE,
                0x1234, nullptr};
            static const VkDebugUtilsObjectNameInfoEXT named{
                VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, VK_OBJECT_TYPE_IMAGE,
                0x1234, "abc"};
            // A null name can come back as null only with bit 1 on, so this value has no
            // counterpart with the bit off, unlike the name "abc" below.
            c["object-name-null-bit1-on"] = caseOf(
                &unnamed, CODEC(VkDebugUtilsObjectNameInfoEXT),
                [](const VkDebugUtilsObjectNameInfoEXT& r) { EXPECT_EQ(r.pObjectName, nullptr); });
            c["object-name-abc-bit1-on"] = caseOf(&named, CODEC(VkDebugUtilsObjectNameInfoEXT));
            c["object-name-abc-bit1-off"] = c["object-name-abc-bit1-on"];
        }
        {
            static const uint32_t colorBuffer = 0x11223344;
            static const VkNativeBufferTAVORO with{VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO, nullptr,
                                                   &colorBuffer, 256, 1, 3, {1, 2}};
            static const VkNativeBufferTAVORO without{VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO,
                                                      nullptr, nullptr, 256, 1, 3, {1, 2}};
            // The number in the name is the size on the wire: a present handle adds the four bytes
            // it points to, 48 against 44 for the same structure with a null handle.
            c["native-buffer-48"] =
                caseOf(&with, CODEC(VkNativeBufferTAVORO), [](const VkNativeBufferTAVORO& r) {
                    ASSERT_NE(r.handle, nullptr);
                    EXPECT_EQ(*r.handle, 0x11223344u);
                    EXPECT_EQ(r.usage2.producer, 2u);
                });
            c["native-buffer-44"] =
                caseOf(&without, CODEC(VkNativeBufferTAVORO),
                       [](const VkNativeBufferTAVORO& r) { EXPECT_EQ(r.handle, nullptr); });
            static VkSurfaceFormat2KHR v{VK_STRUCTURE_TYPE_SURFACE_FORMAT_2_KHR, nullptr,
                                         {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
            c["surface-format2"] = caseOf(&v, CODEC(VkSurfaceFormat2KHR));
        }
        {
            static VkSurfaceProtectedCapabilitiesKHR prot{
                VK_STRUCTURE_TYPE_SURFACE_PROTECTED_CAPABILITIES_KHR, nullptr, VK_TRUE};
            static VkSurfaceCapabilities2KHR v{VK_STRUCTURE_TYPE_SURFACE_CAPABILITIES_2_KHR, &prot,
                                               {2, 3, {640, 480}, {1, 1}, {4096, 4096}, 1, 1,
                                                VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, 1, 0x10}};
            c["surface-capabilities2-protected"] = caseOf(&v, CODEC(VkSurfaceCapabilities2KHR));
        }
        {
            static VkSwapchainKHR swapchain = reinterpret_cast<VkSwapchainKHR>(uint64_t{0x0102030405060708});
            static uint32_t index = 2;
            // pResults is optional even though swapchainCount is 1, so the null has to survive
            // while the swapchain and the index behind the same count are carried.
            static VkPresentInfoKHR v{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 0, nullptr, 1,
                                      &swapchain, &index, nullptr};
            c["present-info-null-results"] = caseOf(&v, CODEC(VkPresentInfoKHR), [](const VkPresentInfoKHR& t) {
                EXPECT_EQ(t.pWaitSemaphores, nullptr);
                EXPECT_EQ(t.pResults, nullptr);
            });
        }
        {
            // An application's marker value, not an address this process may read.
            static VkCheckpointData2NV v{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_2_NV, nullptr,
                                         VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT,
                                         reinterpret_cast<void*>(uintptr_t{0x10})};
            c["checkpoint-marker-not-memory"] = caseOf(&v, CODEC(VkCheckpointData2NV));
        }
        {
            static const VkImportColorBufferInfoBRONTEL colour{
                static_cast<VkStructureType>(1000218000), nullptr, 7};
            // Two imports in one chain, the second one named by the older value 1000218000. Both
            // have to be taken as imports under the allocation root, and the colour import reads
            // back with its own type value, not the one it was written from.
            static const VkImportBufferInfoBRONTEL buffer{VK_STRUCTURE_TYPE_IMPORT_BUFFER_INFO_BRONTEL,
                                                          &colour, 5};
            static const VkMemoryAllocateInfo v{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &buffer,
                                                0x1000, 1};
            c["alloc-buffer-then-colour-import-root5"] =
                caseOf(&v, CODEC(VkMemoryAllocateInfo), [](const VkMemoryAllocateInfo& r) {
                    auto* b = static_cast<const VkImportBufferInfoBRONTEL*>(r.pNext);
                    ASSERT_NE(b, nullptr);
                    EXPECT_EQ(b->sType, VK_STRUCTURE_TYPE_IMPORT_BUFFER_INFO_BRONTEL);
                    EXPECT_EQ(b->buffer, 5u);
                    auto* cb = static_cast<const VkImportColorBufferInfoBRONTEL*>(b->pNext);
                    ASSERT_NE(cb, nullptr);
                    EXPECT_EQ(cb->sType, VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL);
                    EXPECT_EQ(cb->colorBuffer, 7u);
                    EXPECT_EQ(cb->pNext, nullptr);
                });
        }
        {
            static VkAccelerationStructureInstanceKHR v{};
            v.transform.matrix[0][0] = 1.0f;
            v.transform.matrix[2][3] = -2.0f;
            // This member and mask share a 32-bit word as 24 and 8 bits, and so do the table
            // offset and the flags. With the usual low-bits-first layout 5 and 1 form 0x01000005,
            // and 0x123456 with flag value 1 forms 0x01123456. The structure is then 48 bytes of
            // matrix, two words and an 8-byte reference: 64.
            v.instanceCustomIndex = 5;
            v.mask = 1;
            v.instanceShaderBindingTableRecordOffset = 0x123456;
            v.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
            v.accelerationStructureReference = 0x1122334455667788ull;
            c["instance-bit-field-words"] = caseOf(&v, CODEC(VkAccelerationStructureInstanceKHR),
                                                   [](const VkAccelerationStructureInstanceKHR& t) {
                EXPECT_EQ(t.instanceCustomIndex, 5u);
                EXPECT_EQ(t.mask, 1u);
                EXPECT_EQ(t.instanceShaderBindingTableRecordOffset, 0x123456u);
                EXPECT_EQ(t.flags, 1u);
            });
        }
        return m;
    }();
    return *all;
}

// A mapping that moves every handle it converts and records each call.
class RecordingMapping : public DefaultHandleMapping {
public:
    void mapHandlesToU64_VkPhysicalDevice(const VkPhysicalDevice* h, uint64_t* u, uint64_t n) override {
        record("PhysicalDevice", n);
        // Physical devices are the only handles whose value is changed here; the other overrides
        // record the call and pass it to the default mapping. A writer that mapped 0x1111 by
        // mistake would send 0x101111 and fail the comparison with the vector.
        for (uint64_t i = 0; i < n; ++i) u[i] = reinterpret_cast<uint64_t>(h[i]) + 0x100000;
    }
    void mapHandlesToU64_VkSemaphore(const VkSemaphore* h, uint64_t* u, uint64_t n) override {
        record("Semaphore", n);
        DefaultHandleMapping::mapHandlesToU64_VkSemaphore(h, u, n);
    }
    void mapHandlesToU64_VkCommandBuffer(const VkCommandBuffer* h, uint64_t* u, uint64_t n) override {
        record("CommandBuffer", n);
        DefaultHandleMapping::mapHandlesToU64_VkCommandBuffer(h, u, n);
    }
    // The only override for the reading direction, so conversions of other handle types on the way
    // in leave no record.
    void mapHandlesFromU64_VkSemaphore(const uint64_t* u, VkSemaphore* h, uint64_t n) override {
        record("from Semaphore", n);
        DefaultHandleMapping::mapHandlesFromU64_VkSemaphore(u, h, n);
    }
    void mapHandlesToU64_VkSampler(const VkSampler* h, uint64_t* u, uint64_t n) override {
        record("Sampler", n);
        DefaultHandleMapping::mapHandlesToU64_VkSampler(h, u, n);
    }
    void mapHandlesToU64_VkImageView(const VkImageView* h, uint64_t* u, uint64_t n) override {
        record("ImageView", n);
        DefaultHandleMapping::mapHandlesToU64_VkImageView(h, u, n);
    }
    // One entry per call in the order made, such as "Semaphore 3" for one call with three handles.
    // Tests compare the whole list, so both the number of calls and their order count.
    std::vector<std::string> calls;

private:
    void record(const char* type, uint64_t n) {
        calls.push_back(std::string(type) + " " + std::to_string(n));
    }
};

TEST(VulkanMarshalingGolden, WritersProduceTheVectors) {
    // Equal sizes together with the lookup of each name below make the two maps match one to one.
    // A vector without a case fails the lookup, and a case without a vector fails here.
    ASSERT_EQ(golden().size(), cases().size());
    for (const auto& [name, want] : golden()) {
        SCOPED_TRACE(name);
        auto it = cases().find(name);
        ASSERT_NE(it, cases().end());
        EXPECT_TRUE(matches(written(it->second.write, want.bits), want));
    }
}

// The reader takes exactly the vector's bytes, and what it read is written back as the vector.
TEST(VulkanMarshalingGolden, ReadersTakeTheVectorsWhole) {
    for (const auto& [name, want] : golden()) {
        SCOPED_TRACE(name);
        const Case& c = cases().at(name);
        // A copy, since the map is const and the stream is given a pointer to bytes it could
        // write.
        std::vector<uint8_t> input = want.bytes;
        const auto again = written(
            [&](VulkanStream* rewrite) {
                FeatureBits features(want.bits);
                VulkanMemReadingStream in(input.data(), input.size());
                // Reads and writes again in one call, because the value in between points into the
                // pool of the input stream and is gone when this lambda ends.
                c.read(&in, rewrite);
                EXPECT_FALSE(in.failed()) << in.failureName();
                // A reader that stopped early would still leave the stream unfailed, so the
                // position is compared as well.
                EXPECT_EQ(in.readPos(), input.size());
            },
            want.bits);
        if (want.reread) {
            EXPECT_TRUE(matches(again, want));
        }
    }
}

// The bytes of a vector's every prefix end right before an inaccessible page: a reader that ran
// past the prefix would fault.
TEST(VulkanMarshalingGolden, EveryPrefixFailsTheStreamWithinItsBytes) {
    // The page size is asked for because mprotect works on whole pages and the boundary between
    // the two halves has to fall on one.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = 2 * page;
    auto* base = static_cast<uint8_t*>(
        mmap(nullptr, 2 * span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // The first half stays readable and the second half faults on any access.
    ASSERT_EQ(mprotect(base + span, span, PROT_NONE), 0);
    for (const auto& [name, want] : golden()) {
        SCOPED_TRACE(name);
        ASSERT_LE(want.bytes.size(), span);
        const Case& c = cases().at(name);
        // Starts at the empty prefix and stops one byte short of the whole vector, which is the
        // one length that must not fail.
        for (size_t length = 0; length < want.bytes.size(); ++length) {
            // Puts the last byte of the prefix right before the boundary. With 4096-byte pages the
            // span is 8192, so a prefix of 10 bytes starts at offset 8182 and its end meets the
            // first protected byte.
            uint8_t* start = base + span - length;
            std::memcpy(start, want.bytes.data(), length);
            FeatureBits features(want.bits);
            VulkanMemReadingStream in(start, length);
            // No stream to write to: a value from a failed read is not written again.
            c.read(&in, nullptr);
            // The full vector was shown to be consumed to its last byte, so any shorter one lacks
            // a byte the reader needs and has to be refused.
            EXPECT_TRUE(in.failed()) << "prefix of " << length;
        }
    }
    munmap(base, 2 * span);
}

TEST(VulkanMarshalingGolden, GroupPropertiesGoOutUnmapped) {
    // Moves physical device handles by 0x100000, so a conversion would show twice, in the bytes
    // and in the list of calls.
    RecordingMapping mapping;
    const auto& c = cases().at("group-properties-unmapped");
    EXPECT_TRUE(matches(written(c.write, 0, &mapping), golden().at("group-properties-unmapped")));
    EXPECT_TRUE(mapping.calls.empty());
}

TEST(VulkanMarshaling, OneMappingCallPerHandleFieldOrArray) {
    VkSemaphore waits[3] = {reinterpret_cast<VkSemaphore>(uint64_t{1}),
                            reinterpret_cast<VkSemaphore>(uint64_t{2}),
                            reinterpret_cast<VkSemaphore>(uint64_t{3})};
    VkCommandBuffer buffers[2] = {reinterpret_cast<VkCommandBuffer>(uint64_t{4}),
                                  reinterpret_cast<VkCommandBuffer>(uint64_t{5})};
    VkPipelineStageFlags stages[3] = {1, 2, 4};
    // Three wait semaphores with their stages, two command buffers and no signal semaphores; the
    // empty last array is there to show that it causes no mapping call.
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 3, waits, stages, 2, buffers, 0,
                        nullptr};
    RecordingMapping mapping;
    const auto bytes = written([&](VulkanStream* s) { marshal_VkSubmitInfo(s, kRoot, &submit); },
                               0, &mapping);
    // An empty array costs no call.
    EXPECT_EQ(mapping.calls, (std::vector<std::string>{"Semaphore 3", "CommandBuffer 2"}));
    // In order: sType, empty chain, wait count, three 8-byte handles, three 4-byte stage masks,
    // command buffer count, two handles, and the signal count with nothing behind it. That makes
    // 72 bytes.
    EXPECT_EQ(bytes.size(), 4u + 4 + 4 + 24 + 12 + 4 + 16 + 4);

    mapping.calls.clear();
    // Here the handles sit in separate structures, one sampler and one view in each, so they
    // cannot be gathered into one call per type. The calls alternate, once for each of the two
    // elements. The descriptor set itself is converted as well, but this mapping does not record
    // that type.
    VkDescriptorImageInfo images[2] = {};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 0,
                               0, 2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, images, nullptr,
                               nullptr};
    written([&](VulkanStream* s) { marshal_VkWriteDescriptorSet(s, kRoot, &write); }, 0, &mapping);
    EXPECT_EQ(mapping.calls, (std::vector<std::string>{"Sampler 1", "ImageView 1", "Sampler 1",
                                                       "ImageView 1"}));

    // The reader converts a handle array in one call too.
    mapping.calls.clear();
    // Written without the recording mapping, so the list stays empty until the reader runs.
    std::vector<uint8_t> input = written([&](VulkanStream* s) { marshal_VkSubmitInfo(s, kRoot, &submit); });
    {
        VulkanMemReadingStream in(input.data(), input.size());
        in.setHandleMapping(&mapping);
        VkSubmitInfo out{};
        unmarshal_VkSubmitInfo(&in, kRoot, &out);
        ASSERT_FALSE(in.failed());
        // The arrays belong to the pool of the input stream, so they are compared inside this
        // scope.
        EXPECT_EQ(out.pWaitSemaphores[2], waits[2]);
        EXPECT_EQ(out.pWaitDstStageMask[1], 2u);
    }
    // The two command buffers are read as well but do not appear, since only the semaphore
    // override records this direction.
    EXPECT_EQ(mapping.calls, (std::vector<std::string>{"from Semaphore 3"}));
}

// Raw handle values go out as BE64, without the mapping.
TEST(VulkanMarshaling, RawHandlesAreBigEndianValues) {
    RecordingMapping mapping;
    VkCuFunctionCreateInfoNVX function{};
    function.sType = VK_STRUCTURE_TYPE_CU_FUNCTION_CREATE_INFO_NVX;
    // Eight different bytes, so that any swap or truncation is visible in the output.
    function.module = reinterpret_cast<VkCuModuleNVX>(uint64_t{0x0102030405060708});
    function.pName = "k";
    const std::vector<uint8_t> bytes = written(
        [&](VulkanStream* s) { marshal_VkCuFunctionCreateInfoNVX(s, kRoot, &function); }, 0,
        &mapping);
    // Skips the 4-byte sType and the 4-byte size word of the empty chain to get at the handle.
    const std::vector<uint8_t> module(bytes.begin() + 8, bytes.begin() + 16);
    EXPECT_EQ(module, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(mapping.calls.empty());
}

TEST(VulkanMarshaling, WireSizes) {
// Writes a zeroed value, so pointers are null and counts are 0, and what is measured is the part
// of the encoding that does not depend on data. The sType is 0 too, which the writers accept.
#define WIRE(T, n)                                                                 \
    {                                                                              \
        T value{};                                                                 \
        EXPECT_EQ(written([&](VulkanStream* s) { marshal_##T(s, kRoot, &value); }).size(), \
                  size_t{n})                                                       \
            << #T;                                                                 \
    }
    // The sizes are those of the encoding, which has no padding. VkMemoryRequirements is 8 + 8 + 4
    // = 20 bytes although a 64-bit host lays it out in 24, and VkLayerProperties is 256 + 4 + 4 +
    // 256 = 520. A structure with an sType begins with 8 bytes, the type and the word that ends
    // its chain, so VkMemoryRequirements2 is 28.
    WIRE(VkExtent2D, 8) WIRE(VkRect2D, 16) WIRE(VkFormatProperties, 12)
    WIRE(VkImageFormatProperties, 32) WIRE(VkMemoryRequirements, 20)
    WIRE(VkQueueFamilyProperties, 24) WIRE(VkSparseImageFormatProperties, 20)
    WIRE(VkSparseImageMemoryRequirements, 48) WIRE(VkSubresourceLayout, 40)
    WIRE(VkExtensionProperties, 260) WIRE(VkLayerProperties, 520)
    WIRE(VkPhysicalDeviceFeatures, 220) WIRE(VkPhysicalDeviceLimits, 492)
    WIRE(VkPhysicalDeviceMemoryProperties, 456) WIRE(VkPhysicalDeviceProperties, 804)
    WIRE(VkPhysicalDeviceFeatures2, 228) WIRE(VkPhysicalDeviceProperties2, 812)
    WIRE(VkMemoryRequirements2, 28) WIRE(VkSparseImageMemoryRequirements2, 56)
    WIRE(VkFormatProperties2, 20) WIRE(VkImageFormatProperties2, 40)
    WIRE(VkQueueFamilyProperties2, 32) WIRE(VkPhysicalDeviceMemoryProperties2, 464)
    WIRE(VkSparseImageFormatProperties2, 28) WIRE(VkPhysicalDeviceGroupProperties, 272)
    WIRE(VkExternalBufferProperties, 20) WIRE(VkExternalFenceProperties, 20)
    WIRE(VkExternalSemaphoreProperties, 20) WIRE(VkDescriptorSetLayoutSupport, 12)
    WIRE(VkPhysicalDeviceVulkan11Features, 56) WIRE(VkPhysicalDeviceVulkan11Properties, 100)
    WIRE(VkPhysicalDeviceVulkan12Features, 196) WIRE(VkPhysicalDeviceVulkan12Properties, 724)
    WIRE(VkPhysicalDeviceDriverProperties, 528) WIRE(VkConformanceVersion, 4)
    WIRE(VkSubpassEndInfo, 8) WIRE(VkDeviceGroupDeviceCreateInfo, 12)
    WIRE(VkDescriptorUpdateTemplateEntry, 32)
    WIRE(VkNativeBufferTAVORO, 44) WIRE(VkCuLaunchInfoNVX, 60)
    WIRE(VkAccelerationStructureInstanceKHR, 64) WIRE(VkPastPresentationTimingBRONTEL, 36)
    WIRE(VkPresentTimeBRONTEL, 12) WIRE(VkPerformanceValueINTEL, 8)
    WIRE(VkPhysicalDeviceToolPropertiesEXT, 1036) WIRE(VkCooperativeMatrixPropertiesNV, 40)
    WIRE(VkFramebufferMixedSamplesCombinationNV, 24) WIRE(VkImportAddressInfoBRONTEL, 36)
    WIRE(VkAccelerationStructureMotionInstanceNV, 72)
    WIRE(VkQueueFamilyGlobalPriorityPropertiesEXT, 76)
    WIRE(VkDeviceGroupPresentCapabilitiesKHR, 140) WIRE(VkPerformanceCounterResultKHR, 4)
    WIRE(VkAccelerationStructureGeometryKHR, 68)
    WIRE(VkAccelerationStructureBuildGeometryInfoKHR, 56)
    WIRE(VkAccelerationStructureBuildSizesInfoKHR, 32)
#undef WIRE
    // A build carries its geometries behind a marker, 68 bytes each; the pointer array form
    // carries none.
    VkAccelerationStructureGeometryKHR geometries[2]{};
    // The other way Vulkan lets a build name its geometries, as an array of pointers to them. Only
    // one of the two forms may be set.
    const VkAccelerationStructureGeometryKHR* pointers[2] = {&geometries[0], &geometries[1]};
    VkAccelerationStructureBuildGeometryInfoKHR build{};
    build.geometryCount = 2;
    build.pGeometries = geometries;
    // Captures the build by reference, so each call measures it as it stands at that moment.
    auto size = [&] {
        return written([&](VulkanStream* s) {
                   marshal_VkAccelerationStructureBuildGeometryInfoKHR(s, kRoot, &build);
               }).size();
    };
    // The fixed 56 bytes already contain the 8-byte marker, so a present array adds only its
    // elements: 56 + 136 = 192.
    EXPECT_EQ(size(), 56u + 2 * 68u);
    build.pGeometries = nullptr;
    build.ppGeometries = pointers;
    EXPECT_EQ(size(), 56u);
}

// Writes `value` and reads it back into storage that starts out as 0xAB bytes; `check` sees
// the result while the stream's pool still holds what it points to.
template <typename T>
T roundTrip(const T& value, void (*w)(VulkanStream*, VkStructureType, const T*),
            void (*r)(VulkanStream*, VkStructureType, T*), size_t* wire = nullptr,
            std::type_identity_t<std::function<void(const T&)>> check = {}) {
    std::vector<uint8_t> bytes = written([&](VulkanStream* s) { w(s, kRoot, &value); });
    // Tests that change several structures pass the same variable again and again; it holds the
    // size of the latest trip.
    if (wire) *wire = bytes.size();
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    T back;
    // A member the reader forgets keeps this pattern and fails a comparison with null or zero.
    // With zeroed storage the omission would go unseen.
    std::memset(static_cast<void*>(&back), 0xAB, sizeof(back));
    r(&in, kRoot, &back);
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(in.readPos(), bytes.size());
    // Runs before the return because the input stream ends there. Afterwards the pointer members
    // of the returned copy may be compared with null but not followed; anything behind a pointer
    // has to be looked at in the check.
    if (check) check(back);
    return back;
}

// Unions travel as their first member, as guests expect: a 64-bit counter or statistic keeps
// its low 4 bytes, an AABB geometry's address its low 4 bytes (it lies where the triangles'
// vertex format does), and the rest of the union reads back as zeros, not as old memory.
TEST(VulkanMarshaling, UnionsCarryTheirFirstMember) {
    VkPerformanceCounterResultKHR counter{};
    // The first member of this union is 32 bits wide, so on a little-endian host the low half
    // 0x55667788 is carried and the high half 0x11223344 comes back as zero.
    counter.uint64 = 0x1122334455667788ull;
    size_t wire = 0;
    EXPECT_EQ(roundTrip(counter, CODEC(VkPerformanceCounterResultKHR), &wire).uint64,
              0x55667788ull);
    EXPECT_EQ(wire, 4u);

    VkPipelineExecutableStatisticKHR statistic{};
    statistic.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
    statistic.format = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR;
    // The high half is 9 and the low half 7, so a result of 7 shows that only the first 32 bits,
    // the size of the union's first member, were carried.
    statistic.value.u64 = 0x0000000900000007ull;
    EXPECT_EQ(roundTrip(statistic, CODEC(VkPipelineExecutableStatisticKHR)).value.u64, 7u);

    VkAccelerationStructureGeometryKHR aabbs{};
    aabbs.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    aabbs.geometryType = VK_GEOMETRY_TYPE_AABBS_KHR;
    aabbs.geometry.aabbs.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_AABBS_DATA_KHR;
    // On a 64-bit host the address lies at offset 16 of the union, where the triangles keep their
    // 4-byte vertex format, followed by 4 bytes of padding. Only the format is encoded, so the low
    // half 0x55667788 survives. The stride at offset 24 shares its place with the 8-byte vertex
    // data and comes back whole.
    aabbs.geometry.aabbs.data.deviceAddress = 0x1122334455667788ull;
    aabbs.geometry.aabbs.stride = 24;
    aabbs.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    const auto backAabbs = roundTrip(aabbs, CODEC(VkAccelerationStructureGeometryKHR), &wire);
    EXPECT_EQ(wire, 68u);
    EXPECT_EQ(backAabbs.geometry.aabbs.data.deviceAddress, 0x55667788ull);
    EXPECT_EQ(backAabbs.geometry.aabbs.stride, 24u);
    EXPECT_EQ(backAabbs.flags, aabbs.flags);
    // Bytes 20 to 23 are the upper half of the address, which the wire does not hold. The storage
    // was filled with 0xAB, so zeros here show that the reader cleared them.
    const auto* raw = reinterpret_cast<const uint8_t*>(&backAabbs.geometry);
    EXPECT_TRUE(std::all_of(raw + 20, raw + 24, [](uint8_t b) { return b == 0; }))
        << "the padding after the vertex format";

    // Instances lie where the triangles' vertex format and vertex data do: both come back whole.
    VkAccelerationStructureGeometryKHR instances{};
    instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    instances.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    instances.geometry.instances.arrayOfPointers = VK_TRUE;
    // An address made up for the test. It goes through the codec as a plain 64-bit value and is
    // only compared, never followed.
    instances.geometry.instances.data.hostAddress = reinterpret_cast<void*>(uintptr_t{0x7f0011223344});
    const auto backInstances = roundTrip(instances, CODEC(VkAccelerationStructureGeometryKHR));
    EXPECT_EQ(backInstances.geometry.instances.arrayOfPointers, VK_TRUE);
    EXPECT_EQ(backInstances.geometry.instances.data.hostAddress,
              instances.geometry.instances.data.hostAddress);
}

// What the wire does not carry reads back null; a null name the encoding needs goes out empty.
TEST(VulkanMarshaling, ReadersLeaveNothingUndefined) {
    VkAccelerationStructureGeometryKHR geometry{};
    const VkAccelerationStructureGeometryKHR* pointers[1] = {&geometry};
    VkAccelerationStructureBuildGeometryInfoKHR build{};
    build.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    build.geometryCount = 1;
    // Only the array of pointers is set, the form that is not carried, so both geometry pointers
    // have to read back as null although the count stays 1.
    build.ppGeometries = pointers;
    build.scratchData.deviceAddress = 0x1234;
    const auto back = roundTrip(build, CODEC(VkAccelerationStructureBuildGeometryInfoKHR));
    EXPECT_EQ(back.pGeometries, nullptr);
    EXPECT_EQ(back.ppGeometries, nullptr);
    EXPECT_EQ(back.scratchData.deviceAddress, 0x1234u);

    VkDisplayPropertiesKHR display{};
    display.displayName = nullptr;
    size_t wire = 0;
    // The feature bits are 0 here, so a null name can only be sent as a string of length 0, and
    // the reader gives back an empty string in its place. The check follows the pointer and so
    // runs inside the round trip.
    roundTrip(display, CODEC(VkDisplayPropertiesKHR), &wire, [](const VkDisplayPropertiesKHR& t) {
        ASSERT_NE(t.displayName, nullptr);
        EXPECT_STREQ(t.displayName, "");
    });
    // The handle, the length word of the empty name, two extents of 8 bytes each and three 32-bit
    // members: 40 bytes.
    EXPECT_EQ(wire, 8u + 4u + 16u + 12u);

    // Optional data behind its size: a null pointer is a zero marker and no bytes.
    VkPipelineExecutableInternalRepresentationKHR representation{};
    representation.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INTERNAL_REPRESENTATION_KHR;
    // A size with no data behind it, as in the first of two calls that ask for the size. The
    // reader may not take 100 as a promise that 100 bytes follow.
    representation.dataSize = 100;
    const auto backRepresentation =
        roundTrip(representation, CODEC(VkPipelineExecutableInternalRepresentationKHR), &wire);
    // The head, two fixed names of 256 bytes, the text flag, the 8-byte size and the marker: 540
    // bytes, none of them data.
    EXPECT_EQ(wire, 8u + 2 * 256u + 4u + 8u + 8u);
    EXPECT_EQ(backRepresentation.dataSize, 100u);
    EXPECT_EQ(backRepresentation.pData, nullptr);

    // Acceleration structures of a descriptor write follow a marker; the rendering formats do not.
    VkWriteDescriptorSetAccelerationStructureKHR structures{};
    structures.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
    const VkAccelerationStructureKHR none = VK_NULL_HANDLE;
    // The count stays 0 while the pointer is not null: the marker says present, no element
    // follows, and the reader has to give back null.
    structures.pAccelerationStructures = &none;
    roundTrip(structures, CODEC(VkWriteDescriptorSetAccelerationStructureKHR), &wire,
              [](const VkWriteDescriptorSetAccelerationStructureKHR& t) {
                  EXPECT_EQ(t.pAccelerationStructures, nullptr);
              });
    // The head, the count and the marker, with no handle behind them.
    EXPECT_EQ(wire, 8u + 4u + 8u);
    VkFormat formats[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB};
    VkPipelineRenderingCreateInfoKHR rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO_KHR;
    rendering.colorAttachmentCount = 2;
    rendering.pColorAttachmentFormats = formats;
    roundTrip(rendering, CODEC(VkPipelineRenderingCreateInfoKHR), &wire,
              [&](const VkPipelineRenderingCreateInfoKHR& t) {
                  ASSERT_NE(t.pColorAttachmentFormats, nullptr);
                  EXPECT_EQ(t.pColorAttachmentFormats[1], formats[1]);
              });
    // The head, the view mask, the count, two formats, then the depth and stencil formats: 32
    // bytes, which leaves no room for a marker before the array.
    EXPECT_EQ(wire, 8u + 4u + 4u + 2 * 4u + 4u + 4u);

    // Launch parameters are not carried, whatever the counts say.
    int parameter = 7;
    void* parameters[1] = {&parameter};
    VkCuLaunchInfoNVX launch{};
    launch.sType = VK_STRUCTURE_TYPE_CU_LAUNCH_INFO_NVX;
    launch.function = reinterpret_cast<VkCuFunctionNVX>(uint64_t{0x0102030405060708});
    launch.paramCount = 1;
    launch.pParams = parameters;
    // This count and the one for the parameters are set on purpose. They are carried as numbers,
    // but the arrays behind them are dropped, so the size stays at 60 and a reader may not look
    // for elements.
    launch.extraCount = 1;
    launch.pExtras = parameters;
    const auto backLaunch = roundTrip(launch, CODEC(VkCuLaunchInfoNVX), &wire);
    EXPECT_EQ(wire, 60u);
    EXPECT_EQ(backLaunch.pParams, nullptr);
    EXPECT_EQ(backLaunch.pExtras, nullptr);
    EXPECT_EQ(backLaunch.paramCount, 1u);
    EXPECT_EQ(backLaunch.function, launch.function);

    // One viewport behind its marker, whatever the count says.
    VkViewport viewports[3] = {{1, 2, 3, 4, 0, 1}, {5, 6, 7, 8, 0, 1}, {}};
    VkCommandBufferInheritanceViewportScissorInfoNV scissor{};
    scissor.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_VIEWPORT_SCISSOR_INFO_NV;
    scissor.viewportDepthCount = 3;
    scissor.pViewportDepths = viewports;
    roundTrip(scissor, CODEC(VkCommandBufferInheritanceViewportScissorInfoNV), &wire,
              [](const VkCommandBufferInheritanceViewportScissorInfoNV& t) {
                  ASSERT_NE(t.pViewportDepths, nullptr);
                  // The third number of the first viewport, which shows that the single one
                  // carried is the first of the three.
                  EXPECT_EQ(t.pViewportDepths->width, 3.0f);
              });
    // The head, two 32-bit members, the marker and one viewport of six floats: 48 bytes. With all
    // three viewports it would be 96.
    EXPECT_EQ(wire, 8u + 8u + 8u + 24u);

    // A present marker with a count of 0 reads back as null.
    VkRectLayerKHR rect{};
    VkPresentRegionKHR region{0, &rect};
    EXPECT_EQ(roundTrip(region, CODEC(VkPresentRegionKHR)).pRectangles, nullptr);
}

// ---- what guest bytes may not do

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

// The six structures whose sType values the allocation root shares keep their own sType,
// whatever value the stream held.
template <typename T>
uint32_t storedType(void (*r)(VulkanStream*, VkStructureType, T*), uint32_t onTheWire) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(onTheWire >> (8 * i)));
    // The size of the host structure is used as a simple upper bound for the members behind the
    // head. Bytes left over do no harm, since this helper does not look at the read position.
    bytes.resize(bytes.size() + 4 + sizeof(T), 0);  // an empty chain, then zero members
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    T out{};
    r(&in, kRoot, &out);
    EXPECT_FALSE(in.failed());
    return static_cast<uint32_t>(out.sType);
}

TEST(VulkanMarshalingGuest, FixedTypeReadersKeepTheirOwnType) {
    // The three values that have two meanings, one that no codec knows and an arbitrary number.
    // The stored type has to depend on which reader is called and not on any of them.
    for (uint32_t wire : {1000218000u, 1000218001u, 1000218002u, 1000385002u, 0x12345u}) {
        SCOPED_TRACE(wire);
        EXPECT_EQ(storedType(&unmarshal_VkPhysicalDeviceFragmentDensityMapFeaturesEXT, wire),
                  1000218000u);
        EXPECT_EQ(storedType(&unmarshal_VkPhysicalDeviceFragmentDensityMapPropertiesEXT, wire),
                  1000218001u);
        EXPECT_EQ(storedType(&unmarshal_VkRenderPassFragmentDensityMapCreateInfoEXT, wire),
                  1000218002u);
        EXPECT_EQ(storedType(&unmarshal_VkImportColorBufferInfoBRONTEL, wire), 1000385000u);
        EXPECT_EQ(storedType(&unmarshal_VkImportAddressInfoBRONTEL, wire), 1000385001u);
        EXPECT_EQ(storedType(&unmarshal_VkImportBufferInfoBRONTEL, wire), 1000385003u);
    }
}

// Builds an allocation by hand whose chain holds a buffer import, which in turn holds a colour
// buffer import, both in the nested form that the encoding uses.
TEST(VulkanMarshalingGuest, ImportChainUnderTheAllocationRoot) {
    // An element named by 1000218000 behind one named by 1000385003: both imports, stored
    // with their own values.
    std::vector<uint8_t> bytes = le32s({5});
    auto be = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The size word that opens a chain entry. Behind it the type stands twice, once as the head of
    // the entry and once as the first member of the structure itself.
    be(24);
    auto words = le32s({1000385003, 1000385003});
    bytes.insert(bytes.end(), words.begin(), words.end());
    // Stands where the chain of the buffer import begins, so the next entry is nested inside it
    // and not placed behind it.
    be(24);
    // Because of the nesting the inner structure comes first and whole: its type twice, the 0 that
    // ends the chain and 0x77. Only then follows 0x66, the member that the outer import still
    // waits for.
    words = le32s({1000218000, 1000218000, 0, 0x77, 0x66});  // empty chain, colorBuffer, buffer
    bytes.insert(bytes.end(), words.begin(), words.end());
    // The 64-bit size as its low and high words, in the order the host stores them, then the
    // index.
    words = le32s({0x1000, 0, 3});  // allocationSize, memoryTypeIndex
    bytes.insert(bytes.end(), words.begin(), words.end());
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    VkMemoryAllocateInfo out{};
    unmarshal_VkMemoryAllocateInfo(&in, kRoot, &out);
    ASSERT_FALSE(in.failed()) << in.failureName();
    EXPECT_EQ(in.readPos(), bytes.size());
    auto* buffer = static_cast<const VkImportBufferInfoBRONTEL*>(out.pNext);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(buffer->sType), 1000385003u);
    EXPECT_EQ(buffer->buffer, 0x66u);
    auto* color = static_cast<const VkImportColorBufferInfoBRONTEL*>(buffer->pNext);
    ASSERT_NE(color, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(color->sType), 1000385000u);
    EXPECT_EQ(color->colorBuffer, 0x77u);
    EXPECT_EQ(out.memoryTypeIndex, 3u);
}

TEST(VulkanMarshalingGuest, CountsBeyondTheBytesLeftFailBeforeAllocating) {
    // sType, empty chain, flags, semaphoreCount 0x40000000 and nothing behind it.
    std::vector<uint8_t> wait = le32s({1000207004, 0, 0, 0x40000000});
    VulkanMemReadingStream in(wait.data(), wait.size());
    // Starts zeroed, so the null expected at the end shows that the refused count did not leave a
    // pointer behind.
    VkSemaphoreWaitInfo out{};
    unmarshal_VkSemaphoreWaitInfo(&in, kRoot, &out);
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(in.failure(), VulkanStreamFailure::Malformed);
    // The count asks for 0x40000000 handles, 8 GiB at 8 bytes each, with no byte left. The pool
    // has to be untouched, which proves that the bound was tested before the allocation and not
    // after it.
    EXPECT_EQ(in.poolBytesUsed(), 0u);
    EXPECT_EQ(out.pSemaphores, nullptr);
}

TEST(VulkanMarshalingGuest, StringArrayShorterThanItsCountFails) {
    // VkInstanceCreateInfo: no application info, enabledLayerCount 2 but a string array of 1.
    std::vector<uint8_t> bytes = le32s({1, 0, 0, 0, 0, 2});
    // The string array brings its own big-endian count, here 1, then a length of 1 and the letter.
    // The two counts disagree, and that is what has to fail the stream.
    for (uint8_t b : std::initializer_list<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 'L'}) bytes.push_back(b);
    // Enough for the extension count and an empty string array, so a reader that accepted the
    // single layer name would reach the end without trouble. The failure can then come only from
    // the mismatch.
    for (int i = 0; i < 8; ++i) bytes.push_back(0);
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    VkInstanceCreateInfo out{};
    unmarshal_VkInstanceCreateInfo(&in, kRoot, &out);
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(out.ppEnabledLayerNames, nullptr);
}

TEST(VulkanMarshalingGuest, ChainMembersWithoutAReaderFailTheStream) {
    struct Row {
        const char* what;
        uint32_t root, sType, bits;
    };
    // The last row has bits 3, that is, all but bit 4, so a structure that has a reader is refused
    // because the stream does not carry it. The other two rows keep all the bits on and fail by
    // their type alone.
    const Row rows[] = {
        {"unknown sType", 1000059000, 1000385002, 7},
        {"root structure", 1000059000, 5, 7},
        {"Float16Int8 without bit 4", 1000059000, 1000082000, 3},
    };
    for (const Row& r : rows) {
        // Features2 with a chain entry of that sType (then whatever).
        std::vector<uint8_t> bytes = le32s({r.root});
        for (uint8_t b : {0, 0, 0, 24}) bytes.push_back(b);
        // The type of the entry, the same type again as the structure's first member, an empty
        // chain and two members set to 1.
        auto rest = le32s({r.sType, r.sType, 0, 1, 1});
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        // Room for the whole features body, 55 values of 4 bytes, so that the failure cannot be
        // put down to missing bytes.
        bytes.resize(bytes.size() + 220, 0);
        FeatureBits features(r.bits);
        VulkanMemReadingStream in(bytes.data(), bytes.size());
        VkPhysicalDeviceFeatures2 out{};
        unmarshal_VkPhysicalDeviceFeatures2(&in, kRoot, &out);
        EXPECT_TRUE(in.failed()) << r.what;
        EXPECT_EQ(out.pNext, nullptr) << r.what;
    }
}

// A chain entry's block is sized and read for the sType of its head; the structure inside
// repeats its sType, and one that names another structure would have the writers take the
// block for that one (a messenger's callback and user data past the end of a 32-byte dedicated
// allocation). Such an entry fails the stream; a repeated value that names the same structure
// (a fixed-type reader's own) is read.
TEST(VulkanMarshalingGuest, ChainEntriesNamingAnotherStructureFail) {
    struct Row {
        const char* what;
        uint32_t root, head, own;
        bool fails;
    };
    // The head is the type that sizes the entry and picks its reader; own is the type repeated
    // inside. The first three rows differ in a way the reader has to refuse. The next two go to
    // readers that store a fixed type and so pass with another value, and the last is the ordinary
    // case.
    const Row rows[] = {
        {"dedicated allocation posing as a messenger", 1000059000, 1000127001, 1000128004, true},
        {"1.1 features posing as 1.1 properties", 1000059000, 49, 50, true},
        {"a value no structure has", 1000059000, 49, 0x1234, true},
        {"density map features under root 3, any value", 3, 1000218000, 0x1234, false},
        {"an import named by its older value", 5, 1000218000, 1000218000, false},
        {"the same value", 1000059000, 49, 49, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A root structure of that sType, then a chain entry of `head` repeating `own`, zeros.
        std::vector<uint8_t> bytes = le32s({r.root});
        // The same size word for all rows, though their structures differ in size. Rows with
        // smaller structures are still read, so the word only says that an entry follows; the size
        // used comes from the type.
        for (uint8_t b : {0, 0, 0, 64}) bytes.push_back(b);
        auto rest = le32s({r.head, r.own});
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        bytes.resize(bytes.size() + 512, 0);
        VulkanMemReadingStream in(bytes.data(), bytes.size());
        VkPhysicalDeviceFeatures2 out{};
        // The same reader serves all the roots. With the undecided root it takes the type found in
        // the bytes as the root of its chain, so a first word of 5 or 3 makes the entry resolve as
        // under an allocation or a device.
        unmarshal_VkPhysicalDeviceFeatures2(&in, kRoot, &out);
        EXPECT_EQ(in.failed(), r.fails) << in.failureName();
        if (r.fails) {
            EXPECT_EQ(in.failure(), VulkanStreamFailure::Malformed);
            EXPECT_EQ(out.pNext, nullptr);
            continue;
        }
        ASSERT_NE(out.pNext, nullptr);
        // What was read writes again as the structure its head named.
        const std::vector<uint8_t> again = written([&](VulkanStream* s) {
            // Writes the structure that was read under the same root, which needs the stored type
            // to name the right structure again.
            marshal_extension_struct(s, static_cast<VkStructureType>(r.root), out.pNext);
        });
        ASSERT_GE(again.size(), 8u);
        // Byte 3 is the lowest byte of the big-endian size word. The sizes in these rows are below
        // 256, so it holds the entire size.
        EXPECT_EQ(again[3], extension_struct_size(static_cast<VkStructureType>(r.root), out.pNext));
    }
}

TEST(VulkanMarshalingGuest, StructureTypesOutOfRangeFail) {
    // No structure type has the top bit set; the value would not even be a VkStructureType.
    for (uint32_t sType : {0x80000000u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> bytes = le32s({sType, 0, 0, 0});
        VulkanMemReadingStream in(bytes.data(), bytes.size());
        VkSemaphoreSignalInfo out{};
        unmarshal_VkSemaphoreSignalInfo(&in, kRoot, &out);
        EXPECT_TRUE(in.failed()) << sType;
        // The value is replaced, not stored, so no later code can see a type outside the range of
        // the enumeration.
        EXPECT_EQ(static_cast<uint32_t>(out.sType), 0u);
    }
}

TEST(VulkanMarshalingGuest, ChainsLongerThanTheKnownTypesFailNotTheStack) {
    // Vulkan 1.1 features nested in each other's chains, one more than the cap.
    std::vector<uint8_t> bytes = le32s({1000059000});
    // One entry more than the limit; the second half of the test uses exactly the limit, so the
    // boundary is pinned from both sides.
    const uint32_t depth = kMaxExtensionChainLength + 1;
    // Each turn adds the 12 bytes that open an entry. The next turn starts where that entry's own
    // chain begins, so the entries nest and a reader that recurses goes one level deeper for each.
    for (uint32_t i = 0; i < depth; ++i) {
        for (uint8_t b : {0, 0, 0, 64}) bytes.push_back(b);
        auto head = le32s({49, 49});
        bytes.insert(bytes.end(), head.begin(), head.end());
    }
    // The word that ends the innermost chain, the twelve 4-byte members that each nested structure
    // still expects, and the 220 bytes of the root's features. With all bytes present, only the
    // depth can be the reason for the failure.
    bytes.resize(bytes.size() + 4 + depth * 48 + 220, 0);
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    VkPhysicalDeviceFeatures2 out{};
    unmarshal_VkPhysicalDeviceFeatures2(&in, kRoot, &out);
    EXPECT_TRUE(in.failed());

    // At the cap itself the chain is read.
    std::vector<uint8_t> ok = le32s({1000059000});
    for (uint32_t i = 0; i < kMaxExtensionChainLength; ++i) {
        for (uint8_t b : {0, 0, 0, 64}) ok.push_back(b);
        auto head = le32s({49, 49});
        ok.insert(ok.end(), head.begin(), head.end());
    }
    ok.resize(ok.size() + 4 + kMaxExtensionChainLength * 48 + 220, 0);
    VulkanMemReadingStream in2(ok.data(), ok.size());
    unmarshal_VkPhysicalDeviceFeatures2(&in2, kRoot, &out);
    EXPECT_FALSE(in2.failed()) << in2.failureName();
    // The bytes were laid out for exactly this depth, so an exact end position confirms that all
    // levels were closed in the right order.
    EXPECT_EQ(in2.readPos(), ok.size());
}

// Writers fill the reply in place: what they write follows the bytes already pending, keeps
// its order when the buffer grows in the middle of a structure, and nothing is written once
// the reply is lost.
TEST(VulkanMarshaling, WritersAppendToThePendingReply) {
    VkPhysicalDeviceDriverProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    std::strcpy(driver.driverName, "driver");
    VkPhysicalDeviceVulkan12Properties v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES;
    v12.pNext = &driver;
    v12.maxUpdateAfterBindDescriptorsInAllPools = 77;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &v12;
    properties.properties.limits.maxImageDimension1D = 4096;
    properties.properties.limits.minMemoryMapAlignment = 64;
    VkPhysicalDeviceMemoryProperties2 memory{};
    memory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    memory.memoryProperties.memoryHeapCount = 2;
    memory.memoryProperties.memoryHeaps[1] = {1u << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};

    // One call writes two structures one after the other, so it also covers a second writer that
    // starts behind the first within the same reply.
    auto writeBoth = [&](VulkanStream* s) {
        marshal_VkPhysicalDeviceProperties2(s, kRoot, &properties);
        marshal_VkPhysicalDeviceMemoryProperties2(s, kRoot, &memory);
    };
    const auto alone = written(writeBoth);
    ASSERT_GT(alone.size(), 2000u);
    // Each heap is its 12 bytes of size and flags.
    const size_t heaps = alone.size() - 16 * 12;
    // The heap array closes the second structure, so its 192 bytes are counted back from the end.
    // The checks look at heap 1, which starts 12 bytes in: the size takes 8 bytes and the flags
    // follow at offset 8.
    EXPECT_EQ(alone[heaps + 12], 0u);
    EXPECT_EQ(alone[heaps + 12 + 3], 0x40u);  // the low half of 1 << 30, in host order
    EXPECT_EQ(alone[heaps + 12 + 8], 1u);

    const auto framed = written([&](VulkanStream* s) {
        s->write("ab", 2);  // a small buffer: the writers must grow it as they go
        writeBoth(s);
        s->write("z", 1);
    });
    std::vector<uint8_t> want{'a', 'b'};
    want.insert(want.end(), alone.begin(), alone.end());
    want.push_back('z');
    // The bytes between the two frames have to equal the output written alone, so neither the
    // start offset nor the growth of the buffer may change them.
    EXPECT_EQ(framed, want);

    nimbrel::testing::MemoryIOStream connection;
    VulkanStream lost(&connection);
    lost.write("ab", 2);
    const uint8_t byte = 0;
    // With two bytes already pending this length goes over the stream's cap. The source is a
    // single byte, so the refusal has to come before anything is copied from it.
    lost.write(&byte, IOStream::kMaxBufferSize);  // refused: the reply is lost
    writeBoth(&lost);
    // Only the first two bytes remain: the refused write left nothing, and the writers that ran
    // after it dropped all they were given.
    EXPECT_EQ(lost.pendingBytes(), 2u);
    EXPECT_EQ(lost.failure(), VulkanStreamFailure::WriteOverCap);
}

TEST(VulkanMarshaling, WritersSurviveNullMembersTheEncodingNeeds) {
    // A string, a counted array, a string array and a required pipeline state, all null.
    VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                                          nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, VK_NULL_HANDLE,
                                          nullptr, nullptr};
    // The null name costs its 4-byte length of 0, and the optional specialization info costs an
    // 8-byte marker of zero: 36 bytes in all.
    EXPECT_EQ(written([&](VulkanStream* s) {
                  marshal_VkPipelineShaderStageCreateInfo(s, kRoot, &stage);
              }).size(),
              4u + 4 + 4 + 4 + 8 + 4 + 8);
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 3,
                                  nullptr};
    const auto q = written([&](VulkanStream* s) { marshal_VkDeviceQueueCreateInfo(s, kRoot, &queue); });
    // The head, three 32-bit members, and three priorities of 4 bytes sent as zeros. The count of
    // 3 has already gone out, so the reader will expect that many.
    EXPECT_EQ(q.size(), 4u + 4 + 12 + 12);
    VkInstanceCreateInfo instance{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, nullptr, 2,
                                  nullptr, 0, nullptr};
    // The null layer array with a count of 2 goes out as its big-endian count and two empty
    // strings of 4 bytes each. The extension count of 0 is followed only by the count word of an
    // empty array, and the whole comes to 44 bytes.
    EXPECT_EQ(written([&](VulkanStream* s) { marshal_VkInstanceCreateInfo(s, kRoot, &instance); })
                  .size(),
              4u + 4 + 4 + 8 + 4 + 4 + 2 * 4 + 4 + 4);
    // The memory report's one byte of user data has no marker: a null pointer sends 0.
    VkDeviceDeviceMemoryReportCreateInfoEXT report{};
    report.sType = VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT;
    const auto r = written([&](VulkanStream* s) {
        marshal_VkDeviceDeviceMemoryReportCreateInfoEXT(s, kRoot, &report);
    });
    // The first four bytes are the sType, low byte first. Then come the empty chain, the flags, 8
    // bytes for the null callback, and one last byte for the user data, 21 in all.
    EXPECT_EQ(r, (std::vector<uint8_t>{0x61, 0x1f, 0x9f, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0}));
    VkGraphicsPipelineCreateInfo pipeline{};
    pipeline.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    const auto p = written([&](VulkanStream* s) {
        marshal_VkGraphicsPipelineCreateInfo(s, kRoot, &pipeline);
    });
    // The three required states go out as zeroed structures: readable again.
    std::vector<uint8_t> input = p;
    VulkanMemReadingStream in(input.data(), input.size());
    VkGraphicsPipelineCreateInfo back{};
    // Reading the output back shows that the zeros filled in for missing states keep the encoding
    // aligned: a state that was skipped would shift all that follows it.
    unmarshal_VkGraphicsPipelineCreateInfo(&in, kRoot, &back);
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(in.readPos(), input.size());
    EXPECT_NE(back.pRasterizationState, nullptr);
}

// ---- other extension structures

// An opaque marker value and a missing user-data pointer are not dereferenced: the byte the
// encoding needs behind them goes out as 0.
TEST(VulkanMarshalingExtensions, WritersDoNotReadThroughValuesThatAreNotHostMemory) {
    // The marker 0x10 is a label an application chose. Vulkan never follows it, and doing so here
    // would fault.
    VkCheckpointDataNV checkpoint{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV, nullptr,
                                  VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                  reinterpret_cast<void*>(uintptr_t{0x10})};
    size_t wire = 0;
    roundTrip(checkpoint, CODEC(VkCheckpointDataNV), &wire, [](const VkCheckpointDataNV& r) {
        ASSERT_NE(r.pCheckpointMarker, nullptr);
        EXPECT_EQ(*static_cast<const uint8_t*>(r.pCheckpointMarker), 0);
    });
    // The 8-byte marker is not zero, so the encoding needs one more byte behind it, 21 in all.
    // With a null pointer the marker is zero and that byte is missing, which gives the 20 bytes
    // checked next.
    EXPECT_EQ(wire, 4u + 4 + 4 + 8 + 1);
    checkpoint.pCheckpointMarker = nullptr;
    EXPECT_EQ(roundTrip(checkpoint, CODEC(VkCheckpointDataNV), &wire).pCheckpointMarker, nullptr);
    EXPECT_EQ(wire, 4u + 4 + 4 + 8);

    // The memory report's byte has no marker; a present one is copied (a null one sends 0).
    uint8_t user = 0x5a;
    // Here the pointer does refer to readable memory, so its byte 0x5a is copied, unlike the
    // checkpoint's. The size is the same as for a null pointer, because this byte is always sent.
    VkDeviceDeviceMemoryReportCreateInfoEXT report{
        VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT, nullptr, 0, nullptr, &user};
    roundTrip(report, CODEC(VkDeviceDeviceMemoryReportCreateInfoEXT), &wire,
              [](const VkDeviceDeviceMemoryReportCreateInfoEXT& r) {
                  ASSERT_NE(r.pUserData, nullptr);
                  EXPECT_EQ(*static_cast<const uint8_t*>(r.pUserData), 0x5a);
              });
    EXPECT_EQ(wire, 4u + 4 + 4 + 8 + 1);
}

// Unions come back as their carried member with the rest zero: a 64-bit performance value keeps
// its low 4 bytes, as guests expect, and a motion instance its static form.
TEST(VulkanMarshalingExtensions, UnionsKeepTheirCarriedBytesOnly) {
    VkPerformanceValueINTEL value{VK_PERFORMANCE_VALUE_TYPE_UINT64_INTEL, {}};
    value.data.value64 = 0x1122334455667788;
    // The type, then the low four bytes of the value in host order, lowest first. The upper half
    // 0x11223344 does not appear.
    EXPECT_EQ(written([&](VulkanStream* s) { marshal_VkPerformanceValueINTEL(s, kRoot, &value); }),
              (std::vector<uint8_t>{1, 0, 0, 0, 0x88, 0x77, 0x66, 0x55}));
    EXPECT_EQ(roundTrip(value, CODEC(VkPerformanceValueINTEL)).data.value64, 0x55667788u);

    // A motion instance carries the first 64 bytes of its union, whatever its type says.
    VkAccelerationStructureMotionInstanceNV motion{};
    motion.type = VK_ACCELERATION_STRUCTURE_MOTION_INSTANCE_TYPE_SRT_MOTION_NV;
    motion.data.srtMotionInstance.transformT0.sx = 2.0f;
    // Lies in the second transform. The first one is sixteen floats and fills the 64 bytes that
    // are carried, so this value has to be lost and its place read back as zero.
    motion.data.srtMotionInstance.transformT1.tz = 3.0f;
    const auto m = written([&](VulkanStream* s) {
        marshal_VkAccelerationStructureMotionInstanceNV(s, kRoot, &motion);
    });
    ASSERT_EQ(m.size(), 72u);
    // Skips the type and the flags, 4 bytes each, and compares the union's carried bytes as raw
    // memory.
    EXPECT_EQ(std::memcmp(m.data() + 8, &motion.data, 64), 0);
    const auto moved = roundTrip(motion, CODEC(VkAccelerationStructureMotionInstanceNV));
    EXPECT_EQ(std::memcmp(&moved.data, &motion.data, 64), 0);
    const auto* tail = reinterpret_cast<const uint8_t*>(&moved.data) + 64;
    EXPECT_TRUE(std::all_of(tail, tail + sizeof(moved.data) - 64, [](uint8_t b) { return b == 0; }));
}

TEST(VulkanMarshalingExtensions, FixedCountsAndEmptyArrays) {
    // All sixteen priority slots, whatever the count says.
    VkQueueFamilyGlobalPriorityPropertiesEXT priorities{
        VK_STRUCTURE_TYPE_QUEUE_FAMILY_GLOBAL_PRIORITY_PROPERTIES_EXT, nullptr, 2, {}};
    // Slot 15 lies past the count of 2 given above, so its value survives only if all the slots
    // are carried.
    priorities.priorities[15] = VK_QUEUE_GLOBAL_PRIORITY_REALTIME_EXT;
    size_t wire = 0;
    EXPECT_EQ(roundTrip(priorities, CODEC(VkQueueFamilyGlobalPriorityPropertiesEXT), &wire)
                  .priorities[15],
              VK_QUEUE_GLOBAL_PRIORITY_REALTIME_EXT);
    EXPECT_EQ(wire, 4u + 4 + 4 + 64);

    // A present array of no elements: the marker, then nothing; read back as null.
    const VkViewportWScalingNV scalings[1] = {{1, 1}};
    VkPipelineViewportWScalingStateCreateInfoNV w{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_W_SCALING_STATE_CREATE_INFO_NV, nullptr, VK_TRUE, 0,
        scalings};
    EXPECT_EQ(roundTrip(w, CODEC(VkPipelineViewportWScalingStateCreateInfoNV), &wire)
                  .pViewportWScalings,
              nullptr);
    // The marker takes its 8 bytes because the pointer is not null, but a count of 0 puts no
    // element behind it: 24 bytes.
    EXPECT_EQ(wire, 4u + 4 + 4 + 4 + 8);

    // No groups and no pipelines: the counts alone, read back as null.
    VkGraphicsPipelineShaderGroupsCreateInfoNV groups{
        VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_SHADER_GROUPS_CREATE_INFO_NV, nullptr, 0, nullptr, 0,
        nullptr};
    const auto g = roundTrip(groups, CODEC(VkGraphicsPipelineShaderGroupsCreateInfoNV), &wire);
    // The head and two counts of 4 bytes each. Null arrays with a count of 0 have no marker in
    // this structure, unlike the viewport scaling above.
    EXPECT_EQ(wire, 4u + 4 + 4 + 4);
    EXPECT_EQ(g.pGroups, nullptr);
    EXPECT_EQ(g.pPipelines, nullptr);

    // Markers the registry's attributes do not give: a swizzle and an NV acceleration-structure
    // array each go out behind one.
    const VkViewportSwizzleNV swizzle{};
    VkPipelineViewportSwizzleStateCreateInfoNV swizzles{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_SWIZZLE_STATE_CREATE_INFO_NV, nullptr, 0, 1, &swizzle};
    roundTrip(swizzles, CODEC(VkPipelineViewportSwizzleStateCreateInfoNV), &wire);
    // The last 16 bytes are one swizzle of four 32-bit members, and the 8 before them are the
    // marker.
    EXPECT_EQ(wire, 4u + 4 + 4 + 4 + 8 + 16);
    const VkAccelerationStructureNV structure = reinterpret_cast<VkAccelerationStructureNV>(uint64_t{7});
    VkWriteDescriptorSetAccelerationStructureNV as{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_NV, nullptr, 1, &structure};
    roundTrip(as, CODEC(VkWriteDescriptorSetAccelerationStructureNV), &wire);
    EXPECT_EQ(wire, 4u + 4 + 4 + 8 + 8);
}

// A structure without an sType hands its caller's root type to what it holds; with the
// undecided root the nested structure's own sType decides its chain.
TEST(VulkanMarshalingExtensions, NestedChainsTakeTheRootTheyAreGiven) {
    // Its type 1000218000 is the value with two meanings, so the size of the written entry tells
    // which root was used. Its 32 host bytes also cover the 24 of the import, so the writer stays
    // inside it under either reading.
    VkPhysicalDeviceFragmentDensityMapFeaturesEXT member{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_FEATURES_EXT, nullptr, 1, 1, 1};
    VkAttachmentSampleLocationsEXT attachment{};
    attachment.sampleLocationsInfo.sType = VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT;
    attachment.sampleLocationsInfo.pNext = &member;
    // With the undecided root the nested structure's own type takes over, and the member counts as
    // density map features of 32 bytes. With the allocation root handed down, the same member is
    // taken for the colour import of 24 bytes.
    for (auto [root, entrySize] : {std::pair{kRoot, 32u},  // fragment density map features
                                   std::pair{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, 24u}}) {
        const auto out = written([&, root = root](VulkanStream* s) {
            marshal_VkAttachmentSampleLocationsEXT(s, root, &attachment);
        });
        ASSERT_GE(out.size(), 12u);
        // attachmentIndex, the nested sType, then the chain word: the entry's size, BE32.
        EXPECT_EQ(out[11] | out[10] << 8, static_cast<int>(entrySize)) << root;
    }
}

}  // namespace
}  // namespace zandle_vk

namespace zandle_vk {
namespace {

// Moves every handle on the way out and back on the way in, as a boxing mapping does.
class ShiftingMapping : public DefaultHandleMapping {
public:
// The two directions undo each other exactly, null included: 0 goes out as the shift itself and
// comes back as 0. The shift lies wholly above the low 32 bits, so a handle cut to 32 bits on the
// way would not return to its value.
#define SHIFT(T)                                                                   \
    void mapHandlesToU64_##T(const T* h, uint64_t* u, uint64_t n) override {       \
        for (uint64_t i = 0; i < n; ++i) u[i] = reinterpret_cast<uint64_t>(h[i]) + kShift; \
    }                                                                              \
    void mapHandlesFromU64_##T(const uint64_t* u, T* h, uint64_t n) override {     \
        for (uint64_t i = 0; i < n; ++i) h[i] = reinterpret_cast<T>(u[i] - kShift); \
    }
    // Handle types that are not listed keep the conversion they inherit from the default mapping.
    SHIFT(VkBuffer) SHIFT(VkImage) SHIFT(VkImageView) SHIFT(VkSemaphore) SHIFT(VkDeviceMemory)
    SHIFT(VkSampler) SHIFT(VkPhysicalDevice) SHIFT(VkCommandBuffer) SHIFT(VkRenderPass)
    SHIFT(VkPipelineLayout) SHIFT(VkDescriptorSet) SHIFT(VkBufferView)
#undef SHIFT
    static constexpr uint64_t kShift = 0x5000000000;
};

// The chain writer sizes an entry as the extension-structure utilities do, under every root
// type and feature bit that changes an answer: a structure with a writer opens its entry with
// that size and its sType, and one the stream does not carry ends the chain at once.
TEST(VulkanMarshalingChain, EntrySizesAgreeWithTheSizeTable) {
    using testing::structCodecs;
    size_t entries = 0;
    for (const auto& codec : structCodecs()) {
        // A structure without an sType cannot be a chain entry, so it has no size to compare.
        if (!codec.hasStype) continue;
        SCOPED_TRACE(codec.name);
        testing::Filler filler(1);
        // Under root 5 a value may name a larger structure: room for that one too.
        std::vector<uint64_t> value(std::max<size_t>((codec.size + 7) / 8, 64));
        codec.fill(filler, value.data());
        // Cuts off whatever chain the filler made, so that the output holds one entry and the
        // checks on its size are exact.
        static_cast<VkBaseOutStructure*>(static_cast<void*>(value.data()))->pNext = nullptr;
        const uint32_t sType = extension_struct_type(value.data());
        for (uint32_t bits : {0u, 4u}) {
            for (VkStructureType root : {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                         VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO}) {
                // The expected size comes from the utilities for the same bits, root and type, and
                // not from the codec table, since under the allocation root a type can name a
                // different structure than the one filled in.
                const size_t size =
                    extension_struct_size_of_type_with_stream_features(bits, root, sType);
                const auto out = written(
                    [&](VulkanStream* s) { marshal_extension_struct(s, root, value.data()); },
                    bits);
                ASSERT_GE(out.size(), 4u);
                const uint32_t word = (uint32_t{out[0]} << 24) | (uint32_t{out[1]} << 16) |
                                      (uint32_t{out[2]} << 8) | out[3];
                EXPECT_EQ(word, size) << "root " << root << ", bits " << bits;
                // A size of 0 means the stream does not carry the structure. The word already
                // written is then the end of the chain, and nothing may follow it.
                if (size == 0) {
                    EXPECT_EQ(out.size(), 4u);
                    continue;
                }
                ++entries;
                ASSERT_GE(out.size(), 12u);
                uint32_t head[2];
                std::memcpy(head, out.data() + 4, sizeof(head));
                EXPECT_EQ(head[0], sType);
                EXPECT_EQ(head[1], sType);  // the entry's own encoding starts with it again
            }
        }
    }
    // Keeps the loop from passing with nothing tested. Each structure is tried under four pairs of
    // bits and root, so the bound of 308 asks for more entries than 77 structures could give.
    EXPECT_GT(entries, 4u * 77);
}

// A chain that comes back to itself is written up to the cap, and ends there.
TEST(VulkanMarshalingChain, CyclicChainsEndAtTheCap) {
    VkPhysicalDeviceMaintenance3Properties m3{};
    m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    // Points at itself, so a writer that follows pNext without a limit would never return.
    m3.pNext = &m3;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &m3;
    auto write = [&](VulkanStream* s) { marshal_VkPhysicalDeviceProperties2(s, kRoot, &properties); };
    const auto out = written(write);
    // Breaks the loop. The lambda refers to the structures instead of copying them, so the second
    // run writes the same value with a chain of one entry.
    m3.pNext = nullptr;
    const auto once = written(write);
    // Each further entry: size word, sType twice, two members of 4 and 8 bytes.
    EXPECT_EQ(out.size(), once.size() + (kMaxExtensionChainLength - 1) * (4 + 4 + 4 + 4 + 8));
}

// Every structure: filled, written, read back and written again gives the same bytes, and the
// reader takes them all, under the identity and under a moving mapping.
TEST(VulkanMarshalingRoundTrip, EveryStructure) {
    using testing::structCodecs;
    // Pins the number of structures in the table, so that one dropped from it cannot go untested
    // unnoticed. It has to be changed whenever the table grows or shrinks.
    EXPECT_EQ(structCodecs().size(), 646u);
    ShiftingMapping shifting;
    // A null pointer means the streams keep the mapping they start with.
    for (VulkanHandleMapping* mapping : {static_cast<VulkanHandleMapping*>(nullptr),
                                         static_cast<VulkanHandleMapping*>(&shifting)}) {
        for (const auto& codec : structCodecs()) {
            SCOPED_TRACE(codec.name);
            // Each seed gives another filling of the same structure, and a failure names the seed
            // so that it can be repeated alone.
            for (uint32_t seed = 1; seed <= 8; ++seed) {
                testing::Filler filler(seed);
                std::vector<uint64_t> value((codec.size + 7) / 8);
                codec.fill(filler, value.data());
                std::vector<uint8_t> first =
                    written([&](VulkanStream* s) { codec.marshal(s, value.data()); }, 0, mapping);
                std::vector<uint8_t> again = written(
                    [&](VulkanStream* out) {
                        VulkanMemReadingStream in(first.data(), first.size());
                        // The reader needs the mapping that the writer used; otherwise the handles
                        // would come back still shifted and be shifted a second time by the next
                        // write.
                        if (mapping) in.setHandleMapping(mapping);
                        std::vector<uint64_t> back((codec.size + 7) / 8);
                        codec.unmarshal(&in, back.data());
                        EXPECT_FALSE(in.failed()) << in.failureName();
                        EXPECT_EQ(in.readPos(), first.size());
                        // Written while the input stream is still in scope, since the value read
                        // back points into its pool.
                        codec.marshal(out, back.data());
                    },
                    0, mapping);
                // The bytes are compared and not the host structures, whose pointers differ after
                // the trip and whose padding is not carried.
                ASSERT_EQ(again, first) << "seed " << seed;
            }
        }
    }
}

}  // namespace
}  // namespace zandle_vk
