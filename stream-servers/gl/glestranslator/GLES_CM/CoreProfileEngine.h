#pragma once

// The fixed-function pipeline of GLES 1.x on a host without one (a GLES host or a desktop core
// profile): generated programs specialised to the fixed-function state, fed at each draw from the
// context's record of that state. A uniform goes to the host only when its value differs from
// what that program last received. A GLES host takes the guest's arrays and indices as client
// memory, where it reads only what the draw names; a desktop core profile, which has no client
// arrays, gets them copied into buffers the engine owns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmGl.h"

class GLEScmContext;
class GLESpointer;

class CoreProfileEngine {
public:
    static constexpr int kUnits = 4;
    // Shader attribute locations.
    static constexpr GLuint kPosition = 0, kNormal = 1, kColor = 2, kPointSize = 3,
                            kTexCoord0 = 4;

    // `onGles`: the host is GLES ("#version 300 es"), else a desktop core profile
    // ("#version 330 core"). The host context must be current.
    CoreProfileEngine(GLEScmContext* context, bool onGles);
    ~CoreProfileEngine();
    CoreProfileEngine(const CoreProfileEngine&) = delete;
    CoreProfileEngine& operator=(const CoreProfileEngine&) = delete;

    // One array of a draw: which array, its record, and the element range the draw reads
    // (first .. first + vertexCount - 1), already checked against the array's data.
    struct ArrayUse {
        GLenum arrayType;
        const GLESpointer* record;
    };

    // Draws with the arrays set up for elements [first, first + vertexCount); the host draw
    // sees them from element 0. For an indexed draw `first` is 0, vertexCount is the largest
    // index + 1 and `indices` (count of `indexType`) go to the engine's element buffer.
    void draw(GLenum mode, GLint first, GLsizei count, GLsizei vertexCount, GLenum indexType,
              const void* indices);
    void drawTexOES(GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height);

    // The inverse of a column-major 4x4 matrix, transposed; the identity for a singular one.
    static void inverseTranspose(const GLfloat* m, GLfloat* out);

    // Bytes handed to the host on the last draw (arrays and indices).
    uint64_t lastUploadBytes() const { return m_lastUpload; }
    // Of those, the bytes the engine copied into its own buffers on the way.
    uint64_t lastCopiedBytes() const { return m_lastCopy; }
    // Uniform uploads (calls) the last draw made.
    int lastUniformUploads() const { return m_lastUniformUploads; }

private:
    static constexpr int kSlots = 64;
    struct Program {
        GLuint program = 0;
        GLint loc[kSlots] = {};
        // The value each uniform last received, as bytes (empty before the first upload).
        std::array<std::vector<unsigned char>, kSlots> uploaded;
    };
    // Bits of a program's key: the state the program is specialised to.
    // Bits 32 + 8u up: unit u's environment mode (3 bits), texture format (3) and coordinate
    // generation (2).
    static constexpr uint64_t kKeyFlat = 1u << 0, kKeyLighting = 1u << 1, kKeyTwoSided = 1u << 2,
                              kKeyColorMaterial = 1u << 3, kKeyUnit0 = 1u << 4,
                              kKeyFog = 1u << 8, kKeyAlphaTest = 1u << 9, kKeyClip = 1u << 10,
                              kKeyPoints = 1u << 11, kKeyCube0 = 1u << 12, kKeyLight0 = 1u << 16,
                              kKeyRoundPoints = 1u << 24, kKeyLogicOp = 1u << 25;
    // Bits 26 to 29: the logic op's opcode less GL_CLEAR, with kKeyLogicOp.
    static constexpr int kKeyLogicOpShift = 26;
    // A program's key: `bits` as above; `shape` what the vertex stage can leave out: two bits
    // per enabled light (bit 2i: positional, bit 2i + 1: a spot light besides), and bit 16 + u
    // when unit u's texture matrix is the identity.
    struct Key {
        uint64_t bits = 0;
        uint32_t shape = 0;
        bool operator==(const Key&) const = default;
    };
    static constexpr uint32_t kShapePositional0 = 1u << 0, kShapeSpot0 = 1u << 1,
                              kShapePlainTexture0 = 1u << 16;
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return static_cast<size_t>(k.bits ^ (k.shape * 0x9E3779B97F4A7C15ull));
        }
    };
    Program& programFor(const Key& key);
    // True when `bytes` at `value` are not what uniform `slot` of `program` holds (and records
    // them as held): the caller uploads them. False for a uniform the program does not use.
    bool needsUpload(Program& program, int slot, const void* value, size_t bytes);
    void buildProgram(Program& program, const Key& key);
    // Picks the program for the current state, makes it current and sets its uniforms.
    void setupUniforms(bool drawTex, GLenum mode);
    void setupArray(GLuint location, GLuint buffer, GLenum arrayType, const GLESpointer* record,
                    GLint first, GLsizei vertexCount, const std::vector<uint32_t>* gather);
    void setConstantAttribute(GLuint location, GLenum arrayType, int unit);
    // The current value alone, for an attribute whose array is off.
    void setConstantValue(GLuint location, GLenum arrayType, int unit);
    // A GLES host: the arrays as client memory of the default vertex array, then the draw.
    void drawClientArrays(GLenum mode, GLint first, GLsizei count, GLsizei vertexCount,
                          GLenum indexType, const void* indices);
    // Points attribute `location` at an array (which ends its constant value).
    void enableArray(GLuint location, GLint size, GLenum type, bool normalized, GLsizei stride,
                     const void* pointer);
    // On a GLES host, with the logic op on: the program key bits that apply it in the program
    // (reading the colour buffer); 0 for GL_COPY or a host that cannot read it there.
    uint64_t logicOpKey();
    // Ends a draw: unbinds the vertex array and turns on again the host blending that a logic
    // op suspended for the draw.
    void endDraw();

    GLEScmContext* m_ctx;
    bool m_onGles;
    std::unordered_map<Key, Program, KeyHash> m_programs;  // elements stay where they are
    Key m_lastKey;
    Program* m_lastProgram = nullptr;  // the program of m_lastKey
    // What the last draw's program and values came from: the context's entry count at that
    // draw, its kind, and the texture units' use (kind, environment mode, format, generation).
    struct LastState {
        uint64_t serial = 0;
        bool drawTex = false, points = false, logicOp = false;
        GLint unitMode[kUnits][4] = {};
    } m_lastState;
    // The inverse transpose of the modelview matrix m_inverseOf, once one was inverted.
    std::array<GLfloat, 16> m_inverseOf = {}, m_inverse = {};
    bool m_inverted = false;
    GLuint m_vao = 0;
    GLuint m_elementBuffer = 0;
    std::array<GLuint, 4 + kUnits> m_buffers = {};
    uint64_t m_lastUpload = 0;
    uint64_t m_lastCopy = 0;
    int m_lastUniformUploads = 0;
    // The current value last given to each constant attribute (the host keeps it).
    std::array<std::array<GLfloat, 4>, 4 + kUnits> m_constants = {};
    std::array<bool, 4 + kUnits> m_constantSet = {};
    // What the default vertex array holds for each attribute (a GLES host draws from it).
    struct ClientArray {
        bool known = false, enabled = false;
        const void* pointer = nullptr;
        GLint size = 0;
        GLenum type = 0;
        GLsizei stride = 0;
        bool normalized = false;
        bool operator==(const ClientArray&) const = default;
    };
    std::array<ClientArray, 4 + kUnits> m_clientArrays = {};
    bool m_blendSuspended = false;
    bool m_loggedNoLogicOp = false;
    std::vector<uint32_t> m_gather;        // the indices of a gathered draw
    std::vector<unsigned char> m_gathered;  // one array's gathered vertices
};
