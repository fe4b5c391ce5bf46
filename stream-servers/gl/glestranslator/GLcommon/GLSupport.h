#pragma once

// The host's capability record, one per context kind (GLES 1, GLES 3.1, other GLES 2/3). Filled
// once per process by the capability set-up from the host's limits and extension string; the
// extension flags are only ever set, never cleared. Zero at process start except maxDrawBuffers.

#include <compare>
#include <cstdint>

// A version number {major, minor, release}, compared lexicographically.
struct Version {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t release = 0;

    Version() = default;
    Version(int32_t maj, int32_t min, int32_t rel) : major(maj), minor(min), release(rel) {}
    // "<major>.<minor>" (release 0) or "<major>.<minor>.<release>"; anything else, and a null
    // text, gives 0.0.0.
    explicit Version(const char* text);

    auto operator<=>(const Version&) const = default;
};

struct GLSupport {
    int32_t maxLights = 0;
    int32_t maxVertexAttribs = 0;  // capped at 16
    int32_t maxClipPlanes = 0;
    int32_t maxTexUnits = 0;
    int32_t maxTexImageUnits = 0;
    int32_t maxTexSize = 0;
    int32_t maxCombinedTexImageUnits = 0;
    int32_t maxTransformFeedbackSeparateAttribs = 0;
    int32_t maxUniformBufferBindings = 0;
    int32_t maxAtomicCounterBufferBindings = 0;
    int32_t maxShaderStorageBufferBindings = 0;
    int32_t maxVertexAttribBindings = 0;
    int32_t maxDrawBuffers = 1;
    Version glslVersion;
    bool bgra = false;
    bool framebufferObjects = false;
    bool vertexBlend = false;
    bool matrixPalette = false;
    bool packedDepthStencil = false;
    bool readFormat = false;
    bool halfFloatPixel = false;
    bool nvHalfFloat = false;
    bool halfFloatVertex = false;
    bool generateMipmap = false;
    bool es2Compatibility = false;
    bool standardDerivatives = false;
    bool npotTextures = false;
    bool rgb8Rgba8 = false;
    bool oesTextureBuffer = false;
    bool colorBufferFloat = false;
    bool colorBufferHalfFloat = false;
    bool shaderFramebufferFetch = false;
    bool extTextureBuffer = false;
    bool drawBuffersIndexed = false;
    bool memoryObject = false;
    bool memoryObjectFd = false;
    bool semaphore = false;
    bool semaphoreFd = false;
    bool khrDebug = false;
    bool astcLdr = false;
    bool allEtc2Native = false;
    bool allAstcNative = false;
    bool bptc = false;
    bool s3tc = false;
    bool rgtc = false;
    bool dxt1 = false;
    bool dxt3 = false;
    bool dxt5 = false;
};
