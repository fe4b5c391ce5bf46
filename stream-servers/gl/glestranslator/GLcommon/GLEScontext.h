#pragma once

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESpointer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/NameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

struct EGLiface;
class GlLibrary;
class GlobalNameSpace;
class TextureData;

// One indexed buffer binding point.
struct BufferBinding {
    GLuint buffer = 0;
    GLintptr offset = 0;
    GLsizeiptr size = 0;
    GLintptr stride = 0;
    GLuint divisor = 0;
    bool isBindBase = false;

    // Snapshot form: buffer, the low 32 bits of offset, size and stride, divisor (each
    // big-endian), then a byte for isBindBase.
    void onSave(tavoro::base::Stream* stream) const;
};

// Legacy attribute records keyed by GLES 1.x array type or attribute index.
using ArraysMap = std::unordered_map<GLenum, std::unique_ptr<GLESpointer>>;

// One vertex array object.
struct VAOState {
    VAOState() = default;
    VAOState(GLuint elementBuffer, std::unique_ptr<ArraysMap> arrays, size_t attribCount);

    GLuint elementBuffer = 0;
    std::vector<GLESpointer> vertexAttribInfo;  // list form, by attribute index
    std::vector<BufferBinding> bindingState;    // vertex-buffer binding points
    bool reserved = false;                      // carried through snapshots only
    bool everBound = false;
    bool legacy = false;  // the records live in arraysMap
    std::unique_ptr<ArraysMap> arraysMap;

    // Whether every enabled list attribute reads a buffer, as GLEScontext::
    // vertexAttributesBufferBacked answers it for every draw: -1 until asked, then kept until
    // one of its inputs changes (a record's enabled flag or binding index, a binding point's
    // buffer, or the lists themselves). Whatever changes one calls arraysChanged().
    int8_t bufferBacked = -1;
    void arraysChanged() { bufferBacked = -1; }
};
using VAOStateMap = std::unordered_map<GLuint, VAOState>;

// The arrays one draw converts, by array index; owned conversions are freed with the object.
class GLESConversionArrays {
public:
    struct ArrayData {
        const void* data = nullptr;
        GLenum type = 0;
        unsigned int stride = 0;
        bool allocated = false;
        std::vector<GLfloat> floats;
        std::vector<GLshort> shorts;
    };

    // Most values one converted array holds (256 MiB of floats).
    static constexpr uint64_t kMaxValues = uint64_t{1} << 26;

    // On the current entry: GL_FIXED gets `size` zeroed floats (type GL_FLOAT), GL_BYTE `size`
    // zeroed shorts (type GL_SHORT), other types nothing. False, with the entry unchanged, when
    // `size` is above kMaxValues or there is no memory.
    bool allocArr(uint64_t size, GLenum type);
    void setArr(const void* data, unsigned int stride, GLenum type);
    const void* getCurrentData() { return getCurrentArray().data; }
    ArrayData& getCurrentArray() { return m_arrays[m_current]; }
    unsigned int getCurrentIndex() const { return m_current; }
    ArrayData& getArray(unsigned int index) { return m_arrays[index]; }
    void next() { ++m_current; }

private:
    std::unordered_map<unsigned int, ArrayData> m_arrays;
    unsigned int m_current = 0;
};

// The state of one texture target on one unit; units are stored raw in snapshots.
struct TextureTargetState {
    GLuint texture = 0;  // local name, 0 = the target's default texture
    GLboolean enabled = GL_FALSE;
    uint8_t padding[3] = {};
};
enum TextureTarget {
    TEXTURE_2D = 0,
    TEXTURE_CUBE_MAP = 1,
    TEXTURE_2D_ARRAY = 2,
    TEXTURE_3D = 3,
    TEXTURE_2D_MULTISAMPLE = 4,
    TEXTURE_BUFFER = 5,
    NUM_TEXTURE_TARGETS = 6,
};
struct TextureUnitState {
    TextureTargetState target[NUM_TEXTURE_TARGETS];
};
static_assert(sizeof(TextureTargetState) == 8 && sizeof(TextureUnitState) == 48,
              "texture units are stored raw in snapshots");

// The blend state of one draw buffer; stored raw in snapshots.
struct BlendState {
    GLboolean enable = GL_FALSE;
    uint8_t padding[3] = {};
    GLenum equationRgb = GL_FUNC_ADD;
    GLenum equationAlpha = GL_FUNC_ADD;
    GLenum srcRgb = GL_ONE;
    GLenum dstRgb = GL_ZERO;
    GLenum srcAlpha = GL_ONE;
    GLenum dstAlpha = GL_ZERO;
    GLboolean colorMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
};
static_assert(sizeof(BlendState) == 32, "blend states are stored raw in snapshots");

// The stencil state of one face; stored raw in snapshots, front then back.
struct StencilState {
    GLenum func = GL_ALWAYS;
    GLint ref = 0;
    GLuint valueMask = 0xFFFFFFFF;
    GLuint writeMask = 0xFFFFFFFF;
    GLenum sfail = GL_KEEP;
    GLenum dpfail = GL_KEEP;
    GLenum dppass = GL_KEEP;
};
static_assert(sizeof(StencilState) == 28, "stencil states are stored raw in snapshots");

// The translator's shadow of one GLES context's guest-visible state: the base of the GLES 1.x
// and GLES 2/3 contexts. Entry points record state here before they call the host. A context
// is used only by the thread it is current on; the process-wide strings and capability records
// are guarded by the translator-wide lock.
class GLEScontext {
public:
    // The host capabilities of a context kind.
    enum class CapsKind { Gles1, Gles2, Gles31 };

    // ---- Virtual operations, in slot order.
    // One-time set-up; nothing when initialized. The derived init sets initialized at its end.
    virtual void init();
    virtual void setActiveTexture(GLenum unit) {
        m_activeTexture = unit - GL_TEXTURE0;
        if (m_activeTexture > m_maxUsedTexUnit) m_maxUsedTexUnit = m_activeTexture;
    }
    virtual void setVertexAttribEnabled(GLenum arrayType, bool enabled);
    virtual const GLESpointer* getVertexAttribPointer(GLenum arrayType);
    // Prepares the client arrays of one draw on the host.
    virtual void setupArrays(GLESConversionArrays& arrays, GLint first, GLsizei count,
                             GLenum indexType, const GLvoid* indices, bool direct) = 0;
    virtual void bindIndexedBuffer(GLenum target, GLuint index, GLuint buffer);
    virtual void bindIndexedBufferRange(GLenum target, GLuint index, GLuint buffer,
                                        GLintptr offset, GLsizeiptr size, GLintptr stride = 0,
                                        bool isBindBase = false);
    virtual void unbindBuffer(GLuint buffer);
    virtual GLuint getIndexedBuffer(GLenum target, GLuint index);
    virtual const GLSupport* getCaps() const = 0;
    virtual ~GLEScontext();
    virtual int getMaxTexUnits() = 0;
    virtual int getMaxCombinedTexUnits() { return getMaxTexUnits(); }
    virtual void validateBoundFramebuffer();
    // On make-current with pbuffer surfaces: the host framebuffer standing in for them.
    // Draw and read surface are the same when their colour renderbuffer addresses are equal.
    virtual void initDefaultFramebuffer(GLint width, GLint height, GLenum colorFormat,
                                        GLenum depthStencilFormat, GLint samples,
                                        GLuint* drawColorRb, GLuint* drawDepthStencilRb,
                                        GLint readWidth, GLint readHeight, GLenum readColorFormat,
                                        GLenum readDepthStencilFormat, GLint readSamples,
                                        GLuint* readColorRb, GLuint* readDepthStencilRb);
    // Shadow-answered queries: true with one value written, false (nothing written) for a
    // pname the shadow does not track.
    virtual bool glGetIntegerv(GLenum pname, GLint* params);
    virtual bool glGetBooleanv(GLenum pname, GLboolean* params);
    virtual bool glGetFloatv(GLenum pname, GLfloat* params);
    virtual bool glGetFixedv(GLenum pname, GLfixed* params);
    // Reads one object of a name space: buffers, textures, renderbuffers and framebuffers;
    // nothing for other kinds.
    virtual ObjectDataPtr loadObject(NamedObjectType type, uint64_t localName,
                                     tavoro::base::Stream* stream);
    // Snapshots. onSave writes the context's record (the derived contexts append their part);
    // the load constructors read it. postSave marks the textures attached to the context's
    // framebuffers dirty; postLoad lets the framebuffer records find their attachments again;
    // postLoadRestore, on the first make-current after a load, re-creates the share group's and
    // then the context's host state.
    virtual void onSave(tavoro::base::Stream* stream) const;
    virtual void postSave(tavoro::base::Stream* stream);
    virtual void postLoad();
    virtual void postLoadRestore();
    virtual void postLoadRestoreShareGroup();
    virtual void postLoadRestoreCtx();
    // The record read at construction was refused: the context must not be used.
    bool loadFailed() const { return m_loadFailed; }
    virtual void addVertexArrayObject(GLuint name);
    // Converts one client array of a draw when its format needs it; true when it did.
    virtual bool convertArrayIfNeeded(GLESConversionArrays& arrays, GLint first, GLsizei count,
                                      GLenum indexType, const GLvoid* indices, bool direct,
                                      GLESpointer* p, GLenum arrayType) = 0;
    // Builds this kind's extension string once per process.
    virtual void initExtensionString() = 0;

    // ---- Process-wide state.
    // Stores the interface (the first one stays) and creates the extension strings.
    static void initGlobal(EGLiface* iface);
    static EGLiface* getEglIface();
    static void setEglIface(EGLiface* iface);
    static void lockGlobal();
    static void unlockGlobal();
    // The host GL function table of the process.
    static GLDispatch& dispatcher();

    // ---- Host capabilities and reported strings.
    // The host's extension list, blank-separated, with a blank in front and at the end.
    static std::string getHostExtensionsString(GLDispatch* dispatch);
    // Fills `caps` from the host; the caller holds the translator-wide lock.
    static void initCapsLocked(const char* hostExtensions, GLSupport& caps);
    // The capability record of a kind; zero at process start except max draw buffers 1.
    static GLSupport& capsOfKind(CapsKind kind);
    // Fills the reported strings of the kind selected by (major, minor); missing texts are
    // reported as "N/A".
    static void buildStrings(int major, int minor, const char* vendor, const char* renderer,
                             const char* version, const char* glesVersionText);
    std::string getExtensionString(bool isGles1) const;
    const char* getVendorString(bool isGles1) const;
    const char* getRendererString(bool isGles1) const;
    const char* getVersionString(bool isGles1) const;

    // ---- Errors and version.
    void setError(GLenum error) { m_glError = error; }
    GLenum getError() const { return m_glError; }
    int getMajorVersion() const { return m_glesMajorVersion; }
    int getMinorVersion() const { return m_glesMinorVersion; }
    bool isInitialized() const { return m_initialized; }

    // Whose entry points may act on this context. A translator marks its own contexts, so an
    // entry point tells them from the other translator's with one compare; a context whose host
    // function table failed to load is marked unusable and nothing runs on it.
    enum class EntryKind : uint8_t { Other, Gles1, Gles2, Unusable };
    EntryKind entryKind() const { return m_entryKind; }
    void setEntryKind(EntryKind kind) { m_entryKind = kind; }
    // Pending restore of this context or of its share group.
    bool needRestore() const;

    // ---- Share group and core-profile flag.
    void setShareGroup(ShareGroupPtr group) {
        m_shareGroup = std::move(group);
        clearBufferCache();
        clearTextureCache();
    }
    const ShareGroupPtr& shareGroup() const { return m_shareGroup; }
    void setCoreProfile(bool core) { m_coreProfile = core; }
    bool isCoreProfile() const { return m_coreProfile; }

    // ---- State recorders: they only store; the caller issues the host call.
    void setViewport(GLint x, GLint y, GLsizei width, GLsizei height);
    void getViewport(GLint out[4]) const;
    void setScissor(GLint x, GLint y, GLsizei width, GLsizei height);
    void setPolygonOffset(GLfloat factor, GLfloat units);
    void setCullFace(GLenum mode) { m_cullFace = mode; }
    void setFrontFace(GLenum mode) { m_frontFace = mode; }
    void setDepthFunc(GLenum func) { m_depthFunc = func; }
    void setDepthMask(GLboolean flag) { m_depthMask = flag; }
    void setDepthRange(GLclampf zNear, GLclampf zFar);
    void setLineWidth(GLfloat width) { m_lineWidth = width; }
    void setSampleCoverage(GLclampf value, GLboolean invert);
    void setStencilFuncSeparate(GLenum face, GLenum func, GLint ref, GLuint mask);
    void setStencilMaskSeparate(GLenum face, GLuint mask);
    void setStencilOpSeparate(GLenum face, GLenum fail, GLenum zfail, GLenum zpass);
    void setBlendEquationSeparate(GLenum modeRgb, GLenum modeAlpha);
    void setBlendEquationSeparatei(GLuint buf, GLenum modeRgb, GLenum modeAlpha);
    void setBlendFuncSeparate(GLenum srcRgb, GLenum dstRgb, GLenum srcAlpha, GLenum dstAlpha);
    void setBlendFuncSeparatei(GLuint buf, GLenum srcRgb, GLenum dstRgb, GLenum srcAlpha,
                               GLenum dstAlpha);
    void setColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha);
    void setColorMaski(GLuint buf, GLboolean red, GLboolean green, GLboolean blue,
                       GLboolean alpha);
    void setClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha);
    void setClearDepth(GLclampf depth) { m_clearDepth = depth; }
    void setClearStencil(GLint s) { m_clearStencil = s; }
    void setPixelStorei(GLenum pname, GLint param) { m_pixelStorei[pname] = param; }
    void setEnable(GLenum cap, bool enabled);
    void setEnablei(GLenum cap, GLuint index, bool enabled);
    bool isEnabled(GLenum cap) const;
    void setTextureEnabled(GLenum target, bool enabled);
    // Host enable of primitive restart, then the record.
    void setPrimitiveRestartEnabled(bool enabled);
    bool primitiveRestartEnabled() const { return m_primitiveRestartEnabled; }
    void updatePrimitiveRestartIndex(GLenum indexType);
    void setDefaultFBODrawBuffer(GLenum buffer) { m_defaultFBODrawBuffer = buffer; }
    void setDefaultFBOReadBuffer(GLenum buffer) { m_defaultFBOReadBuffer = buffer; }
    void setHint(GLenum target, GLenum mode) { m_hints[target] = mode; }
    GLenum getHint(GLenum target) const;
    void setProgramInUse(GLuint program) { m_useProgram = program; }
    GLuint getProgramInUse() const { return m_useProgram; }

    // Recorded raster state.
    GLenum getCullFace() const { return m_cullFace; }
    GLenum getFrontFace() const { return m_frontFace; }
    GLenum getDepthFunc() const { return m_depthFunc; }
    GLboolean getDepthMask() const { return m_depthMask; }
    GLfloat getLineWidth() const { return m_lineWidth; }
    GLfloat getClearDepth() const { return m_clearDepth; }
    const StencilState& getStencilState(bool back) const { return m_stencilStates[back ? 1 : 0]; }
    const std::vector<BlendState>& getBlendStates() const { return m_blendStates; }
    const std::unordered_map<GLenum, GLint>& getPixelStorei() const { return m_pixelStorei; }

    // ---- Buffer bindings.
    // Stores the name in the target's binding; a non-zero name is made to exist in the share
    // group, whose host name is returned (0 otherwise).
    GLuint bindBuffer(GLenum target, GLuint buffer) {
        // Inline, the usual case: a vertex buffer this context bound before, nothing changed
        // in the group since.
        if (target == GL_ARRAY_BUFFER && buffer != 0) {
            const BufferCacheEntry& e = m_bufferCache[buffer % kBufferCacheSize];
            if (e.name == buffer && e.bound && bufferCacheCurrent()) {
                m_arrayBuffer = buffer;
                return e.hostName;
            }
        }
        return bindBufferSlow(target, buffer);
    }
    bool isBufferBound(GLenum target) const { return getBoundBuffer(target) != 0; }
    GLuint getBoundBuffer(GLenum target) const {
        if (target == GL_ARRAY_BUFFER) return m_arrayBuffer;
        const GLuint* binding = plainBinding(target);
        return binding ? *binding : 0;
    }
    // The shadow copy of the bound buffer: the caller holds a GLESbuffer::ShadowAccess of it.
    GLvoid* getBoundBufferData(GLenum target);
    void getBufferSize(GLenum target, GLint* out);
    void getBufferUsage(GLenum target, GLint* out);
    // GLESbuffer::setBuffer / setSubBuffer of the bound buffer; false when none is bound or the
    // record refuses the store. When the record takes it, `hostStore(record)` (the host call
    // making the same store) runs under the same shadow lock.
    template <class HostStore>
    bool setBufferData(GLenum target, GLsizeiptr size, const GLvoid* data, size_t dataLength,
                       GLenum usage, HostStore&& hostStore) {
        GLESbuffer* buffer = boundBufferRecord(target);
        GLESbuffer::ShadowAccess access(buffer);
        if (!buffer || !buffer->setBuffer(size, usage, data, dataLength)) return false;
        hostStore(*buffer);
        return true;
    }
    template <class HostStore>
    bool setBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const GLvoid* data,
                          size_t dataLength, HostStore&& hostStore) {
        GLESbuffer* buffer = boundBufferRecord(target);
        GLESbuffer::ShadowAccess access(buffer);
        if (!buffer || !buffer->setSubBuffer(offset, size, data, dataLength)) return false;
        hostStore(*buffer);
        return true;
    }
    bool setBufferData(GLenum target, GLsizeiptr size, const GLvoid* data, size_t dataLength,
                       GLenum usage) {
        return setBufferData(target, size, data, dataLength, usage, [](GLESbuffer&) {});
    }
    bool setBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const GLvoid* data,
                          size_t dataLength) {
        return setBufferSubData(target, offset, size, data, dataLength, [](GLESbuffer&) {});
    }
    void getBufferSizeById(GLuint buffer, GLint* out);
    // The share group's record of a buffer name; empty when none.
    GLESbufferPtr getBufferObj(GLuint buffer) const;
    // The same record without a reference of its own: valid until this context's next buffer
    // call (the context holds it meanwhile, even when another context deletes the name).
    GLESbuffer* bufferRecord(GLuint buffer) const {
        const BufferCacheEntry& e = m_bufferCache[buffer % kBufferCacheSize];
        if (buffer != 0 && e.name == buffer && e.record && bufferCacheCurrent()) {
            return e.record.get();
        }
        return lookUpBufferRecord(buffer);
    }
    GLESpointer::BufferLookup bufferLookup() const;
    // The share group's record of a texture key (a name, or a target's default key), without a
    // reference of its own: valid until this context's next texture lookup, as bufferRecord.
    ObjectData* textureRecord(uint64_t key) const {
        const TextureCacheEntry& e = m_textureCache[key % kTextureCacheSize];
        if (key != 0 && e.key == key && m_textureCacheGroup == m_shareGroup.get() &&
            m_textureCacheGroup &&
            m_textureCacheGeneration == m_textureCacheGroup->generation(NamedObjectType::TEXTURE)) {
            return e.record.get();
        }
        return lookUpTextureRecord(key);
    }

    // ---- Vertex array objects.
    // Each name holds a state record and a host object: a context holds at most this many.
    static constexpr size_t kMaxVertexArrayObjects = 16384;
    bool roomForVertexArrayObjects(GLsizei n) const {
        return n >= 0 && m_vaoStateMap.size() + static_cast<size_t>(n) <= kMaxVertexArrayObjects;
    }
    void addVertexArrayObjects(GLsizei n, const GLuint* names);
    void removeVertexArrayObjects(GLsizei n, const GLuint* names);
    void removeVertexArrayObject(GLuint name);
    bool setVertexArrayObject(GLuint name);
    GLuint getVertexArrayObject() const { return m_currVaoName; }
    // The current VAO; null before init.
    VAOState* currentVao() { return m_currVao; }
    void markVertexArrayBound();
    bool isVAO(GLuint name) const;
    GLuint genVAOName(GLuint localName = 0, bool genLocal = false);
    void deleteVAOName(GLuint localName);
    GLuint getVAOGlobalName(GLuint localName) const;
    GLuint getVAOLocalName(GLuint globalName) const;
    bool vertexAttributesBufferBacked();

    // ---- Attribute array records (legacy keyed form and list form).
    // The record becomes a client array (returns `data`) or, with a buffer bound to
    // GL_ARRAY_BUFFER, buffer-backed at the offset `data` (returns the shadow address); null,
    // with nothing changed, when the record does not exist or the buffer cannot hold one
    // element at the offset.
    const GLvoid* setVertexAttribPointer(GLenum arrayType, GLint size, GLenum type,
                                         GLsizei stride, const GLvoid* data, GLsizei dataSize,
                                         bool normalize = false, bool isInt = false);
    bool isVertexAttribEnabled(GLenum arrayType);

    // ---- Array conversion for draws: GL_FIXED to float, GL_BYTE to short. Each answers false
    // (nothing converted, the caller refuses the draw) when first or count is negative or the
    // draw reads outside the array's data. The buffer forms read and convert the shadow copy:
    // the caller holds a GLESbuffer::ShadowAccess of the array's buffer through the draw.
    bool convertFixedArrayDirect(GLESConversionArrays& arrays, GLint first, GLsizei count,
                                 GLenum arrayType, GLESpointer* p);
    bool convertFixedArrayIndirect(GLESConversionArrays& arrays, GLsizei count, GLenum indicesType,
                                   const GLvoid* indices, GLenum arrayType, GLESpointer* p);
    bool convertFixedBufferDirect(GLESConversionArrays& arrays, GLint first, GLsizei count,
                                  GLenum arrayType, GLESpointer* p);
    bool convertFixedBufferIndirect(GLESConversionArrays& arrays, GLsizei count, GLenum indicesType,
                                    const GLvoid* indices, GLenum arrayType, GLESpointer* p);
    // Largest of the first `count` indices; 0 when count < 1.
    static unsigned int findMaxIndex(GLsizei count, GLenum type, const GLvoid* indices);
    // Element indices covered by whole elements of the byte ranges.
    static int bufferRangesToIndices(const RangeList& ranges, const GLESpointer* p,
                                     std::vector<GLuint>& out);

    // ---- Texture units.
    // Inline: a bind runs them on every call.
    static int textureTargetToIndex(GLenum target) {
        switch (target) {
            case GL_TEXTURE_2D: return TEXTURE_2D;
            case GL_TEXTURE_CUBE_MAP:
            case GL_TEXTURE_CUBE_MAP_POSITIVE_X:
            case GL_TEXTURE_CUBE_MAP_NEGATIVE_X:
            case GL_TEXTURE_CUBE_MAP_POSITIVE_Y:
            case GL_TEXTURE_CUBE_MAP_NEGATIVE_Y:
            case GL_TEXTURE_CUBE_MAP_POSITIVE_Z:
            case GL_TEXTURE_CUBE_MAP_NEGATIVE_Z: return TEXTURE_CUBE_MAP;
            case GL_TEXTURE_2D_ARRAY: return TEXTURE_2D_ARRAY;
            case GL_TEXTURE_3D: return TEXTURE_3D;
            case GL_TEXTURE_2D_MULTISAMPLE: return TEXTURE_2D_MULTISAMPLE;
            case GL_TEXTURE_BUFFER: return TEXTURE_BUFFER;
            default: return TEXTURE_2D;
        }
    }
    static uint64_t textureTargetToDefaultKey(GLenum target) {
        return (uint64_t(1) << 32) | static_cast<uint64_t>(textureTargetToIndex(target));
    }
    GLuint getBoundTexture(GLenum target) const {
        return getBoundTextureOfUnit(GL_TEXTURE0 + m_activeTexture, target);
    }
    GLuint getBoundTextureOfUnit(GLenum unit, GLenum target) const {
        const GLuint index = unit - GL_TEXTURE0;
        if (!m_texState || index >= static_cast<GLuint>(m_texUnitCount)) return 0;
        return m_texState[index].target[textureTargetToIndex(target)].texture;
    }
    void setBoundTexture(GLenum target, GLuint texture) {
        if (!m_texState || m_activeTexture >= static_cast<GLuint>(m_texUnitCount)) return;
        m_texState[m_activeTexture].target[textureTargetToIndex(target)].texture = texture;
    }
    uint64_t getTextureLocalName(GLenum target, GLuint texture) const {
        return texture ? texture : textureTargetToDefaultKey(target);
    }
    // A texture bound to target whose storage was an EGL image's gets a host texture of its own
    // (bound on the host) before it is given new storage; nothing happens to one without an image.
    void leaveEglImage(GLenum target, TextureData* texture);
    // glGenBuffers and glDeleteBuffers after their count check: names with fresh records in the
    // share group; deleted names leave every binding. Nothing happens without a share group.
    void genBuffers(GLsizei n, GLuint* buffers);
    void deleteBuffers(GLsizei n, const GLuint* buffers);
    bool isTextureUnitEnabled(GLenum unit) const;
    GLuint getActiveTextureUnit() const { return m_activeTexture; }
    GLuint getMaxUsedTextureUnit() const { return m_maxUsedTexUnit; }
    int getTextureUnitCount() const { return m_texUnitCount; }

    // ---- Framebuffer objects (local to the context).
    GLuint genFramebufferName(GLuint localName = 0, bool genLocal = false);
    void deleteFramebufferName(GLuint localName);
    bool isFramebuffer(GLuint localName) const;
    GLuint getFramebufferGlobalName(GLuint localName) const {
        if (localName != 0 && m_fboCache.name == localName) return m_fboCache.hostName;
        const FramebufferCacheEntry* e = framebufferEntry(localName);
        return e ? e->hostName : 0;
    }
    GLuint getFramebufferLocalName(GLuint globalName) const;
    void setFramebufferData(GLuint localName, FramebufferDataPtr data);
    FramebufferData* getFramebufferData(GLuint localName) const {
        if (localName != 0 && m_fboCache.name == localName) return m_fboCache.record;
        return lookUpFramebufferData(localName);
    }
    FramebufferDataPtr getSharedFramebufferData(GLuint localName) const;
    void setRenderbufferBinding(GLuint rb) { m_renderbuffer = rb; }
    GLuint getRenderbufferBinding() const { return m_renderbuffer; }
    void setFramebufferBinding(GLenum target, GLuint fb);
    GLuint getFramebufferBinding(GLenum target) const;

    // ---- Default framebuffer and blits.
    GLuint getDefaultFBOGlobalName() const { return m_defaultFBO; }
    GLuint getDefaultReadFBOGlobalName() const { return m_defaultReadFBO; }
    GLint getDefaultFBOWidth() const { return m_defaultFBOWidth; }
    GLint getDefaultFBOHeight() const { return m_defaultFBOHeight; }
    GLenum getDefaultFBOColorFormat() const { return m_defaultFBOColorFormat; }
    GLint getDefaultFBOSamples() const { return m_defaultFBOSamples; }
    GLenum getDefaultFBODrawBuffer() const { return m_defaultFBODrawBuffer; }
    GLenum getDefaultFBOReadBuffer() const { return m_defaultFBOReadBuffer; }
    GLint queryFramebufferBits(GLuint framebuffer, GLenum pname);
    GLint getReadBufferSamples();
    GLint getReadBufferInternalFormat();
    void getReadBufferDimensions(GLint* width, GLint* height);
    void setupBlitProgram();
    // glCopyTexImage2D / glCopyTexSubImage2D into a texture whose format the host emulates.
    void copyTexImageWithEmulation(TextureData* texData, bool isSubImage, GLenum target,
                                   GLint level, GLenum internalFormat, GLint xoffset,
                                   GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height,
                                   GLint border);
    void setupImageBlitProgram();
    bool copyReadBufferToBlitTexture(GLint width, GLint height, GLenum internalFormat);
    // Copies the current read buffer upside down into a host texture.
    void blitFromReadBufferToTextureFlipped(GLuint hostTexture, GLint width, GLint height,
                                            GLenum internalFormat);
    void blitFromReadBufferToEGLImage(GLeglImageOES image, GLenum internalFormat, GLint width,
                                      GLint height);
    GLuint compileBlitShader(GLenum shaderType, const char* source);
    GLuint linkBlitProgram(GLuint vertexShader, GLuint fragmentShader);
    void prepareCoreProfileEmulatedTexture(TextureData* texData, bool is3d, GLenum target,
                                           GLenum format, GLenum type, GLint* internalFormatOut,
                                           GLenum* formatOut);

protected:
    // Members at their defaults, without name spaces.
    GLEScontext();
    // Members at their defaults; with a stream, the context record would be read (not
    // supported yet: the stream is refused with an error line).
    GLEScontext(GlobalNameSpace* globalNameSpace, tavoro::base::Stream* stream,
                GlLibrary* glLib);
    GLEScontext(const GLEScontext&) = delete;
    GLEScontext& operator=(const GLEScontext&) = delete;

    // The attribute record of an array type: the keyed entry (legacy) or list entry (below 16).
    GLESpointer* findAttribRecord(GLenum arrayType);
    // Reads the base record (the load constructor); on failure loadFailed() is set.
    void loadBase(GlobalNameSpace* globalNameSpace, tavoro::base::Stream* stream);
    // After the derived record is read: the loaded texture units and blend states must be as
    // many as this context has. False (and loadFailed()) when they are not.
    bool checkLoadedLimits(const GLSupport* caps, int textureUnits);
    // (type, local name) to the record or host name: framebuffers from the context, every
    // other kind from the share group.
    ObjectDataLookup objectLookup();
    GlobalNameLookup nameLookup();
    const TextureUnitState* textureUnits() const { return m_texState.get(); }
    void setupDefaultRenderbufferStorage(GLint width, GLint height, GLenum colorFormat,
                                         GLenum depthStencilFormat, GLint samples,
                                         GLuint colorRb, GLuint depthStencilRb);
    // The shader header of the blit programs for this context's host.
    const char* blitShaderHeader() const;
    // The default framebuffer flipped into `destinationTexture` by one blit, where the formats
    // allow it; false (nothing done) otherwise.
    bool blitDefaultFramebufferFlipped(GLuint destinationTexture, GLint width, GLint height,
                                       GLenum internalFormat);
    // The guest's draw and read framebuffers bound on the host again, after our own work.
    void rebindGuestFramebuffers();
    void drawFlippedQuad(GLuint destinationTexture, GLint width, GLint height,
                         GLenum internalFormat, GLeglImageOES image);

    bool m_needRestore = false;
    bool m_loadFailed = false;
    bool m_initialized = false;
    EntryKind m_entryKind = EntryKind::Other;
    GLuint m_activeTexture = 0;

    VAOStateMap m_vaoStateMap;
    VAOState* m_currVao = nullptr;
    GLuint m_currVaoName = 0;

    GLuint m_copyReadBuffer = 0;
    GLuint m_copyWriteBuffer = 0;
    GLuint m_pixelPackBuffer = 0;
    GLuint m_pixelUnpackBuffer = 0;
    GLuint m_transformFeedbackBuffer = 0;
    GLuint m_uniformBuffer = 0;
    GLuint m_atomicCounterBuffer = 0;
    GLuint m_dispatchIndirectBuffer = 0;
    GLuint m_drawIndirectBuffer = 0;
    GLuint m_shaderStorageBuffer = 0;
    GLuint m_textureBuffer = 0;

    std::vector<BufferBinding> m_indexedTransformFeedbackBuffers;
    std::vector<BufferBinding> m_indexedUniformBuffers;
    std::vector<BufferBinding> m_indexedAtomicCounterBuffers;
    std::vector<BufferBinding> m_indexedShaderStorageBuffers;

    bool m_isViewport = false;
    GLint m_viewportX = 0;
    GLint m_viewportY = 0;
    GLsizei m_viewportWidth = 0;
    GLsizei m_viewportHeight = 0;
    GLfloat m_polygonOffsetFactor = 0.0f;
    GLfloat m_polygonOffsetUnits = 0.0f;
    bool m_isScissor = false;
    GLint m_scissorX = 0;
    GLint m_scissorY = 0;
    GLsizei m_scissorWidth = 0;
    GLsizei m_scissorHeight = 0;
    std::unordered_map<GLenum, bool> m_glEnableList;
    std::vector<BlendState> m_blendStates;
    std::unordered_map<GLenum, GLint> m_pixelStorei;
    GLenum m_cullFace = GL_BACK;
    GLenum m_frontFace = GL_CCW;
    GLenum m_depthFunc = GL_LESS;
    GLboolean m_depthMask = GL_TRUE;
    GLfloat m_zNear = 0.0f;
    GLfloat m_zFar = 1.0f;
    GLfloat m_lineWidth = 1.0f;
    GLclampf m_sampleCoverageVal = 1.0f;
    GLboolean m_sampleCoverageInvert = GL_FALSE;
    StencilState m_stencilStates[2];
    GLclampf m_clearColorR = 0.0f;
    GLclampf m_clearColorG = 0.0f;
    GLclampf m_clearColorB = 0.0f;
    GLclampf m_clearColorA = 0.0f;
    GLclampf m_clearDepth = 1.0f;
    GLint m_clearStencil = 0;

    int m_glesMajorVersion = 1;
    int m_glesMinorVersion = 0;
    ShareGroupPtr m_shareGroup;

    // Default framebuffer.
    GLuint m_defaultFBO = 0;
    GLuint m_defaultReadFBO = 0;
    GLint m_defaultFBOWidth = 0;
    GLint m_defaultFBOHeight = 0;
    GLenum m_defaultFBOColorFormat = 0;
    GLenum m_defaultFBODepthFormat = 0;
    GLenum m_defaultFBOStencilFormat = 0;
    GLint m_defaultFBOSamples = 0;
    GLenum m_defaultFBODrawBuffer = GL_COLOR_ATTACHMENT0;
    GLenum m_defaultFBOReadBuffer = GL_COLOR_ATTACHMENT0;

    // Copy-tex-image blit objects.
    GLuint m_blitState_framebuffer = 0;
    GLuint m_blitState_textures[2] = {0, 0};
    GLuint m_blitState_program = 0;
    GLuint m_blitState_vao = 0;
    GLint m_blitState_samplerLoc = 0;

    GLuint m_useProgram = 0;
    GLenum m_glError = GL_NO_ERROR;

    int m_texUnitCount = 0;
    GLuint m_maxUsedTexUnit = 0;
    std::unique_ptr<TextureUnitState[]> m_texState;

    GLuint m_arrayBuffer = 0;
    GLuint m_reservedWord = 0;
    GLuint m_renderbuffer = 0;
    GLuint m_drawFramebuffer = 0;
    GLuint m_readFramebuffer = 0;

    std::unique_ptr<NameSpace> m_fboNameSpace;
    // The framebuffer name looked up last, with its host name and record (which the name space
    // holds); forgotten whenever the name space changes.
    struct FramebufferCacheEntry {
        GLuint name = 0;
        GLuint hostName = 0;
        FramebufferData* record = nullptr;
    };
    mutable FramebufferCacheEntry m_fboCache;
    const FramebufferCacheEntry* framebufferEntry(GLuint localName) const;
    FramebufferData* lookUpFramebufferData(GLuint localName) const;
    void forgetFramebufferEntry() { m_fboCache = FramebufferCacheEntry{}; }
    std::unique_ptr<NameSpace> m_vaoNameSpace;
    bool m_coreProfile = false;
    std::unordered_map<GLenum, GLenum> m_hints;
    bool m_primitiveRestartEnabled = false;

    // EGL-image blit objects.
    GLuint m_textureEmulationProg = 0;
    GLint m_textureEmulationSamplerLoc = 0;
    GLuint m_textureEmulationVAO = 0;
    GLuint m_textureEmulationVBO = 0;
    GLuint m_textureEmulationFBO = 0;
    GLuint m_textureEmulationResolveFBO = 0;
    GLuint m_textureEmulationTextures[1] = {0};
    GLint m_textureEmulationWidth = 0;
    GLint m_textureEmulationHeight = 0;
    GLenum m_textureEmulationInternalFormat = 0;
    GLint m_readBufferSamples = 0;
    GLint m_prevReadBufferSamples = 0;
    GLuint m_eglImageTexture = 0;

    // The extension string of a kind, created empty on first use; the caller holds the
    // translator-wide lock.
    static std::string& extensionStringSlot(CapsKind kind);
    // The kind of this context's strings and capabilities.
    CapsKind capsKind(bool isGles1) const;

private:
    std::vector<BufferBinding>* indexedList(GLenum target);
    const std::vector<BufferBinding>* indexedList(GLenum target) const;
    GLuint* plainBinding(GLenum target);
    const GLuint* plainBinding(GLenum target) const;
    GLuint bindBufferSlow(GLenum target, GLuint buffer);
    GLESbuffer* boundBufferRecord(GLenum target) const {
        return bufferRecord(getBoundBuffer(target));
    }

    // The buffers this context used last: their records and host names, as the share group gave
    // them while its buffer generation was `m_bufferCacheGeneration`. Any change to the group's
    // buffer names empties the cache at the next lookup; the entries hold their records, so one
    // looked up stays valid even when another context deletes it at the same moment.
    struct BufferCacheEntry {
        GLuint name = 0;
        GLuint hostName = 0;
        bool bound = false;  // made to exist and marked bound in the group: hostName is set
        GLESbufferPtr record;
    };
    static constexpr size_t kBufferCacheSize = 8;
    // Whether the cache holds what the context's share group would answer now.
    bool bufferCacheCurrent() const {
        return m_bufferCacheGroup == m_shareGroup.get() && m_bufferCacheGroup &&
               m_bufferCacheGeneration ==
                   m_bufferCacheGroup->generation(NamedObjectType::VERTEXBUFFER);
    }
    // The entry of the name (name 0 when it holds another), after emptying a stale cache.
    BufferCacheEntry& bufferCacheSlot(GLuint buffer) const;
    GLESbuffer* lookUpBufferRecord(GLuint buffer) const;

    // The texture records this context used last, kept as the buffers' are.
    struct TextureCacheEntry {
        uint64_t key = 0;
        ObjectDataPtr record;
    };
    static constexpr size_t kTextureCacheSize = 8;
    ObjectData* lookUpTextureRecord(uint64_t key) const;
    void clearTextureCache() const;
    mutable TextureCacheEntry m_textureCache[kTextureCacheSize];
    mutable const ShareGroup* m_textureCacheGroup = nullptr;
    mutable uint64_t m_textureCacheGeneration = 0;
    void clearBufferCache() const;
    mutable BufferCacheEntry m_bufferCache[kBufferCacheSize];
    mutable const ShareGroup* m_bufferCacheGroup = nullptr;
    mutable uint64_t m_bufferCacheGeneration = 0;

    // Host name of a guest object in the share group; 0 without a share group.
    GLuint shareGroupGlobalName(NamedObjectType type, uint64_t localName) const;
};
