#pragma once

#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESVersion.h"

struct EGLiface;
class TransformFeedbackData;

// The translator context of every GLES 2.0, 3.0, 3.1 and 3.2 guest context; the version is
// data. Adds to the base the constant value of attribute 0, the sampler bindings, the
// context-local transform feedback names and the host buffers that carry client arrays.
class GLESv2Context final : public GLEScontext {
public:
    // With a stream, a saved context: the version and state come from it (the arguments are
    // ignored); loadFailed() when the record is refused.
    GLESv2Context(int major, int minor, GlobalNameSpace* globalNameSpace,
                  tavoro::base::Stream* stream, GlLibrary* glLib);
    ~GLESv2Context() override;

    // Loads the host GL function table (once per process) from the EGL interface's library and
    // sets up the shared strings. False when the table did not load: no context may run then.
    // An interface without a library leaves the table as the caller installed it.
    static bool initGlobal(EGLiface* eglIface);
    // The highest GLES version contexts may have; GLES_2_0 until set.
    static void setMaxGlesVersion(GLESVersion version);
    static GLESVersion maxGlesVersion();
    // The GLESVersion a context of that version needs; GLES_NONE for no GLES 2/3 version.
    static GLESVersion versionOf(int major, int minor);

    void init() override;
    void setVertexAttribEnabled(GLenum index, bool enabled) override;
    const GLESpointer* getVertexAttribPointer(GLenum index) override;
    void setupArrays(GLESConversionArrays& arrays, GLint first, GLsizei count, GLenum indexType,
                     const GLvoid* indices, bool direct) override;
    void bindIndexedBufferRange(GLenum target, GLuint index, GLuint buffer, GLintptr offset,
                                GLsizeiptr size, GLintptr stride = 0,
                                bool isBindBase = false) override;
    void unbindBuffer(GLuint buffer) override;
    GLuint getIndexedBuffer(GLenum target, GLuint index) override;
    const GLSupport* getCaps() const override;
    int getMaxTexUnits() override;
    int getMaxCombinedTexUnits() override;
    ObjectDataPtr loadObject(NamedObjectType type, uint64_t localName,
                             tavoro::base::Stream* stream) override;
    void addVertexArrayObject(GLuint name) override;
    bool convertArrayIfNeeded(GLESConversionArrays& arrays, GLint first, GLsizei count,
                              GLenum indexType, const GLvoid* indices, bool direct,
                              GLESpointer* p, GLenum arrayType) override;
    void initExtensionString() override;
    void onSave(tavoro::base::Stream* stream) const override;
    void postLoadRestoreCtx() override;
    // The first make-current of a loaded context (which is initialised already): builds what
    // the process has not built yet for its kind and fits the loaded state to this host.
    void initLoaded();

    // Entries of the indexed binding table of a target (uniform, atomic counter, shader
    // storage, transform feedback buffers; the current vertex array's bindings otherwise).
    size_t indexedBufferCount(GLenum target) const;

    void setAttribute0Value(float x, float y, float z, float w);
    const std::array<float, 4>& getAttribute0Value() const { return m_attribute0Value; }
    bool attribute0ValueChanged() const { return m_attribute0ValueChanged; }
    void initEmulatedBuffers();
    const std::vector<GLuint>& emulatedBuffers() const { return m_emulatedClientVBOs; }
    GLuint emulatedIndexBuffer() const { return m_emulatedClientIBO; }

    GLuint getCurrentProgram() const { return getProgramInUse(); }
    // The program in use and its record (null for program 0), held while it is in use.
    void setUseProgram(GLuint program, ObjectDataPtr record);
    ObjectData* programInUse() const { return m_programInUse.get(); }

    // ---- Vertex attributes and draws.
    enum class DrawCallCmd { DrawElements, DrawElementsInstanced, DrawRangeElements, DrawArrays,
                             DrawArraysInstanced };
    // Attribute 0 emulation takes at most this many vertices.
    static constexpr uint64_t kMaxEmulatedVertices = 1u << 24;
    void setVertexAttribBindingIndex(GLuint index, GLuint binding);
    void setVertexBindingDivisor(GLuint binding, GLuint divisor);
    void setVertexAttribFormat(GLuint index, GLint size, GLenum type, GLboolean normalized,
                               GLuint relativeOffset, bool isInteger);
    void setVertexAttribValues(GLuint index, unsigned int count, const GLfloat* values);
    // The emulated draw: client arrays and client indices go through the context's own host
    // buffers; attribute 0 without an array is fed from its constant value. `indicesSize` is
    // the byte size of client index data (ignored for a bound element buffer). False, with the
    // GL error set, for a draw it refuses.
    bool drawWithEmulations(DrawCallCmd cmd, GLenum mode, GLint first, GLsizei count,
                            GLenum type, const GLvoid* indices, size_t indicesSize,
                            GLsizei primcount, GLuint start, GLuint end);
    // Feeds the enabled client arrays for a draw reading vertices [0, vertexCount) in
    // `instances` instances; false (and nothing drawn) when an array's data is shorter than the
    // draw reads.
    bool setupClientArrays(uint64_t vertexCount, uint64_t instances, bool reenable[16]);
    // The vertices `count` indices of `type` at `offset` in the bound element buffer name,
    // [0, *vertexCount), read from the host's copy; false when they pass the buffer's end or
    // cannot be read.
    bool elementBufferMaxIndex(GLuint elementBuffer, uint64_t offset, GLsizei count, GLenum type,
                               uint64_t* vertexCount);
    void setupArrWithDataSize(GLsizei dataSize, const GLvoid* data, GLuint index, GLenum type,
                              GLint size, GLsizei stride, GLboolean normalized, bool isInt,
                              GLuint bufferName, bool reenable[16]);
    // False with GL_OUT_OF_MEMORY set when the array cannot grow to `count` vertices.
    bool emulateAttribute0BeforeDraw(uint64_t count);
    bool needAttribute0Emulation();
    void restoreAttribute0AfterDraw();
    // The sampler bound per texture unit.
    std::unordered_map<GLuint, GLuint>& samplerBindings() { return m_samplerBindings; }
    // ---- Transform feedback objects (context-local names; a record once a name is bound).
    uint64_t getTransformFeedbackBinding() const { return m_bindTransformFeedback; }
    GLuint getTransformFeedbackGlobalName(GLuint name) const;
    NameSpace* transformFeedbackNameSpace() { return m_transformFeedbackNameSpace.get(); }
    // The name `name`, or with `genLocal` the next free one, with a new host object.
    GLuint genTransformFeedbackName(GLuint name, bool genLocal);
    // Makes the name the bound one (no host call); a name bound for the first time gets its
    // record. A bound name deleted earlier goes when another name is bound.
    void bindTransformFeedback(GLuint name);
    // Deletes the name with its record and host object; the bound name only once unbound.
    void deleteTransformFeedback(GLuint name);
    // True for a non-zero name that has a record.
    bool isTransformFeedback(GLuint name) const;
    // The bound name's record; null when it has none (GLES 2 contexts).
    TransformFeedbackData* boundTransformFeedbackData() const;

private:
    void loadOwnRecord(GlobalNameSpace* globalNameSpace, tavoro::base::Stream* stream);
    // Name 0 of a GLES 3 context: its record, and its host object bound on the host.
    void initDefaultTransformFeedback();

    ObjectDataPtr m_programInUse;
    std::array<float, 4> m_attribute0Value = {0.0f, 0.0f, 0.0f, 0.0f};
    bool m_attribute0ValueChanged = true;
    std::unique_ptr<std::array<float, 4>[]> m_attribute0Array;
    unsigned int m_attribute0ArrayLength = 0;
    bool m_attribute0ArrayEnabledByEmulation = false;
    std::unordered_map<GLuint, GLuint> m_samplerBindings;
    std::vector<GLuint> m_emulatedClientVBOs;
    GLuint m_emulatedClientIBO = 0;
    std::unique_ptr<NameSpace> m_transformFeedbackNameSpace;
    uint64_t m_bindTransformFeedback = 0;
    bool m_transformFeedbackDeletePending = false;
};
