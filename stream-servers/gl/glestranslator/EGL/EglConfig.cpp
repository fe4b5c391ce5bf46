/*
 * Holds one framebuffer config as EGL attribute values and decides whether it satisfies a request,
 * which of two configs comes first and whether two are the same. A request is itself an EglConfig,
 * built from values plus the set of attributes that were specified. Candidates are tested against
 * it with matches() and ranked with chooseLess(), while operator< orders configs without a
 * request. Both orders run through compareConfigs(), and both operator== and hash() run through
 * comparable(), so a change to either helper reaches both of its users.
 */
#include "stream-servers/gl/glestranslator/EGL/EglConfig.h"

#include <functional>
#include <tuple>

namespace {

// The part of a config that takes part in equality and hashing.
EglConfig::Values comparable(const EglConfig::Values& v) {
    EglConfig::Values c = v;
    // Configs that differ only in the fields cleared here count as the same, for instance ids 3
    // and 7 with otherwise equal values.
    c.configId = 0;
    c.nativeVisualId = 0;
    c.nativeVisualType = 0;
    c.wantedBufferSize = 0;
    return c;
}

// Reads bufferSize, caveat and renderableType, so these must be set before the call. A slow config
// or one without colour bits gets 0, which compareConfigs() sorts behind the non-zero ones.
EGLint conformantFor(const EglConfig::Values& v) {
    if (v.bufferSize <= 0 || v.caveat == EGL_SLOW_CONFIG) return 0;
    return v.renderableType;
}

// The lower rank sorts first; types not listed share rank 3 and tie on this key.
int colorBufferRank(EGLint type) {
    switch (type) {
        case EGL_RGB_BUFFER: return 0;
        case EGL_LUMINANCE_BUFFER: return 1;
        case 0x3300: return 2;  // EGL_YUV_BUFFER_EXT
        default: return 3;
    }
}

// A wanted size of 8 accepts 8 or 10 but not 5.
bool atLeast(EGLint candidate, EGLint wanted) {
    return wanted == EGL_DONT_CARE || candidate >= wanted;
}

bool equalOrDontCare(EGLint candidate, EGLint wanted) {
    return wanted == EGL_DONT_CARE || candidate == wanted;
}

// Extra bits do no harm: candidate 5 satisfies wanted 4, candidate 1 does not. EGL_DONT_CARE is
// -1, so without the first test it would demand every bit.
bool hasBits(EGLint candidate, EGLint wanted) {
    return wanted == EGL_DONT_CARE || (candidate & wanted) == wanted;
}

// Compares by the list order's keys from `a` and `b`; 0 when they tie. `pattern` adds the
// colour-size key of the choose order, and `unsignedCaveat` compares caveats as the list
// order does.
int compareConfigs(const EglConfig::Values& a, const EglConfig::Values& b,
                   const EglConfig::Values* pattern, bool unsignedCaveat) {
    // Only zero against non-zero counts here; which API bits are set does not affect the order.
    const bool aConf = a.conformant != 0;
    const bool bConf = b.conformant != 0;
    if (aConf != bConf) return aConf ? -1 : 1;
    if (a.caveat != b.caveat) {
        if (unsignedCaveat) {
            // The two comparisons differ for negative values: -1 becomes the largest unsigned
            // number and sorts last, while the signed comparison below puts it first.
            return static_cast<uint32_t>(a.caveat) < static_cast<uint32_t>(b.caveat) ? -1 : 1;
        }
        return a.caveat < b.caveat ? -1 : 1;
    }
    const int aRank = colorBufferRank(a.colorBufferType);
    const int bRank = colorBufferRank(b.colorBufferType);
    if (aRank != bRank) return aRank < bRank ? -1 : 1;
    if (pattern) {
        // Only channels the request asks for with a real size are summed, and the larger sum comes
        // first. If red, green and blue are requested as 8 and alpha as 0, configs 8/8/8/0 and
        // 8/8/8/8 both sum to 24 and tie, so the smaller bufferSize below puts the 24-bit one
        // first.
        auto wanted = [](EGLint p) { return p != 0 && p != EGL_DONT_CARE; };
        auto sum = [&](const EglConfig::Values& v) {
            int64_t s = 0;
            if (wanted(pattern->redSize)) s += v.redSize;
            if (wanted(pattern->greenSize)) s += v.greenSize;
            if (wanted(pattern->blueSize)) s += v.blueSize;
            if (wanted(pattern->luminanceSize)) s += v.luminanceSize;
            if (wanted(pattern->alphaSize)) s += v.alphaSize;
            return s;
        };
        const int64_t aSum = sum(a);
        const int64_t bSum = sum(b);
        if (aSum != bSum) return aSum > bSum ? -1 : 1;
    }
    // Smaller values win from here on, compared left to right. configId comes last, so configs
    // with different ids never tie.
    const auto keys = [](const EglConfig::Values& v) {
        return std::make_tuple(v.bufferSize, v.sampleBuffersNum, v.samplesPerPixel, v.depthSize,
                               v.stencilSize, v.configId);
    };
    if (keys(a) == keys(b)) return 0;
    return keys(a) < keys(b) ? -1 : 1;
}

}  // namespace

// Takes ownership of info.frmt, which the destructor deletes, so the same format object must not
// be given to a second config.
EglConfig::EglConfig(const EglOS::ConfigInfo& info) : m_format(info.frmt) {
    m_v.redSize = info.redSize;
    m_v.greenSize = info.greenSize;
    m_v.blueSize = info.blueSize;
    m_v.alphaSize = info.alphaSize;
    m_v.bufferSize = info.redSize + info.greenSize + info.blueSize + info.alphaSize;
    m_v.caveat = info.caveat;
    m_v.frameBufferLevel = info.frameBufferLevel;
    m_v.depthSize = info.depthSize;
    m_v.maxPbufferWidth = info.maxPbufferWidth;
    m_v.maxPbufferHeight = info.maxPbufferHeight;
    m_v.maxPbufferSize = info.maxPbufferSize;
    m_v.nativeRenderable = info.nativeRenderable;
    m_v.renderableType = info.renderableType;
    m_v.nativeVisualId = info.nativeVisualId;
    m_v.nativeVisualType = info.nativeVisualType;
    m_v.samplesPerPixel = info.samplesPerPixel;
    // Any positive sample count means one sample buffer: 4 samples give 1, 0 samples give 0.
    m_v.sampleBuffersNum = info.samplesPerPixel > 0 ? 1 : 0;
    m_v.stencilSize = info.stencilSize;
    m_v.surfaceType = info.surfaceType;
    m_v.transparentType = info.transparentType;
    m_v.transparentRedValue = info.transparentRedValue;
    m_v.transparentGreenValue = info.transparentGreenValue;
    m_v.transparentBlueValue = info.transparentBlueValue;
    m_v.recordable = info.recordable;
    // Must stay after the assignments above, because it is derived from the buffer size, caveat
    // and renderable type already stored in m_v.
    m_v.conformant = conformantFor(m_v);
}

// Builds the request side of matches(). bufferSize becomes the sum of the requested channels,
// while a buffer size asked for by the caller is checked separately through wantedBufferSize.
EglConfig::EglConfig(const Values& values, std::unordered_set<EGLint> specified)
    : m_v(values), m_specified(std::move(specified)) {
    m_v.bufferSize = values.redSize + values.greenSize + values.blueSize + values.alphaSize;
    m_v.bindToTexRGB = 0;
    m_v.bindToTexRGBA = 0;
    // Equals EGL_DONT_CARE, so matches() accepts a candidate with any id.
    m_v.configId = -1;
    m_v.maxSwapInterval = 10;
    m_v.minSwapInterval = 1;
    m_v.colorBufferType = EGL_RGB_BUFFER;
}

// The format is cloned rather than shared because each config deletes its own; a null format stays
// null.
EglConfig::EglConfig(const EglConfig& other)
    : m_v(other.m_v), m_format(other.m_format ? other.m_format->clone() : nullptr) {
    m_v.colorBufferType = EGL_RGB_BUFFER;
}

// Derives a config with other channel sizes from an existing one. Depth, stencil, caveat,
// conformance and the remaining values carry over unchanged, and the source's id is replaced by
// -1.
EglConfig::EglConfig(const EglConfig& other, EGLint red, EGLint green, EGLint blue, EGLint alpha)
    : EglConfig(other) {
    m_v.redSize = red;
    m_v.greenSize = green;
    m_v.blueSize = blue;
    m_v.alphaSize = alpha;
    m_v.bufferSize = red + green + blue + alpha;
    m_v.configId = -1;
    // Channels 5/6/5/0 add up to 16 and 8/8/8/8 to 32, so both give 1; 8/8/8/0 adds up to 24 and
    // gives 0.
    m_v.framebufferTarget = (m_v.bufferSize == 16 || m_v.bufferSize == 32) ? 1 : 0;
}

EglConfig::~EglConfig() { delete m_format; }

// An unknown attribute returns false and leaves *value untouched. A null value is allowed and only
// tests whether the attribute is known.
bool EglConfig::getConfAttrib(EGLint attrib, EGLint* value) const {
    EGLint v = 0;
    switch (attrib) {
        case EGL_BUFFER_SIZE: v = m_v.bufferSize; break;
        case EGL_RED_SIZE: v = m_v.redSize; break;
        case EGL_GREEN_SIZE: v = m_v.greenSize; break;
        case EGL_BLUE_SIZE: v = m_v.blueSize; break;
        case EGL_ALPHA_SIZE: v = m_v.alphaSize; break;
        case EGL_BIND_TO_TEXTURE_RGB: v = m_v.bindToTexRGB; break;
        case EGL_BIND_TO_TEXTURE_RGBA: v = m_v.bindToTexRGBA; break;
        case EGL_CONFIG_CAVEAT: v = m_v.caveat; break;
        case EGL_CONFIG_ID: v = m_v.configId; break;
        case EGL_LEVEL: v = m_v.frameBufferLevel; break;
        case EGL_DEPTH_SIZE: v = m_v.depthSize; break;
        case EGL_MAX_PBUFFER_WIDTH: v = m_v.maxPbufferWidth; break;
        case EGL_MAX_PBUFFER_HEIGHT: v = m_v.maxPbufferHeight; break;
        case EGL_MAX_PBUFFER_PIXELS: v = m_v.maxPbufferSize; break;
        case EGL_MAX_SWAP_INTERVAL: v = m_v.maxSwapInterval; break;
        case EGL_MIN_SWAP_INTERVAL: v = m_v.minSwapInterval; break;
        case EGL_NATIVE_RENDERABLE: v = m_v.nativeRenderable; break;
        case EGL_RENDERABLE_TYPE: v = m_v.renderableType; break;
        case EGL_NATIVE_VISUAL_ID: v = m_v.nativeVisualId; break;
        case EGL_NATIVE_VISUAL_TYPE: v = m_v.nativeVisualType; break;
        case EGL_SAMPLE_BUFFERS: v = m_v.sampleBuffersNum; break;
        case EGL_SAMPLES: v = m_v.samplesPerPixel; break;
        case EGL_STENCIL_SIZE: v = m_v.stencilSize; break;
        case EGL_LUMINANCE_SIZE: v = m_v.luminanceSize; break;
        case EGL_SURFACE_TYPE: v = m_v.surfaceType; break;
        case EGL_TRANSPARENT_TYPE: v = m_v.transparentType; break;
        case EGL_TRANSPARENT_RED_VALUE: v = m_v.transparentRedValue; break;
        case EGL_TRANSPARENT_GREEN_VALUE: v = m_v.transparentGreenValue; break;
        case EGL_TRANSPARENT_BLUE_VALUE: v = m_v.transparentBlueValue; break;
        case EGL_RECORDABLE_TAVORO: v = m_v.recordable; break;
        case EGL_FRAMEBUFFER_TARGET_TAVORO: v = m_v.framebufferTarget; break;
        case EGL_CONFORMANT: v = m_v.conformant; break;
        case EGL_COLOR_BUFFER_TYPE: v = EGL_RGB_BUFFER; break;
        default: return false;
    }
    if (value) *value = v;
    return true;
}

// Returns 0 for an unknown attribute, which looks the same as a real value of 0; use the other
// overload where that matters.
EGLint EglConfig::getConfAttrib(EGLint attrib) const {
    EGLint v = 0;
    getConfAttrib(attrib, &v);
    return v;
}

// Alpha needs no test of its own: bufferSize is the sum of the four channels, so equal totals with
// equal red, green and blue imply equal alpha.
bool EglConfig::compatibleWith(const EglConfig& o) const {
    return m_v.bufferSize == o.m_v.bufferSize && m_v.redSize == o.m_v.redSize &&
           m_v.greenSize == o.m_v.greenSize && m_v.blueSize == o.m_v.blueSize &&
           m_v.depthSize == o.m_v.depthSize && m_v.stencilSize == o.m_v.stencilSize;
}

// Called on the candidate, with the request as argument. Sizes are minimums, the second group must
// be equal, and the masks need all requested bits. The pbuffer maxima and nativeVisualId of the
// request are not consulted.
bool EglConfig::matches(const EglConfig& pattern) const {
    const Values& p = pattern.m_v;
    if (!atLeast(m_v.bufferSize, p.bufferSize) || !atLeast(m_v.redSize, p.redSize) ||
        !atLeast(m_v.greenSize, p.greenSize) || !atLeast(m_v.blueSize, p.blueSize) ||
        !atLeast(m_v.alphaSize, p.alphaSize) || !atLeast(m_v.depthSize, p.depthSize) ||
        !atLeast(m_v.stencilSize, p.stencilSize) || !atLeast(m_v.luminanceSize, p.luminanceSize) ||
        !atLeast(m_v.sampleBuffersNum, p.sampleBuffersNum) ||
        !atLeast(m_v.samplesPerPixel, p.samplesPerPixel)) {
        return false;
    }
    // The test above used the channel sum. With channels 8/8/8/0 and a specified buffer size of
    // 32, a 24-bit candidate passes that one and fails here.
    if (pattern.m_specified.count(EGL_BUFFER_SIZE) &&
        !atLeast(m_v.bufferSize, p.wantedBufferSize)) {
        return false;
    }
    if (!equalOrDontCare(m_v.frameBufferLevel, p.frameBufferLevel) ||
        !equalOrDontCare(m_v.configId, p.configId) ||
        !equalOrDontCare(m_v.nativeVisualType, p.nativeVisualType) ||
        !equalOrDontCare(m_v.maxSwapInterval, p.maxSwapInterval) ||
        !equalOrDontCare(m_v.minSwapInterval, p.minSwapInterval) ||
        !equalOrDontCare(m_v.transparentRedValue, p.transparentRedValue) ||
        !equalOrDontCare(m_v.transparentGreenValue, p.transparentGreenValue) ||
        !equalOrDontCare(m_v.transparentBlueValue, p.transparentBlueValue) ||
        !equalOrDontCare(m_v.bindToTexRGB, p.bindToTexRGB) ||
        !equalOrDontCare(m_v.bindToTexRGBA, p.bindToTexRGBA) ||
        !equalOrDontCare(m_v.caveat, p.caveat) ||
        !equalOrDontCare(m_v.nativeRenderable, p.nativeRenderable) ||
        !equalOrDontCare(m_v.transparentType, p.transparentType)) {
        return false;
    }
    // A pattern asking for window support also matches pbuffer-only configs.
    const EGLint wantedSurface =
        p.surfaceType == EGL_DONT_CARE ? EGL_DONT_CARE : (p.surfaceType & ~EGL_WINDOW_BIT);
    // EGL_DONT_CARE had to be kept apart when the window bit was removed: -1 without that bit is
    // -5, which hasBits() would take for a real mask. A request for window and pbuffer, 5, becomes
    // 1.
    if (!hasBits(m_v.surfaceType, wantedSurface) || !hasBits(m_v.conformant, p.conformant) ||
        !hasBits(m_v.renderableType, p.renderableType)) {
        return false;
    }
    // Here -1 in the request accepts either value.
    return p.framebufferTarget == -1 || m_v.framebufferTarget == p.framebufferTarget;
}

// Includes configId, which operator== ignores, so two configs can be equal and still have an order
// between them.
bool EglConfig::operator<(const EglConfig& other) const {
    return compareConfigs(m_v, other.m_v, nullptr, true) < 0;
}

// A strict order for sorting candidates that have passed matches(); false when both tie.
bool EglConfig::chooseLess(const EglConfig& pattern, const EglConfig& a, const EglConfig& b) {
    return compareConfigs(a.m_v, b.m_v, &pattern.m_v, false) < 0;
}

bool EglConfig::operator==(const EglConfig& other) const {
    return comparable(m_v) == comparable(other.m_v);
}

// Must agree with operator==: a field that comparable() clears must not contribute its original
// value, or equal configs would get different hashes.
size_t EglConfig::hash() const {
    const Values v = comparable(m_v);
    const EGLint fields[] = {
        v.bufferSize, v.redSize, v.greenSize, v.blueSize, v.alphaSize, v.bindToTexRGB,
        v.bindToTexRGBA, v.caveat, v.frameBufferLevel, v.depthSize, v.maxPbufferWidth,
        v.maxPbufferHeight, v.maxPbufferSize, v.maxSwapInterval, v.minSwapInterval,
        v.nativeRenderable, v.renderableType, v.sampleBuffersNum, v.samplesPerPixel,
        v.stencilSize, v.luminanceSize, v.surfaceType, v.transparentType,
        v.transparentRedValue, v.transparentGreenValue, v.transparentBlueValue, v.recordable,
        v.framebufferTarget, v.conformant, v.colorBufferType,
    };
    size_t h = 14695981039346656037ull;
    for (EGLint f : fields) {
        // The cast keeps a negative field such as -1 to 32 bits instead of sign-extending it over
        // the upper half. Multiplying after each field makes the position count, so swapped red
        // and green sizes do not simply cancel out.
        h ^= static_cast<uint32_t>(f);
        h *= 1099511628211ull;
    }
    return h;
}
