/*
 * Keeps the GLES 1.x fixed-function state of one context in its own records: matrix stacks,
 * material, lights, fog, texture environment, current values and client array records. A setter
 * that takes a value changes the record and then, when m_forwardToHost is set, makes the matching
 * call on a host that still has the fixed-function API. On other hosts the record is what counts,
 * and init tries to create a CoreProfileEngine to draw from it. Rejected values set a GL error and
 * return before the host is called. init has to run before the array records exist, because they
 * live in vertex array object 0, which it builds.
 */
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlLibrary.h"
#include "base/Mat4.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

using D = GLDispatch;

namespace {

// Atomic because setMaxGlesVersion and maxGlesVersion take no lock around it.
std::atomic<GLESVersion> s_maxGlesVersion{GLES_1_0};
bool s_extensionStringBuilt = false;  // under the translator-wide lock

// Matrices are column-major: elements 0 to 3 are the first column and 12 to 14 hold the
// translation. The identity reads the same in either order, but the code below relies on the
// column layout.
constexpr GLEScmContext::Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void copy4(GLfloat* out, const GLfloat* in) { std::memcpy(out, in, 4 * sizeof(GLfloat)); }

void set4(GLfloat* out, GLfloat a, GLfloat b, GLfloat c, GLfloat d) {
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
}

// The three coordinates a GL_TEXTURE_GEN_STR_OES call stands for on the host; other
// coordinates stand for themselves.
int texGenHostCoords(GLenum coord, GLenum out[3]) {
    // The result is how many entries of `out` were written, and callers must loop over that many
    // only. GL_S gives 1 and leaves out[1] and out[2] unset; GL_TEXTURE_GEN_STR_OES gives 3.
    if (coord != GL_TEXTURE_GEN_STR_OES) {
        out[0] = coord;
        return 1;
    }
    out[0] = GL_S;
    out[1] = GL_T;
    out[2] = GL_R;
    return 3;
}

}  // namespace

// ---- TypedGLValue.

TypedGLValue TypedGLValue::ofInt(GLint v) {
    TypedGLValue value;
    value.type = GL_INT;
    value.val.intVal[0] = v;
    return value;
}

// Copies at most four components, whatever `count` says, because the value holds four. Scalar
// setters pass the address of their single parameter with a count of 1.
TypedGLValue TypedGLValue::ofFloats(const GLfloat* v, int count) {
    TypedGLValue value;
    value.type = GL_FLOAT;
    for (int k = 0; k < count && k < 4; ++k) value.val.floatVal[k] = v[k];
    return value;
}

TypedGLValue TypedGLValue::ofUbytes(GLubyte r, GLubyte g, GLubyte b, GLubyte a) {
    TypedGLValue value;
    value.type = GL_UNSIGNED_BYTE;
    value.val.ubyteVal[0] = r;
    value.val.ubyteVal[1] = g;
    value.val.ubyteVal[2] = b;
    value.val.ubyteVal[3] = a;
    return value;
}

// Bytes are treated as normalised colours, so 255 reads as 1.0 and 51 as 0.2. Integers are
// converted without scaling, which keeps enum values such as texture modes intact.
GLfloat TypedGLValue::asFloat(int k) const {
    switch (type) {
        case GL_INT: return static_cast<GLfloat>(val.intVal[k]);
        case GL_UNSIGNED_BYTE: return static_cast<GLfloat>(val.ubyteVal[k]) / 255.0f;
        default: return val.floatVal[k];
    }
}

// Floats are truncated toward zero, and bytes come back unscaled (255 stays 255), unlike in
// asFloat.
GLint TypedGLValue::asInt(int k) const {
    switch (type) {
        case GL_FLOAT: {
            const GLfloat f = val.floatVal[k];
            // Converting a NaN or an out-of-range float to an integer is undefined in C++, so
            // these cases are settled before the cast. The literal 2147483647.0f rounds to
            // 2147483648.0f, the first value that does not fit, which is why the test is >= and
            // not >.
            if (std::isnan(f)) return 0;
            if (f >= 2147483647.0f) return INT32_MAX;
            if (f <= -2147483648.0f) return INT32_MIN;
            return static_cast<GLint>(f);
        }
        case GL_UNSIGNED_BYTE: return val.ubyteVal[k];
        default: return val.intVal[k];
    }
}

// ---- Construction and set-up.

GLEScmContext::GLEScmContext(int major, int minor, GlobalNameSpace* globalNameSpace,
                             tavoro::base::Stream* stream)
    : GLEScontext(globalNameSpace, stream, nullptr) {
    // The version arguments count only for a fresh context; with a stream they are ignored here.
    if (!stream) {
        m_glesMajorVersion = major;
        m_glesMinorVersion = minor;
    }
    // Forwarding needs a host that is neither GLES 2 or later nor a core profile, since both lack
    // the fixed-function calls.
    m_forwardToHost = !isGles2Gles() && !::isCoreProfile();

    // Each stack starts with one identity matrix. popMatrix refuses to remove the last entry, so
    // back() on a stack is valid from here on.
    m_projMatrices.assign(1, kIdentity);
    m_modelviewMatrices.assign(1, kIdentity);
    for (auto& stack : m_textureMatrices) stack.assign(1, kIdentity);
    // The initial coordinate is (0, 0, 0, 1): q has to be 1 because a projective lookup divides by
    // it.
    for (auto& coords : m_multiTexCoord) coords = {0.0f, 0.0f, 0.0f, 1.0f};

    const GLfloat envColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // These entries are seeded so that lookups for them find the GL initial values. Names that are
    // not seeded read as 0 in the getters until they are set.
    for (TexEnvMap& env : m_texEnv) {
        env[GL_TEXTURE_ENV_MODE] = TypedGLValue::ofInt(GL_MODULATE);
        env[GL_TEXTURE_ENV_COLOR] = TypedGLValue::ofFloats(envColor, 4);
        env[GL_COMBINE_RGB] = TypedGLValue::ofInt(GL_MODULATE);
        env[GL_COMBINE_ALPHA] = TypedGLValue::ofInt(GL_MODULATE);
    }

    // The material, light and fog values that follow are the initial state GL defines, so a guest
    // that never sets them still gets the standard look.
    set4(m_material.ambient, 0.2f, 0.2f, 0.2f, 1.0f);
    set4(m_material.diffuse, 0.8f, 0.8f, 0.8f, 1.0f);
    set4(m_material.specular, 0.0f, 0.0f, 0.0f, 1.0f);
    set4(m_material.emissive, 0.0f, 0.0f, 0.0f, 1.0f);
    m_material.specularExponent = 0.0f;

    set4(m_lightModel.color, 0.2f, 0.2f, 0.2f, 1.0f);
    m_lightModel.twoSided = 0;

    for (LightState& light : m_lights) {
        set4(light.ambient, 0.0f, 0.0f, 0.0f, 1.0f);
        set4(light.diffuse, 0.0f, 0.0f, 0.0f, 1.0f);
        set4(light.specular, 0.0f, 0.0f, 0.0f, 1.0f);
        // The fourth component is 0, which makes this a directional light shining from +z rather
        // than one at a point.
        set4(light.position, 0.0f, 0.0f, 1.0f, 0.0f);
        light.direction[0] = 0.0f;
        light.direction[1] = 0.0f;
        light.direction[2] = -1.0f;
        light.spotlightExponent = 0.0f;
        // 180 is GL's special cutoff for a light that shines in all directions, so no spot cone
        // applies by default.
        light.spotlightCutoffAngle = 180.0f;
        light.attenuationConst = 1.0f;
        light.attenuationLinear = 0.0f;
        light.attenuationQuadratic = 0.0f;
    }
    // Light 0 alone starts with white diffuse and specular; the loop above gave it the black that
    // the other lights keep.
    set4(m_lights[0].diffuse, 1.0f, 1.0f, 1.0f, 1.0f);
    set4(m_lights[0].specular, 1.0f, 1.0f, 1.0f, 1.0f);

    m_fog.mode = GL_EXP;
    m_fog.density = 1.0f;
    m_fog.start = 0.0f;
    m_fog.end = 1.0f;
    set4(m_fog.color, 0.0f, 0.0f, 0.0f, 0.0f);
    // Runs last, so that what it restores replaces the defaults set above instead of being
    // overwritten by them.
    if (stream) loadOwnRecord(stream);
}

GLEScmContext::~GLEScmContext() {
    // The engine's host objects go with the host context; the record frees the names.
    m_engine.reset();
    // The active unit's texture-coordinate record lives in the array map; the base frees it
    // with the map, and the others go with m_texCoords.
    m_texCoords.clear();
}

// initGlobal reads this version when it loads the host functions, so a value set after that does
// not affect the loading.
void GLEScmContext::setMaxGlesVersion(GLESVersion version) { s_maxGlesVersion.store(version); }

GLESVersion GLEScmContext::maxGlesVersion() { return s_maxGlesVersion.load(); }

// Fails only when a library is supplied and its functions cannot be loaded. Without an interface,
// or without its getGlLibrary, loading is skipped and set-up goes on.
bool GLEScmContext::initGlobal(EGLiface* eglIface) {
    if (eglIface && eglIface->getGlLibrary &&
        !dispatcher().loadFunctions(maxGlesVersion(), eglIface->getGlLibrary(),
                                    eglIface->getProcAddressThroughEngine)) {
        return false;
    }
    // Comes after the function loading because the strings built next are asked of the host
    // through D::glGetString.
    GLEScontext::initGlobal(eglIface);
    // The host entry point may be null when no library was loaded; the strings are then passed on
    // as null pointers instead of calling through it.
    auto hostString = [](GLenum name) {
        return D::glGetString ? reinterpret_cast<const char*>(D::glGetString(name)) : nullptr;
    };
    buildStrings(1, 1, hostString(GL_VENDOR), hostString(GL_RENDERER), hostString(GL_VERSION),
                 "OpenGL ES-CM 1.1");
    return true;
}

GLSupport& GLEScmContext::gles1Caps() { return capsOfKind(CapsKind::Gles1); }

const GLSupport* GLEScmContext::getCaps() const { return &gles1Caps(); }

// May be called repeatedly: m_initialized lets the body run once, and the translator-wide lock is
// held for the whole of it, which initExtensionString depends on.
void GLEScmContext::init() {
    lockGlobal();
    if (!m_initialized) {
        // Worked out again from the context's own m_coreProfile, where the constructor used the
        // free function. The value decides further down whether an engine is created.
        m_forwardToHost = !isGles2Gles() && !m_coreProfile;
        GLEScontext::init();
        // The fixed-function arrays, keyed by array type, in vertex array object 0.
        auto arrays = std::make_unique<ArraysMap>();
        // Texture coordinates are missing from this list because there is one record per unit;
        // those are made below and only one of them sits in the map at a time.
        for (GLenum type : {GL_COLOR_ARRAY, GL_NORMAL_ARRAY, GL_VERTEX_ARRAY,
                            GL_POINT_SIZE_ARRAY_OES}) {
            (*arrays)[type] = std::make_unique<GLESpointer>();
        }
        m_vaoStateMap[0] = VAOState(0, std::move(arrays), 0);
        // Has to follow the assignment to m_vaoStateMap[0], and precede the use of m_currVao
        // below, which expects the current vertex array to have its array map.
        setVertexArrayObject(0);
        m_texCoords.clear();
        for (int i = 0; i < kMaxTexUnits; ++i) {
            m_texCoords.push_back(std::make_unique<GLESpointer>());
        }
        // The client-active unit's record moves into the map while that unit is active.
        (*m_currVao->arraysMap)[GL_TEXTURE_COORD_ARRAY] =
            std::move(m_texCoords[static_cast<size_t>(m_clientActiveTexture)]);
        // White is kept as bytes, as color4ub would keep it; asFloat turns each 255 into 1.0.
        m_color = TypedGLValue::ofUbytes(255, 255, 255, 255);
        const GLfloat normal[3] = {0.0f, 0.0f, 1.0f};
        m_normal = TypedGLValue::ofFloats(normal, 3);
        // m_forwardToHost is final by now, and the array records an engine would draw from are in
        // place.
        if (!m_forwardToHost) createEngine();
        m_initialized = true;
    }
    unlockGlobal();
}

// Leaves m_engine null when any of the tested entry points is missing, so code that uses the
// engine has to allow for none. Expects the host context to be current, as the engine's
// constructor requires.
void GLEScmContext::createEngine() {
    // Without the fixed-function API on the host, the engine draws.
    if (D::glCreateShader && D::glShaderSource && D::glCompileShader && D::glCreateProgram &&
        D::glLinkProgram && D::glGenVertexArrays) {
        m_engine = std::make_unique<CoreProfileEngine>(this, isGles2Gles());
        // The largest point the host draws bounds point sizes until the guest sets one (the
        // bound is not in a saved record either).
        GLfloat range[2] = {1.0f, 1.0f};
        // The range starts at {1, 1}, so a host that does not write an answer leaves the largest
        // point size at 1.
        D::glGetFloatv(GL_ALIASED_POINT_SIZE_RANGE, range);
        m_raster.pointSizeMax = range[1];
    }
}

// Fills the GLES 1 capabilities and extension string once for all contexts; later calls return at
// the flag. The capabilities must be filled first, because much of the string depends on them.
void GLEScmContext::initExtensionString() {
    // Runs from init, under the translator-wide lock.
    if (s_extensionStringBuilt) return;
    GLSupport& caps = gles1Caps();
    const std::string hostExtensions = getHostExtensionsString(&dispatcher());
    initCapsLocked(hostExtensions.c_str(), caps);
    // GLES 1 limits: a host without the fixed-function API reports none, and the record has
    // eight lights and six clip planes.
    if (caps.maxLights <= 0 || caps.maxLights > kMaxLights) caps.maxLights = kMaxLights;
    // The upper bound matters as much as the lower one: a host reporting more planes than the
    // record can hold is cut down to kMaxClipPlanes.
    if (caps.maxClipPlanes <= 0 || caps.maxClipPlanes > kMaxClipPlanes) {
        caps.maxClipPlanes = kMaxClipPlanes;
    }
    // Framebuffer objects are core in GLES 2 and later.
    if (isGles2Gles()) caps.framebufferObjects = true;

    std::string& text = extensionStringSlot(CapsKind::Gles1);
    // Every piece ends with a space, so that the conditional ones below can be appended without
    // running two names together. Keep that trailing space when adding names.
    text =
        "GL_OES_blend_func_separate GL_OES_blend_equation_separate GL_OES_blend_subtract "
        "GL_OES_byte_coordinates GL_OES_compressed_paletted_texture GL_OES_point_size_array "
        "GL_OES_point_sprite GL_OES_single_precision GL_OES_stencil_wrap "
        "GL_OES_texture_env_crossbar GL_OES_texture_mirored_repeat "
        "GL_OES_texture_mirrored_repeat GL_OES_EGL_image GL_OES_element_index_uint "
        "GL_OES_draw_texture GL_OES_texture_cube_map GL_OES_draw_texture ";
    if (caps.readFormat) text += "GL_OES_read_format ";
    if (caps.framebufferObjects) {
        text +=
            "GL_OES_framebuffer_object GL_OES_depth24 GL_OES_depth32 GL_OES_fbo_render_mipmap "
            "GL_OES_rgb8_rgba8 GL_OES_stencil1 GL_OES_stencil4 GL_OES_stencil8 ";
    }
    if (caps.packedDepthStencil) text += "GL_OES_packed_depth_stencil ";
    if (caps.bgra) text += "GL_EXT_texture_format_BGRA8888 GL_APPLE_texture_format_BGRA8888 ";
    // Both features are required, since a matrix palette is applied through per-vertex blend
    // weights.
    if (caps.matrixPalette && caps.vertexBlend) {
        text += "GL_OES_matrix_palette ";
        constexpr GLenum kMaxPaletteMatrices = 0x8842;
        constexpr GLenum kMaxVertexUnits = 0x86A4;
        // Starting from 0 means that a host which rejects these queries does not get the extended
        // extension: both tests below fail.
        GLint paletteMatrices = 0;
        GLint vertexUnits = 0;
        D::glGetIntegerv(kMaxPaletteMatrices, &paletteMatrices);
        D::glGetIntegerv(kMaxVertexUnits, &vertexUnits);
        if (paletteMatrices >= 32 && vertexUnits >= 4) text += "GL_OES_extended_matrix_palette ";
    }
    text += "GL_OES_compressed_ETC1_RGB8_texture ";
    // Set only after the string is complete. The lock makes this plain flag enough.
    s_extensionStringBuilt = true;
}

// ---- Client arrays.

void GLEScmContext::setActiveTexture(GLenum unit) { m_activeTexture = unit - GL_TEXTURE0; }

// Translates the name used in pointer queries to the array type that keys the records, then lets
// the base class look it up. An unknown name gives null. The texture coordinate record returned is
// that of the client-active unit, because that one is in the map.
const GLESpointer* GLEScmContext::getVertexAttribPointer(GLenum arrayName) {
    GLenum type = 0;
    switch (arrayName) {
        case GL_VERTEX_ARRAY_POINTER: type = GL_VERTEX_ARRAY; break;
        case GL_NORMAL_ARRAY_POINTER: type = GL_NORMAL_ARRAY; break;
        case GL_COLOR_ARRAY_POINTER: type = GL_COLOR_ARRAY; break;
        case GL_TEXTURE_COORD_ARRAY_POINTER: type = GL_TEXTURE_COORD_ARRAY; break;
        case GL_POINT_SIZE_ARRAY_POINTER_OES: type = GL_POINT_SIZE_ARRAY_OES; break;
        default: return nullptr;
    }
    return GLEScontext::getVertexAttribPointer(type);
}

void GLEScmContext::setupArrays(GLESConversionArrays&, GLint, GLsizei, GLenum, const GLvoid*,
                                bool) {
    // Draws do not go through this context yet: no array is set up.
}

bool GLEScmContext::convertArrayIfNeeded(GLESConversionArrays&, GLint, GLsizei, GLenum,
                                         const GLvoid*, bool, GLESpointer*, GLenum) {
    return false;
}

// Only passes the call on; this method keeps no record of the enabled state.
void GLEScmContext::enableClientState(GLenum clientState) {
    if (m_forwardToHost) D::glEnableClientState(clientState);
}

void GLEScmContext::disableClientState(GLenum clientState) {
    if (m_forwardToHost) D::glDisableClientState(clientState);
}

// Changes which unit the texture coordinate array calls refer to. This is separate from
// m_activeTexture, which selects the unit for the texture environment, coordinate generation and
// texture matrices.
void GLEScmContext::clientActiveTexture(GLenum texture) {
    const int unit = static_cast<int>(texture - GL_TEXTURE0);
    // The unsigned difference is cast to int, so a name just below GL_TEXTURE0 becomes negative
    // and is caught here. An invalid unit is ignored without setting a GL error.
    if (unit < 0 || unit >= kMaxTexUnits) return;
    // Before init there are no records to exchange. Only the number is then kept, and init moves
    // that unit's record into the map.
    if (unit != m_clientActiveTexture && m_currVao && m_currVao->arraysMap &&
        m_texCoords.size() == static_cast<size_t>(kMaxTexUnits)) {
        // The map owns the active unit's record and m_texCoords the others, so the active unit's
        // slot there is null. Going from unit 0 to unit 2, slot 0 takes back the map's record and
        // slot 2 gives up its own. The old record must leave `entry` first, or assigning the new
        // one would destroy it.
        auto& entry = (*m_currVao->arraysMap)[GL_TEXTURE_COORD_ARRAY];
        m_texCoords[static_cast<size_t>(m_clientActiveTexture)] = std::move(entry);
        entry = std::move(m_texCoords[static_cast<size_t>(unit)]);
    }
    m_clientActiveTexture = unit;
    if (m_forwardToHost) D::glClientActiveTexture(texture);
}

// ---- Shadow-answered queries.

bool GLEScmContext::glGetIntegerv(GLenum pname, GLint* params) {
    // The GLES 1 record's limit, not the GLES 2/3 one.
    if (pname == GL_MAX_TEXTURE_SIZE) {
        *params = gles1Caps().maxTexSize;
        return true;
    }
    // The base class answers first. Only names it does not know reach the table of array
    // properties below.
    if (GLEScontext::glGetIntegerv(pname, params)) return true;

    enum Property { Size, Type, Stride, Buffer };
    struct Row {
        GLenum pname;
        GLenum pointerName;
        Property property;
    };
    // Each row pairs a query with the array it concerns and the field to read.
    // GL_NORMAL_ARRAY_STRIDE, for example, finds the normal array's record and returns
    // getStride(). Normals and point sizes have no size row because GL fixes those at 3 and 1.
    static constexpr Row kRows[] = {
        {GL_VERTEX_ARRAY_SIZE, GL_VERTEX_ARRAY_POINTER, Size},
        {GL_COLOR_ARRAY_SIZE, GL_COLOR_ARRAY_POINTER, Size},
        {GL_TEXTURE_COORD_ARRAY_SIZE, GL_TEXTURE_COORD_ARRAY_POINTER, Size},
        {GL_VERTEX_ARRAY_TYPE, GL_VERTEX_ARRAY_POINTER, Type},
        {GL_NORMAL_ARRAY_TYPE, GL_NORMAL_ARRAY_POINTER, Type},
        {GL_COLOR_ARRAY_TYPE, GL_COLOR_ARRAY_POINTER, Type},
        {GL_TEXTURE_COORD_ARRAY_TYPE, GL_TEXTURE_COORD_ARRAY_POINTER, Type},
        {GL_POINT_SIZE_ARRAY_TYPE_OES, GL_POINT_SIZE_ARRAY_POINTER_OES, Type},
        {GL_VERTEX_ARRAY_STRIDE, GL_VERTEX_ARRAY_POINTER, Stride},
        {GL_NORMAL_ARRAY_STRIDE, GL_NORMAL_ARRAY_POINTER, Stride},
        {GL_COLOR_ARRAY_STRIDE, GL_COLOR_ARRAY_POINTER, Stride},
        {GL_TEXTURE_COORD_ARRAY_STRIDE, GL_TEXTURE_COORD_ARRAY_POINTER, Stride},
        {GL_POINT_SIZE_ARRAY_STRIDE_OES, GL_POINT_SIZE_ARRAY_POINTER_OES, Stride},
        {GL_VERTEX_ARRAY_BUFFER_BINDING, GL_VERTEX_ARRAY_POINTER, Buffer},
        {GL_NORMAL_ARRAY_BUFFER_BINDING, GL_NORMAL_ARRAY_POINTER, Buffer},
        {GL_COLOR_ARRAY_BUFFER_BINDING, GL_COLOR_ARRAY_POINTER, Buffer},
        {GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING, GL_TEXTURE_COORD_ARRAY_POINTER, Buffer},
        {GL_POINT_SIZE_ARRAY_BUFFER_BINDING_OES, GL_POINT_SIZE_ARRAY_POINTER_OES, Buffer},
    };
    const Row* row = nullptr;
    for (const Row& r : kRows) {
        if (r.pname == pname) row = &r;
    }
    // False means the name was not answered here, leaving the caller to find the value elsewhere;
    // `params` has not been written by the table.
    if (!row) return false;
    const Property property = row->property;
    const GLenum pointerName = row->pointerName;
    const GLESpointer* p = getVertexAttribPointer(pointerName);
    // A missing record is still an answered query: the value is 0 and the result true.
    if (!p) {
        *params = 0;
        return true;
    }
    switch (property) {
        case Size: *params = p->getSize(); break;
        case Type: *params = static_cast<GLint>(p->getType()); break;
        case Stride: *params = p->getStride(); break;
        case Buffer: *params = static_cast<GLint>(p->getBufferName()); break;
    }
    return true;
}

// Goes through glGetIntegerv, so the same names are answered and any nonzero value becomes
// GL_TRUE. On false, `params` is untouched.
bool GLEScmContext::glGetBooleanv(GLenum pname, GLboolean* params) {
    GLint value = 0;
    if (!glGetIntegerv(pname, &value)) return false;
    *params = value != 0 ? GL_TRUE : GL_FALSE;
    return true;
}

bool GLEScmContext::glGetFloatv(GLenum pname, GLfloat* params) {
    GLint value = 0;
    if (!glGetIntegerv(pname, &value)) return false;
    *params = static_cast<GLfloat>(value);
    return true;
}

// Produces 16.16 fixed point by moving the integer up 16 bits: 3 becomes 196608, which is 3.0. The
// shift is done on an unsigned value so that it is well defined for negative input too; -1 becomes
// 0xFFFF0000, which is -1.0 in this format.
bool GLEScmContext::glGetFixedv(GLenum pname, GLfixed* params) {
    GLint value = 0;
    if (!glGetIntegerv(pname, &value)) return false;
    *params = static_cast<GLfixed>(static_cast<uint32_t>(value) << 16);
    return true;
}

// ---- Current values.

void GLEScmContext::color4f(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha) {
    // Stored as given, without clamping to 0..1.
    const GLfloat c[4] = {red, green, blue, alpha};
    m_color = TypedGLValue::ofFloats(c, 4);
    if (m_forwardToHost) D::glColor4f(red, green, blue, alpha);
}

void GLEScmContext::color4ub(GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha) {
    // The bytes are kept as bytes, so reading them back does not lose precision; asFloat scales
    // them when floats are wanted.
    m_color = TypedGLValue::ofUbytes(red, green, blue, alpha);
    if (m_forwardToHost) D::glColor4ub(red, green, blue, alpha);
}

void GLEScmContext::normal3f(GLfloat nx, GLfloat ny, GLfloat nz) {
    const GLfloat n[3] = {nx, ny, nz};
    m_normal = TypedGLValue::ofFloats(n, 3);
    if (m_forwardToHost) D::glNormal3f(nx, ny, nz);
}

void GLEScmContext::multiTexCoord4f(GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q) {
    // Unsigned on purpose: a target below GL_TEXTURE0 wraps to a huge number, so the single
    // comparison rejects both ends. Such a call changes nothing and sets no error.
    const GLenum unit = target - GL_TEXTURE0;
    if (unit >= static_cast<GLenum>(kMaxTexUnits)) return;
    m_multiTexCoord[unit] = {s, t, r, q};
    if (m_forwardToHost) D::glMultiTexCoord4f(target, s, t, r, q);
}

void GLEScmContext::shadeModel(GLenum mode) {
    m_shadeModel = mode;
    if (m_forwardToHost) D::glShadeModel(mode);
}

// ---- Capabilities.

bool GLEScmContext::hostHasCap(GLenum cap) const {
    // Relies on unsigned wrap-around: GL_LIGHT0 + 3 gives 3 and is refused as a light, while a
    // name below GL_LIGHT0 gives a huge number and falls through to the later tests. The clip
    // plane test works the same way.
    if (cap - GL_LIGHT0 < static_cast<GLenum>(kMaxLights)) return false;
    if (cap - GL_CLIP_PLANE0 < static_cast<GLenum>(kMaxClipPlanes)) return false;
    // Fixed-function capabilities have no meaning on a host without that pipeline. Their state
    // stays in the record, from which the engine chooses and feeds its programs.
    switch (cap) {
        case GL_LIGHTING:
        case GL_COLOR_MATERIAL:
        case GL_FOG:
        case GL_POINT_SMOOTH:
        case GL_NORMALIZE:
        case GL_ALPHA_TEST:
        case GL_TEXTURE_2D:
        case GL_RESCALE_NORMAL:
        case GL_TEXTURE_CUBE_MAP:
        case GL_TEXTURE_GEN_STR_OES:
        case GL_POINT_SPRITE_OES: return false;
        // Desktop core profiles keep these; GLES hosts have none of them.
        case GL_COLOR_LOGIC_OP:
        case GL_MULTISAMPLE:
        case GL_SAMPLE_ALPHA_TO_ONE:
        case GL_LINE_SMOOTH: return !isGles2Gles();
        // Whatever is not listed above, such as blending or depth testing, is taken to exist on
        // the host as well. A new fixed-function capability must be added to the list, or it will
        // be sent to a host that rejects it.
        default: return true;
    }
}

void GLEScmContext::enable(GLenum cap) {
    // The record is updated for every capability, including those the host never sees.
    setEnable(cap, true);
    // Coordinate generation is switched per texture unit, so it gets its own flag for the active
    // unit besides the general record. The modulo keeps the index inside the array.
    if (cap == GL_TEXTURE_GEN_STR_OES) m_texGenEnabled[m_activeTexture % kMaxTexUnits] = true;
    if (m_forwardToHost) {
        // Desktop GL has no single switch for the three coordinates, so the one GLES name is
        // spread over S, T and R.
        if (cap == GL_TEXTURE_GEN_STR_OES) {
            D::glEnable(GL_TEXTURE_GEN_S);
            D::glEnable(GL_TEXTURE_GEN_T);
            D::glEnable(GL_TEXTURE_GEN_R);
        } else {
            D::glEnable(cap);
        }
    } else if (hostHasCap(cap)) {
        // Without the filter the host would raise GL_INVALID_ENUM for a fixed-function name, and
        // the guest could later read that error as its own.
        D::glEnable(cap);
    }
}

void GLEScmContext::disable(GLenum cap) {
    setEnable(cap, false);
    // Mirrors enable: the per-unit flag and the three host switches must be cleared together, or
    // generation would stay on in one place.
    if (cap == GL_TEXTURE_GEN_STR_OES) m_texGenEnabled[m_activeTexture % kMaxTexUnits] = false;
    if (m_forwardToHost) {
        if (cap == GL_TEXTURE_GEN_STR_OES) {
            D::glDisable(GL_TEXTURE_GEN_S);
            D::glDisable(GL_TEXTURE_GEN_T);
            D::glDisable(GL_TEXTURE_GEN_R);
        } else {
            D::glDisable(cap);
        }
    } else if (hostHasCap(cap)) {
        D::glDisable(cap);
    }
}

// ---- Matrix stacks.

GLEScmContext::MatrixStack& GLEScmContext::currentMatrixStack() {
    // The matrix calls all act on the stack chosen here. GL_TEXTURE means the stack of the active
    // unit, not of the client-active one, and a unit beyond kMaxTexUnits falls back to unit 0. Any
    // other mode value selects the modelview stack.
    switch (m_currMatrixMode) {
        case GL_PROJECTION: return m_projMatrices;
        case GL_TEXTURE:
            return m_textureMatrices[m_activeTexture < static_cast<GLuint>(kMaxTexUnits)
                                         ? m_activeTexture
                                         : 0];
        default: return m_modelviewMatrices;
    }
}

// Makes the same choice as currentMatrixStack, but for a mode the caller names, without changing
// the current one. The two switches have to stay in step.
size_t GLEScmContext::stackDepth(GLenum mode) const {
    switch (mode) {
        case GL_PROJECTION: return m_projMatrices.size();
        case GL_TEXTURE:
            return m_textureMatrices[m_activeTexture < static_cast<GLuint>(kMaxTexUnits)
                                         ? m_activeTexture
                                         : 0]
                .size();
        default: return m_modelviewMatrices.size();
    }
}

void GLEScmContext::matrixMode(GLenum mode) {
    m_currMatrixMode = mode;
    if (m_forwardToHost) D::glMatrixMode(mode);
}

void GLEScmContext::loadIdentity() {
    currentMatrix() = kIdentity;
    if (m_forwardToHost) D::glLoadIdentity();
}

void GLEScmContext::loadMatrixf(const GLfloat* m) {
    // Takes 16 floats in column-major order, the layout of the records and of GL itself, so no
    // transposition is needed.
    std::memcpy(currentMatrix().data(), m, 16 * sizeof(GLfloat));
    if (m_forwardToHost) D::glLoadMatrixf(m);
}

// Replaces the top matrix C by C x m, so the newest transformation is the first applied to a
// vertex. `c` is passed as both output and left operand, so mat4Multiply has to tolerate that
// overlap.
void GLEScmContext::multiplyCurrent(const GLfloat* m) {
    GLfloat* c = currentMatrix().data();
    mat4Multiply(c, c, m);
}

void GLEScmContext::multMatrixf(const GLfloat* m) {
    multiplyCurrent(m);
    if (m_forwardToHost) D::glMultMatrixf(m);
}

void GLEScmContext::orthof(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top,
                           GLfloat zNear, GLfloat zFar) {
    // Maps the box to -1..1 on each axis. With left 0 and right 480, o[0] is 2/480 and o[12] is
    // -1, so x = 0 lands on -1 and x = 480 on +1. The two bounds of each pair must differ, because
    // their difference is a divisor.
    GLfloat o[16] = {};
    o[0] = 2.0f / (right - left);
    o[5] = 2.0f / (top - bottom);
    o[10] = -2.0f / (zFar - zNear);
    o[12] = -(right + left) / (right - left);
    o[13] = -(top + bottom) / (top - bottom);
    o[14] = -(zFar + zNear) / (zFar - zNear);
    o[15] = 1.0f;
    multiplyCurrent(o);
    if (!m_forwardToHost) return;
    // glOrthof is the GLES name; a desktop host offers glOrtho, which takes the same bounds as
    // doubles.
    if (D::glOrthof) {
        D::glOrthof(left, right, bottom, top, zNear, zFar);
    } else {
        D::glOrtho(left, right, bottom, top, zNear, zFar);
    }
}

void GLEScmContext::frustumf(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top,
                             GLfloat zNear, GLfloat zFar) {
    // f[11] = -1 puts the negated eye z into w, which gives the perspective division. With zNear 1
    // and zFar 3, f[10] is -2 and f[14] is -3: at z = -1 depth is (2 - 3) / 1 = -1, and at z = -3
    // it is (6 - 3) / 3 = +1.
    GLfloat f[16] = {};
    f[0] = 2.0f * zNear / (right - left);
    f[5] = 2.0f * zNear / (top - bottom);
    f[8] = (right + left) / (right - left);
    f[9] = (top + bottom) / (top - bottom);
    f[10] = -(zFar + zNear) / (zFar - zNear);
    f[11] = -1.0f;
    f[14] = -2.0f * zFar * zNear / (zFar - zNear);
    multiplyCurrent(f);
    if (m_forwardToHost && D::glFrustumf) D::glFrustumf(left, right, bottom, top, zNear, zFar);
}

void GLEScmContext::rotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z) {
    // The factor is pi / 180, as the angle arrives in degrees.
    const GLfloat radians = angle * 0.017453292f;
    const GLfloat c = std::cos(radians);
    const GLfloat s = std::sin(radians);
    // The formula below holds for a unit axis only, so the axis is divided by its length first;
    // the guest's vector must therefore not be zero.
    const GLfloat length = std::sqrt(x * x + y * y + z * z);
    const GLfloat ux = x / length;
    const GLfloat uy = y / length;
    const GLfloat uz = z / length;
    const GLfloat t = 1.0f - c;
    GLfloat r[16] = {};
    // The axis-angle rotation, column by column. For 90 degrees about z, c is 0 and s is 1, so
    // r[1] is 1 and r[4] is -1: the x axis turns to y, and y to -x.
    r[0] = ux * ux * t + c;
    r[1] = uy * ux * t + uz * s;
    r[2] = ux * uz * t - uy * s;
    r[4] = ux * uy * t - uz * s;
    r[5] = uy * uy * t + c;
    r[6] = uy * uz * t + ux * s;
    r[8] = ux * uz * t + uy * s;
    r[9] = uy * uz * t - ux * s;
    r[10] = uz * uz * t + c;
    r[15] = 1.0f;
    multiplyCurrent(r);
    if (m_forwardToHost) D::glRotatef(angle, x, y, z);
}

void GLEScmContext::scalef(GLfloat x, GLfloat y, GLfloat z) {
    // Works on the top matrix in place, with 12 multiplications instead of a full matrix product.
    // The fourth column, which holds the translation, is left alone.
    GLfloat* m = currentMatrix().data();
    // C x diag(x, y, z, 1): the first three columns scaled.
    for (int r = 0; r < 4; ++r) {
        m[r] *= x;
        m[4 + r] *= y;
        m[8 + r] *= z;
    }
    if (m_forwardToHost) D::glScalef(x, y, z);
}

void GLEScmContext::translatef(GLfloat x, GLfloat y, GLfloat z) {
    // Safe to do in place because only the last column is written while the first three are read.
    // Translating by (2, 0, 0) after a scale of 3 adds 6 to m[12], as the offset passes through
    // the matrix already there.
    GLfloat* m = currentMatrix().data();
    // C x T: the last column gains C's first three columns weighted by (x, y, z).
    for (int r = 0; r < 4; ++r) m[12 + r] += m[r] * x + m[4 + r] * y + m[8 + r] * z;
    if (m_forwardToHost) D::glTranslatef(x, y, z);
}

void GLEScmContext::pushMatrix() {
    MatrixStack& stack = currentMatrixStack();
    // The same limit holds for all the stacks. On overflow neither the record nor the host is
    // touched, which keeps both at the same depth.
    if (stack.size() >= kMaxStackDepth) {
        setError(GL_STACK_OVERFLOW);
        return;
    }
    // The new top is a copy, so changes made until the matching popMatrix leave the saved matrix
    // below intact.
    stack.push_back(stack.back());
    if (m_forwardToHost) D::glPushMatrix();
}

void GLEScmContext::popMatrix() {
    MatrixStack& stack = currentMatrixStack();
    // The bottom matrix is never removed, which is what lets other methods call back() without
    // testing for an empty stack.
    if (stack.size() <= 1) {
        setError(GL_STACK_UNDERFLOW);
        return;
    }
    stack.pop_back();
    if (m_forwardToHost) D::glPopMatrix();
}

// ---- Material.

bool GLEScmContext::setSpecularExponent(GLfloat value) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too. The ends 0 and 128 are allowed.
    if (!(value >= 0.0f && value <= 128.0f)) {
        fprintf(stderr,
                "GL_INVALID_VALUE: Invalid specular exponent value %f. Only range [0.0, 128.0] "
                "supported.\n",
                static_cast<double>(value));
        setError(GL_INVALID_VALUE);
        return false;
    }
    // Reached only by a valid value, so the old exponent survives an error. The result tells
    // materialf and materialfv whether to go on to the host.
    m_material.specularExponent = value;
    return true;
}

void GLEScmContext::materialf(GLenum face, GLenum pname, GLfloat param) {
    // GLES 1 has one material for both sides, so the setters accept only the combined face and the
    // record has no front and back copies.
    if (face != GL_FRONT_AND_BACK) {
        fprintf(stderr,
                "GL_INVALID_ENUM: GLES1's glMaterial(f/x) only supports GL_FRONT_AND_BACK for "
                "materials.\n");
        setError(GL_INVALID_ENUM);
        return;
    }
    switch (pname) {
        case GL_AMBIENT:
        case GL_DIFFUSE:
        case GL_SPECULAR:
        case GL_EMISSION:
        case GL_AMBIENT_AND_DIFFUSE:
            // These names need four values, which the scalar call cannot carry, so they get a
            // message of their own rather than being reported as unknown.
            fprintf(stderr,
                    "GL_INVALID_ENUM: glMaterial(f/x) only supports GL_SHININESS for single "
                    "parameter setting.\n");
            setError(GL_INVALID_ENUM);
            return;
        case GL_SHININESS:
            if (!setSpecularExponent(param)) return;
            break;
        default:
            fprintf(stderr, "Unknown parameter name 0x%x for glMaterial(f/x)\n", pname);
            setError(GL_INVALID_ENUM);
            return;
    }
    if (m_forwardToHost) D::glMaterialf(face, pname, param);
}

// `params` must hold four floats for a colour and one for GL_SHININESS. The pointer is read here
// and, when forwarding, once more by the host.
void GLEScmContext::materialfv(GLenum face, GLenum pname, const GLfloat* params) {
    if (face != GL_FRONT_AND_BACK) {
        fprintf(stderr,
                "GL_INVALID_ENUM: GLES1's glMaterial(f/x)v only supports GL_FRONT_AND_BACK for "
                "materials.\n");
        setError(GL_INVALID_ENUM);
        return;
    }
    switch (pname) {
        case GL_AMBIENT: copy4(m_material.ambient, params); break;
        case GL_DIFFUSE: copy4(m_material.diffuse, params); break;
        case GL_AMBIENT_AND_DIFFUSE:
            // One call fills two fields; they remain separate, so a later GL_DIFFUSE leaves this
            // ambient colour in place.
            copy4(m_material.ambient, params);
            copy4(m_material.diffuse, params);
            break;
        case GL_SPECULAR: copy4(m_material.specular, params); break;
        case GL_EMISSION: copy4(m_material.emissive, params); break;
        case GL_SHININESS:
            if (!setSpecularExponent(params[0])) return;
            break;
        default:
            fprintf(stderr, "Unknown parameter name 0x%x for glMaterial(f/x)v.\n", pname);
            setError(GL_INVALID_ENUM);
            return;
    }
    if (m_forwardToHost) D::glMaterialfv(face, pname, params);
}

void GLEScmContext::getMaterialfv(GLenum face, GLenum pname, GLfloat* params) {
    // The reverse of the setters' rule: a query names one face. Both faces return the same values,
    // because the record is shared.
    if (face != GL_FRONT && face != GL_BACK) {
        fprintf(stderr,
                "GL_INVALID_ENUM: glGetMaterial(f/x)v must take GL_FRONT or GL_BACK as face "
                "argument\n");
        setError(GL_INVALID_ENUM);
        return;
    }
    switch (pname) {
        case GL_AMBIENT: copy4(params, m_material.ambient); break;
        case GL_DIFFUSE: copy4(params, m_material.diffuse); break;
        case GL_SPECULAR: copy4(params, m_material.specular); break;
        case GL_EMISSION: copy4(params, m_material.emissive); break;
        case GL_SHININESS: params[0] = m_material.specularExponent; break;
        default:
            fprintf(stderr, "GL_INVALID_ENUM: Unknown parameter name 0x%x for glGetMaterial(f/x)v.\n",
                    pname);
            setError(GL_INVALID_ENUM);
            return;
    }
    // With forwarding, the host writes over the values just copied, so its answer is the one the
    // caller sees.
    if (m_forwardToHost) D::glGetMaterialfv(face, pname, params);
}

// ---- Light model.

bool GLEScmContext::setTwoSided(GLfloat value) {
    // Compares exactly with 0 and 1; anything between or beyond them is an error, and NaN fails as
    // well since it is unequal to both.
    if (value != 0.0f && value != 1.0f) {
        fprintf(stderr,
                "GL_INVALID_VALUE: glLightModelf only takes 0 or 1 for GL_LIGHT_MODEL_TWO_SIDE, "
                "but got %f\n",
                static_cast<double>(value));
        setError(GL_INVALID_VALUE);
        return false;
    }
    m_lightModel.twoSided = value == 1.0f ? 1 : 0;
    return true;
}

void GLEScmContext::lightModelf(GLenum pname, GLfloat param) {
    switch (pname) {
        case GL_LIGHT_MODEL_AMBIENT:
            fprintf(stderr, "GL_INVALID_ENUM: glLightModelf only supports GL_LIGHT_MODEL_TWO_SIDE.\n");
            setError(GL_INVALID_ENUM);
            return;
        case GL_LIGHT_MODEL_TWO_SIDE:
            if (!setTwoSided(param)) return;
            break;
        default:
            fprintf(stderr, "GL_INVALID_ENUM: Unknown parameter name 0x%x for glLightModel(f/x)v.\n",
                    pname);
            setError(GL_INVALID_ENUM);
            return;
    }
    if (m_forwardToHost) D::glLightModelf(pname, param);
}

void GLEScmContext::lightModelfv(GLenum pname, const GLfloat* params) {
    switch (pname) {
        // The ambient colour needs four floats and is not checked for range; the two-sided flag
        // reads only the first.
        case GL_LIGHT_MODEL_AMBIENT: copy4(m_lightModel.color, params); break;
        case GL_LIGHT_MODEL_TWO_SIDE:
            if (!setTwoSided(params[0])) return;
            break;
        default:
            fprintf(stderr, "GL_INVALID_ENUM: Unknown parameter name 0x%x for glLightModel(f/x)v.\n",
                    pname);
            setError(GL_INVALID_ENUM);
            return;
    }
    if (m_forwardToHost) D::glLightModelfv(pname, params);
}

// ---- Lights.

void GLEScmContext::lightf(GLenum light, GLenum pname, GLfloat param) {
    // A light name below GL_LIGHT0 wraps to a large unsigned index, so one comparison protects
    // m_lights from both ends.
    const GLuint index = light - GL_LIGHT0;
    if (index >= static_cast<GLuint>(kMaxLights)) {
        fprintf(stderr, "GL_INVALID_ENUM: Exceeded max lights for glLight(f/x) (wanted %u)\n",
                index);
        setError(GL_INVALID_ENUM);
        return;
    }
    LightState& state = m_lights[index];
    switch (pname) {
        case GL_AMBIENT:
        case GL_DIFFUSE:
        case GL_SPECULAR:
        case GL_POSITION:
        case GL_SPOT_DIRECTION:
            // The vector parameters are refused here before the record is changed; lightfv is the
            // call that sets them.
            fprintf(stderr,
                    "GL_INVALID_ENUM: Invalid parameter name 0x%x for glLight(f/x). Needs "
                    "glLight(f/x)v.\n",
                    pname);
            setError(GL_INVALID_ENUM);
            return;
        case GL_SPOT_EXPONENT: state.spotlightExponent = param; break;
        case GL_SPOT_CUTOFF: state.spotlightCutoffAngle = param; break;
        case GL_CONSTANT_ATTENUATION: state.attenuationConst = param; break;
        case GL_LINEAR_ATTENUATION: state.attenuationLinear = param; break;
        case GL_QUADRATIC_ATTENUATION: state.attenuationQuadratic = param; break;
        default:
            fprintf(stderr, "GL_INVALID_ENUM: Unknown parameter name 0x%x for glLight(f/x).\n",
                    pname);
            setError(GL_INVALID_ENUM);
            return;
    }
    if (m_forwardToHost) D::glLightf(light, pname, param);
}

void GLEScmContext::lightfv(GLenum light, GLenum pname, const GLfloat* params) {
    const GLuint index = light - GL_LIGHT0;
    if (index >= static_cast<GLuint>(kMaxLights)) {
        fprintf(stderr, "GL_INVALID_ENUM: Exceeded max lights for glLight(f/x)v (wanted %u)\n",
                index);
        setError(GL_INVALID_ENUM);
        return;
    }
    LightState& state = m_lights[index];
    // Always the modelview stack, whatever matrix mode is selected, because GL defines light
    // positions and directions by that matrix alone.
    const GLfloat* mv = m_modelviewMatrices.back().data();
    switch (pname) {
        case GL_AMBIENT: copy4(state.ambient, params); break;
        case GL_DIFFUSE: copy4(state.diffuse, params); break;
        case GL_SPECULAR: copy4(state.specular, params); break;
        case GL_POSITION:
            // Eye coordinates: the modelview matrix in effect now.
            for (int r = 0; r < 4; ++r) {
                // With a modelview that translates by (0, 0, -5), a position of (0, 0, 0, 1) is
                // stored as (0, 0, -5, 1). A fourth component of 0 cancels the translation, as a
                // directional light requires. Later matrix changes do not move the stored light;
                // the guest has to set it again.
                state.position[r] = mv[r] * params[0] + mv[4 + r] * params[1] +
                                    mv[8 + r] * params[2] + mv[12 + r] * params[3];
            }
            break;
        case GL_SPOT_DIRECTION:
            // Directions are transformed by the upper-left 3 x 3 of the modelview matrix.
            for (int r = 0; r < 3; ++r) {
                // The translation column is left out because a direction has no place. The result
                // is not normalised, so a scaling matrix changes its length.
                state.direction[r] =
                    mv[r] * params[0] + mv[4 + r] * params[1] + mv[8 + r] * params[2];
            }
            break;
        case GL_SPOT_EXPONENT: state.spotlightExponent = params[0]; break;
        case GL_SPOT_CUTOFF: state.spotlightCutoffAngle = params[0]; break;
        case GL_CONSTANT_ATTENUATION: state.attenuationConst = params[0]; break;
        case GL_LINEAR_ATTENUATION: state.attenuationLinear = params[0]; break;
        case GL_QUADRATIC_ATTENUATION: state.attenuationQuadratic = params[0]; break;
        default:
            fprintf(stderr, "GL_INVALID_ENUM: Unknown parameter name 0x%x for glLight(f/x).\n",
                    pname);
            setError(GL_INVALID_ENUM);
            return;
    }
    // The host receives the untransformed values, since it applies its own modelview matrix. That
    // works because the matrix calls were forwarded to it as well.
    if (m_forwardToHost) D::glLightfv(light, pname, params);
}

void GLEScmContext::getLightfv(GLenum light, GLenum pname, GLfloat* params) {
    const GLuint index = light - GL_LIGHT0;
    if (index >= static_cast<GLuint>(kMaxLights)) {
        fprintf(stderr,
                "GL_INVALID_ENUM: Exceeded max lights for glGetLight(f/x)v (wanted %u)\n", index);
        setError(GL_INVALID_ENUM);
        return;
    }
    const LightState& state = m_lights[index];
    switch (pname) {
        case GL_AMBIENT: copy4(params, state.ambient); break;
        case GL_DIFFUSE: copy4(params, state.diffuse); break;
        case GL_SPECULAR: copy4(params, state.specular); break;
        // Returns the eye coordinates that lightfv stored, not the numbers the guest passed in,
        // unless the modelview matrix was then the identity.
        case GL_POSITION: copy4(params, state.position); break;
        // Three floats, unlike the four of the other vectors, so a caller's buffer need hold no
        // more.
        case GL_SPOT_DIRECTION: std::memcpy(params, state.direction, sizeof(state.direction)); break;
        case GL_SPOT_EXPONENT: params[0] = state.spotlightExponent; break;
        case GL_SPOT_CUTOFF: params[0] = state.spotlightCutoffAngle; break;
        case GL_CONSTANT_ATTENUATION: params[0] = state.attenuationConst; break;
        case GL_LINEAR_ATTENUATION: params[0] = state.attenuationLinear; break;
        case GL_QUADRATIC_ATTENUATION: params[0] = state.attenuationQuadratic; break;
        default:
            fprintf(stderr, "GL_INVALID_ENUM: Unknown parameter name 0x%x for glGetLight(f/x).\n",
                    pname);
            setError(GL_INVALID_ENUM);
            return;
    }
    if (m_forwardToHost) D::glGetLightfv(light, pname, params);
}

// ---- Fog.

bool GLEScmContext::setFogScalar(GLenum pname, GLfloat value, const char* entry) {
    // Shared by fogf and fogfv. `entry` only names the calling function in messages. A false
    // result means that an error is already set and the host must not be called.
    switch (pname) {
        case GL_FOG_DENSITY:
            if (value < 0.0f) {
                fprintf(stderr,
                        "GL_INVALID_VALUE: %s: GL_FOG_DENSITY needs to be nonnegative, but got "
                        "%f\n",
                        entry, static_cast<double>(value));
                setError(GL_INVALID_VALUE);
                return false;
            }
            m_fog.density = value;
            return true;
        case GL_FOG_START: m_fog.start = value; return true;
        case GL_FOG_END: m_fog.end = value; return true;
        case GL_FOG_MODE: {
            // The mode arrives as a float even though it is an enum. GL_LINEAR, 0x2601, comes in
            // as 9729.0 and converts back exactly; asInt also makes NaN and huge values harmless
            // integers, which the test below then refuses.
            const GLenum mode = static_cast<GLenum>(TypedGLValue::ofFloats(&value, 1).asInt(0));
            if (mode != GL_EXP && mode != GL_EXP2 && mode != GL_LINEAR) {
                fprintf(stderr, "GL_INVALID_ENUM: Unknown GL_FOG_MODE 0x%x for %s.\n", mode, entry);
                setError(GL_INVALID_ENUM);
                return false;
            }
            m_fog.mode = mode;
            return true;
        }
        default:
            fprintf(stderr, "GL_INVALID_ENUM: Unknown parameter name 0x%x for %s.\n", pname,
                    entry);
            setError(GL_INVALID_ENUM);
            return false;
    }
}

void GLEScmContext::fogf(GLenum pname, GLfloat param) {
    // The colour has four components, so the scalar form rejects it before setFogScalar, which
    // would report it as an unknown name.
    if (pname == GL_FOG_COLOR) {
        fprintf(stderr, "GL_INVALID_ENUM: GL_FOG_COLOR not allowed for glFog(f/x).\n");
        setError(GL_INVALID_ENUM);
        return;
    }
    if (!setFogScalar(pname, param, "glFog(f/x)")) return;
    if (m_forwardToHost) D::glFogf(pname, param);
}

void GLEScmContext::fogfv(GLenum pname, const GLfloat* params) {
    // The colour is the one fog parameter with four floats. For the rest only params[0] is read,
    // so a caller may pass the address of a single value.
    if (pname == GL_FOG_COLOR) {
        copy4(m_fog.color, params);
    } else if (!setFogScalar(pname, params[0], "glFog(f/x)v")) {
        return;
    }
    if (m_forwardToHost) D::glFogfv(pname, params);
}

// ---- Texture environment.

GLint GLEScmContext::textureEnvMode() const {
    // The setters index by the same modulo, so reads and writes for a unit meet in the same map. 0
    // is returned if no mode is recorded.
    const TexEnvMap& env = m_texEnv[m_activeTexture % kMaxTexUnits];
    auto it = env.find(GL_TEXTURE_ENV_MODE);
    return it == env.end() ? 0 : it->second.asInt(0);
}

// The constructor seeds no generation mode, so 0 is the normal answer for a unit on which none was
// set or restored.
GLint GLEScmContext::textureGenMode() const {
    const TexEnvMap& gen = m_texGen[m_activeTexture % kMaxTexUnits];
    auto it = gen.find(GL_TEXTURE_GEN_MODE_OES);
    return it == gen.end() ? 0 : it->second.asInt(0);
}

void GLEScmContext::texEnvf(GLenum target, GLenum pname, GLfloat param) {
    TexEnvMap& env = m_texEnv[m_activeTexture % kMaxTexUnits];
    if (pname == GL_TEXTURE_ENV_MODE) {
        // The mode is an enum, so it is stored as an integer whichever call set it: GL_MODULATE
        // passed as 8448.0 is recorded as 8448. The host likewise gets the integer call.
        const GLint mode = TypedGLValue::ofFloats(&param, 1).asInt(0);
        env[pname] = TypedGLValue::ofInt(mode);
        if (m_forwardToHost) D::glTexEnvi(target, pname, mode);
        return;
    }
    // The record is keyed by parameter name only; `target` plays no part in it and matters just to
    // the host.
    env[pname] = TypedGLValue::ofFloats(&param, 1);
    if (m_forwardToHost) D::glTexEnvf(target, pname, param);
}

void GLEScmContext::texEnvfv(GLenum target, GLenum pname, const GLfloat* params) {
    TexEnvMap& env = m_texEnv[m_activeTexture % kMaxTexUnits];
    // The colour alone has four components. For other names only the first float may be read, as
    // the guest need not supply more.
    if (pname == GL_TEXTURE_ENV_COLOR) {
        env[pname] = TypedGLValue::ofFloats(params, 4);
    } else if (pname == GL_TEXTURE_ENV_MODE) {
        env[pname] = TypedGLValue::ofInt(TypedGLValue::ofFloats(params, 1).asInt(0));
    } else {
        env[pname] = TypedGLValue::ofFloats(params, 1);
    }
    if (m_forwardToHost) D::glTexEnvfv(target, pname, params);
}

void GLEScmContext::texEnvi(GLenum target, GLenum pname, GLint param) {
    // Covers modes and other enum-valued parameters, which need no conversion when they arrive as
    // integers.
    m_texEnv[m_activeTexture % kMaxTexUnits][pname] = TypedGLValue::ofInt(param);
    if (m_forwardToHost) D::glTexEnvi(target, pname, param);
}

void GLEScmContext::texEnviv(GLenum target, GLenum pname, const GLint* params) {
    m_texEnv[m_activeTexture % kMaxTexUnits][pname] = TypedGLValue::ofInt(params[0]);
    if (m_forwardToHost) D::glTexEnviv(target, pname, params);
}

void GLEScmContext::getTexEnvfv(GLenum target, GLenum pname, GLfloat* params) {
    const TexEnvMap& env = m_texEnv[m_activeTexture % kMaxTexUnits];
    auto it = env.find(pname);
    // A name that was never set reads as integer 0. The value is copied, so the result does not
    // depend on whether the map has an entry.
    const TypedGLValue value = it == env.end() ? TypedGLValue::ofInt(0) : it->second;
    // Four values are written for the colour and one for anything else, so the caller's array must
    // be at least that long.
    const int count = pname == GL_TEXTURE_ENV_COLOR ? 4 : 1;
    for (int k = 0; k < count; ++k) params[k] = value.asFloat(k);
    if (m_forwardToHost) D::glGetTexEnvfv(target, pname, params);
}

void GLEScmContext::getTexEnviv(GLenum target, GLenum pname, GLint* params) {
    const TexEnvMap& env = m_texEnv[m_activeTexture % kMaxTexUnits];
    auto it = env.find(pname);
    const TypedGLValue value = it == env.end() ? TypedGLValue::ofInt(0) : it->second;
    const bool color = pname == GL_TEXTURE_ENV_COLOR;
    for (int k = 0; k < (color ? 4 : 1); ++k) {
        // Integers, which include the enum modes, are returned exactly. Other types first become
        // floats, and the colour then takes a different conversion from plain numbers because its
        // components stand for a 0..1 range.
        if (value.type == GL_INT) {
            params[k] = value.val.intVal[k];
        } else {
            params[k] = color ? colorComponentToInt(value.asFloat(k)) : roundedInt(value.asFloat(k));
        }
    }
    if (m_forwardToHost) D::glGetTexEnviv(target, pname, params);
}

// ---- Texture coordinate generation.

void GLEScmContext::texGenf(GLenum coord, GLenum pname, GLfloat param) {
    // One record per unit and parameter name: `coord` is not part of the key, so the last call
    // counts for the unit as a whole.
    m_texGen[m_activeTexture % kMaxTexUnits][pname] = TypedGLValue::ofFloats(&param, 1);
    if (!m_forwardToHost) return;
    GLenum coords[3];
    // The host gets one call for an ordinary coordinate and three, for S, T and R, for
    // GL_TEXTURE_GEN_STR_OES. The other three setters forward in the same way.
    for (int i = 0, n = texGenHostCoords(coord, coords); i < n; ++i) D::glTexGenf(coords[i], pname, param);
}

void GLEScmContext::texGenfv(GLenum coord, GLenum pname, const GLfloat* params) {
    m_texGen[m_activeTexture % kMaxTexUnits][pname] = TypedGLValue::ofFloats(params, 1);
    if (!m_forwardToHost) return;
    GLenum coords[3];
    for (int i = 0, n = texGenHostCoords(coord, coords); i < n; ++i) D::glTexGenfv(coords[i], pname, params);
}

void GLEScmContext::texGeni(GLenum coord, GLenum pname, GLint param) {
    // Kept as an integer; the float setters store a float, and textureGenMode reads either kind
    // back through asInt.
    m_texGen[m_activeTexture % kMaxTexUnits][pname] = TypedGLValue::ofInt(param);
    if (!m_forwardToHost) return;
    GLenum coords[3];
    for (int i = 0, n = texGenHostCoords(coord, coords); i < n; ++i) D::glTexGeni(coords[i], pname, param);
}

void GLEScmContext::texGeniv(GLenum coord, GLenum pname, const GLint* params) {
    m_texGen[m_activeTexture % kMaxTexUnits][pname] = TypedGLValue::ofInt(params[0]);
    if (!m_forwardToHost) return;
    GLenum coords[3];
    for (int i = 0, n = texGenHostCoords(coord, coords); i < n; ++i) D::glTexGeniv(coords[i], pname, params);
}

void GLEScmContext::getTexGeniv(GLenum coord, GLenum pname, GLint* params) {
    // The recorded value is the final answer only without forwarding; otherwise the host's answer
    // replaces it below.
    const TexEnvMap& gen = m_texGen[m_activeTexture % kMaxTexUnits];
    auto it = gen.find(pname);
    params[0] = it == gen.end() ? 0 : it->second.asInt(0);
    if (!m_forwardToHost) return;
    if (coord == GL_TEXTURE_GEN_STR_OES) {
        GLint s = 0, t = 0, r = 0;
        D::glGetTexGeniv(GL_S, pname, &s);
        D::glGetTexGeniv(GL_T, pname, &t);
        D::glGetTexGeniv(GL_R, pname, &r);
        params[0] = s && t && r ? 1 : 0;
    } else {
        D::glGetTexGeniv(coord, pname, params);
    }
}

void GLEScmContext::getTexGenfv(GLenum coord, GLenum pname, GLfloat* params) {
    // An integer entry is converted to the float of equal value by asFloat, so a mode set with
    // texGeni reads the same here.
    const TexEnvMap& gen = m_texGen[m_activeTexture % kMaxTexUnits];
    auto it = gen.find(pname);
    params[0] = it == gen.end() ? 0.0f : it->second.asFloat(0);
    if (!m_forwardToHost) return;
    if (coord == GL_TEXTURE_GEN_STR_OES) {
        GLfloat s = 0, t = 0, r = 0;
        D::glGetTexGenfv(GL_S, pname, &s);
        D::glGetTexGenfv(GL_T, pname, &t);
        D::glGetTexGenfv(GL_R, pname, &r);
        params[0] = s != 0 && t != 0 && r != 0 ? 1.0f : 0.0f;
    } else {
        D::glGetTexGenfv(coord, pname, params);
    }
}
