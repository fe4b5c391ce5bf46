#pragma once

// The strings the renderControl string commands hand to a guest: the host's EGL and GL strings,
// the GL extension string with the host's feature names appended, and the GL version rewritten
// to the GLES version the host serves. Every call builds its own text; nothing here holds state.

#include <cstdint>
#include <optional>
#include <string>

#include "stream-servers/gl/EmulationGl.h"

namespace nimbrel {

// What the Vulkan decoder state reports of the host's Vulkan.
struct HostVulkanFeatureSupport {
    bool supportsVulkan = false;
    bool useDeferredCommands = false;
    bool useCreateResourcesWithRequirements = false;
};

// The host facts the feature names depend on besides the feature flags.
struct GuestStringHostFacts {
    // The frame buffer's GLES version limit (GLES 2.0 without GL emulation).
    GLESDispatchMaxVersion glesVersionLimit = GLES_DISPATCH_MAX_VERSION_2;
    // The GL emulation's own extension string offers ASTC LDR (false without GL emulation).
    bool hostAstcLdr = false;
    // The CPU ASTC decompressor is available.
    bool cpuAstcAvailable = false;
    // The guest sync device exists.
    bool syncDeviceExists = false;
    // The selected renderer is the host renderer.
    bool rendererIsHost = false;
    HostVulkanFeatureSupport vulkan;
};

// The facts as the process has them now: the frame buffer (if any), the sync-device hook, the
// selected renderer, the CPU ASTC decompressor and the Vulkan decoder state's host feature
// record (Vulkan unavailable without a live emulation, or while the installed render-thread
// services decode no Vulkan).
GuestStringHostFacts currentGuestStringHostFacts();

// The feature names appended to the GL extension string, each followed by one space, in their
// fixed order, for the current feature flags and these facts.
std::string guestFeatureNames(const GuestStringHostFacts& facts);

// The GL extension string a guest sees: the host's extensions filtered to the version limit,
// then the feature names. A space is put between the two when the filtered host text is not
// empty and does not end with one.
std::string guestGlExtensionsString(const std::string& hostExtensions,
                                    const GuestStringHostFacts& facts);

// The GL version text a guest sees for this host text and version limit.
std::string guestGlVersionString(const std::string& hostVersion,
                                 GLESDispatchMaxVersion glesVersionLimit);

// The text of rcGetGLString for `name` on the calling thread: the host string of the GLES
// dispatch matching the thread's current context (empty without one), extended or rewritten
// for GL_EXTENSIONS and GL_VERSION.
std::string renderControlGlString(uint32_t name);

// The text of rcQueryEGLString for `name`: the host EGL string of the frame buffer's display,
// with "EGL_KHR_create_context " added once when the host serves GLES 3 to guests. Nothing
// without a frame buffer or when the host has no such string.
std::optional<std::string> renderControlEglString(uint32_t name);

// The string buffer protocol: with n the text's length, copies the text and its terminating
// zero into `buffer` and answers n + 1 when the buffer is present and n + 1 <= bufferSize;
// otherwise copies nothing and answers -(n + 1). A negative size means no buffer. A text whose
// n + 1 does not fit a positive 32-bit answer is never copied; it answers INT32_MIN.
int32_t writeGuestString(const std::string& text, void* buffer, int32_t bufferSize);

// The three string commands, complete: text, then the buffer protocol. rcQueryEGLString
// answers 0 when there is no text.
int32_t renderControlQueryEglString(uint32_t name, void* buffer, int32_t bufferSize);
int32_t renderControlGetGlString(uint32_t name, void* buffer, int32_t bufferSize);

// Replaces the word after "ES " with `newVersion`, keeping the rest. A GLES 1.x text ("ES-CM")
// comes back unchanged; so does a text without "ES " or without a space after the version, after
// an error line on the standard error stream.
std::string replaceESVersionString(const std::string& previous, const std::string& newVersion);

// "TAVORO_EMU_gles_max_version_3_1" for 3.1, "..._3_0" for 3.0, else "..._2".
const char* maxVersionToFeatureString(GLESDispatchMaxVersion maxVersion);

// Removes the first occurrence of `name` from `extensions`; nothing when it is absent.
void eraseExtensionName(std::string& extensions, const std::string& name);

}  // namespace nimbrel
