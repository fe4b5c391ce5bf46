// The decoder state's handlers of shader modules, pipeline caches, graphics pipelines, render
// passes and framebuffers, and of the pipeline bind.
//
// Each create resolves its boxed device and checks, before the host call, that every object it
// names is live on that device and that its arrays keep within what they index: a render
// pass's attachment references within its attachments and its dependencies within its
// subpasses, a framebuffer's views within its render pass's count, a pipeline's subpass within
// its render pass and, while it rasterizes, the fixed-function states its drawing reads
// present. A command that fails that is refused: no host call, outputs zeroed, a rate-limited
// line and a count in refusedCommands().

#include <cstring>
#include <vector>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopySupport.h"

using zandle_vk::VulkanDispatch;

using namespace zandle_vk::decoder_state;
using Impl = VkDecoderGlobalState::Impl;

namespace {

// Every refusal that has no more specific result returns this one code, so a guest sees a refused
// create as a failed initialization.
constexpr VkResult kRefused = VK_ERROR_INITIALIZATION_FAILED;

// Makes a shallow copy in the call's pool. Only the elements themselves are duplicated, so
// pointers inside them still lead to the source's data, and T must be fit for memcpy. The copy is
// the pool's, and no caller frees it.
template <class T>
T* poolArray(tavoro::base::BumpPool* pool, const T* from, uint32_t count) {
    // An empty or missing array becomes null, so a caller that loops by the count must have ruled
    // out a null source with a nonzero count beforehand.
    if (!count || !from) return nullptr;
    auto* to = static_cast<T*>(
        zandle_vk::deepcopy_support::allocate(pool, sizeof(T) * static_cast<size_t>(count)));
    memcpy(static_cast<void*>(to), from, sizeof(T) * static_cast<size_t>(count));
    return to;
}

// Presentation layouts have no meaning for the host's images, which are sampled by the
// compositor after the guest's render pass.
VkImageLayout hostLayout(VkImageLayout layout) {
    return layout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                                     : layout;
}

template <class Attachment>
Attachment* hostAttachments(tavoro::base::BumpPool* pool, const Attachment* guest,
                            uint32_t count, const Impl::DeviceInfo& device) {
    // The guest's array is const and its formats and layouts are rewritten below, so the work is
    // done on a copy. With a count of zero the copy is null and neither loop touches it.
    Attachment* copy = poolArray(pool, guest, count);
    // A render pass with an attachment in a compressed format the device emulates renders into
    // the output images: every attachment takes its decompressed format.
    bool emulated = false;
    for (uint32_t i = 0; i < count && !emulated; ++i) {
        // Read as the guest's 32 bits: a value past the enumeration is no emulated format.
        uint32_t format = 0;
        memcpy(&format, &copy[i].format, sizeof(format));
        // Each compressed family counts only when the device emulates that family. With only
        // emulateTextureAstc set, an ASTC attachment turns the flag on while an ETC2 one alone
        // leaves it off.
        emulated = (format >= VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK &&
                    format <= VK_FORMAT_EAC_R11G11_SNORM_BLOCK && device.emulateTextureEtc2) ||
                   (format >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK &&
                    format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK && device.emulateTextureAstc);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Both ends are mapped alike, so a pass that starts from the layout an earlier pass ended
        // in still names the same one. A PRESENT_SRC_KHR final layout becomes
        // SHADER_READ_ONLY_OPTIMAL, and so does a PRESENT_SRC_KHR initial layout in the next pass.
        copy[i].initialLayout = hostLayout(copy[i].initialLayout);
        copy[i].finalLayout = hostLayout(copy[i].finalLayout);
        uint32_t format = 0;
        memcpy(&format, &copy[i].format, sizeof(format));
        // The core ETC2, EAC and ASTC formats have consecutive values, so a single range covers
        // them. Attachments outside it keep their format: for an emulated ASTC colour attachment
        // beside a D24S8 depth attachment, only the first is changed.
        if (emulated && format >= VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK &&
            format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK) {
            copy[i].format = emulatedOutputFormat(copy[i].format, device.transcodeAstcToBc3);
        }
    }
    return copy;
}

// Whether every reference names one of the render pass's attachments (or none).
template <class Reference>
bool referencesWithin(const Reference* refs, uint32_t count, uint32_t attachmentCount) {
    // A nonzero count with no array fails here, before the loop would read through null. With a
    // count of zero the pointer is never looked at, whatever it holds.
    if (count && !refs) return false;
    for (uint32_t i = 0; i < count; ++i) {
        // With 3 attachments, references 0 to 2 pass and 3 fails. VK_ATTACHMENT_UNUSED is the
        // largest 32-bit value, so it has to be let through explicitly before the range test.
        if (refs[i].attachment != VK_ATTACHMENT_UNUSED && refs[i].attachment >= attachmentCount) {
            return false;
        }
    }
    return true;
}

// The variant for plain index arrays, used for preserve attachments. It makes no exception for
// VK_ATTACHMENT_UNUSED, which is not a valid preserve index and so fails the range test like other
// large values.
bool indicesWithin(const uint32_t* indices, uint32_t count, uint32_t attachmentCount) {
    if (count && !indices) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (indices[i] >= attachmentCount) return false;
    }
    return true;
}

// With 2 subpasses, 0 and 1 pass and 2 fails. VK_SUBPASS_EXTERNAL stands for work outside the
// render pass and is accepted on either side of a dependency.
bool subpassIndexWithin(uint32_t index, uint32_t subpassCount) {
    return index == VK_SUBPASS_EXTERNAL || index < subpassCount;
}

// A reference can be absent in two ways, as a null pointer or as a present reference to
// VK_ATTACHMENT_UNUSED, and both give false. The untyped pointer lets the reference types of both
// render pass forms share this function.
bool used(const void* ref, uint32_t attachment) {
    return ref && attachment != VK_ATTACHMENT_UNUSED;
}

// Checks a render pass's subpasses and dependencies against its counts and gives the subpass
// summary its record keeps; false with `why` set.
template <class CreateInfo>
bool checkRenderPass(const CreateInfo& info, Impl::RenderPassInfo* record, const char** why) {
    // The template serves both create info forms, whose members have the same names. Missing
    // arrays are ruled out first because the loops below, and the chain checks that callers run
    // afterwards, index them by these counts.
    if ((info.attachmentCount && !info.pAttachments) || (info.subpassCount && !info.pSubpasses) ||
        (info.dependencyCount && !info.pDependencies)) {
        *why = "an array its count promises is missing";
        return false;
    }
    // The record is filled while the checks run, so after a false return it may be partly written.
    // Callers pass a local summary and store it only once the host has made the render pass.
    record->attachmentCount = info.attachmentCount;
    record->subpasses.assign(info.subpassCount, {});
    const uint32_t n = info.attachmentCount;
    for (uint32_t i = 0; i < info.subpassCount; ++i) {
        const auto& s = info.pSubpasses[i];
        // Resolve attachments have no count of their own: when the array is present it holds one
        // entry per colour attachment. A null resolve or depth/stencil pointer means the subpass
        // has none, and so is no fault.
        if (!referencesWithin(s.pInputAttachments, s.inputAttachmentCount, n) ||
            !referencesWithin(s.pColorAttachments, s.colorAttachmentCount, n) ||
            (s.pResolveAttachments &&
             !referencesWithin(s.pResolveAttachments, s.colorAttachmentCount, n)) ||
            (s.pDepthStencilAttachment &&
             !referencesWithin(s.pDepthStencilAttachment, 1, n)) ||
            !indicesWithin(s.pPreserveAttachments, s.preserveAttachmentCount, n)) {
            *why = "a subpass names an attachment the render pass lacks";
            return false;
        }
        // The count includes references to VK_ATTACHMENT_UNUSED: two colour references with one
        // unused still give 2. graphicsPipelineFault compares this number with the pipeline's
        // blend attachment count.
        record->subpasses[i].colourCount = s.colorAttachmentCount;
        // A depth/stencil reference set to VK_ATTACHMENT_UNUSED is recorded as false, so pipelines
        // for that subpass are not asked for a depth/stencil state.
        record->subpasses[i].depthStencil =
            used(s.pDepthStencilAttachment,
                 s.pDepthStencilAttachment ? s.pDepthStencilAttachment->attachment
                                           : VK_ATTACHMENT_UNUSED);
    }
    for (uint32_t i = 0; i < info.dependencyCount; ++i) {
        if (!subpassIndexWithin(info.pDependencies[i].srcSubpass, info.subpassCount) ||
            !subpassIndexWithin(info.pDependencies[i].dstSubpass, info.subpassCount)) {
            *why = "a dependency names a subpass the render pass lacks";
            return false;
        }
    }
    return true;
}

// The first form's chained per-subpass arrays (view masks, input attachment aspects) keep to
// its subpasses and their input attachments.
bool chainedSubpassArraysWithin(const VkRenderPassCreateInfo& info) {
    if (const auto* multiview = findInChain<const VkRenderPassMultiviewCreateInfo>(
            info.pNext, VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO)) {
        // A zero count means that part of the structure is not used. A nonzero one must equal the
        // render pass's own: with 2 subpasses, a subpassCount of 0 or 2 passes and 1 or 3 fails.
        // Correlation masks have no matching count in the render pass, so only their pointer is
        // checked.
        if ((multiview->subpassCount && (multiview->subpassCount != info.subpassCount ||
                                         !multiview->pViewMasks)) ||
            (multiview->dependencyCount && (multiview->dependencyCount != info.dependencyCount ||
                                            !multiview->pViewOffsets)) ||
            (multiview->correlationMaskCount && !multiview->pCorrelationMasks)) {
            return false;
        }
    }
    if (const auto* aspects = findInChain<const VkRenderPassInputAttachmentAspectCreateInfo>(
            info.pNext, VK_STRUCTURE_TYPE_RENDER_PASS_INPUT_ATTACHMENT_ASPECT_CREATE_INFO)) {
        if (aspects->aspectReferenceCount && !aspects->pAspectReferences) return false;
        for (uint32_t i = 0; i < aspects->aspectReferenceCount; ++i) {
            const VkInputAttachmentAspectReference& r = aspects->pAspectReferences[i];
            // The subpass index is tested first because the second half uses it to index
            // pSubpasses. That array is known to be present only after checkRenderPass has passed,
            // so this function must run after it.
            if (r.subpass >= info.subpassCount ||
                r.inputAttachmentIndex >= info.pSubpasses[r.subpass].inputAttachmentCount) {
                return false;
            }
        }
    }
    return true;
}

// The second form's chained depth/stencil resolve attachment keeps to the attachments too.
bool resolveReferencesWithin(const VkRenderPassCreateInfo2& info) {
    // Reads pSubpasses by its count, which relies on checkRenderPass having accepted the create
    // info. The resolve structure hangs on each subpass's own chain rather than on the render
    // pass's, hence the search per subpass.
    for (uint32_t i = 0; i < info.subpassCount; ++i) {
        const auto* resolve = findInChain<const VkSubpassDescriptionDepthStencilResolve>(
            info.pSubpasses[i].pNext, VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE);
        // A missing structure or a null attachment pointer means no depth/stencil resolve. The
        // reference is checked as an array of one, so VK_ATTACHMENT_UNUSED passes here too.
        if (resolve && resolve->pDepthStencilResolveAttachment &&
            !referencesWithin(resolve->pDepthStencilResolveAttachment, 1,
                              info.attachmentCount)) {
            return false;
        }
    }
    return true;
}

// Boxes and records a new host object of the device; false (the host object destroyed) when
// the registry refuses the box.
template <class Handle, class Table, class Destroy>
bool boxNew(Table& table, Handle host, VkDevice device, Handle boxed, Handle* out,
            Destroy destroy) {
    // The caller has already asked for the box, and a null one means there is none. The host
    // object is destroyed at once, since no guest handle could ever name it. The output is left as
    // it was, which is the null the create handlers store on entry.
    if (!boxed) {
        destroy(host);
        return false;
    }
    // The driver may hand out the value of a destroyed handle again. Clearing the entry before
    // setting the device keeps fields of an older object with the same value out of the new
    // record.
    auto& record = table[host];
    record = {};
    record.device = device;
    *out = boxed;
    return true;
}

// A missing dynamic state block, or one without an array, counts as having nothing dynamic.
// graphicsPipelineFault rejects a nonzero count without an array before it first asks.
bool dynamicState(const VkPipelineDynamicStateCreateInfo* dynamic, VkDynamicState state) {
    if (!dynamic || !dynamic->pDynamicStates) return false;
    for (uint32_t i = 0; i < dynamic->dynamicStateCount; ++i) {
        if (dynamic->pDynamicStates[i] == state) return true;
    }
    return false;
}

// Why a graphics pipeline's create info cannot reach the host, or null. The lock held.
const char* graphicsPipelineFault(const VkGraphicsPipelineCreateInfo& info, VkDevice device) {
    // Tests run in order and the first failure is the reason given. The function only reads the
    // create info and the records, so a refusal leaves nothing to undo.
    Impl& im = records();
    // The two chain searches only ask whether a structure of that type is present, so they need no
    // concrete type. This has to see the guest's own chain, which is why the caller replaces pNext
    // only after this function has returned.
    if (info.flags & VK_PIPELINE_CREATE_LIBRARY_BIT_KHR ||
        findInChain<const void>(info.pNext, VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR) ||
        findInChain<const void>(info.pNext,
                                VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT)) {
        return "pipeline libraries are not offered";
    }
    if (!info.stageCount || !info.pStages) return "no shader stages";
    // Set when one of the stages is a mesh shader. Such a pipeline takes no vertices from buffers,
    // so the vertex input and input assembly states may then be absent.
    bool mesh = false;
    for (uint32_t i = 0; i < info.stageCount; ++i) {
        const VkPipelineShaderStageCreateInfo& stage = info.pStages[i];
        if (!stage.pName) return "a stage without an entry point";
        if (!recordOfDevice(im.shaderModuleInfo, stage.module, device)) {
            return "a shader module without a record of this device";
        }
        mesh = mesh || stage.stage == VK_SHADER_STAGE_MESH_BIT_EXT;
    }
    if (info.layout == VK_NULL_HANDLE) return "no pipeline layout";
    // The states the pipeline's drawing reads.
    uint32_t colourCount = 0;
    bool depthStencil = false;
    if (info.renderPass != VK_NULL_HANDLE) {
        const Impl::RenderPassInfo* pass = recordOfDevice(im.renderPassInfo, info.renderPass,
                                                          device);
        if (!pass) return "a render pass without a record of this device";
        // Guards the two reads that follow, which index the record's subpasses with this number. A
        // render pass of 2 subpasses accepts 0 and 1.
        if (info.subpass >= pass->subpasses.size()) return "a subpass the render pass lacks";
        colourCount = pass->subpasses[info.subpass].colourCount;
        depthStencil = pass->subpasses[info.subpass].depthStencil;
    } else {
        // Without a render pass the attachments are described by the chained dynamic rendering
        // structure. If that is missing too, the pipeline counts as having no colour and no
        // depth/stencil attachment, and the later checks on those states do not apply.
        const auto* rendering = findInChain<const VkPipelineRenderingCreateInfo>(
            info.pNext, VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
        if (rendering) {
            colourCount = rendering->colorAttachmentCount;
            depthStencil = rendering->depthAttachmentFormat != VK_FORMAT_UNDEFINED ||
                           rendering->stencilAttachmentFormat != VK_FORMAT_UNDEFINED;
        }
    }
    const VkPipelineDynamicStateCreateInfo* dynamic = info.pDynamicState;
    // This must come before the dynamicState calls. They treat a missing array as nothing being
    // dynamic, so the refusal would otherwise name some other state or not happen.
    if (dynamic && dynamic->dynamicStateCount && !dynamic->pDynamicStates) {
        return "no dynamic states for their count";
    }
    // When the vertex input is dynamic it is supplied while recording, and the static state is
    // ignored. Both its absence and the contents of its arrays are then left unchecked.
    const bool dynamicVertexInput = dynamicState(dynamic, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
    if (!mesh && !info.pVertexInputState && !dynamicVertexInput) return "no vertex input state";
    if (const auto* v = info.pVertexInputState; v && !dynamicVertexInput &&
        ((v->vertexBindingDescriptionCount && !v->pVertexBindingDescriptions) ||
         (v->vertexAttributeDescriptionCount && !v->pVertexAttributeDescriptions))) {
        return "no vertex descriptions for their count";
    }
    if (!mesh && !info.pInputAssemblyState) return "no input assembly state";
    if (!info.pRasterizationState) return "no rasterization state";
    // Discard that is fixed on means the fragment-side states are never read. If it is dynamic, a
    // command can switch rasterization back on, so the pipeline is held to the full set of states
    // even when its static flag says discard.
    const bool rasterizes =
        !info.pRasterizationState->rasterizerDiscardEnable ||
        dynamicState(dynamic, VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE);
    // The remaining checks concern states Vulkan ignores while rasterization is off, so a pipeline
    // that leaves them null is accepted here.
    if (!rasterizes) return nullptr;
    if (!info.pViewportState) return "no viewport state while rasterizing";
    const VkPipelineViewportStateCreateInfo& viewports = *info.pViewportState;
    // The array may be missing only if its values are set while recording, by either form of the
    // dynamic state. A viewportCount of 1 with null pViewports passes with
    // VK_DYNAMIC_STATE_VIEWPORT and fails without a dynamic viewport state. A count of zero needs
    // no array.
    if ((viewports.viewportCount && !viewports.pViewports &&
         !dynamicState(dynamic, VK_DYNAMIC_STATE_VIEWPORT) &&
         !dynamicState(dynamic, VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT)) ||
        (viewports.scissorCount && !viewports.pScissors &&
         !dynamicState(dynamic, VK_DYNAMIC_STATE_SCISSOR) &&
         !dynamicState(dynamic, VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT))) {
        return "no viewports or scissors for their count";
    }
    if (!info.pMultisampleState) return "no multisample state while rasterizing";
    if (depthStencil && !info.pDepthStencilState) {
        return "no depth/stencil state for a depth/stencil attachment";
    }
    if (colourCount) {
        // The host reads one blend attachment per colour attachment of the subpass.
        const VkPipelineColorBlendStateCreateInfo* blend = info.pColorBlendState;
        if (!blend) return "no colour blend state for colour attachments";
        // Counts must match exactly: a subpass with 2 colour attachments needs 2 blend
        // attachments, since with 1 the host would read past the guest's array.
        if (blend->attachmentCount != colourCount || !blend->pAttachments) {
            return "blend attachments other than the subpass's colour attachments";
        }
    }
    return nullptr;
}

}  // namespace

// ---- The MSAA report.

VkInstance VkDecoderGlobalState::Impl::instanceOfDeviceLocked(VkDevice device) const {
    // Two lookups, from device to physical device to instance. A missing link at either step gives
    // VK_NULL_HANDLE, which reportMsaaUsage then fails to find among the instances, and so reports
    // nothing.
    auto physical = deviceToPhysicalDevice.find(device);
    if (physical == deviceToPhysicalDevice.end()) return VK_NULL_HANDLE;
    auto instance = physicalDeviceToInstance.find(physical->second);
    return instance == physicalDeviceToInstance.end() ? VK_NULL_HANDLE : instance->second;
}

// Works on the shared instance records without taking the lock, so the caller must hold it, as
// on_vkCreateGraphicsPipelines does. The host device handle is expected, the same one the
// pipeline's record is given.
void VkDecoderGlobalState::Impl::reportMsaaUsage(VkDevice device,
                                                 const VkGraphicsPipelineCreateInfo& createInfo) {
    const VkPipelineMultisampleStateCreateInfo* multisample = createInfo.pMultisampleState;
    if (!multisample || multisample->rasterizationSamples == VK_SAMPLE_COUNT_1_BIT) return;
    auto it = instanceInfo.find(instanceOfDeviceLocked(device));
    // The flag lives in the instance's record, so one line is logged per instance however many
    // devices or multisampled pipelines it creates.
    if (it == instanceInfo.end() || it->second.msaaReported) return;
    it->second.msaaReported = true;
    INFO("Application %s is using MSAA: %s", it->second.processName.c_str(),
         zandle_vk::vkEnumText(multisample->rasterizationSamples));
}

// ---- Shader modules and pipeline caches.

VkResult VkDecoderGlobalState::on_vkCreateShaderModule(Pool* pool, VkDevice device,
                                                       const VkShaderModuleCreateInfo* pCreateInfo,
                                                       const VkAllocationCallbacks*,
                                                       VkShaderModule* pShaderModule) {
    static const char* const kFunction = "on_vkCreateShaderModule";
    // Cleared before the first check so that every early return, whether a refusal or a host
    // failure, leaves the guest a null handle.
    if (pShaderModule) *pShaderModule = VK_NULL_HANDLE;
    if (!pCreateInfo || !pShaderModule) {
        refuse(kFunction, "no create info or output");
        return kRefused;
    }
    // codeSize is in bytes and SPIR-V is a stream of 32-bit words, so 20 bytes pass this test and
    // 22 do not. The limit below is inclusive: code of exactly kMaxShaderCodeBytes is accepted.
    if (pCreateInfo->codeSize == 0 || pCreateInfo->codeSize % 4 || !pCreateInfo->pCode) {
        refuse(kFunction, "no code, or code not in whole words");
        return kRefused;
    }
    if (pCreateInfo->codeSize > zandle_vk::kMaxShaderCodeBytes) {
        refuse(kFunction, "more code than a shader module may hold");
        return kRefused;
    }
    VulkanDispatch* vk = nullptr;
    VkDevice host = VK_NULL_HANDLE;
    {
        // The lock covers only the resolution. The dispatch table and host handle are copied out,
        // so the host's compile runs without blocking the decoder's other threads.
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return kRefused;
        vk = d.vk;
        host = d.host;
    }
    // The guest's create info is const, so its chain is replaced in a copy with the one hostChain
    // returns. The code itself is not copied: pCode still points at the guest's words.
    VkShaderModuleCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, pCreateInfo->pNext);
    VkShaderModule module = VK_NULL_HANDLE;
    const VkResult result = vk->vkCreateShaderModule(host, &copy, nullptr, &module);
    if (result != VK_SUCCESS) return result;
    // Taken again for the box and the record, so that no other holder of the lock finds a module
    // recorded but not yet boxed, or the reverse.
    StateLock hold;
    if (!boxNew(records().shaderModuleInfo, module, host, new_boxed_non_dispatchable_VkShaderModule(module),
                pShaderModule,
                [&](VkShaderModule m) { vk->vkDestroyShaderModule(host, m, nullptr); })) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return VK_SUCCESS;
}

namespace {

// The destroy shared by the five families: the record must be of the device; then the host
// destroy, past the direct driver calls, and the record's erasure under one hold of the lock.
template <class Table, class Handle, class Destroy>
void destroyTracked(const char* function, VkDevice device, Table& (*table)(), Handle handle,
                    Destroy destroy) {
    // Destroying a null handle is allowed in Vulkan and does nothing, so it returns before the
    // lock and is not counted as a refusal.
    if (handle == VK_NULL_HANDLE) return;
    // Declared ahead of the lock on purpose. Locals are destroyed in reverse order, so the drain
    // runs after the lock has been released, on the early returns as well.
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, function, &d)) return;
    // The table is passed as a function and called only here, under the lock, so records() is not
    // touched before the lock is held. A handle already destroyed has lost its record, so a second
    // destroy is refused instead of reaching the host.
    if (!recordOfDevice(table(), handle, d.host)) {
        return refuse(function, "an object without a record of this device");
    }
    // destroy is a pointer to a member of VulkanDispatch, so the entry point is taken from the
    // table of the resolved device. One helper can thus serve several object types.
    destroyPastDriverCalls(d.vk->*destroy, d.host, handle);
    table().erase(handle);
}

// Named accessors give destroyTracked a function to call once it holds the lock, and the tear-down
// steps use the same ones. pipelines() serves only the tear-down, as on_vkDestroyPipeline looks in
// its table directly.
auto& shaderModules() { return records().shaderModuleInfo; }
auto& pipelineCaches() { return records().pipelineCacheInfo; }
auto& pipelines() { return records().pipelineInfo; }
auto& renderPasses() { return records().renderPassInfo; }
auto& framebuffers() { return records().framebufferInfo; }

}  // namespace

void VkDecoderGlobalState::on_vkDestroyShaderModule(Pool*, VkDevice device,
                                                    VkShaderModule shaderModule,
                                                    const VkAllocationCallbacks*) {
    destroyTracked("on_vkDestroyShaderModule", device, shaderModules, shaderModule,
                   &VulkanDispatch::vkDestroyShaderModule);
}

// Follows the shader module's path: resolve under the lock, call the host without it, then lock
// again to box and record the result.
VkResult VkDecoderGlobalState::on_vkCreatePipelineCache(
    Pool* pool, VkDevice device, const VkPipelineCacheCreateInfo* pCreateInfo,
    const VkAllocationCallbacks*, VkPipelineCache* pPipelineCache) {
    static const char* const kFunction = "on_vkCreatePipelineCache";
    if (pPipelineCache) *pPipelineCache = VK_NULL_HANDLE;
    // Initial data is optional. A size of zero starts an empty cache and its pointer is not
    // examined, while a nonzero size must come with data for the host to read.
    if (!pCreateInfo || !pPipelineCache || (pCreateInfo->initialDataSize && !pCreateInfo->pInitialData)) {
        refuse(kFunction, "no create info, output or initial data");
        return kRefused;
    }
    VulkanDispatch* vk = nullptr;
    VkDevice host = VK_NULL_HANDLE;
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return kRefused;
        vk = d.vk;
        host = d.host;
    }
    VkPipelineCacheCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, pCreateInfo->pNext);
    VkPipelineCache cache = VK_NULL_HANDLE;
    const VkResult result = vk->vkCreatePipelineCache(host, &copy, nullptr, &cache);
    if (result != VK_SUCCESS) return result;
    StateLock hold;
    if (!boxNew(records().pipelineCacheInfo, cache, host,
                new_boxed_non_dispatchable_VkPipelineCache(cache), pPipelineCache,
                [&](VkPipelineCache c) { vk->vkDestroyPipelineCache(host, c, nullptr); })) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyPipelineCache(Pool*, VkDevice device,
                                                     VkPipelineCache pipelineCache,
                                                     const VkAllocationCallbacks*) {
    destroyTracked("on_vkDestroyPipelineCache", device, pipelineCaches, pipelineCache,
                   &VulkanDispatch::vkDestroyPipelineCache);
}

// ---- Graphics pipelines.

VkResult VkDecoderGlobalState::on_vkCreateGraphicsPipelines(
    Pool* pool, VkDevice device, VkPipelineCache pipelineCache, uint32_t createInfoCount,
    const VkGraphicsPipelineCreateInfo* pCreateInfos, const VkAllocationCallbacks*,
    VkPipeline* pPipelines) {
    static const char* const kFunction = "on_vkCreateGraphicsPipelines";
    // Zeroed before any check, so that a refusal part way through the batch leaves each of the
    // outputs null, as does a pipeline the host did not make.
    if (pPipelines && createInfoCount) {
        memset(static_cast<void*>(pPipelines), 0, sizeof(VkPipeline) * createInfoCount);
    }
    if (!createInfoCount || !pCreateInfos || !pPipelines) {
        refuse(kFunction, "no create infos or outputs");
        return kRefused;
    }
    VulkanDispatch* vk = nullptr;
    VkDevice host = VK_NULL_HANDLE;
    // Handles and chains are rewritten per pipeline below, so the batch is copied first. The copy
    // is shallow: stages and state blocks are still the guest's. It cannot be null, since the
    // count and the source were checked above.
    VkGraphicsPipelineCreateInfo* copies = poolArray(pool, pCreateInfos, createInfoCount);
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return kRefused;
        vk = d.vk;
        host = d.host;
        // The cache is optional, so null skips the lookup. Any other handle must have a record of
        // this device, because it goes to the host unchanged.
        if (pipelineCache != VK_NULL_HANDLE &&
            !recordOfDevice(records().pipelineCacheInfo, pipelineCache, host)) {
            refuse(kFunction, "a pipeline cache without a record of this device");
            return kRefused;
        }
        // Checks and rewrites share one loop, before the host call. A fault in the third create
        // info therefore refuses the whole batch, with none of its pipelines created.
        for (uint32_t i = 0; i < createInfoCount; ++i) {
            VkGraphicsPipelineCreateInfo& info = copies[i];
            if (const char* why = graphicsPipelineFault(info, host)) {
                refuse(kFunction, why);
                return kRefused;
            }
            // Drivers keep the viewports and scissors in arrays of the device's maximum.
            const VkPhysicalDeviceLimits* limits = deviceLimitsOf(d);
            // The same maximum bounds viewports and scissors: with maxViewports of 16, a count of
            // 16 passes and 17 is refused. If no limits are found for the device, this check is
            // skipped.
            if (limits && info.pViewportState &&
                (info.pViewportState->viewportCount > limits->maxViewports ||
                 info.pViewportState->scissorCount > limits->maxViewports)) {
                refuse(kFunction, "more viewports or scissors than the device has");
                return kRefused;
            }
            // A base pipeline is read only for a derivative, and only one of this device.
            if (!(info.flags & VK_PIPELINE_CREATE_DERIVATIVE_BIT)) {
                // Without the derivative flag Vulkan ignores the handle, so the guest may leave
                // any value in it. Clearing it saves checking that value and keeps it from
                // reaching the host.
                info.basePipelineHandle = VK_NULL_HANDLE;
            } else if (info.basePipelineHandle != VK_NULL_HANDLE &&
                       !recordOfDevice(records().pipelineInfo, info.basePipelineHandle, host)) {
                refuse(kFunction, "a base pipeline without a record of this device");
                return kRefused;
            } else if (info.basePipelineIndex >= 0 &&
                       static_cast<uint32_t>(info.basePipelineIndex) >= i) {
                refuse(kFunction, "a base pipeline index not before the pipeline");
                return kRefused;
            }
            // Replaced last, because graphicsPipelineFault has to find the library and rendering
            // structures in the guest's own chain.
            info.pNext = hostChain(pool, VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                   info.pNext);
        }
    }
    // The host writes its raw handles here rather than into the guest's array, so only boxed
    // handles are ever stored in pPipelines. Starting from null makes an entry the host did not
    // make recognizable afterwards.
    std::vector<VkPipeline> made(createInfoCount, VK_NULL_HANDLE);
    // Runs without the lock, since compiling a batch can take long and other threads need the
    // records meanwhile.
    VkResult result = vk->vkCreateGraphicsPipelines(host, pipelineCache, createInfoCount, copies,
                                                    nullptr, made.data());
    // Whatever the result, each pipeline the host made is the guest's to destroy: it is
    // recorded and boxed, so none is left on the host unnamed or reaches the guest unboxed.
    StateLock hold;
    for (uint32_t i = 0; i < createInfoCount; ++i) {
        if (made[i] == VK_NULL_HANDLE) continue;
        if (!boxNew(records().pipelineInfo, made[i], host, new_boxed_non_dispatchable_VkPipeline(made[i]),
                    &pPipelines[i],
                    [&](VkPipeline p) { vk->vkDestroyPipeline(host, p, nullptr); })) {
            // A failed box turns success into an out-of-memory result but does not replace an
            // error the host already gave. The loop goes on, so the remaining pipelines are still
            // boxed and recorded.
            if (result == VK_SUCCESS) result = VK_ERROR_OUT_OF_HOST_MEMORY;
            continue;
        }
        records().reportMsaaUsage(host, copies[i]);
    }
    return result;
}

void VkDecoderGlobalState::on_vkDestroyPipeline(Pool*, VkDevice device, VkPipeline pipeline,
                                                const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyPipeline";
    if (pipeline == VK_NULL_HANDLE) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    // Every pipeline the decoder made has a record (compute ones since their create).
    auto it = records().pipelineInfo.find(pipeline);
    if (it != records().pipelineInfo.end() && it->second.device != d.host) {
        return refuse(kFunction, "a pipeline of another device");
    }
    destroyPastDriverCalls(d.vk->vkDestroyPipeline, d.host, pipeline);
    records().pipelineInfo.erase(pipeline);
}

void VkDecoderGlobalState::on_vkCmdBindPipeline(Pool*, VkCommandBuffer commandBuffer,
                                                VkPipelineBindPoint pipelineBindPoint,
                                                VkPipeline pipeline) {
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveCommandBuffer(commandBuffer, "on_vkCmdBindPipeline", &host, &vk)) return;
    // The host call is made before the lock is taken; only the bookkeeping below needs it.
    vk->vkCmdBindPipeline(host, pipelineBindPoint, pipeline);
    // Dispatches and draws are refused until a pipeline of their point is bound.
    const bool compute = pipelineBindPoint == VK_PIPELINE_BIND_POINT_COMPUTE;
    // Only the compute and graphics points are tracked. Binds at other points, such as ray
    // tracing, reach the host and leave the record alone.
    if (!compute && pipelineBindPoint != VK_PIPELINE_BIND_POINT_GRAPHICS) return;
    StateLock hold;
    if (Impl::CommandBufferInfo* record = findCommandBufferRecordLocked(commandBuffer, host)) {
        noteBoundPipelinesChange();
        if (compute) {
            // The compute side keeps the handle itself while the graphics side keeps only whether
            // one is bound. Binding null resets either of them.
            record->boundComputePipeline = pipeline;
        } else {
            record->graphicsPipelineBound = pipeline != VK_NULL_HANDLE;
        }
    }
}

// Sets bound at the compute point are kept in the command buffer's record beside the layout;
// every set must be a set of the command buffer's device, or the bind is refused whole.
void VkDecoderGlobalState::on_vkCmdBindDescriptorSets(
    Pool*, VkCommandBuffer commandBuffer, VkPipelineBindPoint pipelineBindPoint,
    VkPipelineLayout layout, uint32_t firstSet, uint32_t descriptorSetCount,
    const VkDescriptorSet* pDescriptorSets, uint32_t dynamicOffsetCount,
    const uint32_t* pDynamicOffsets) {
    static const char* const kFunction = "on_vkCmdBindDescriptorSets";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) return;
    {
        StateLock hold;
        Impl& im = records();
        Impl::CommandBufferInfo* record = findCommandBufferRecordLocked(commandBuffer, host);
        const char* why = nullptr;
        // Checked first, as the loop and the copies below read both arrays by these counts.
        if ((descriptorSetCount && !pDescriptorSets) || (dynamicOffsetCount && !pDynamicOffsets)) {
            why = "a count without its array";
        } else if (record) {
            // Guests bind one set in several places: each distinct set is looked up once.
            VkDescriptorSet checked = VK_NULL_HANDLE;
            for (uint32_t i = 0; i < descriptorSetCount && !why; ++i) {
                // Only a repeat of the set just before is skipped: A, A, B, A takes three lookups.
                // The test on i makes sure the first entry is always looked up, even a null one,
                // which would equal the initial value of checked.
                if (i && pDescriptorSets[i] == checked) continue;
                auto set = im.descriptorSetInfo.find(pDescriptorSets[i]);
                if (set == im.descriptorSetInfo.end() || set->second.device != record->device) {
                    why = "a descriptor set that is not one of the command buffer's device";
                }
                checked = pDescriptorSets[i];
            }
        }
        if (why) {
            // The failed bind also marks the command buffer's record, so the refusal stays visible
            // in it after this call has returned.
            if (record) record->refused = true;
            refuse(kFunction, why);
            return;
        }
        if (pipelineBindPoint == VK_PIPELINE_BIND_POINT_COMPUTE && record) {
            Impl::CommandBufferInfo& info = *record;
            info.boundComputeLayout = layout;
            // A bind without sets updates only the layout and keeps the sets recorded earlier.
            // Otherwise sets and offsets are copied, since the caller's arrays need not outlive
            // the call. With no dynamic offsets the pointer may be null, and the recorded list
            // simply becomes empty.
            if (descriptorSetCount) {
                info.boundComputeFirstSet = firstSet;
                info.boundComputeSets.assign(pDescriptorSets, pDescriptorSets + descriptorSetCount);
                info.boundComputeDynamicOffsets.assign(pDynamicOffsets,
                                                       pDynamicOffsets + dynamicOffsetCount);
            }
        }
    }
    vk->vkCmdBindDescriptorSets(host, pipelineBindPoint, layout, firstSet, descriptorSetCount,
                                pDescriptorSets, dynamicOffsetCount, pDynamicOffsets);
}

// ---- Render passes.

VkResult VkDecoderGlobalState::on_vkCreateRenderPass(Pool* pool, VkDevice device,
                                                     const VkRenderPassCreateInfo* pCreateInfo,
                                                     const VkAllocationCallbacks*,
                                                     VkRenderPass* pRenderPass) {
    static const char* const kFunction = "on_vkCreateRenderPass";
    if (pRenderPass) *pRenderPass = VK_NULL_HANDLE;
    if (!pCreateInfo || !pRenderPass) {
        refuse(kFunction, "no create info or output");
        return kRefused;
    }
    // Held to the end, across the host call as well. The device record is read by reference when
    // the attachments are rewritten, and it must not change or vanish in between.
    StateLock hold;
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveTarget(device, kDeviceTag, "VkDevice", kFunction, "unknown device", &host, &vk)) {
        return kRefused;
    }
    // The lookup with at() further down throws on a missing key. This test, under the same hold of
    // the lock, makes sure that the key is there.
    if (!records().deviceInfo.count(host)) {
        refuse(kFunction, "device without a record");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Impl::RenderPassInfo summary;
    const char* why = nullptr;
    if (!checkRenderPass(*pCreateInfo, &summary, &why)) {
        refuse(kFunction, why);
        return kRefused;
    }
    // Must follow checkRenderPass, which has established that pSubpasses is present for its count.
    if (!chainedSubpassArraysWithin(*pCreateInfo)) {
        refuse(kFunction, "a chained array other than the render pass's subpasses");
        return kRefused;
    }
    VkRenderPassCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, pCreateInfo->pNext);
    // Only the attachment array is replaced. Subpasses and dependencies go to the host from the
    // guest's arrays, whose indices were checked above and still fit, because the copy keeps the
    // order and number of attachments.
    copy.pAttachments = hostAttachments(pool, pCreateInfo->pAttachments,
                                        pCreateInfo->attachmentCount,
                                        records().deviceInfo.at(host));
    VkRenderPass pass = VK_NULL_HANDLE;
    const VkResult result = vk->vkCreateRenderPass(host, &copy, nullptr, &pass);
    if (result != VK_SUCCESS) return result;
    if (!boxNew(records().renderPassInfo, pass, host, new_boxed_non_dispatchable_VkRenderPass(pass),
                pRenderPass, [&](VkRenderPass p) { vk->vkDestroyRenderPass(host, p, nullptr); })) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The move below overwrites the whole record that boxNew made, its device included. The device
    // is therefore set in the summary first; without it the record would no longer name its owner.
    summary.device = host;
    records().renderPassInfo[pass] = std::move(summary);
    return VK_SUCCESS;
}

VkResult VkDecoderGlobalState::on_vkCreateRenderPass2(Pool* pool, VkDevice device,
                                                      const VkRenderPassCreateInfo2* pCreateInfo,
                                                      const VkAllocationCallbacks*,
                                                      VkRenderPass* pRenderPass) {
    static const char* const kFunction = "on_vkCreateRenderPass2";
    if (pRenderPass) *pRenderPass = VK_NULL_HANDLE;
    if (!pCreateInfo || !pRenderPass) {
        refuse(kFunction, "no create info or output");
        return kRefused;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return kRefused;
    // The entry point may be missing from the host's table, and calling it would then jump through
    // null. The guest gets a result that tells this apart from a faulty create info.
    if (!d.vk->vkCreateRenderPass2) {
        refuse(kFunction, "the host has no vkCreateRenderPass2");
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    Impl::RenderPassInfo summary;
    const char* why = nullptr;
    if (!checkRenderPass(*pCreateInfo, &summary, &why)) {
        refuse(kFunction, why);
        return kRefused;
    }
    // Like the first form's chain check, this runs after checkRenderPass because it walks
    // pSubpasses by its count.
    if (!resolveReferencesWithin(*pCreateInfo)) {
        refuse(kFunction, "a depth/stencil resolve names an attachment the render pass lacks");
        return kRefused;
    }
    if (pCreateInfo->correlatedViewMaskCount && !pCreateInfo->pCorrelatedViewMasks) {
        refuse(kFunction, "an array its count promises is missing");
        return kRefused;
    }
    VkRenderPassCreateInfo2 copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2, pCreateInfo->pNext);
    // The resolved device already carries its record, so no lookup by handle is needed here. The
    // lock taken above is still held while it is read.
    copy.pAttachments = hostAttachments(pool, pCreateInfo->pAttachments,
                                        pCreateInfo->attachmentCount, *d.record);
    VkRenderPass pass = VK_NULL_HANDLE;
    const VkResult result = d.vk->vkCreateRenderPass2(d.host, &copy, nullptr, &pass);
    if (result != VK_SUCCESS) return result;
    VulkanDispatch* vk = d.vk;
    const VkDevice host = d.host;
    if (!boxNew(records().renderPassInfo, pass, host, new_boxed_non_dispatchable_VkRenderPass(pass),
                pRenderPass, [&](VkRenderPass p) { vk->vkDestroyRenderPass(host, p, nullptr); })) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // As in the first form, the device goes into the summary before it replaces the record that
    // boxNew wrote.
    summary.device = host;
    records().renderPassInfo[pass] = std::move(summary);
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyRenderPass(Pool*, VkDevice device, VkRenderPass renderPass,
                                                  const VkAllocationCallbacks*) {
    destroyTracked("on_vkDestroyRenderPass", device, renderPasses, renderPass,
                   &VulkanDispatch::vkDestroyRenderPass);
}

// ---- Framebuffers.

VkResult VkDecoderGlobalState::on_vkCreateFramebuffer(Pool* pool, VkDevice device,
                                                      const VkFramebufferCreateInfo* pCreateInfo,
                                                      const VkAllocationCallbacks*,
                                                      VkFramebuffer* pFramebuffer) {
    static const char* const kFunction = "on_vkCreateFramebuffer";
    if (pFramebuffer) *pFramebuffer = VK_NULL_HANDLE;
    if (!pCreateInfo || !pFramebuffer) {
        refuse(kFunction, "no create info or output");
        return kRefused;
    }
    VulkanDispatch* vk = nullptr;
    VkDevice host = VK_NULL_HANDLE;
    {
        // The render pass's record is used through a pointer into the table, so the checks that
        // read it all stay within this hold. Only the dispatch table and the host handle leave the
        // block.
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return kRefused;
        vk = d.vk;
        host = d.host;
        const Impl::RenderPassInfo* pass =
            recordOfDevice(records().renderPassInfo, pCreateInfo->renderPass, host);
        if (!pass) {
            refuse(kFunction, "a render pass without a record of this device");
            return kRefused;
        }
        // The number must be equal, not just large enough: a render pass of 3 attachments refuses
        // 2 views as well as 4. This applies to imageless framebuffers too, although their views
        // are not looked at.
        if (pCreateInfo->attachmentCount != pass->attachmentCount) {
            refuse(kFunction, "an attachment count other than the render pass's");
            return kRefused;
        }
        // An imageless framebuffer names no views.
        if (!(pCreateInfo->flags & VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT)) {
            if (pCreateInfo->attachmentCount && !pCreateInfo->pAttachments) {
                refuse(kFunction, "no attachments");
                return kRefused;
            }
            for (uint32_t i = 0; i < pCreateInfo->attachmentCount; ++i) {
                if (!recordOfDevice(records().imageViewInfo, pCreateInfo->pAttachments[i],
                                    host)) {
                    refuse(kFunction, "an image view without a record of this device");
                    return kRefused;
                }
            }
        }
    }
    VkFramebufferCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, pCreateInfo->pNext);
    // The views of an imageless framebuffer were not checked above, so whatever pointer the guest
    // left there is cleared instead of being passed on.
    if (copy.flags & VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT) copy.pAttachments = nullptr;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    const VkResult result = vk->vkCreateFramebuffer(host, &copy, nullptr, &framebuffer);
    if (result != VK_SUCCESS) return result;
    StateLock hold;
    if (!boxNew(records().framebufferInfo, framebuffer, host,
                new_boxed_non_dispatchable_VkFramebuffer(framebuffer), pFramebuffer,
                [&](VkFramebuffer f) { vk->vkDestroyFramebuffer(host, f, nullptr); })) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyFramebuffer(Pool*, VkDevice device,
                                                   VkFramebuffer framebuffer,
                                                   const VkAllocationCallbacks*) {
    destroyTracked("on_vkDestroyFramebuffer", device, framebuffers, framebuffer,
                   &VulkanDispatch::vkDestroyFramebuffer);
}

// ---- The tear-down steps.

namespace zandle_vk::decoder_state {

// The tear-down steps take no lock and change the shared records, so the caller must hold it. The
// device is the host's handle: it is compared with the records and goes straight to the driver.
void teardownShaderModulesLocked(VkDevice device, VulkanDispatch* vk) {
    destroyRecordsOfDevice(shaderModules(), device, Tag_VkShaderModule,
                       [&](VkShaderModule m) { vk->vkDestroyShaderModule(device, m, nullptr); });
}

void teardownPipelinesLocked(VkDevice device, VulkanDispatch* vk) {
    destroyRecordsOfDevice(pipelines(), device, Tag_VkPipeline,
                       [&](VkPipeline p) { vk->vkDestroyPipeline(device, p, nullptr); });
}

// Written out as its own loop because this table maps a layout directly to its device handle, with
// no record around it. Layouts of other devices are stepped over and stay.
void teardownPipelineLayoutsLocked(VkDevice device, VulkanDispatch* vk) {
    auto& layouts = records().pipelineLayoutDevice;
    for (auto it = layouts.begin(); it != layouts.end();) {
        if (it->second != device) {
            ++it;
            continue;
        }
        // The handle is copied before the erase, which invalidates the entry it is read from.
        // erase returns the next position, so the loop does not advance again on this path.
        const VkPipelineLayout layout = it->first;
        it = layouts.erase(it);
        vk->vkDestroyPipelineLayout(device, layout, nullptr);
        // The box is found by the host handle's value, which still serves as a key after the host
        // object is gone. A layout with no box gives null, and there is nothing to delete.
        if (const VkPipelineLayout boxed = zandle_vk::unboxed_to_boxed_VkPipelineLayout(layout)) {
            zandle_vk::delete_VkPipelineLayout(boxed);
        }
    }
}

void teardownPipelineCachesLocked(VkDevice device, VulkanDispatch* vk) {
    destroyRecordsOfDevice(pipelineCaches(), device, Tag_VkPipelineCache,
                       [&](VkPipelineCache c) { vk->vkDestroyPipelineCache(device, c, nullptr); });
}

// Destroys the framebuffers recorded for this device and drops their records. Framebuffers of
// other devices share the table, so the device handle is what selects them.
void teardownFramebuffersLocked(VkDevice device, VulkanDispatch* vk) {
    destroyRecordsOfDevice(framebuffers(), device, Tag_VkFramebuffer,
                       [&](VkFramebuffer f) { vk->vkDestroyFramebuffer(device, f, nullptr); });
}

void teardownRenderPassesLocked(VkDevice device, VulkanDispatch* vk) {
    destroyRecordsOfDevice(renderPasses(), device, Tag_VkRenderPass,
                       [&](VkRenderPass p) { vk->vkDestroyRenderPass(device, p, nullptr); });
}

}  // namespace zandle_vk::decoder_state
