/*
 * Copies the host's EGL configs into fixed-order value tables and lets a guest fetch or query them
 * by small ids. The list constructor filters the host configs through isCompatible and snapshots
 * each survivor, so packConfigs needs no further EGL call. chooseConfig does go back to the host:
 * it rewrites the guest's attribute list, lets eglChooseConfig match and order, then maps each
 * result to a guest id through the host's EGL_CONFIG_ID. The attribute table ties the parts
 * together, since it fixes both the value slots and the packed layout.
 */
#include "stream-servers/gl/EmulatedEglConfig.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/EglDispatch.h"

#ifndef EGL_RECORDABLE_TAVORO
#define EGL_RECORDABLE_TAVORO 0x3142
#endif

namespace nimbrel {
namespace {

using tavoro::featurecontrol::GLESDynamicVersion;
using tavoro::featurecontrol::isEnabled;

// One packed row, header or config: 34 attributes of 4 bytes each give 136 bytes.
constexpr size_t kRowBytes = EmulatedEglConfig::kAttributeCount * sizeof(EGLint);

// Linear search for the slot shared by kAttributes and mValues. A name outside the table yields
// kAttributeCount, one past the last slot, so a caller must compare before indexing unless the
// name is known to be listed.
size_t indexOf(EGLint attribute) {
    for (size_t i = 0; i < EmulatedEglConfig::kAttributeCount; ++i) {
        if (EmulatedEglConfig::kAttributes[i] == attribute) return i;
    }
    return EmulatedEglConfig::kAttributeCount;
}

}  // namespace

// The order is part of the packed format: packConfigs copies this array as the header and each
// config's values follow the same order. Keep kAttributeCount equal to the number of entries,
// because a missing one would silently become a zero name.
const EGLint EmulatedEglConfig::kAttributes[kAttributeCount] = {
    EGL_DEPTH_SIZE,
    EGL_STENCIL_SIZE,
    EGL_RENDERABLE_TYPE,
    EGL_SURFACE_TYPE,
    EGL_CONFIG_ID,
    EGL_BUFFER_SIZE,
    EGL_ALPHA_SIZE,
    EGL_BLUE_SIZE,
    EGL_GREEN_SIZE,
    EGL_RED_SIZE,
    EGL_CONFIG_CAVEAT,
    EGL_LEVEL,
    EGL_MAX_PBUFFER_HEIGHT,
    EGL_MAX_PBUFFER_PIXELS,
    EGL_MAX_PBUFFER_WIDTH,
    EGL_NATIVE_RENDERABLE,
    EGL_NATIVE_VISUAL_ID,
    EGL_NATIVE_VISUAL_TYPE,
    0x3030,  // EGL_PRESERVED_RESOURCES
    EGL_SAMPLES,
    EGL_SAMPLE_BUFFERS,
    EGL_TRANSPARENT_TYPE,
    EGL_TRANSPARENT_BLUE_VALUE,
    EGL_TRANSPARENT_GREEN_VALUE,
    EGL_TRANSPARENT_RED_VALUE,
    EGL_BIND_TO_TEXTURE_RGB,
    EGL_BIND_TO_TEXTURE_RGBA,
    EGL_MIN_SWAP_INTERVAL,
    EGL_MAX_SWAP_INTERVAL,
    EGL_LUMINANCE_SIZE,
    EGL_ALPHA_MASK_SIZE,
    EGL_COLOR_BUFFER_TYPE,
    EGL_RECORDABLE_TAVORO,
    EGL_CONFORMANT,
};

EmulatedEglConfig::EmulatedEglConfig(EGLint guestConfigId, EGLConfig hostConfig,
                                     EGLDisplay display, GLESDispatchMaxVersion)
    : mGuestConfigId(guestConfigId), mHostConfig(hostConfig) {
    // Each slot is zeroed before the query, so an attribute the host does not answer reads as 0.
    for (size_t i = 0; i < kAttributeCount; ++i) {
        mValues[i] = 0;
        s_egl.eglGetConfigAttrib(display, hostConfig, kAttributes[i], &mValues[i]);
    }
    // The feature is read once here, so a config keeps its bits if the feature changes later,
    // while chooseConfig reads it anew on each call. EGL_RENDERABLE_TYPE and EGL_SURFACE_TYPE must
    // stay in the table, or these writes would land past mValues.
    if (!isEnabled(GLESDynamicVersion)) {
        mValues[indexOf(EGL_RENDERABLE_TYPE)] &= ~EGL_OPENGL_ES3_BIT_KHR;
    }
    // isCompatible asks for pbuffer support but not window support, so the window bit is added for
    // the guest whatever the host reported.
    mValues[indexOf(EGL_SURFACE_TYPE)] |= EGL_WINDOW_BIT;
}

EGLint EmulatedEglConfig::getAttribValue(EGLint attribute) const {
    const size_t i = indexOf(attribute);
    return i < kAttributeCount ? mValues[i] : 0;
}

// Each failure returns early and leaves the list empty, so callers detect it through empty() or
// size(). EGL is asked twice, first for the count and then for the handles.
EmulatedEglConfigList::EmulatedEglConfigList(EGLDisplay display, GLESDispatchMaxVersion version)
    : mDisplay(display), mGlesMaxVersion(version) {
    if (display == EGL_NO_DISPLAY) {
        ERR("Invalid display value %p (EGL_NO_DISPLAY).", display);
        return;
    }
    EGLint count = 0;
    if (!s_egl.eglGetConfigs(display, nullptr, 0, &count)) {
        ERR("Failed to get number of host EGL configs.");
        return;
    }
    if (count <= 0) return;
    std::vector<EGLConfig> hostConfigs(static_cast<size_t>(count));
    EGLint fetched = 0;
    if (!s_egl.eglGetConfigs(display, hostConfigs.data(), count, &fetched)) return;
    if (fetched < 0) fetched = 0;
    // The second call may deliver fewer handles than were counted; trimming keeps the unfilled
    // null entries out of the loop.
    hostConfigs.resize(std::min<size_t>(hostConfigs.size(), static_cast<size_t>(fetched)));
    for (EGLConfig hostConfig : hostConfigs) {
        if (!isCompatible(hostConfig)) continue;
        // The id is the list size before insertion, so ids stay dense and equal the index even
        // when configs are skipped: hosts 11, 20 (incompatible) and 12 give 11 id 0 and 12 id 1.
        mConfigs.emplace_back(static_cast<EGLint>(mConfigs.size()), hostConfig, display, version);
    }
}

// Requires pbuffer support and nonzero red, green and blue sizes; alpha is not checked. Resetting
// value before each query makes a failed query count as missing instead of reusing the previous
// answer.
bool EmulatedEglConfigList::isCompatible(EGLConfig hostConfig) const {
    EGLint value = 0;
    s_egl.eglGetConfigAttrib(mDisplay, hostConfig, EGL_SURFACE_TYPE, &value);
    if (!(value & EGL_PBUFFER_BIT)) return false;
    for (EGLint channel : {EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE}) {
        value = 0;
        s_egl.eglGetConfigAttrib(mDisplay, hostConfig, channel, &value);
        if (value == 0) return false;
    }
    return true;
}

void EmulatedEglConfigList::getPackInfo(EGLint* numConfigs, EGLint* numAttributes) const {
    if (numConfigs) *numConfigs = static_cast<EGLint>(mConfigs.size());
    if (numAttributes) *numAttributes = static_cast<EGLint>(EmulatedEglConfig::kAttributeCount);
}

EGLint EmulatedEglConfigList::packConfigs(uint32_t bufferByteSize, uint32_t* buffer) const {
    // The extra row is the header: three configs need 136 * 4 = 544 bytes, so a 543-byte buffer
    // gets -544 and the caller can retry with that size.
    const uint64_t required = kRowBytes * (mConfigs.size() + 1);
    if (!buffer || bufferByteSize < required) return -static_cast<EGLint>(required);
    char* out = reinterpret_cast<char*>(buffer);
    std::memcpy(out, EmulatedEglConfig::kAttributes, kRowBytes);
    for (size_t i = 0; i < mConfigs.size(); ++i) {
        std::memcpy(out + kRowBytes * (i + 1), mConfigs[i].attribValues(), kRowBytes);
    }
    return static_cast<EGLint>(mConfigs.size());
}

// Works in three stages: copy and adjust the guest's pairs, let the host choose, then translate
// the matches. The host count fetched first sizes the array that receives the matches.
EGLint EmulatedEglConfigList::chooseConfig(const EGLint* attribs, EGLint attribCount,
                                           uint32_t* configs, EGLint capacity) const {
    EGLint hostCount = 0;
    if (!s_egl.eglGetConfigs(mDisplay, nullptr, 0, &hostCount)) {
        ERR("Failed to get number of host EGL configs.");
        return 0;
    }
    // The guest's pairs, read only within the words it sent.
    std::vector<EGLint> list;
    const size_t words = attribs && attribCount > 0 ? static_cast<size_t>(attribCount) : 0;
    size_t surfaceTypeAt = SIZE_MAX;
    bool wantsPreserved = false;
    // Testing i + 1 drops a name without a value: with three words, only the pair at 0 and 1 is
    // read.
    for (size_t i = 0; i + 1 < words && attribs[i] != EGL_NONE; i += 2) {
        const EGLint name = attribs[i];
        const EGLint value = attribs[i + 1];
        if (name == EGL_SURFACE_TYPE) {
            // Remembers where the name will sit in list, so its value is at surfaceTypeAt + 1 once
            // the pair is pushed.
            surfaceTypeAt = list.size();
            wantsPreserved = (value & EGL_SWAP_BEHAVIOR_PRESERVED_BIT) != 0;
        } else if (name == EGL_RENDERABLE_TYPE && value != EGL_DONT_CARE &&
                   (value & EGL_OPENGL_ES3_BIT_KHR) &&
                   (!isEnabled(GLESDynamicVersion) ||
                    mGlesMaxVersion <= GLES_DISPATCH_MAX_VERSION_2)) {
            return 0;
        }
        list.push_back(name);
        list.push_back(value);
    }
    int apiLevel = -1;
    cindra::getPemviInfo(nullptr, &apiLevel);
    if (surfaceTypeAt != SIZE_MAX) {
        // An apiLevel left at -1 also satisfies this test, so the preserved bit is dropped then
        // too.
        if (wantsPreserved && apiLevel <= 19) {
            list[surfaceTypeAt + 1] &= ~EGL_SWAP_BEHAVIOR_PRESERVED_BIT;
        }
    } else {
        // EGL assumes EGL_WINDOW_BIT when the surface type is omitted, which would exclude
        // pbuffer-only host configs. An explicit mask of 0 demands no surface bits.
        list.push_back(EGL_SURFACE_TYPE);
        list.push_back(0);
    }
    switch (cindra::getRenderer()) {
        case SELECTED_RENDERER_CORVANE:
        case SELECTED_RENDERER_CORVANE_INDIRECT:
        case SELECTED_RENDERER_MORVEL:
        case SELECTED_RENDERER_MORVEL_INDIRECT:
            list.push_back(EGL_CONFIG_CAVEAT);
            list.push_back(EGL_DONT_CARE);
            break;
        default:
            break;
    }
    list.push_back(EGL_NONE);

    std::vector<EGLConfig> matched(static_cast<size_t>(hostCount > 0 ? hostCount : 0));
    EGLint matchedCount = 0;
    if (!s_egl.eglChooseConfig(mDisplay, list.data(), matched.data(), hostCount,
                               &matchedCount)) {
        // The error is read straight after the failed call, since a later EGL call would replace
        // it. Negating it keeps it apart from a match count.
        return -s_egl.eglGetError();
    }
    matchedCount = std::clamp<EGLint>(matchedCount, 0, static_cast<EGLint>(matched.size()));
    EGLint result = 0;
    // The limit applies only with an output array and a positive capacity; otherwise the loop runs
    // through every match just to count them.
    for (EGLint i = 0; i < matchedCount && (capacity <= 0 || !configs || result < capacity);
         ++i) {
        if (!isCompatible(matched[i])) continue;
        EGLint hostId = 0;
        s_egl.eglGetConfigAttrib(mDisplay, matched[i], EGL_CONFIG_ID, &hostId);
        const EmulatedEglConfig* found = nullptr;
        for (const EmulatedEglConfig& config : mConfigs) {
            if (config.getAttribValue(EGL_CONFIG_ID) == hostId) {
                found = &config;
                break;
            }
        }
        // A match whose host id is not in the snapshot has no guest id, so it is neither stored
        // nor counted.
        if (!found) continue;
        if (configs && result < capacity) {
            configs[result] = static_cast<uint32_t>(found->getGuestEglConfigId());
        }
        ++result;
    }
    return result;
}

}  // namespace nimbrel
