// Enumeration and flag values a guest sends are held to the values the Khronos registry defines
// for their types, and the sizes drivers allocate by to limits, before any host call: the
// generated tables against values written out by hand, then commands of the cube and compute
// scenes sent by the guest's encoder through the packet loop to lavapipe, each with one value out
// of range.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/codec/VulkanValueChecks.h"
#include "tests/support/GlobalInvocation_comp.spv.h"
#include "tests/support/VkDecoderConnection.h"
#include "tests/support/VkGraphicsPipelineStates.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkStateHarness.h"

namespace {

namespace vc = zandle_vk::value_checks;
using zandle_vk::vkdec::Refusal;

// A render pass of one colour attachment of `format`, made on the host directly.
VkRenderPass oneColourPass(const zandle_vk::VulkanDispatch& vk, VkDevice device,
                           VkFormat format) {
    VkAttachmentDescription attachment{};
    attachment.format = format;
    // The sample count is set by hand because the zero left by the braces names no sample count:
    // the attachment row "samples" further down expects a render pass with 0 there to be refused.
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The reference's 0 is an index into pAttachments, whose one entry is the attachment above.
    // This and the other locals need to live just until the create call returns.
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    VkRenderPassCreateInfo passInfo{};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    passInfo.attachmentCount = 1;
    passInfo.pAttachments = &attachment;
    passInfo.subpassCount = 1;
    passInfo.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    // Both callers pass the fixture's guest dispatch, so this create travels the same way as the
    // tests' other creates and is subject to the same checks.
    const VkResult result = vk.vkCreateRenderPass(device, &passInfo, nullptr, &pass);
    // A failed create is reported as a null handle, whatever the call left in `pass`, so a caller
    // needs one test against VK_NULL_HANDLE and must make it before using the result.
    return result == VK_SUCCESS ? pass : VK_NULL_HANDLE;
}

// ---- The tables, against the registry's values as its text gives them. --------------------

TEST(VkValueTablesTest, HoldTheRegistrysValuesAndNoOthers) {
    // Each row holds a type name, a raw number and whether the table should know it. Extension
    // values follow 1000000000 + (extension - 1) * 1000 + offset: extension 288 with offset 3
    // gives 1000287003. Rows come in pairs around an edge, such as format 184 known and 185 not,
    // so a table that is one entry too long or too short fails. Among the flag bits 0x1F is known
    // while 0x3 is not: the lookup is for a named value, not for a mask of allowed bits.
    struct Row {
        const char* type;
        uint32_t value;
        bool known;
    } rows[] = {
        {"VkBorderColor", 0, true},
        {"VkBorderColor", 5, true},             // INT_OPAQUE_WHITE
        {"VkBorderColor", 6, false},
        {"VkBorderColor", 0x1000, false},
        {"VkBorderColor", 0x823e0000, false},
        {"VkBorderColor", 1000287003, true},    // FLOAT_CUSTOM_EXT (extension 288, offset 3)
        {"VkBorderColor", 1000287004, true},
        {"VkBorderColor", 1000287005, false},
        {"VkFormat", 184, true},                // ASTC_12x12_SRGB_BLOCK, the last core 1.0 one
        {"VkFormat", 185, false},
        {"VkFormat", 1000156000, true},         // G8B8G8R8_422_UNORM (promoted to 1.1)
        {"VkFormat", 1000156033, true},
        {"VkFormat", 1000156034, false},
        {"VkFormat", 1000066000, true},         // ASTC_4x4_SFLOAT_BLOCK
        {"VkFormat", 1000054000, true},         // PVRTC1_2BPP_UNORM_BLOCK_IMG
        {"VkFormat", 0x7FFFFFFF, false},        // the headers' MAX_ENUM
        {"VkFormat", 0x80000000, false},
        {"VkDescriptorType", 10, true},         // INPUT_ATTACHMENT
        {"VkDescriptorType", 11, false},
        {"VkDescriptorType", 1000138000, true}, // INLINE_UNIFORM_BLOCK
        {"VkDescriptorType", 1000150000, true}, // ACCELERATION_STRUCTURE_KHR
        {"VkImageLayout", 8, true},
        {"VkImageLayout", 9, false},
        {"VkImageLayout", 1000001002, true},    // PRESENT_SRC_KHR
        {"VkSampleCountFlagBits", 1, true},
        {"VkSampleCountFlagBits", 64, true},
        {"VkSampleCountFlagBits", 0, false},
        {"VkSampleCountFlagBits", 3, false},
        {"VkSampleCountFlagBits", 128, false},
        {"VkShaderStageFlagBits", 0x20, true},         // COMPUTE
        {"VkShaderStageFlagBits", 0x1F, true},         // ALL_GRAPHICS, named whole
        {"VkShaderStageFlagBits", 0x7FFFFFFF, true},   // ALL
        {"VkShaderStageFlagBits", 0x3, false},
        {"VkQueryType", 2, true},
        {"VkQueryType", 3, false},
        {"VkIndexType", 1000265000, true},      // UINT8_EXT
        {"VkIndexType", 2, false},
    };
    for (const Row& r : rows) {
        const vc::ValueSet* set = vc::valueSetNamed(r.type);
        // This has to be an assertion that ends the test, because the next line dereferences the
        // set.
        ASSERT_NE(set, nullptr) << r.type;
        EXPECT_EQ(vc::known(*set, r.value), r.known) << r.type << " " << r.value;
    }
    // An unknown type name yields a null pointer and not an empty set, so a mistyped name in the
    // rows above cannot pass as a type without values.
    EXPECT_EQ(vc::valueSetNamed("VkNoSuchType"), nullptr);
}

// Structures as the readers leave them: their members, the arrays behind their pointers and
// their extension chains.
TEST(VkValueChecksTest, WalkMembersArraysAndChains) {
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Members left at zero are valid first values of their enumerations (nearest filter, repeat,
    // the first border colour), so this sampler passes until one member is changed. Clamping to
    // the border makes the border colour a member that matters.
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    EXPECT_TRUE(vc::check(&sampler));
    // 6 is one past the last core border colour, 5.
    sampler.borderColor = static_cast<VkBorderColor>(6);
    EXPECT_FALSE(vc::check(&sampler));
    // The custom colour passes although no custom colour structure is chained yet: the check
    // judges each value by its type's table, not whether the members fit together.
    sampler.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
    EXPECT_TRUE(vc::check(&sampler));
    // Flags take only their bits.
    sampler.flags = 0x80000000u;
    // The top bit is not among the sampler's flag bits, so one stray bit is enough to refuse the
    // whole structure.
    EXPECT_FALSE(vc::check(&sampler));
    // Each bad value is put back before the next step. Otherwise a later refusal could come from
    // this one and prove nothing about the member under test.
    sampler.flags = 0;
    // A comparison op that is not used is replaced, not refused; a used one is refused.
    sampler.compareOp = static_cast<VkCompareOp>(99);
    // The check takes a pointer it may write through: with compareEnable still false, the 99 is
    // accepted and overwritten, which the next line reads back.
    EXPECT_TRUE(vc::check(&sampler));
    EXPECT_EQ(sampler.compareOp, VK_COMPARE_OP_NEVER);
    // The 99 has to be written again, since the check before replaced it with NEVER. Without this
    // line the enabled case would hold a valid op and pass.
    sampler.compareOp = static_cast<VkCompareOp>(99);
    sampler.compareEnable = VK_TRUE;
    EXPECT_FALSE(vc::check(&sampler));
    // A valid op goes back in while compareEnable stays on, so that the chain below is the one
    // thing left that can be refused.
    sampler.compareOp = VK_COMPARE_OP_LESS;
    // The chain.
    VkSamplerReductionModeCreateInfo reduction{};
    reduction.sType = VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO;
    // 3 is one past the last reduction mode, MAX, which is 2.
    reduction.reductionMode = static_cast<VkSamplerReductionMode>(3);
    VkSamplerCustomBorderColorCreateInfoEXT custom{};
    custom.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
    // The chain runs from the sampler to the custom colour to the reduction mode. The bad value
    // sits in the second link, so a walk that stopped after the first one would wrongly accept the
    // sampler.
    custom.pNext = &reduction;
    sampler.pNext = &custom;
    EXPECT_FALSE(vc::check(&sampler));
    reduction.reductionMode = VK_SAMPLER_REDUCTION_MODE_MAX;
    EXPECT_TRUE(vc::check(&sampler));

    // Arrays behind pointers, nested structures, reserved flags.
    VkDynamicState states[] = {VK_DYNAMIC_STATE_VIEWPORT, static_cast<VkDynamicState>(9)};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // The array's second entry, 9, is no dynamic state. With a count of 1 it lies past the end and
    // must not be looked at; with 2 it belongs to the array and refuses the structure. Together
    // the two cases show that the walk follows the count exactly.
    dynamic.dynamicStateCount = 1;
    dynamic.pDynamicStates = states;
    EXPECT_TRUE(vc::check(&dynamic));
    dynamic.dynamicStateCount = 2;
    EXPECT_FALSE(vc::check(&dynamic));
    // The count returns to 1 so that the unknown entry is out of the array again and the flags
    // alone decide.
    dynamic.dynamicStateCount = 1;
    dynamic.flags = 1;   // a flags type without bits takes 0
    EXPECT_FALSE(vc::check(&dynamic));

    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    // Vulkan takes no empty aspect mask for a view, so the valid form has to name one. The other
    // zeroed members are valid first values, with each swizzle as the identity.
    view.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    EXPECT_TRUE(vc::check(&view));
    // The swizzles sit in a structure nested by value inside the view, not behind a pointer. 7 is
    // one past the last of them, A, which is 6.
    view.components.a = static_cast<VkComponentSwizzle>(7);
    EXPECT_FALSE(vc::check(&view));

    // A flag-bits member takes one named value, and 0 only where it may be left out.
    VkPipelineShaderStageCreateInfo stage{};
    stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    EXPECT_TRUE(vc::check(&stage));
    // A pipeline stage must name its stage, so zero is refused here, while the import structure
    // below passes with a zero handle type.
    stage.stage = static_cast<VkShaderStageFlagBits>(0);
    EXPECT_FALSE(vc::check(&stage));
    VkImportMemoryFdInfoKHR import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    // Vulkan lets an import leave its handle type at 0, in which case nothing is imported, so zero
    // is accepted for this member although it names no handle type.
    EXPECT_TRUE(vc::check(&import));
    import.handleType = static_cast<VkExternalMemoryHandleTypeFlagBits>(0x3);
    // 0x3 joins two handle type bits that are each valid alone, 0x1 and 0x2. The member is typed
    // as a single bit, so their union is refused.
    EXPECT_FALSE(vc::check(&import));

    // A sampler descriptor's image layout is not used: an unknown one becomes GENERAL.
    VkDescriptorImageInfo image{};
    image.imageLayout = static_cast<VkImageLayout>(0x12345);
    // The structure does not say which kind of descriptor it belongs to, so the check cannot tell
    // whether the layout is used. It replaces the value and accepts the structure, as it does with
    // the unused comparison op.
    EXPECT_TRUE(vc::check(&image));
    EXPECT_EQ(image.imageLayout, VK_IMAGE_LAYOUT_GENERAL);
}

// ---- Through the guest's encoder, the packet loop and lavapipe. ----------------------------

using InProcessTransport = nimbrel::testing::VkDecoderTransport;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestProcess;

// Gives each test its own transport, guest process, encoder and device, so that a connection upset
// by one test does not reach the next. The tests call through `vk`, which names no encoder itself;
// `current` therefore has to be in place from before the device is brought up until after the
// instance is destroyed.
class VkDecoderValueChecksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace fc = tavoro::featurecontrol;
        // The override answers for every feature while it is installed: the two named here read as
        // on and all others as off, whatever the machine running the tests would say. It is
        // installed once for the suite, before the first SetUp.
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
        });
    }
    // Handing in an empty function takes the override out again, so suites that run later in the
    // same process do not inherit it.
    static void TearDownTestSuite() { tavoro::featurecontrol::installEnabledOverride({}); }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, but gtest still calls TearDown,
        // which must therefore cope with members that were never filled.
        if (!nimbrel::test::VkStateHarness::liveEmulation()) GTEST_SKIP() << "no Vulkan here";
        encoder = std::make_unique<VkGuestEncoder>(transport, process,
                                                   nimbrel::testing::VkGuestEncoderOptions{true});
        // Built on the encoder and before the first call through `vk`, because bringing up the
        // device already sends commands.
        current = std::make_unique<VkGuestEncoder::Current>(*encoder);
        // A fatal assertion in SetUp stops gtest from running the test body, so no test works with
        // a device that failed to come up. The text the helper returns is printed with the
        // failure.
        ASSERT_EQ(nimbrel::testing::bringUpVkSceneDevice(vk, &d, "value checks",
                                                         VK_API_VERSION_1_1),
                  "");
    }
    void TearDown() override {
        // Each handle is tested because SetUp may have stopped early. The device goes before the
        // instance it was made from, and both before `current` and `encoder` are reset, since
        // these destroy calls still need the encoder.
        if (d.device) vk.vkDestroyDevice(d.device, nullptr);
        if (d.instance) vk.vkDestroyInstance(d.instance, nullptr);
        current.reset();
        encoder.reset();
    }

    const zandle_vk::VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();
    // The order of these members matters: the encoder is built on the transport and the process,
    // and `current` on the encoder. Members are destroyed in reverse order, so each goes before
    // what it was built on, even where TearDown has not reset it.
    InProcessTransport transport;
    VkGuestProcess process;
    std::unique_ptr<VkGuestEncoder> encoder;
    std::unique_ptr<VkGuestEncoder::Current> current;
    nimbrel::testing::VkSceneDevice d;
};

// One command with one value out of range: it answers the refusal result, the decoder counts
// a refusal of its value (or the handler one of its size) and no object is made.
struct Row {
    // Appended to each expectation on the row, since one loop runs them all and a line number
    // would not tell which row failed.
    std::string what;
    // Makes the object with `spoil` applied to its valid create info; the result and whether a
    // handle came back.
    std::function<VkResult(bool spoil, bool* made)> run;
    bool sizeLimit = false;   // refused by the handler's limits, not by the value tables
};

// Builds a Row from a valid create info, a function that spoils one member, and a pair of create
// and destroy calls. Callers have to spell out Info and Handle: Handle appears in no parameter,
// and with Info fixed a plain lambda converts to the std::function. The types of `create` and
// `destroy` are deduced.
template <class Info, class Handle, class Create, class Destroy>
Row makeRow(std::string what, Info base, std::function<void(Info&)> spoil, Create create,
            Destroy destroy, bool sizeLimit = false) {
    // Everything is captured by value because the row runs long after this function has returned.
    // The copy of `base` is shallow: arrays behind its pointers are not copied and must stay alive
    // until the rows have run.
    return {what,
            [=](bool spoilIt, bool* made) {
                // Each run works on a new copy, so the spoilt form leaves nothing behind for
                // another run.
                Info info = base;
                if (spoilIt) spoil(info);
                // The handle starts null, so `made` tells whether this very call wrote one,
                // independently of the result code.
                Handle h = VK_NULL_HANDLE;
                const VkResult r = create(&info, &h);
                *made = h != VK_NULL_HANDLE;
                // An object that was made is destroyed at once, even when the call reported an
                // error, so a failing row does not leave objects on the device for TearDown to
                // trip over.
                if (h) destroy(h);
                return r;
            },
            sizeLimit};
}

// Collects rows for many kinds of object first and runs them in one loop at the end. Nothing is
// created while the rows are built, so whatever a row refers to must still hold its value when
// that loop is reached.
TEST_F(VkDecoderValueChecksTest, EachValueOutOfRangeIsRefusedBeforeTheDriver) {
    const VkDevice dev = d.device;
    // A lambda cannot capture a member such as `vk` by name, so the create and destroy lambdas
    // below capture this local reference and a copy of the device handle.
    const auto& g = vk;
    std::vector<Row> rows;

    // Samplers (a border colour past the range made lavapipe fault).
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // All three axes clamp to the border, so a border colour that got through would be one the
    // sampler really uses.
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    sampler.maxLod = 1.0f;
    auto createSampler = [&g, dev](VkSamplerCreateInfo* i, VkSampler* h) {
        return g.vkCreateSampler(dev, i, nullptr, h);
    };
    auto destroySampler = [&g, dev](VkSampler h) { g.vkDestroySampler(dev, h, nullptr); };
    // One value just past the core range and two far from it. Each row captures its number by
    // value, because the loop variable is gone by the time the rows run.
    for (uint32_t border : {6u, 0x1000u, 0x823e0000u}) {
        rows.push_back(makeRow<VkSamplerCreateInfo, VkSampler>(
            "sampler borderColor " + std::to_string(border), sampler,
            [border](VkSamplerCreateInfo& i) { i.borderColor = static_cast<VkBorderColor>(border); },
            createSampler, destroySampler));
    }
    using SamplerSpoil = std::function<void(VkSamplerCreateInfo&)>;
    // Most of these values are the first past the end of their enumeration, which is where a bound
    // that is off by one would show: magFilter 2 follows LINEAR (1), addressModeW 5 follows the
    // last address mode (4), and compareOp 8 follows ALWAYS (7).
    const std::pair<const char*, SamplerSpoil> samplerRows[] = {
        {"magFilter", [](VkSamplerCreateInfo& i) { i.magFilter = static_cast<VkFilter>(2); }},
        {"minFilter", [](VkSamplerCreateInfo& i) { i.minFilter = static_cast<VkFilter>(7); }},
        {"mipmapMode",
         [](VkSamplerCreateInfo& i) { i.mipmapMode = static_cast<VkSamplerMipmapMode>(2); }},
        {"addressModeW", [](VkSamplerCreateInfo& i) {
             i.addressModeW = static_cast<VkSamplerAddressMode>(5);
         }},
        {"compareOp (enabled)", [](VkSamplerCreateInfo& i) {
             // The comparison has to be enabled along with the bad op. With it off the op would be
             // replaced by NEVER, the sampler would be made, and the row would fail.
             i.compareEnable = VK_TRUE;
             i.compareOp = static_cast<VkCompareOp>(8);
         }},
        {"flags", [](VkSamplerCreateInfo& i) { i.flags = 0x40000000u; }},
    };
    for (const auto& [what, spoil] : samplerRows) {
        rows.push_back(makeRow<VkSamplerCreateInfo, VkSampler>(std::string("sampler ") + what,
                                                                sampler, spoil, createSampler,
                                                                destroySampler));
    }

    // Buffers and images.
    VkBufferCreateInfo buffer{};
    buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer.size = 256;
    buffer.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    auto createBuffer = [&g, dev](VkBufferCreateInfo* i, VkBuffer* h) {
        return g.vkCreateBuffer(dev, i, nullptr, h);
    };
    auto destroyBuffer = [&g, dev](VkBuffer h) { g.vkDestroyBuffer(dev, h, nullptr); };
    // The bad bit is added to the valid usage and does not replace it, so the refusal cannot be
    // for an empty usage.
    rows.push_back(makeRow<VkBufferCreateInfo, VkBuffer>(
        "buffer usage", buffer, [](VkBufferCreateInfo& i) { i.usage |= 0x80000000u; },
        createBuffer, destroyBuffer));
    rows.push_back(makeRow<VkBufferCreateInfo, VkBuffer>(
        "buffer sharingMode", buffer,
        [](VkBufferCreateInfo& i) { i.sharingMode = static_cast<VkSharingMode>(2); },
        createBuffer, destroyBuffer));

    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.extent = {16, 16, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    auto createImage = [&g, dev](VkImageCreateInfo* i, VkImage* h) {
        return g.vkCreateImage(dev, i, nullptr, h);
    };
    auto destroyImage = [&g, dev](VkImage h) { g.vkDestroyImage(dev, h, nullptr); };
    using ImageSpoil = std::function<void(VkImageCreateInfo&)>;
    // The two formats test different edges: 0x80000001 has the top bit set and lies above every
    // value a signed enumeration can hold, while 185 is the first number after the last core
    // format, 184. The samples value 3 is two valid bits joined where a single one is expected.
    const std::pair<const char*, ImageSpoil> imageRows[] = {
        {"format past the range", [](VkImageCreateInfo& i) {
             i.format = static_cast<VkFormat>(0x80000001u);
         }},
        {"format", [](VkImageCreateInfo& i) { i.format = static_cast<VkFormat>(185); }},
        {"imageType", [](VkImageCreateInfo& i) { i.imageType = static_cast<VkImageType>(3); }},
        {"tiling", [](VkImageCreateInfo& i) { i.tiling = static_cast<VkImageTiling>(2); }},
        {"samples", [](VkImageCreateInfo& i) { i.samples = static_cast<VkSampleCountFlagBits>(3); }},
        {"usage", [](VkImageCreateInfo& i) { i.usage |= 0x80000000u; }},
        {"initialLayout",
         [](VkImageCreateInfo& i) { i.initialLayout = static_cast<VkImageLayout>(9); }},
        {"flags", [](VkImageCreateInfo& i) { i.flags = 0x80000000u; }},
    };
    for (const auto& [what, spoil] : imageRows) {
        rows.push_back(makeRow<VkImageCreateInfo, VkImage>(std::string("image ") + what, image,
                                                            spoil, createImage, destroyImage));
    }

    // Descriptor layouts and pools (a binding number of 0x04000000 made lavapipe allocate
    // 7.5 GB).
    static VkDescriptorSetLayoutBinding binding{};
    // This binding and the other arrays behind create infos in this test are static, so the
    // lambdas below can name them without a capture. Their members are assigned on each run of the
    // test.
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    // One scratch binding serves all the layout rows. That works because rows run one after
    // another and each spoil rewrites the whole binding before pointing at it.
    static VkDescriptorSetLayoutBinding spoiltBinding;
    VkDescriptorSetLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout.bindingCount = 1;
    layout.pBindings = &binding;
    auto createLayout = [&g, dev](VkDescriptorSetLayoutCreateInfo* i, VkDescriptorSetLayout* h) {
        return g.vkCreateDescriptorSetLayout(dev, i, nullptr, h);
    };
    auto destroyLayout = [&g, dev](VkDescriptorSetLayout h) {
        g.vkDestroyDescriptorSetLayout(dev, h, nullptr);
    };
    using BindingSpoil = std::function<void(VkDescriptorSetLayoutBinding&)>;
    // The flag says who has to refuse: false for the value tables, true for the handler's limits.
    // A binding number or a descriptor count is a plain integer, so no table can judge it;
    // 0x04000000 is 67108864, a well-formed number that is simply too large. The row with the
    // limit plus one tests the smallest number that must be refused.
    const std::tuple<const char*, BindingSpoil, bool> bindingRows[] = {
        {"descriptorType",
         [](VkDescriptorSetLayoutBinding& b) { b.descriptorType = static_cast<VkDescriptorType>(11); },
         false},
        {"stageFlags", [](VkDescriptorSetLayoutBinding& b) { b.stageFlags = 0x40000000u; }, false},
        {"binding 0x04000000", [](VkDescriptorSetLayoutBinding& b) { b.binding = 0x04000000u; },
         true},
        {"binding past the limit",
         [](VkDescriptorSetLayoutBinding& b) { b.binding = zandle_vk::kMaxDescriptorBindingNumber + 1; },
         true},
        {"descriptorCount past the device's limit",
         [](VkDescriptorSetLayoutBinding& b) { b.descriptorCount = 0xFFFFFFF0u; }, true},
    };
    for (const auto& [what, spoil, size] : bindingRows) {
        rows.push_back(makeRow<VkDescriptorSetLayoutCreateInfo, VkDescriptorSetLayout>(
            std::string("layout ") + what, layout,
            [spoil = spoil](VkDescriptorSetLayoutCreateInfo& i) {
                // The order matters: copy the valid binding first, so that nothing remains of the
                // previous row, then spoil the copy, then point the create info at it. `i` is the
                // copy made for this run, so the base layout keeps pointing at the valid binding.
                spoiltBinding = binding;
                spoil(spoiltBinding);
                i.pBindings = &spoiltBinding;
            },
            createLayout, destroyLayout, size));
    }

    // Rows that spoil a pool size follow the bindings' pattern, with `spoiltSize` as the shared
    // scratch entry written afresh by each row.
    static VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
    static VkDescriptorPoolSize spoiltSize;
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 4;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &poolSize;
    auto createPool = [&g, dev](VkDescriptorPoolCreateInfo* i, VkDescriptorPool* h) {
        return g.vkCreateDescriptorPool(dev, i, nullptr, h);
    };
    auto destroyPool = [&g, dev](VkDescriptorPool h) { g.vkDestroyDescriptorPool(dev, h, nullptr); };
    rows.push_back(makeRow<VkDescriptorPoolCreateInfo, VkDescriptorPool>(
        "pool size type", pool,
        [](VkDescriptorPoolCreateInfo& i) {
            // The count stays at the valid 4, so the type is the single thing wrong.
            spoiltSize = {static_cast<VkDescriptorType>(0x1234), 4};
            i.pPoolSizes = &spoiltSize;
        },
        createPool, destroyPool));
    rows.push_back(makeRow<VkDescriptorPoolCreateInfo, VkDescriptorPool>(
        "pool descriptors past the limit", pool,
        [](VkDescriptorPoolCreateInfo& i) {
            // Here the type is valid and the count is one past the limit: the value tables have
            // nothing to object to, and the handler has to refuse the pool.
            spoiltSize = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                          zandle_vk::kMaxDescriptorPoolDescriptors + 1};
            i.pPoolSizes = &spoiltSize;
        },
        createPool, destroyPool, true));
    // The sizes are left alone, so the sets are held to a limit of their own, apart from the one
    // on descriptors.
    rows.push_back(makeRow<VkDescriptorPoolCreateInfo, VkDescriptorPool>(
        "pool sets past the limit", pool,
        [](VkDescriptorPoolCreateInfo& i) { i.maxSets = zandle_vk::kMaxDescriptorPoolSets + 1; },
        createPool, destroyPool, true));

    // Query pools, command pools, shader modules and pipeline layouts.
    VkQueryPoolCreateInfo query{};
    query.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    query.queryType = VK_QUERY_TYPE_TIMESTAMP;
    query.queryCount = 4;
    auto createQuery = [&g, dev](VkQueryPoolCreateInfo* i, VkQueryPool* h) {
        return g.vkCreateQueryPool(dev, i, nullptr, h);
    };
    auto destroyQuery = [&g, dev](VkQueryPool h) { g.vkDestroyQueryPool(dev, h, nullptr); };
    // 3 is one past TIMESTAMP, the last core query type, which is 2.
    rows.push_back(makeRow<VkQueryPoolCreateInfo, VkQueryPool>(
        "query type", query,
        [](VkQueryPoolCreateInfo& i) { i.queryType = static_cast<VkQueryType>(3); }, createQuery,
        destroyQuery));
    rows.push_back(makeRow<VkQueryPoolCreateInfo, VkQueryPool>(
        "queries past the limit", query,
        [](VkQueryPoolCreateInfo& i) { i.queryCount = zandle_vk::kMaxQueryPoolQueries + 1; },
        createQuery, destroyQuery, true));

    VkCommandPoolCreateInfo commandPool{};
    commandPool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    rows.push_back(makeRow<VkCommandPoolCreateInfo, VkCommandPool>(
        "command pool flags", commandPool, [](VkCommandPoolCreateInfo& i) { i.flags = 0x100u; },
        [&g, dev](VkCommandPoolCreateInfo* i, VkCommandPool* h) {
            return g.vkCreateCommandPool(dev, i, nullptr, h);
        },
        [&g, dev](VkCommandPool h) { g.vkDestroyCommandPool(dev, h, nullptr); }));

    VkShaderModuleCreateInfo module{};
    module.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // codeSize counts bytes, while pCode points at 32-bit words. sizeof gives the length of the
    // whole array, which holds as long as the name is the array itself and not a pointer to it.
    module.codeSize = sizeof(GlobalInvocation_comp);
    module.pCode = GlobalInvocation_comp;
    auto createModule = [&g, dev](VkShaderModuleCreateInfo* i, VkShaderModule* h) {
        return g.vkCreateShaderModule(dev, i, nullptr, h);
    };
    auto destroyModule = [&g, dev](VkShaderModule h) { g.vkDestroyShaderModule(dev, h, nullptr); };
    rows.push_back(makeRow<VkShaderModuleCreateInfo, VkShaderModule>(
        "shader module flags", module, [](VkShaderModuleCreateInfo& i) { i.flags = 1; },
        createModule, destroyModule));

    static VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
    static VkPushConstantRange spoiltRange;
    VkPipelineLayoutCreateInfo pipelineLayout{};
    pipelineLayout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipelineLayout.pushConstantRangeCount = 1;
    pipelineLayout.pPushConstantRanges = &range;
    rows.push_back(makeRow<VkPipelineLayoutCreateInfo, VkPipelineLayout>(
        "push constant stageFlags", pipelineLayout,
        [](VkPipelineLayoutCreateInfo& i) {
            // The offset and size are copied from the valid range, 0 and 16 bytes, leaving the
            // stage flags as the one bad member.
            spoiltRange = range;
            spoiltRange.stageFlags = 0x40000000u;
            i.pPushConstantRanges = &spoiltRange;
        },
        [&g, dev](VkPipelineLayoutCreateInfo* i, VkPipelineLayout* h) {
            return g.vkCreatePipelineLayout(dev, i, nullptr, h);
        },
        [&g, dev](VkPipelineLayout h) { g.vkDestroyPipelineLayout(dev, h, nullptr); }));

    // Render passes.
    static VkAttachmentDescription attachment{};
    attachment.format = VK_FORMAT_R8G8B8A8_UNORM;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    static VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    static VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    // Scratch copies for the render pass rows: the spoils fill one of them and leave the other
    // pointer of the create info at its valid target.
    static VkAttachmentDescription spoiltAttachment;
    static VkSubpassDescription spoiltSubpass;
    VkRenderPassCreateInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    pass.attachmentCount = 1;
    pass.pAttachments = &attachment;
    pass.subpassCount = 1;
    pass.pSubpasses = &subpass;
    auto createPass = [&g, dev](VkRenderPassCreateInfo* i, VkRenderPass* h) {
        return g.vkCreateRenderPass(dev, i, nullptr, h);
    };
    auto destroyPass = [&g, dev](VkRenderPass h) { g.vkDestroyRenderPass(dev, h, nullptr); };
    using AttachmentSpoil = std::function<void(VkAttachmentDescription&)>;
    // The values 3, 2 and 9 are the first after the core load ops, store ops and layouts. The
    // samples row uses 0, which names no count although it is what a zeroed structure would hold.
    const std::pair<const char*, AttachmentSpoil> attachmentRows[] = {
        {"loadOp", [](VkAttachmentDescription& a) { a.loadOp = static_cast<VkAttachmentLoadOp>(3); }},
        {"storeOp",
         [](VkAttachmentDescription& a) { a.storeOp = static_cast<VkAttachmentStoreOp>(2); }},
        {"finalLayout",
         [](VkAttachmentDescription& a) { a.finalLayout = static_cast<VkImageLayout>(9); }},
        {"samples",
         [](VkAttachmentDescription& a) { a.samples = static_cast<VkSampleCountFlagBits>(0); }},
    };
    for (const auto& [what, spoil] : attachmentRows) {
        rows.push_back(makeRow<VkRenderPassCreateInfo, VkRenderPass>(
            std::string("render pass attachment ") + what, pass,
            [spoil = spoil](VkRenderPassCreateInfo& i) {
                spoiltAttachment = attachment;
                spoil(spoiltAttachment);
                i.pAttachments = &spoiltAttachment;
            },
            createPass, destroyPass));
    }
    rows.push_back(makeRow<VkRenderPassCreateInfo, VkRenderPass>(
        "render pass subpass pipelineBindPoint", pass,
        [](VkRenderPassCreateInfo& i) {
            spoiltSubpass = subpass;
            // The core bind points are graphics (0) and compute (1), so 2 is the first number that
            // names none.
            spoiltSubpass.pipelineBindPoint = static_cast<VkPipelineBindPoint>(2);
            i.pSubpasses = &spoiltSubpass;
        },
        createPass, destroyPass));

    // The counter is read before the loop and compared by difference, because tests that ran
    // earlier may already have raised it.
    const uint64_t refusedValues = zandle_vk::vkdec::refusalCount(Refusal::BadValue);
    uint64_t expectedValues = refusedValues;
    // Both forms of a row go through the same create function, so the valid run shows that the
    // spoilt one is refused for the changed member and not for something else in the create info.
    for (const Row& row : rows) {
        bool made = false;
        // The valid create info makes its object; with the one value spoilt nothing is made.
        EXPECT_EQ(row.run(false, &made), VK_SUCCESS) << row.what;
        EXPECT_TRUE(made) << row.what;
        // Read between the two runs, so that the difference below belongs to the spoilt run alone.
        const uint64_t handlerRefusals = zandle_vk::decoder_state::refusedCount();
        EXPECT_EQ(row.run(true, &made), VK_ERROR_INITIALIZATION_FAILED) << row.what;
        EXPECT_FALSE(made) << row.what;
        // Every refusal has to come from the expected place. A size row must raise the handler's
        // count by one and, since `expectedValues` is not raised for it, leave the value count as
        // it was; every other row must raise the value count by one.
        if (row.sizeLimit) {
            EXPECT_EQ(zandle_vk::decoder_state::refusedCount(), handlerRefusals + 1) << row.what;
        } else {
            ++expectedValues;
        }
        // The total runs across all rows, so it also fails if the valid run of any row was counted
        // as a refusal.
        EXPECT_EQ(zandle_vk::vkdec::refusalCount(Refusal::BadValue), expectedValues) << row.what;
    }
    EXPECT_TRUE(encoder->ok());
    // After all these refusals the connection must still be in working order: a bad value costs
    // the guest its one command, not the decoder.
    EXPECT_FALSE(transport.connection.decoder->faulted());
}

// Pipelines: the states of the cube's graphics pipeline and the compute pipeline's stage.
TEST_F(VkDecoderValueChecksTest, PipelineStatesOutOfRangeAreRefused) {
    nimbrel::test::VkGraphicsPipelineStates base(16);
    using StatesSpoil = std::function<void(nimbrel::test::VkGraphicsPipelineStates&)>;
    // Each function spoils one state of a graphics pipeline. Again most values are the first past
    // their range: topology 11 follows PATCH_LIST (10), blend factor 19 follows the last factor
    // (18), and blend op 5 follows MAX (4). In the colour write mask, 0x10 is the bit above the
    // four for R, G, B and A (0xF).
    const std::pair<const char*, StatesSpoil> rows[] = {
        {"topology", [](auto& s) { s.assembly.topology = static_cast<VkPrimitiveTopology>(11); }},
        {"polygonMode", [](auto& s) { s.raster.polygonMode = static_cast<VkPolygonMode>(3); }},
        {"cullMode", [](auto& s) { s.raster.cullMode = 4; }},
        {"frontFace", [](auto& s) { s.raster.frontFace = static_cast<VkFrontFace>(2); }},
        {"rasterizationSamples", [](auto& s) {
             s.multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(3);
         }},
        {"blend factor", [](auto& s) {
             s.blendAttachment.srcColorBlendFactor = static_cast<VkBlendFactor>(19);
         }},
        {"blend op", [](auto& s) { s.blendAttachment.colorBlendOp = static_cast<VkBlendOp>(5); }},
        {"colorWriteMask", [](auto& s) { s.blendAttachment.colorWriteMask = 0x10; }},
        {"logicOp (enabled)", [](auto& s) {
             // Vulkan ignores the logic op while logic ops are disabled, so they are enabled with
             // the bad op to make it a value that counts.
             s.blend.logicOpEnable = VK_TRUE;
             s.blend.logicOp = static_cast<VkLogicOp>(16);
         }},
        {"vertex attribute format",
         [](auto& s) { s.attributes[1].format = static_cast<VkFormat>(0x90000000u); }},
        {"vertex input rate",
         [](auto& s) { s.binding.inputRate = static_cast<VkVertexInputRate>(2); }},
    };
    const uint64_t before = zandle_vk::vkdec::refusalCount(Refusal::BadValue);
    uint64_t expected = before;
    for (const auto& [what, spoil] : rows) {
        // New states for each row keep the spoils from adding up. The create info is a member of
        // the same object, which has to live until the call returns.
        nimbrel::test::VkGraphicsPipelineStates states(16);
        spoil(states);
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(vk.vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &states.info, nullptr,
                                               &pipeline),
                  VK_ERROR_INITIALIZATION_FAILED)
            << what;
        EXPECT_EQ(pipeline, VK_NULL_HANDLE) << what;
        // The expected total grows by one per row, so each pipeline must be refused once for its
        // values, neither twice nor for another reason.
        EXPECT_EQ(zandle_vk::vkdec::refusalCount(Refusal::BadValue), ++expected) << what;
    }

    // The compute pipeline: one stage bit, two bits refused.
    VkShaderModuleCreateInfo moduleInfo{};
    moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    moduleInfo.codeSize = sizeof(GlobalInvocation_comp);
    moduleInfo.pCode = GlobalInvocation_comp;
    VkShaderModule module = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateShaderModule(d.device, &moduleInfo, nullptr, &module), VK_SUCCESS);
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                         VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo setInfo{};
    setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    setInfo.bindingCount = 1;
    setInfo.pBindings = &binding;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateDescriptorSetLayout(d.device, &setInfo, nullptr, &setLayout), VK_SUCCESS);
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &setLayout;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreatePipelineLayout(d.device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    // More viewports than the device has (lavapipe keeps 16) is the handler's to refuse, with
    // the pipeline otherwise complete.
    {
        // The pass and the states live in this block alone, apart from the module and layout,
        // which the compute pipeline below uses as well.
        const VkRenderPass pass = oneColourPass(vk, d.device, VK_FORMAT_R8G8B8A8_UNORM);
        ASSERT_NE(pass, VK_NULL_HANDLE);
        nimbrel::test::VkGraphicsPipelineStates states(16);
        VkPipelineShaderStageCreateInfo stage{};
        stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
        // The compute module stands as the vertex stage to give the stage a known handle. The
        // pipeline is expected to be refused before a driver would have to compile it.
        stage.module = module;
        stage.pName = "main";
        states.info.stageCount = 1;
        states.info.pStages = &stage;
        states.info.layout = layout;
        states.info.renderPass = pass;
        // The array holds as many entries as viewportCount states, because the encoder reads that
        // many to send them. The entries are zeroed: the count is what is being tested.
        VkViewport viewports[17] = {};
        states.viewportState.viewportCount = 17;
        states.viewportState.pViewports = viewports;
        const uint64_t handlerRefusals = zandle_vk::decoder_state::refusedCount();
        VkPipeline refused = VK_NULL_HANDLE;
        EXPECT_EQ(vk.vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &states.info, nullptr,
                                               &refused),
                  VK_ERROR_INITIALIZATION_FAILED);
        EXPECT_EQ(refused, VK_NULL_HANDLE);
        // The refusal must be in the handler's count. That it is not also counted as a bad value
        // shows at the end of the test, where `expected` has moved on by just one for the compute
        // stage.
        EXPECT_EQ(zandle_vk::decoder_state::refusedCount(), handlerRefusals + 1);
        vk.vkDestroyRenderPass(d.device, pass, nullptr);
    }
    VkComputePipelineCreateInfo compute{};
    compute.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    compute.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    compute.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    compute.stage.module = module;
    compute.stage.pName = "main";
    compute.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The valid compute pipeline is made first, so the refusal that follows can be put down to the
    // stage bits alone.
    ASSERT_EQ(vk.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &compute, nullptr,
                                          &pipeline),
              VK_SUCCESS);
    vk.vkDestroyPipeline(d.device, pipeline, nullptr);
    // The handle is cleared because it still holds the destroyed pipeline. Without this the check
    // for a null handle would fail even though nothing new was made.
    pipeline = VK_NULL_HANDLE;
    // 0x21 joins COMPUTE (0x20) and VERTEX (0x1): both bits are valid, but a stage names exactly
    // one.
    compute.stage.stage = static_cast<VkShaderStageFlagBits>(0x21);
    EXPECT_EQ(vk.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &compute, nullptr,
                                          &pipeline),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(zandle_vk::vkdec::refusalCount(Refusal::BadValue), ++expected);
    vk.vkDestroyPipelineLayout(d.device, layout, nullptr);
    vk.vkDestroyDescriptorSetLayout(d.device, setLayout, nullptr);
    vk.vkDestroyShaderModule(d.device, module, nullptr);
    EXPECT_TRUE(encoder->ok());
}

// A recorded viewport range past the device's viewports is refused, and so is the recording's
// end.
TEST_F(VkDecoderValueChecksTest, ViewportRangesPastTheDevicesAreRefused) {
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateCommandPool(d.device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateCommandBuffers(d.device, &alloc, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Two entries are enough for every case, since the calls pass a count of 2 and vary just the
    // first index.
    const VkViewport viewports[2] = {{0, 0, 4, 4, 0, 1}, {0, 0, 4, 4, 0, 1}};
    const VkRect2D scissors[2] = {{{0, 0}, {4, 4}}, {{0, 0}, {4, 4}}};
    // A range is first plus count. 14 + 2 = 16 just fits lavapipe's 16 viewports, and 15 + 2 = 17
    // does not. UINT32_MAX + 2 wraps round to 1 in 32 bits, so a sum taken at that width would let
    // the last case through.
    struct Case {
        const char* what;
        std::function<void()> record;
        bool fits;
    } cases[] = {
        {"viewports 14..15", [&] { vk.vkCmdSetViewport(cb, 14, 2, viewports); }, true},
        {"viewports 15..16", [&] { vk.vkCmdSetViewport(cb, 15, 2, viewports); }, false},
        {"scissors from UINT32_MAX",
         [&] { vk.vkCmdSetScissor(cb, UINT32_MAX, 2, scissors); }, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(vk.vkBeginCommandBuffer(cb, &begin), VK_SUCCESS) << c.what;
        const uint64_t before = zandle_vk::vkdec::refusalCount(Refusal::OverCap);
        c.record();
        // Recording commands return nothing, so the guest learns of a refused one when it ends the
        // recording.
        EXPECT_EQ(vk.vkEndCommandBuffer(cb) == VK_SUCCESS, c.fits) << c.what;
        // The count moves by one for a refused range and not at all for one that fits, so the
        // failing end of the recording must not add a refusal of its own to this counter.
        EXPECT_EQ(zandle_vk::vkdec::refusalCount(Refusal::OverCap), before + (c.fits ? 0 : 1))
            << c.what;
        ASSERT_EQ(vk.vkResetCommandBuffer(cb, 0), VK_SUCCESS) << c.what;
    }
    vk.vkDestroyCommandPool(d.device, pool, nullptr);
    EXPECT_TRUE(encoder->ok());
}

// Null handles where Vulkan requires one, render pass steps (or a clear of attachments) where the
// recording is not or past the subpass's colour attachments, and dispatches and draws with no
// pipeline of their kind bound, made lavapipe fault: each is refused before the driver (as an
// unknown handle, or a step out of place that refuses the recording), and its valid form runs.
// Creates answer here; recordings are refused at their end (each command is a packet of its own).
TEST_F(VkDecoderValueChecksTest, NullHandlesAndRenderPassStepsOutOfPlaceAreRefused) {
    const VkDevice dev = d.device;
    // Compute: a module, a set layout with one storage buffer, a pipeline layout, a set.
    VkShaderModuleCreateInfo moduleInfo{};
    moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    moduleInfo.codeSize = sizeof(GlobalInvocation_comp);
    moduleInfo.pCode = GlobalInvocation_comp;
    VkShaderModule module = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateShaderModule(dev, &moduleInfo, nullptr, &module), VK_SUCCESS);
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                         VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo setInfo{};
    setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    setInfo.bindingCount = 1;
    setInfo.pBindings = &binding;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateDescriptorSetLayout(dev, &setInfo, nullptr, &setLayout), VK_SUCCESS);
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &setLayout;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreatePipelineLayout(dev, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    // One descriptor and one set, just what the single allocation below takes.
    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo setPoolInfo{};
    setPoolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    setPoolInfo.maxSets = 1;
    setPoolInfo.poolSizeCount = 1;
    setPoolInfo.pPoolSizes = &poolSize;
    VkDescriptorPool setPool = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateDescriptorPool(dev, &setPoolInfo, nullptr, &setPool), VK_SUCCESS);
    VkDescriptorSetAllocateInfo setAlloc{};
    setAlloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    setAlloc.descriptorPool = setPool;
    setAlloc.descriptorSetCount = 1;
    setAlloc.pSetLayouts = &setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // No buffer is ever written into this set. The test records commands that bind it but submits
    // none of them, so its contents are never read.
    ASSERT_EQ(vk.vkAllocateDescriptorSets(dev, &setAlloc, &set), VK_SUCCESS);

    // A render pass of one colour attachment and its 4x4 framebuffer.
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {4, 4, 1};
    imageInfo.mipLevels = imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImage image = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateImage(dev, &imageInfo, nullptr, &image), VK_SUCCESS);
    VkMemoryRequirements needs{};
    vk.vkGetImageMemoryRequirements(dev, image, &needs);
    VkPhysicalDeviceMemoryProperties props{};
    vk.vkGetPhysicalDeviceMemoryProperties(d.physical, &props);
    VkMemoryAllocateInfo memInfo{};
    memInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    memInfo.allocationSize = needs.size;
    memInfo.memoryTypeIndex = nimbrel::testing::sceneMemoryType(props, needs.memoryTypeBits, 0);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateMemory(dev, &memInfo, nullptr, &memory), VK_SUCCESS);
    // Vulkan wants memory bound to an image before a view of it is made, hence the allocation
    // ahead of the view.
    ASSERT_EQ(vk.vkBindImageMemory(dev, image, memory, 0), VK_SUCCESS);
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = imageInfo.format;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateImageView(dev, &viewInfo, nullptr, &view), VK_SUCCESS);
    // The pass takes the image's format, which the view has as well: a framebuffer's views must
    // match the formats of its render pass.
    const VkRenderPass pass = oneColourPass(vk, dev, imageInfo.format);
    ASSERT_NE(pass, VK_NULL_HANDLE);
    VkFramebufferCreateInfo fbInfo{};
    fbInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fbInfo.renderPass = pass;
    fbInfo.attachmentCount = 1;
    fbInfo.pAttachments = &view;
    fbInfo.width = fbInfo.height = 4;
    fbInfo.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateFramebuffer(dev, &fbInfo, nullptr, &framebuffer), VK_SUCCESS);

    // Two counters are followed: all refusals for an unknown handle, and the null handles found
    // where one is required. The creates below must raise both by the same amount.
    const uint64_t unknownBefore = zandle_vk::vkdec::refusalCount(Refusal::UnknownHandle);
    const uint64_t nullsBefore = zandle_vk::requiredNullHandleCount();
    // Running number of null handles sent so far. It carries on from the creates into the
    // recordings, so the checks compare a total and not one row at a time.
    uint64_t nulls = 0;

    // Creates that answer: the valid form makes its object, the null one nothing.
    VkComputePipelineCreateInfo compute{};
    compute.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    compute.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    compute.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    compute.stage.module = module;
    compute.stage.pName = "main";
    compute.layout = layout;
    using ComputeSpoil = std::function<void(VkComputePipelineCreateInfo&)>;
    // The first row changes nothing and has to succeed, which shows that the shared create info is
    // complete. Each later row takes away one handle.
    const struct {
        const char* what;
        ComputeSpoil spoil;
        bool refused;
    } computeRows[] = {
        {"compute pipeline", [](VkComputePipelineCreateInfo&) {}, false},
        {"compute pipeline, null layout",
         [](VkComputePipelineCreateInfo& i) { i.layout = VK_NULL_HANDLE; }, true},
        {"compute pipeline, null module",
         [](VkComputePipelineCreateInfo& i) { i.stage.module = VK_NULL_HANDLE; }, true},
        // A stage's chain may carry the module's code in place of a module, but this stream
        // carries no such chain: the host's stage names no code at all.
        {"compute pipeline, null module, code chained",
         [&moduleInfo](VkComputePipelineCreateInfo& i) {
             i.stage.module = VK_NULL_HANDLE;
             i.stage.pNext = &moduleInfo;
         },
         true},
    };
    for (const auto& row : computeRows) {
        // A copy for each row, so a handle set to null in one is present again in the next.
        VkComputePipelineCreateInfo info = compute;
        row.spoil(info);
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(vk.vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
                  row.refused ? VK_ERROR_INITIALIZATION_FAILED : VK_SUCCESS)
            << row.what;
        EXPECT_EQ(pipeline != VK_NULL_HANDLE, !row.refused) << row.what;
        if (pipeline) vk.vkDestroyPipeline(dev, pipeline, nullptr);
        // The flag adds 1 for a refused row and 0 for the valid one, which keeps the expected
        // total in step with the table.
        nulls += row.refused;
        EXPECT_EQ(zandle_vk::requiredNullHandleCount(), nullsBefore + nulls) << row.what;
    }
    // A timeline signal naming no semaphore.
    VkSemaphoreSignalInfo signal{};
    signal.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
    signal.value = 1;
    // The entry point is tested first because the dispatch may hold none; the total is then left
    // as it is and the comparison after this block still holds.
    if (vk.vkSignalSemaphoreKHR) {
        EXPECT_EQ(vk.vkSignalSemaphoreKHR(dev, &signal), VK_ERROR_INITIALIZATION_FAILED);
        EXPECT_EQ(zandle_vk::requiredNullHandleCount(), nullsBefore + ++nulls);
    }
    // Each answered as an unknown handle.
    EXPECT_EQ(zandle_vk::vkdec::refusalCount(Refusal::UnknownHandle), unknownBefore + nulls);

    // Recordings: the valid form ends in success, a refused one in an error.
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateCommandPool(dev, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateCommandBuffers(dev, &alloc, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VkClearValue clear{};
    VkRenderPassBeginInfo passBegin{};
    passBegin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    passBegin.renderPass = pass;
    passBegin.framebuffer = framebuffer;
    passBegin.renderArea = {{0, 0}, {4, 4}};
    passBegin.clearValueCount = 1;
    passBegin.pClearValues = &clear;
    // These helpers capture `cb` by reference and so record into whichever command buffer it names
    // when they are called. The part on secondaries below relies on this by switching `cb`.
    auto bindSet = [&](VkPipelineLayout l) {
        vk.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, l, 0, 1, &set, 0, nullptr);
    };
    auto beginPass = [&](VkRenderPass p, VkFramebuffer f,
                         VkSubpassContents contents = VK_SUBPASS_CONTENTS_INLINE) {
        // A copy of the valid begin info, so a null handle in one row does not stay for the next.
        VkRenderPassBeginInfo info = passBegin;
        info.renderPass = p;
        info.framebuffer = f;
        vk.vkCmdBeginRenderPass(cb, &info, contents);
    };
    // `index` counts within the subpass's colour attachments, so 0 is the one valid index here.
    // The rectangle covers the whole 4x4 framebuffer and its single layer.
    auto clearAttachment = [&](uint32_t index = 0) {
        const VkClearAttachment attachment{VK_IMAGE_ASPECT_COLOR_BIT, index, clear};
        const VkClearRect rect{{{0, 0}, {4, 4}}, 0, 1};
        vk.vkCmdClearAttachments(cb, 1, &attachment, 1, &rect);
    };
    // Made from the valid create info and kept until the end of the test for the rows that need a
    // compute pipeline bound.
    VkPipeline computePipeline = VK_NULL_HANDLE;
    ASSERT_EQ(
        vk.vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &compute, nullptr, &computePipeline),
        VK_SUCCESS);
    auto bindCompute = [&] {
        vk.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, computePipeline);
        bindSet(layout);
    };
    // Each row is one whole recording with what it should be refused for. Rows that begin with a
    // null handle do not end their render pass: that end would have no open pass and count as a
    // second refusal.
    const struct {
        const char* what;
        std::function<void()> record;
        int nulls;        // null handles refused
        bool outOfPlace;  // a step refused where the recording is not
    } recordRows[] = {
        {"bind descriptor sets", [&] { bindSet(layout); }, 0, false},
        {"bind descriptor sets, null layout", [&] { bindSet(VK_NULL_HANDLE); }, 1, false},
        {"render pass",
         [&] {
             beginPass(pass, framebuffer);
             vk.vkCmdEndRenderPass(cb);
         },
         0, false},
        {"render pass, null render pass", [&] { beginPass(VK_NULL_HANDLE, framebuffer); }, 1,
         false},
        {"render pass, null framebuffer", [&] { beginPass(pass, VK_NULL_HANDLE); }, 1, false},
        {"end with no render pass", [&] { vk.vkCmdEndRenderPass(cb); }, 0, true},
        {"end twice",
         [&] {
             beginPass(pass, framebuffer);
             vk.vkCmdEndRenderPass(cb);
             // The first end closes the pass, so this one finds none open.
             vk.vkCmdEndRenderPass(cb);
         },
         0, true},
        {"next subpass with no render pass",
         [&] { vk.vkCmdNextSubpass(cb, VK_SUBPASS_CONTENTS_INLINE); }, 0, true},
        {"next subpass past the last",
         [&] {
             beginPass(pass, framebuffer);
             // The pass has one subpass, already current after the begin, so the first step onward
             // is already past the last.
             vk.vkCmdNextSubpass(cb, VK_SUBPASS_CONTENTS_INLINE);
         },
         0, true},
        {"begin inside a render pass",
         [&] {
             beginPass(pass, framebuffer);
             beginPass(pass, framebuffer);
         },
         0, true},
        {"clear attachments in a render pass",
         [&] {
             beginPass(pass, framebuffer);
             clearAttachment();
             vk.vkCmdEndRenderPass(cb);
         },
         0, false},
        {"clear attachments with no render pass", [&] { clearAttachment(); }, 0, true},
        {"clear attachments after the render pass",
         [&] {
             beginPass(pass, framebuffer);
             vk.vkCmdEndRenderPass(cb);
             clearAttachment();
         },
         0, true},
        // The render pass's one subpass has one colour attachment.
        {"clear attachments past the subpass's",
         [&] {
             beginPass(pass, framebuffer);
             clearAttachment(1);
             // The pass is still ended after the refused clear, and the row expects exactly one
             // step out of place: a valid end after a refusal must not be counted as another.
             vk.vkCmdEndRenderPass(cb);
         },
         0, true},
        {"clear attachments far past the subpass's",
         [&] {
             beginPass(pass, framebuffer);
             // The largest index checks the comparison at the top of the range, where adding 1 to
             // it would wrap to 0.
             clearAttachment(UINT32_MAX);
             vk.vkCmdEndRenderPass(cb);
         },
         0, true},
        {"dispatch", [&] { bindCompute(); vk.vkCmdDispatch(cb, 1, 1, 1); }, 0, false},
        {"dispatch base", [&] { bindCompute(); vk.vkCmdDispatchBase(cb, 0, 0, 0, 1, 1, 1); }, 0,
         false},
        // The previous rows' binds went with their recordings.
        {"dispatch with no compute pipeline", [&] { vk.vkCmdDispatch(cb, 1, 1, 1); }, 0, true},
        {"dispatch base with no compute pipeline",
         [&] { vk.vkCmdDispatchBase(cb, 0, 0, 0, 1, 1, 1); }, 0, true},
        {"draw with no graphics pipeline",
         [&] {
             beginPass(pass, framebuffer);
             vk.vkCmdDraw(cb, 3, 1, 0, 0);
             vk.vkCmdEndRenderPass(cb);
         },
         0, true},
        {"indexed draw with no graphics pipeline",
         [&] {
             beginPass(pass, framebuffer);
             vk.vkCmdDrawIndexed(cb, 3, 1, 0, 0, 0);
             vk.vkCmdEndRenderPass(cb);
         },
         0, true},
        // A compute pipeline does not serve draws.
        {"draw with a compute pipeline only",
         [&] {
             // The compute pipeline is bound before the pass begins and is still bound at the
             // draw, so the draw must look for a pipeline of its own kind and not for just any.
             bindCompute();
             beginPass(pass, framebuffer);
             vk.vkCmdDraw(cb, 3, 1, 0, 0);
             vk.vkCmdEndRenderPass(cb);
         },
         0, true},
        {"dispatch with no compute pipeline, in a render pass",
         [&] {
             beginPass(pass, framebuffer);
             // A dispatch has no place inside a render pass, and no compute pipeline is bound
             // either. Two things are wrong, yet the command is counted as one refusal.
             vk.vkCmdDispatch(cb, 1, 1, 1);
             vk.vkCmdEndRenderPass(cb);
         },
         0, true},
    };
    for (const auto& row : recordRows) {
        // Unlike the null handles, steps out of place are read anew for each row, since a row can
        // add at most one.
        const uint64_t outOfPlace = zandle_vk::vkdec::refusalCount(Refusal::OutOfPlace);
        ASSERT_EQ(vk.vkBeginCommandBuffer(cb, &begin), VK_SUCCESS) << row.what;
        row.record();
        const bool refused = row.nulls || row.outOfPlace;
        // One expectation serves both kinds of row: the end succeeds if and only if nothing in the
        // recording was refused.
        EXPECT_EQ(vk.vkEndCommandBuffer(cb) == VK_SUCCESS, !refused) << row.what;
        nulls += row.nulls;
        EXPECT_EQ(zandle_vk::requiredNullHandleCount(), nullsBefore + nulls) << row.what;
        EXPECT_EQ(zandle_vk::vkdec::refusalCount(Refusal::OutOfPlace),
                  outOfPlace + (row.outOfPlace ? 1 : 0))
            << row.what;
        ASSERT_EQ(vk.vkResetCommandBuffer(cb, 0), VK_SUCCESS) << row.what;
    }
    // Secondaries. One that continues a render pass runs only inside one, whose colour
    // attachments its clears find (the primary's render pass may not be the one it inherits);
    // one that draws or dispatches binds its pipeline itself.
    VkSubpassDescription bareSubpass{};
    VkRenderPassCreateInfo bareInfo{};
    bareInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    bareInfo.subpassCount = 1;
    bareInfo.pSubpasses = &bareSubpass;
    VkRenderPass barePass = VK_NULL_HANDLE;  // no attachment at all
    ASSERT_EQ(vk.vkCreateRenderPass(dev, &bareInfo, nullptr, &barePass), VK_SUCCESS);
    // Size and layers are carried over from the first framebuffer. The view has to go, because the
    // number of attachments must match the pass.
    VkFramebufferCreateInfo bareFbInfo = fbInfo;
    bareFbInfo.renderPass = barePass;
    bareFbInfo.attachmentCount = 0;
    bareFbInfo.pAttachments = nullptr;
    VkFramebuffer bareFramebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateFramebuffer(dev, &bareFbInfo, nullptr, &bareFramebuffer), VK_SUCCESS);
    // The allocation info is used a second time with just the level changed, so the secondary
    // comes from the same pool as the primary.
    alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateCommandBuffers(dev, &alloc, &secondary), VK_SUCCESS);
    // Remembers the primary while `cb` is pointed at the secondary for its recording.
    const VkCommandBuffer primaryCb = cb;
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    inheritance.renderPass = pass;
    // Returns a function that runs the secondary inside the given pass. `p` and `f` are captured
    // by value, since they are parameters that end with this call, and the rest by reference. The
    // pass is begun with contents from secondary command buffers, which is the mode in which
    // Vulkan allows them to be executed.
    const auto executeInPass = [&](VkRenderPass p, VkFramebuffer f) {
        return [&, p, f] {
            beginPass(p, f, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
            vk.vkCmdExecuteCommands(cb, 1, &secondary);
            vk.vkCmdEndRenderPass(cb);
        };
    };
    const auto executeOutside = [&] { vk.vkCmdExecuteCommands(cb, 1, &secondary); };
    // A row has two recordings, each with its own expected end. In every row where the secondary
    // is refused, the primary that executes it is refused too. The reverse does not hold: a
    // secondary can be valid by itself and still be executed in the wrong place. The row that
    // continues a pass but records nothing shows that being outside a pass is enough, without any
    // clear to refuse.
    const struct {
        const char* what;
        bool continues;  // begun to continue the inherited render pass
        std::function<void()> secondaryRecord;
        bool secondaryRefused;
        std::function<void()> primaryRecord;
        bool primaryRefused;
    } secondaryRows[] = {
        {"clear, executed in the render pass", true, [&] { clearAttachment(); }, false,
         executeInPass(pass, framebuffer), false},
        {"clear, executed outside a render pass", true, [&] { clearAttachment(); }, false,
         executeOutside, true},
        {"nothing, continuing, executed outside a render pass", true, [] {}, false,
         executeOutside, true},
        {"clear, executed in a render pass with no colour attachment", true,
         [&] { clearAttachment(); }, false, executeInPass(barePass, bareFramebuffer), true},
        {"clear past the inherited subpass's", true, [&] { clearAttachment(1); }, true,
         executeInPass(pass, framebuffer), true},
        {"clear, not continuing a render pass", false, [&] { clearAttachment(); }, true,
         executeOutside, true},
        {"draw with no graphics pipeline of its own", true, [&] { vk.vkCmdDraw(cb, 3, 1, 0, 0); },
         true, executeInPass(pass, framebuffer), true},
        {"dispatch with no compute pipeline of its own", false,
         [&] { vk.vkCmdDispatch(cb, 1, 1, 1); }, true, executeOutside, true},
        {"dispatch with its own compute pipeline", false,
         [&] {
             // The secondary binds the pipeline for itself: none was bound in the primary, and
             // none would be taken over from it.
             bindCompute();
             vk.vkCmdDispatch(cb, 1, 1, 1);
         },
         false, executeOutside, false},
        {"executing itself", false, [&] { vk.vkCmdExecuteCommands(cb, 1, &secondary); }, true,
         executeOutside, true},
    };
    for (const auto& row : secondaryRows) {
        VkCommandBufferBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        info.flags = row.continues ? VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT : 0;
        // Vulkan wants inheritance info for every secondary. Without the continue flag its render
        // pass is ignored, which is why the clear in such a row has no pass to belong to.
        info.pInheritanceInfo = &inheritance;
        // From here the row's commands go into the secondary, which has to be recorded and ended
        // before the primary can execute it.
        cb = secondary;
        ASSERT_EQ(vk.vkBeginCommandBuffer(cb, &info), VK_SUCCESS) << row.what;
        row.secondaryRecord();
        EXPECT_EQ(vk.vkEndCommandBuffer(cb) == VK_SUCCESS, !row.secondaryRefused) << row.what;
        // Back to the primary before it is begun. Otherwise the row's second part would be
        // recorded into the secondary as well.
        cb = primaryCb;
        ASSERT_EQ(vk.vkBeginCommandBuffer(cb, &begin), VK_SUCCESS) << row.what;
        row.primaryRecord();
        // The primary's failure is seen at its own end too: executing a secondary returns nothing.
        EXPECT_EQ(vk.vkEndCommandBuffer(cb) == VK_SUCCESS, !row.primaryRefused) << row.what;
        ASSERT_EQ(vk.vkResetCommandBuffer(cb, 0), VK_SUCCESS) << row.what;
        ASSERT_EQ(vk.vkResetCommandBuffer(secondary, 0), VK_SUCCESS) << row.what;
    }
    vk.vkFreeCommandBuffers(dev, pool, 1, &secondary);
    vk.vkDestroyFramebuffer(dev, bareFramebuffer, nullptr);
    vk.vkDestroyRenderPass(dev, barePass, nullptr);

    // A render pass left open by a recording that was reset is not open in the next.
    ASSERT_EQ(vk.vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
    beginPass(pass, framebuffer);
    ASSERT_EQ(vk.vkResetCommandBuffer(cb, 0), VK_SUCCESS);
    ASSERT_EQ(vk.vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
    // If the open pass had outlived the reset, this begin would count as one inside a render pass
    // and the recording would not end in success.
    beginPass(pass, framebuffer);
    vk.vkCmdEndRenderPass(cb);
    EXPECT_EQ(vk.vkEndCommandBuffer(cb), VK_SUCCESS);

    // The pool goes first and takes its command buffers with it, so no recording still refers to
    // the pipeline, framebuffer and pass destroyed after it.
    vk.vkDestroyCommandPool(dev, pool, nullptr);
    vk.vkDestroyPipeline(dev, computePipeline, nullptr);
    vk.vkDestroyFramebuffer(dev, framebuffer, nullptr);
    vk.vkDestroyRenderPass(dev, pass, nullptr);
    vk.vkDestroyImageView(dev, view, nullptr);
    // The view goes before its image, and the image before the memory bound to it.
    vk.vkDestroyImage(dev, image, nullptr);
    vk.vkFreeMemory(dev, memory, nullptr);
    // Destroying the pool frees the set allocated from it, so the set needs no call of its own.
    vk.vkDestroyDescriptorPool(dev, setPool, nullptr);
    vk.vkDestroyPipelineLayout(dev, layout, nullptr);
    vk.vkDestroyDescriptorSetLayout(dev, setLayout, nullptr);
    vk.vkDestroyShaderModule(dev, module, nullptr);
    EXPECT_TRUE(encoder->ok());
    EXPECT_FALSE(transport.connection.decoder->faulted());
}

}  // namespace
