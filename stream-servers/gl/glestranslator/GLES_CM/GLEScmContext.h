#pragma once

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmGl.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESVersion.h"

struct EGLiface;

// A GL value of one of three kinds, four components wide. A reader asking for another kind
// converts it.
struct TypedGLValue {
    GLenum type = GL_FLOAT;  // GL_INT, GL_FLOAT or GL_UNSIGNED_BYTE
    union {
        GLint intVal[4];
        GLfloat floatVal[4];
        GLubyte ubyteVal[4];
    } val = {};

    static TypedGLValue ofInt(GLint v);
    static TypedGLValue ofFloats(const GLfloat* v, int count);
    static TypedGLValue ofUbytes(GLubyte r, GLubyte g, GLubyte b, GLubyte a);
    // Component k as a float (bytes as fractions of 255) or as an integer (floats truncated).
    GLfloat asFloat(int k) const;
    GLint asInt(int k) const;
};

struct MaterialState {
    GLfloat ambient[4];
    GLfloat diffuse[4];
    GLfloat specular[4];
    GLfloat emissive[4];
    GLfloat specularExponent;
};

struct LightModelState {
    GLfloat color[4];
    GLubyte twoSided;
};

// Position and direction are in eye coordinates: transformed by the modelview matrix in effect
// when they were set.
struct LightState {
    GLfloat ambient[4];
    GLfloat diffuse[4];
    GLfloat specular[4];
    GLfloat position[4];
    GLfloat direction[3];
    GLfloat spotlightExponent;
    GLfloat spotlightCutoffAngle;
    GLfloat attenuationConst;
    GLfloat attenuationLinear;
    GLfloat attenuationQuadratic;
};

struct FogState {
    GLenum mode;
    GLfloat density;
    GLfloat start;
    GLfloat end;
    GLfloat color[4];
};

// State that a host without the fixed-function API keeps only here: the alpha test, clip
// planes, logic op and point state.
struct RasterFixedState {
    GLenum alphaFunc = GL_ALWAYS;
    GLfloat alphaRef = 0.0f;
    GLenum logicOp = GL_COPY;
    GLfloat clipPlanes[6][4] = {};
    GLfloat pointSize = 1.0f;
    GLfloat pointSizeMin = 0.0f;
    GLfloat pointSizeMax = 1.0f;
    GLfloat pointFadeThreshold = 1.0f;
    GLfloat pointDistanceAttenuation[3] = {1.0f, 0.0f, 0.0f};
};

// The translator context of a GLES 1.x guest context: the base plus the fixed-function state
// (matrix stacks, lights, material, light model, fog, texture environment and coordinate
// generation per unit, current values, shade model) and the fixed-function client arrays.
//
// Every setter records the state first. It is then passed to the host only when the host is a
// desktop compatibility profile; a core-profile or GLES host has no fixed-function API, and
// the record alone serves the queries and the fixed-function emulation.
class CoreProfileEngine;

class GLEScmContext : public GLEScontext {
public:
    using Matrix = std::array<GLfloat, 16>;
    using MatrixStack = std::vector<Matrix>;
    using TexEnvMap = std::map<GLenum, TypedGLValue>;

    static constexpr int kMaxTexUnits = 4;
    static constexpr int kMaxLights = 8;
    static constexpr int kMaxClipPlanes = 6;
    static constexpr size_t kMaxStackDepth = 16;

    // With a stream, the context is loaded from its saved record (the saved version holds);
    // loadFailed() tells whether the record was refused, and such a context must not be used.
    GLEScmContext(int major, int minor, GlobalNameSpace* globalNameSpace,
                  tavoro::base::Stream* stream);
    ~GLEScmContext() override;

    // Process-wide set-up: the host function table (for the highest GLES version offered),
    // the base's set-up and the GLES 1 strings. False when the table did not load.
    static bool initGlobal(EGLiface* eglIface);
    static void setMaxGlesVersion(GLESVersion version);
    static GLESVersion maxGlesVersion();

    // ---- Virtual operations of the base.
    void init() override;
    void setActiveTexture(GLenum unit) override;
    const GLESpointer* getVertexAttribPointer(GLenum arrayName) override;
    void setupArrays(GLESConversionArrays& arrays, GLint first, GLsizei count, GLenum indexType,
                     const GLvoid* indices, bool direct) override;
    const GLSupport* getCaps() const override;
    int getMaxTexUnits() override { return kMaxTexUnits; }
    bool glGetIntegerv(GLenum pname, GLint* params) override;
    bool glGetBooleanv(GLenum pname, GLboolean* params) override;
    bool glGetFloatv(GLenum pname, GLfloat* params) override;
    bool glGetFixedv(GLenum pname, GLfixed* params) override;
    bool convertArrayIfNeeded(GLESConversionArrays& arrays, GLint first, GLsizei count,
                              GLenum indexType, const GLvoid* indices, bool direct,
                              GLESpointer* p, GLenum arrayType) override;
    void initExtensionString() override;
    // Snapshots: the base record, then the fixed-function record. A loaded context gets its
    // engine (hosts without the fixed-function API) or its state replayed into the host on
    // the first make-current.
    void onSave(tavoro::base::Stream* stream) const override;
    void postLoadRestoreCtx() override;
    // The first make-current of a context loaded as initialised: the process-wide strings and
    // the loaded unit count checked against this host; false when the record does not fit.
    bool initLoaded();

    // True when fixed-function calls reach the host (a desktop compatibility profile).
    bool forwardsToHost() const { return m_forwardToHost; }
    // Whether a host without the fixed-function API has this capability (and is asked about
    // it); the fixed-function ones live in the record alone.
    bool hostHasCap(GLenum cap) const;
    // The GLES 1 capability record of the process.
    static GLSupport& gles1Caps();

    // ---- Current values.
    void color4f(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
    void color4ub(GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha);
    void normal3f(GLfloat nx, GLfloat ny, GLfloat nz);
    void multiTexCoord4f(GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q);
    void shadeModel(GLenum mode);
    const TypedGLValue& currentColor() const { return m_color; }
    const TypedGLValue& currentNormal() const { return m_normal; }
    const std::array<GLfloat, 4>& currentTexCoords(int unit) const { return m_multiTexCoord[unit]; }
    GLenum getShadeModel() const { return m_shadeModel; }

    // ---- Capabilities and client state.
    void enable(GLenum cap);
    void disable(GLenum cap);
    void enableClientState(GLenum clientState);
    void disableClientState(GLenum clientState);
    void clientActiveTexture(GLenum texture);
    int clientActiveTextureUnit() const { return m_clientActiveTexture; }
    void recordTextureBinding(GLenum target, GLuint name) { setBoundTexture(target, name); }

    // ---- Matrix stacks: the operations work on the stack the matrix mode selects.
    void matrixMode(GLenum mode);
    GLenum getMatrixMode() const { return m_currMatrixMode; }
    void loadIdentity();
    void loadMatrixf(const GLfloat* m);
    void multMatrixf(const GLfloat* m);
    void orthof(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat zNear,
                GLfloat zFar);
    void frustumf(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat zNear,
                  GLfloat zFar);
    void rotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z);
    void scalef(GLfloat x, GLfloat y, GLfloat z);
    void translatef(GLfloat x, GLfloat y, GLfloat z);
    void pushMatrix();
    void popMatrix();
    Matrix projectionMatrix() const { return m_projMatrices.back(); }
    Matrix modelviewMatrix() const { return m_modelviewMatrices.back(); }
    Matrix textureMatrix() const { return m_textureMatrices[m_activeTexture].back(); }
    Matrix& currentMatrix() { return currentMatrixStack().back(); }
    MatrixStack& currentMatrixStack();
    // The depth of the stack of a matrix mode (GL_TEXTURE: the active unit's).
    size_t stackDepth(GLenum mode) const;

    // ---- Lighting, material, fog.
    void materialf(GLenum face, GLenum pname, GLfloat param);
    void materialfv(GLenum face, GLenum pname, const GLfloat* params);
    void getMaterialfv(GLenum face, GLenum pname, GLfloat* params);
    void lightModelf(GLenum pname, GLfloat param);
    void lightModelfv(GLenum pname, const GLfloat* params);
    void lightf(GLenum light, GLenum pname, GLfloat param);
    void lightfv(GLenum light, GLenum pname, const GLfloat* params);
    void getLightfv(GLenum light, GLenum pname, GLfloat* params);
    void fogf(GLenum pname, GLfloat param);
    void fogfv(GLenum pname, const GLfloat* params);
    const MaterialState& materialState() const { return m_material; }
    const LightModelState& lightModelState() const { return m_lightModel; }
    const LightState& lightState(int index) const { return m_lights[index]; }
    const FogState& fogState() const { return m_fog; }

    // ---- Texture environment and coordinate generation (the active unit's maps).
    void texEnvf(GLenum target, GLenum pname, GLfloat param);
    void texEnvfv(GLenum target, GLenum pname, const GLfloat* params);
    void texEnvi(GLenum target, GLenum pname, GLint param);
    void texEnviv(GLenum target, GLenum pname, const GLint* params);
    void getTexEnvfv(GLenum target, GLenum pname, GLfloat* params);
    void getTexEnviv(GLenum target, GLenum pname, GLint* params);
    void texGenf(GLenum coord, GLenum pname, GLfloat param);
    void texGenfv(GLenum coord, GLenum pname, const GLfloat* params);
    void texGeni(GLenum coord, GLenum pname, GLint param);
    void texGeniv(GLenum coord, GLenum pname, const GLint* params);
    void getTexGeniv(GLenum coord, GLenum pname, GLint* params);
    void getTexGenfv(GLenum coord, GLenum pname, GLfloat* params);
    GLint textureEnvMode() const;
    GLint textureGenMode() const;

    // ---- Per-unit state the draws read.
    Matrix textureMatrixOfUnit(int unit) const { return m_textureMatrices[unit].back(); }
    const TexEnvMap& texEnvOfUnit(int unit) const { return m_texEnv[unit]; }
    GLint textureGenModeOfUnit(int unit) const;
    bool isTexGenEnabledOnUnit(int unit) const { return m_texGenEnabled[unit]; }
    bool isTextureTargetEnabledOnUnit(int unit, GLenum target) const;
    bool pointSpriteCoordReplace(int unit) const;
    // The record of an array type; texture coordinates of the given unit.
    const GLESpointer* arrayRecord(GLenum arrayType, int unit) const;

    // ---- Draws (arguments checked by the entry points). Every enabled array must hold the
    // elements the draw reads, else GL_INVALID_OPERATION and no draw. `indicesSize` bounds
    // client indices; with an element buffer bound, `indices` is an offset into it.
    void drawArrays(GLenum mode, GLint first, GLsizei count);
    void drawElements(GLenum mode, GLsizei count, GLenum type, const GLvoid* indices,
                      uint64_t indicesSize);
    void drawTexOES(GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height);
    // The fixed-function engine of a host without the fixed-function API; null otherwise.
    CoreProfileEngine* engine() const { return m_engine.get(); }
    // The count of GLES 1.x entry points called on the context: every state change comes
    // through one, so a draw that follows the last draw at once sees that draw's state (but for
    // objects of the share group, which other contexts may change).
    uint64_t entrySerial() const { return m_entrySerial; }
    void countEntry() { ++m_entrySerial; }

    // ---- Raster state the record keeps for hosts without the fixed-function API.
    RasterFixedState& rasterFixedState() { return m_raster; }
    const RasterFixedState& rasterFixedState() const { return m_raster; }

private:
    uint64_t m_entrySerial = 0;
    void loadOwnRecord(tavoro::base::Stream* stream);
    void createEngine();
    void replayFixedFunctionState();
    void multiplyCurrent(const GLfloat* m);
    // The checked setters shared by the scalar and vector forms; false (with the message
    // written and the error set) for a refused value.
    bool setSpecularExponent(GLfloat value);
    bool setTwoSided(GLfloat value);
    bool setFogScalar(GLenum pname, GLfloat value, const char* entry);

    // False (with the error set) when an enabled array cannot supply the elements
    // [first, first + vertexCount).
    bool arraysHold(uint64_t first, uint64_t vertexCount);
    void holdArrayShadows(GLESbuffer::ShadowAccessSet& access, const GLESbuffer* elements);
    void drawOnHost(GLenum mode, GLint first, GLsizei count, GLsizei vertexCount, GLenum type,
                    const GLvoid* indices);
    // A host with the fixed-function API: the arrays through its array calls, converted where
    // it takes no such type, point sizes as runs of equal size.
    void forwardDraw(GLenum mode, GLint first, GLsizei count, GLsizei vertexCount, GLenum type,
                     const GLvoid* indices);
    void drawPointRuns(const GLESpointer* sizes, GLint first, GLsizei count, GLenum type,
                       const GLvoid* indices);

    bool m_forwardToHost = false;
    std::unique_ptr<CoreProfileEngine> m_engine;
    std::array<bool, kMaxTexUnits> m_texGenEnabled = {};

    std::vector<std::unique_ptr<GLESpointer>> m_texCoords;
    int m_pointsIndex = -1;
    int m_clientActiveTexture = 0;

    GLenum m_shadeModel = GL_SMOOTH;
    GLenum m_currMatrixMode = GL_MODELVIEW;
    TypedGLValue m_color;
    TypedGLValue m_normal;
    std::array<std::array<GLfloat, 4>, kMaxTexUnits> m_multiTexCoord = {};
    std::array<TexEnvMap, kMaxTexUnits> m_texEnv;
    std::array<TexEnvMap, kMaxTexUnits> m_texGen;
    MatrixStack m_projMatrices;
    MatrixStack m_modelviewMatrices;
    std::array<MatrixStack, kMaxTexUnits> m_textureMatrices;
    MaterialState m_material = {};
    LightModelState m_lightModel = {};
    LightState m_lights[kMaxLights] = {};
    FogState m_fog = {};
    RasterFixedState m_raster;
};
