/*
 * Builds the EGL and GL text a guest reads and copies it into the guest's buffer. The GL path
 * starts from the string of the calling thread's current context, then either extends it with
 * feature names or rewrites its version word; the EGL path starts from the frame buffer's display.
 * Host facts are gathered first into a plain struct, so the list of names depends only on that
 * struct and the feature flags. A guest's size query and its later read each rebuild the text, so
 * the two sizes agree only while flags, facts and context stay the same.
 */
#include "stream-servers/RenderControlStrings.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/RenderThreadServices.h"
#include "stream-servers/ZandleSync.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"

namespace nimbrel {

namespace fc = tavoro::featurecontrol;

namespace {

constexpr uint32_t kGlVersion = 0x1F02;     // GL_VERSION
constexpr uint32_t kGlExtensions = 0x1F03;  // GL_EXTENSIONS
constexpr const char kAstcLdr[] = "GL_KHR_texture_compression_astc_ldr";
constexpr const char kCreateContext[] = "EGL_KHR_create_context";

// Matches anywhere in the text, with no regard to word borders.
bool contains(const std::string& text, const char* name) {
    return text.find(name) != std::string::npos;
}

// Appends `name` as one more space-separated word: a space goes first when the text is not
// empty and does not already end with one.
void appendWord(std::string& text, const char* name) {
    if (!text.empty() && text.back() != ' ') text += ' ';
    text += name;
    // This trailing space lets the next call skip its leading one: "" becomes "A ", then "A B ",
    // never with two spaces in a row.
    text += ' ';
}

}  // namespace

GuestStringHostFacts currentGuestStringHostFacts() {
    GuestStringHostFacts facts;
    // Without a frame buffer the struct's defaults stand: limit GLES 2.0 and no host ASTC.
    if (FrameBuffer* fb = FrameBuffer::getFB()) {
        facts.glesVersionLimit = fb->getGlesVersionLimit();
        if (fb->hasEmulationGl()) {
            facts.hostAstcLdr = contains(fb->getEmulationGl().getGlesExtensionsString(), kAstcLdr);
        }
    }
    facts.cpuAstcAvailable = zandle_vk::AstcCpuDecompressor::get().available();
    // The hook is a function pointer that may be unset, so it is compared with null before the
    // call.
    facts.syncDeviceExists =
        cindra::cindra_sync_device_exists != nullptr && cindra::cindra_sync_device_exists();
    facts.rendererIsHost = cindra::getRenderer() == SELECTED_RENDERER_HOST;
    const VkDecoderGlobalState::HostFeatureSupport vulkan =
        VkDecoderGlobalState::get()->getHostFeatureSupport();
    // A guest is offered Vulkan only when its render threads can decode it.
    cindra::RenderThreadServices* services = cindra::installedRenderThreadServices();
    facts.vulkan.supportsVulkan =
        vulkan.supportsVulkan && services && services->vulkanEmulationAvailable();
    // These two are copied even when supportsVulkan ends up false; guestFeatureNames combines each
    // with its own Vulkan condition, so they add no name on their own.
    facts.vulkan.useDeferredCommands = vulkan.useDeferredCommands;
    facts.vulkan.useCreateResourcesWithRequirements = vulkan.createResourceWithRequirements;
    return facts;
}

std::string guestFeatureNames(const GuestStringHostFacts& facts) {
    auto on = [](fc::Feature feature) { return fc::isEnabled(feature); };
    const bool vulkan = on(fc::Vulkan) && facts.vulkan.supportsVulkan;
    const bool nativeSync = on(fc::GLAsyncSwap) && facts.syncDeviceExists;
    const bool nativeSyncHost = nativeSync && facts.rendererIsHost;
    // Gate shared by the submit, batched descriptor and aux memory rows: turning off the submit
    // flag drops all three, whatever the other two flags say.
    const bool submitWithCommands = vulkan && on(fc::VulkanQueueSubmitWithCommands);

    // Row order is output order, and guests see it, so a moved row changes the string. Rows read
    // different gates: with limit 3.0 and GLESDynamicVersion off, GL_OES_vertex_array_object is
    // listed because it looks at the limit alone, while the last row still names version 2. Rows
    // marked true keep the list from ever being empty.
    const struct {
        const char* name;
        bool when;
    } rows[] = {
        {"TAVORO_EMU_CHECKSUM_HELPER_v1", on(fc::GLPipeChecksum)},
        {"TAVORO_EMU_native_sync_v2", nativeSync},
        {"TAVORO_EMU_native_sync_v3", nativeSyncHost},
        {"TAVORO_EMU_native_sync_v4", nativeSyncHost},
        {"TAVORO_EMU_dma_v1", on(fc::GLDMA)},
        {"TAVORO_EMU_dma_v2", on(fc::GLDMA2)},
        {"TAVORO_EMU_direct_mem", on(fc::GLDirectMem)},
        {"TAVORO_EMU_host_composition_v1", on(fc::HostComposition)},
        {"TAVORO_EMU_host_composition_v2", on(fc::HostComposition)},
        {"TAVORO_EMU_vulkan", vulkan},
        {"TAVORO_EMU_deferred_vulkan_commands", vulkan && facts.vulkan.useDeferredCommands},
        {"TAVORO_EMU_vulkan_null_optional_strings", vulkan && on(fc::VulkanNullOptionalStrings)},
        {"TAVORO_EMU_vulkan_create_resources_with_requirements",
         vulkan && facts.vulkan.useCreateResourcesWithRequirements},
        {"TAVORO_EMU_YUV420_888_to_NV21", on(fc::YUV420888toNV21)},
        {"TAVORO_EMU_YUV_Cache", on(fc::YUVCache)},
        {"TAVORO_EMU_async_unmap_buffer", on(fc::AsyncComposeSupport)},
        {"TAVORO_EMU_vulkan_ignored_handles", vulkan && on(fc::VulkanIgnoredHandles)},
        {"TAVORO_EMU_virtio_gpu_next", on(fc::VirtioGpuNext)},
        {"TAVORO_EMU_has_shared_slots_host_memory_allocator",
         on(fc::HasSharedSlotsHostMemoryAllocator)},
        {"TAVORO_EMU_vulkan_free_memory_sync", vulkan},
        {"TAVORO_EMU_vulkan_shader_float16_int8", vulkan && on(fc::VulkanShaderFloat16Int8)},
        {"TAVORO_EMU_vulkan_async_queue_submit", vulkan},
        {"TAVORO_EMU_vulkan_queue_submit_with_commands", submitWithCommands},
        {"TAVORO_EMU_vulkan_batched_descriptor_set_update",
         submitWithCommands && on(fc::VulkanBatchedDescriptorSetUpdate)},
        {"TAVORO_EMU_virtio_gpu_native_sync", on(fc::VirtioGpuNativeSync)},
        {"TAVORO_EMU_sync_buffer_data", true},
        {"TAVORO_EMU_vulkan_async_qsri",
         vulkan && (on(fc::GLAsyncSwap) ||
                    (on(fc::VirtioGpuNativeSync) && on(fc::VirtioGpuFenceContexts)))},
        {"TAVORO_EMU_virtio_gpu_compose", on(fc::VirtioGpuCompose)},
        {"TAVORO_EMU_read_color_buffer_dma",
         on(fc::GLDirectMem) && on(fc::HasSharedSlotsHostMemoryAllocator)},
        {"TAVORO_EMU_vulkan_aux_command_memory",
         submitWithCommands && on(fc::VulkanAuxCommandMemory)},
        {"GL_OES_EGL_image_external_essl3", on(fc::GLESDynamicVersion)},
        {"GL_OES_vertex_array_object", facts.glesVersionLimit > GLES_DISPATCH_MAX_VERSION_2},
        {kAstcLdr, facts.hostAstcLdr || facts.cpuAstcAvailable},
        {"TAVORO_EMU_host_side_tracing", true},
        {"TAVORO_EMU_async_frame_commands", on(fc::AsyncComposeSupport)},
        {maxVersionToFeatureString(on(fc::GLESDynamicVersion) ? facts.glesVersionLimit
                                                              : GLES_DISPATCH_MAX_VERSION_2),
         true},
    };
    std::string names;
    for (const auto& row : rows) {
        if (row.when) appendWord(names, row.name);
    }
    return names;
}

std::string guestGlExtensionsString(const std::string& hostExtensions,
                                    const GuestStringHostFacts& facts) {
    // Only the host text goes through the filter; the feature names are joined afterwards and
    // cannot be dropped by it.
    std::string text = filterExtensionsBasedOnMaxVersion(facts.glesVersionLimit, hostExtensions);
    if (!text.empty() && text.back() != ' ') text += ' ';
    return text + guestFeatureNames(facts);
}

std::string guestGlVersionString(const std::string& hostVersion,
                                 GLESDispatchMaxVersion glesVersionLimit) {
    // With the flag off the limit is ignored, so even a 3.1 limit yields "2.0".
    if (!fc::isEnabled(fc::GLESDynamicVersion)) return replaceESVersionString(hostVersion, "2.0");
    switch (glesVersionLimit) {
        case GLES_DISPATCH_MAX_VERSION_3_1:
            return replaceESVersionString(hostVersion, "3.1");
        case GLES_DISPATCH_MAX_VERSION_3_0:
            return replaceESVersionString(hostVersion, "3.0");
        case GLES_DISPATCH_MAX_VERSION_2:
            return replaceESVersionString(hostVersion, "2.0");
        // Limits without a case of their own, such as 3.2, leave the host text as it is.
        default:
            return hostVersion;
    }
}

std::string renderControlGlString(uint32_t name) {
    std::string text;
    RenderThreadInfoGl* threadGl = RenderThreadInfoGl::get();
    // A thread may have no GL state, or GL state with no context. Both leave the text empty, yet
    // an extensions query still returns the feature names below.
    if (threadGl && threadGl->currentContext) {
        // Contexts of level 2 and above, GLES 3 included, share the s_gles2 dispatch.
        const bool gles1 = threadGl->currentContext->getGlesVersion() < GLES_API_LEVEL_2;
        const auto getString = gles1 ? s_gles1.glGetString : s_gles2.glGetString;
        const GLubyte* host = getString ? getString(name) : nullptr;
        // The null check matters because a std::string must not be built from a null pointer.
        if (host) text = reinterpret_cast<const char*>(host);
    }
    if (name == kGlExtensions) return guestGlExtensionsString(text, currentGuestStringHostFacts());
    if (name == kGlVersion) {
        FrameBuffer* fb = FrameBuffer::getFB();
        return guestGlVersionString(text, fb ? fb->getGlesVersionLimit()
                                             : GLES_DISPATCH_MAX_VERSION_2);
    }
    return text;
}

std::optional<std::string> renderControlEglString(uint32_t name) {
    FrameBuffer* fb = FrameBuffer::getFB();
    // No value is different from an empty string: the command answers 0 for the first, but -1 or 1
    // for the second.
    if (!fb) return std::nullopt;
    if (!fb->hasEmulationGl()) {
        fprintf(stderr, "%s: no GL emulation for EGL string 0x%x\n", "rcQueryEGLString", name);
        return std::nullopt;
    }
    const char* host =
        s_egl.eglQueryString ? s_egl.eglQueryString(fb->getDisplay(), EGLint(name)) : nullptr;
    if (!host) return std::nullopt;
    std::string text = host;
    // The name asked for plays no part here, so a vendor string "V" becomes "V
    // EGL_KHR_create_context " as well.
    if (fb->getGlesVersionLimit() > GLES_DISPATCH_MAX_VERSION_2 &&
        fc::isEnabled(fc::GLESDynamicVersion) && !contains(text, kCreateContext)) {
        appendWord(text, kCreateContext);
    }
    return text;
}

int32_t writeGuestString(const std::string& text, void* buffer, int32_t bufferSize) {
    // Widening before the addition keeps the sum from wrapping where size_t has 32 bits.
    const uint64_t needed = uint64_t(text.size()) + 1;
    // Has to precede the casts below, which need a value that fits int32_t. INT32_MIN cannot be
    // mistaken for a size, as the lowest ordinary answer is -INT32_MAX.
    if (needed > uint64_t(INT32_MAX)) return INT32_MIN;
    // The sign is tested before the cast, since -1 as uint64_t would be a huge size and pass the
    // comparison.
    if (buffer == nullptr || bufferSize < 0 || needed > uint64_t(bufferSize)) {
        return -int32_t(needed);
    }
    memcpy(buffer, text.c_str(), needed);
    return int32_t(needed);
}

int32_t renderControlQueryEglString(uint32_t name, void* buffer, int32_t bufferSize) {
    const std::optional<std::string> text = renderControlEglString(name);
    // 0 is free to mean "no text" because writeGuestString counts the terminating zero and so
    // never answers 0.
    return text ? writeGuestString(*text, buffer, bufferSize) : 0;
}

int32_t renderControlGetGlString(uint32_t name, void* buffer, int32_t bufferSize) {
    return writeGuestString(renderControlGlString(name), buffer, bufferSize);
}

std::string replaceESVersionString(const std::string& previous, const std::string& newVersion) {
    // Checked first because "ES-CM" has no "ES " in it and would otherwise end in the error
    // branch.
    if (contains(previous, "ES-CM")) return previous;
    const size_t start = previous.find("ES ");
    // When "ES " is missing, end takes over npos, so the single test below covers both malformed
    // shapes.
    const size_t end = start == std::string::npos ? start : previous.find(' ', start + 3);
    if (end == std::string::npos) {
        fprintf(stderr, "%s: Error: invalid OpenGL ES version string %s\n",
                "replaceESVersionString", previous.c_str());
        return previous;
    }
    // For "OpenGL ES 3.1 Mesa", start is 7 and end is 13: "OpenGL ES " is kept, the new version
    // goes in, and " Mesa" follows with its space.
    return previous.substr(0, start + 3) + newVersion + previous.substr(end);
}

const char* maxVersionToFeatureString(GLESDispatchMaxVersion maxVersion) {
    switch (maxVersion) {
        case GLES_DISPATCH_MAX_VERSION_3_1:
            return "TAVORO_EMU_gles_max_version_3_1";
        case GLES_DISPATCH_MAX_VERSION_3_0:
            return "TAVORO_EMU_gles_max_version_3_0";
        // Covers GLES 2 and also each limit not listed above, such as 3.2.
        default:
            return "TAVORO_EMU_gles_max_version_2";
    }
}

void eraseExtensionName(std::string& extensions, const std::string& name) {
    if (name.empty()) return;
    const size_t at = extensions.find(name);
    // Only the name's own characters go, and the spaces around it stay: "GL_A GL_B " without GL_A
    // is " GL_B ".
    if (at != std::string::npos) extensions.erase(at, name.size());
}

}  // namespace nimbrel
