#pragma once

#include <cstdint>
#include <memory>

class GlobalNameSpace;

// The kind of a GL object name.
enum class NamedObjectType : uint16_t {
    NULLTYPE = 0,
    VERTEXBUFFER = 1,
    TEXTURE = 2,
    RENDERBUFFER = 3,
    FRAMEBUFFER = 4,
    SHADER_OR_PROGRAM = 5,
    SAMPLER = 6,
    QUERY = 7,
    VERTEX_ARRAY_OBJECT = 8,
    TRANSFORM_FEEDBACK = 9,
    NUM_OBJECT_TYPES = 10,
};

// What a shader-or-program name is created as.
enum class ShaderProgramType : uint16_t {
    PROGRAM = 0,
    VERTEX_SHADER = 1,
    FRAGMENT_SHADER = 2,
    COMPUTE_SHADER = 3,
};

// What a NamedObject is created as, packed in 64 bits: the type in bits 0-15, the shader kind
// (type 5 only) in bits 16-31 and an existing host name to adopt (0: create one) in bits 32-63.
struct GenNameInfo {
    GenNameInfo() = default;
    explicit GenNameInfo(NamedObjectType type) : m_type(type) {}
    GenNameInfo(ShaderProgramType shaderType, uint32_t existingGlobal = 0)
        : m_type(NamedObjectType::SHADER_OR_PROGRAM), m_shaderType(shaderType),
          m_existingGlobal(existingGlobal) {}
    GenNameInfo(NamedObjectType type, ShaderProgramType shaderType, uint32_t existingGlobal)
        : m_type(type), m_shaderType(shaderType), m_existingGlobal(existingGlobal) {}

    uint64_t packed() const {
        return static_cast<uint64_t>(m_type) | (static_cast<uint64_t>(m_shaderType) << 16) |
               (static_cast<uint64_t>(m_existingGlobal) << 32);
    }
    static GenNameInfo fromPacked(uint64_t bits) {
        return GenNameInfo(static_cast<NamedObjectType>(bits & 0xFFFF),
                           static_cast<ShaderProgramType>((bits >> 16) & 0xFFFF),
                           static_cast<uint32_t>(bits >> 32));
    }

    NamedObjectType m_type = NamedObjectType::NULLTYPE;
    ShaderProgramType m_shaderType = ShaderProgramType::PROGRAM;
    uint32_t m_existingGlobal = 0;
};
static_assert(sizeof(GenNameInfo) == 8, "GenNameInfo is packed in 64 bits");

// Owns exactly one host GL object: constructing it creates the host object (or adopts an
// existing host name), destroying it deletes the host object. Host creation and deletion run
// under the global name space's lock. Always held through shared pointers.
class NamedObject {
public:
    NamedObject(GenNameInfo info, GlobalNameSpace* globalNameSpace);
    ~NamedObject();
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // 0 when no host object was made.
    unsigned int getGlobalName() const { return m_globalName; }
    NamedObjectType getType() const { return m_type; }

private:
    unsigned int m_globalName = 0;
    NamedObjectType m_type = NamedObjectType::NULLTYPE;
    GlobalNameSpace* m_globalNameSpace = nullptr;
};

using NamedObjectPtr = std::shared_ptr<NamedObject>;
