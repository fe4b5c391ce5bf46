/*
 * Keeps the guest-side record of a program and carries it through snapshots. While the program is
 * live, the host holds the uniform values; the record holds the attached shaders, the sources of
 * the last link and the attribute bindings, and onSave reads the rest back from the host. A loaded
 * record is filled by the stream constructor, given its shader pointers by postLoad, and made into
 * a host program by restore, which compiles, links and sets the values again. Until restore runs,
 * onSave writes the loaded values out instead. Guest uniform locations map to host ones through
 * UniformLocationTable, changed under m_locationLock.
 */
#include "stream-servers/gl/glestranslator/GLES_V2/ProgramData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "stream-servers/apigen-codec-common/glUtils.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ShaderParser.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;
using tavoro::base::Stream;

// Makes a bigger table, copies the old one into it and only then publishes it through current.
// Tables are owned by m_storage, which keeps the replaced ones too, so a reader that loaded the
// old pointer can finish its lookup. Writers must be serialised by the caller; in ProgramData
// m_locationLock does that.
UniformLocationTable::Slots* UniformLocationTable::grow(std::atomic<Slots*>& current,
                                                       size_t size) {
    m_storage.push_back(std::make_unique<Slots>(size));
    Slots* table = m_storage.back().get();
    if (const Slots* old = current.load(std::memory_order_relaxed)) {
        // Dense slots are found by index and keep their place. Sparse slots depend on the table's
        // size and must be hashed anew: hash 21 falls in slot 5 of 16, but in slot 21 of 32.
        if (&current == &m_dense) {
            for (size_t i = 0; i < old->size; ++i) {
                table->slots[i].store(old->slots[i].load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
            }
        } else {
            for (size_t i = 0; i < old->size; ++i) {
                const uint64_t slot = old->slots[i].load(std::memory_order_relaxed);
                if (slot != 0) {
                    insertSparse(*table, static_cast<uint32_t>(slot >> 32),
                                 static_cast<GLint>(static_cast<uint32_t>(slot)));
                }
            }
        }
    }
    current.store(table, std::memory_order_release);  // the old one stays for late readers
    return table;
}

// Probes linearly from the key's hash and ends at the key's own slot, which is overwritten, or at
// the first empty one. The size must be a power of two for the mask to work, and one slot must be
// empty or hold the key, or the loop would not end.
void UniformLocationTable::insertSparse(Slots& table, uint32_t key, GLint host) {
    // Key in the upper half, host location in the lower: key 0x1388 with host 3 gives
    // 0x138800000003. The cast to 32 bits keeps a negative host from spreading ones into the key.
    const uint64_t slot = uint64_t{key} << 32 | static_cast<uint32_t>(host);
    const size_t mask = table.size - 1;
    for (size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
        const uint64_t old = table.slots[i].load(std::memory_order_relaxed);
        if (old == 0 || static_cast<uint32_t>(old >> 32) == key) {
            table.slots[i].store(slot, std::memory_order_relaxed);
            return;
        }
    }
}

// Small keys index the dense table directly, the others go to the hashed sparse one. Adding a
// known guest location replaces its host location.
void UniformLocationTable::add(GLint guest, GLint host) {
    const uint32_t key = static_cast<uint32_t>(guest);
    if (key >= kDenseKeys) {
        Slots* table = m_sparse.load(std::memory_order_relaxed);
        // At most half full, so every probe ends at an empty slot.
        if (!table || 2 * (m_sparseCount + 1) > table->size) {
            table = grow(m_sparse, table ? 2 * table->size : 16);
        }
        if (find(guest) == -2) ++m_sparseCount;
        insertSparse(*table, key, host);
        return;
    }
    Slots* table = m_dense.load(std::memory_order_relaxed);
    // Twice the needed size, so that locations added in rising order do not cause a copy each
    // time: key 5 gives 12 slots, enough for keys up to 11.
    if (!table || key >= table->size) table = grow(m_dense, 2 * static_cast<size_t>(key) + 2);
    // kPresent marks the slot as used: without it, host location 0 would look like an empty slot.
    table->slots[key].store(kPresent | static_cast<uint32_t>(host), std::memory_order_relaxed);
}

// Empties the slots but keeps both tables, so readers holding a pointer still have valid memory
// and a later link can fill the same tables again.
void UniformLocationTable::clear() {
    for (Slots* table : {m_dense.load(std::memory_order_relaxed),
                         m_sparse.load(std::memory_order_relaxed)}) {
        if (!table) continue;
        for (size_t i = 0; i < table->size; ++i) {
            table->slots[i].store(0, std::memory_order_relaxed);
        }
    }
    m_sparseCount = 0;
}

namespace {

// The position of a type here is its index in m_slots. Snapshots store the slots in this order
// without their type, so a change of order would give loaded sources to the wrong stage.
constexpr GLenum kSlotTypes[ProgramData::SLOT_COUNT] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER,
                                                        GL_COMPUTE_SHADER};

int slotOf(GLenum type) {
    for (int i = 0; i < ProgramData::SLOT_COUNT; ++i) {
        if (kSlotTypes[i] == type) return i;
    }
    return -1;
}

// Entries in name order: the same record always gives the same bytes.
template <class Value>
void writeNameMap(Stream* stream, const std::unordered_map<std::string, Value>& map) {
    std::vector<std::pair<std::string_view, Value>> sorted(map.begin(), map.end());
    std::sort(sorted.begin(), sorted.end());
    stream->writeBe32(static_cast<uint32_t>(sorted.size()));
    for (const auto& [name, value] : sorted) {
        stream->writeStringWithLength(name.data(), name.size());
        stream->writeBe32(static_cast<uint32_t>(value));
    }
}

template <class Value>
bool readNameMap(Stream* stream, std::unordered_map<std::string, Value>& map) {
    uint32_t count = 0;
    // The count comes from the stream and is capped before it drives the loop. On a later failure
    // the map keeps the entries read so far, and the caller refuses the record.
    if (!readBe32Exactly(stream, &count) || count > ProgramData::kMaxLoadedEntries) return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        uint32_t value = 0;
        if (!stream->readString(&name) || !readBe32Exactly(stream, &value)) return false;
        map[name] = static_cast<Value>(value);
    }
    return true;
}

// Which host getter reads a uniform type back: 'f', 'i', 'u', or 0 for a type not kept.
char getterKind(GLenum type) {
    switch (type) {
        case GL_FLOAT: case GL_FLOAT_VEC2: case GL_FLOAT_VEC3: case GL_FLOAT_VEC4:
        case GL_FLOAT_MAT2: case GL_FLOAT_MAT3: case GL_FLOAT_MAT4:
        case GL_FLOAT_MAT2x3: case GL_FLOAT_MAT2x4: case GL_FLOAT_MAT3x2:
        case GL_FLOAT_MAT3x4: case GL_FLOAT_MAT4x2: case GL_FLOAT_MAT4x3:
            return 'f';
        case GL_INT: case GL_BOOL: case GL_SAMPLER_2D: case GL_SAMPLER_3D: case GL_SAMPLER_CUBE:
        case GL_SAMPLER_2D_SHADOW: case GL_SAMPLER_2D_ARRAY: case GL_SAMPLER_2D_ARRAY_SHADOW:
        case GL_SAMPLER_CUBE_SHADOW: case GL_INT_SAMPLER_2D: case GL_INT_SAMPLER_3D:
        case GL_INT_SAMPLER_CUBE: case GL_INT_SAMPLER_2D_ARRAY: case GL_UNSIGNED_INT_SAMPLER_2D:
        case GL_UNSIGNED_INT_SAMPLER_3D: case GL_UNSIGNED_INT_SAMPLER_CUBE:
        case GL_UNSIGNED_INT_SAMPLER_2D_ARRAY: case GL_INT_VEC2: case GL_BOOL_VEC2:
        case GL_INT_VEC3: case GL_BOOL_VEC3: case GL_INT_VEC4: case GL_BOOL_VEC4:
            return 'i';
        case GL_UNSIGNED_INT: case GL_UNSIGNED_INT_VEC2: case GL_UNSIGNED_INT_VEC3:
        case GL_UNSIGNED_INT_VEC4:
            return 'u';
        default:
            return 0;
    }
}

// The restore setter of a kept type; false for a type not kept.
bool applySavedUniform(GLint location, const SavedUniform& u) {
    // Three views of the same bytes; the case picks the one that fits the type. The setter reads
    // count elements, and the size check at load has made sure that the value holds that many.
    const auto* f = reinterpret_cast<const GLfloat*>(u.value.data());
    const auto* i = reinterpret_cast<const GLint*>(u.value.data());
    const auto* ui = reinterpret_cast<const GLuint*>(u.value.data());
    const GLboolean t = u.transpose ? GL_TRUE : GL_FALSE;
    switch (u.type) {
        case GL_FLOAT: D::glUniform1fv(location, u.count, f); return true;
        case GL_FLOAT_VEC2: D::glUniform2fv(location, u.count, f); return true;
        case GL_FLOAT_VEC3: D::glUniform3fv(location, u.count, f); return true;
        case GL_FLOAT_VEC4: D::glUniform4fv(location, u.count, f); return true;
        case GL_INT_VEC2: case GL_BOOL_VEC2: D::glUniform2iv(location, u.count, i); return true;
        case GL_INT_VEC3: case GL_BOOL_VEC3: D::glUniform3iv(location, u.count, i); return true;
        case GL_INT_VEC4: case GL_BOOL_VEC4: D::glUniform4iv(location, u.count, i); return true;
        case GL_UNSIGNED_INT: D::glUniform1uiv(location, u.count, ui); return true;
        case GL_UNSIGNED_INT_VEC2: D::glUniform2uiv(location, u.count, ui); return true;
        case GL_UNSIGNED_INT_VEC3: D::glUniform3uiv(location, u.count, ui); return true;
        case GL_UNSIGNED_INT_VEC4: D::glUniform4uiv(location, u.count, ui); return true;
        case GL_FLOAT_MAT2: D::glUniformMatrix2fv(location, u.count, t, f); return true;
        case GL_FLOAT_MAT3: D::glUniformMatrix3fv(location, u.count, t, f); return true;
        case GL_FLOAT_MAT4: D::glUniformMatrix4fv(location, u.count, t, f); return true;
        case GL_FLOAT_MAT2x3: D::glUniformMatrix2x3fv(location, u.count, t, f); return true;
        case GL_FLOAT_MAT2x4: D::glUniformMatrix2x4fv(location, u.count, t, f); return true;
        case GL_FLOAT_MAT3x2: D::glUniformMatrix3x2fv(location, u.count, t, f); return true;
        case GL_FLOAT_MAT3x4: D::glUniformMatrix3x4fv(location, u.count, t, f); return true;
        case GL_FLOAT_MAT4x2: D::glUniformMatrix4x2fv(location, u.count, t, f); return true;
        case GL_FLOAT_MAT4x3: D::glUniformMatrix4x3fv(location, u.count, t, f); return true;
        default:
            if (getterKind(u.type) == 'i') {
                D::glUniform1iv(location, u.count, i);
                return true;
            }
            return false;
    }
}

GLint hostProgramInt(GLuint program, GLenum pname) {
    GLint value = 0;
    D::glGetProgramiv(program, pname, &value);
    return value;
}

}  // namespace

ProgramData::ProgramData(int major, int minor)
    : ObjectData(PROGRAM_DATA), glesMajorVersion(major), glesMinorVersion(minor) {}

// Reads the fields in the order onSave writes them, so the two must change together. A short read
// or a value out of range marks the record as failed and stops; members read until then stay
// filled.
ProgramData::ProgramData(Stream* stream) : ObjectData(stream) {
    if (!expectLoadedTag(PROGRAM_DATA, "program")) return;
    auto fail = [this](const char* what) {
        fprintf(stderr, "%s: refused snapshot record: %s\n", "ProgramData", what);
        setLoadFailed();
    };
    if (!readNameMap(stream, m_boundAttribLocations) ||
        !readNameMap(stream, m_linkedAttribLocations)) {
        { fail("attribute locations"); return; }
    }
    uint32_t count = 0;
    if (!readBe32Exactly(stream, &count) || count > kMaxLoadedEntries) { fail("uniforms"); return; }
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t location = 0, elements = 0, type = 0, bytes = 0;
        uint8_t transpose = 0;
        if (!readBe32Exactly(stream, &location) || !readBe32Exactly(stream, &elements) ||
            !readExactly(stream, &transpose, 1) || !readBe32Exactly(stream, &type) ||
            !readBe32Exactly(stream, &bytes)) {
            { fail("uniform value"); return; }
        }
        // The restore setter reads count x the type's size from the value.
        const uint64_t expected =
            static_cast<uint64_t>(elements) * glUtilsTypeSize(static_cast<GLenum>(type));
        // The product is 64 bits wide, so a large count cannot wrap round to match bytes: two
        // GL_FLOAT_VEC3 elements need 2 x 12 = 24 bytes. The check stands before the resize, so
        // bytes is bounded by then.
        if (elements == 0 || elements > kMaxLoadedUniformCount || bytes != expected) {
            { fail("uniform value size"); return; }
        }
        SavedUniform u;
        u.count = static_cast<GLint>(elements);
        u.transpose = transpose != 0;
        u.type = type;
        u.value.resize(bytes);
        if (!readExactly(stream, u.value.data(), bytes) || !stream->readString(&u.name)) {
            { fail("uniform value"); return; }
        }
        m_uniformValues[static_cast<GLint>(location)] = std::move(u);
    }
    if (!readBe32Exactly(stream, &count) || count > kMaxLoadedEntries) { fail("blocks"); return; }
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t index = 0, binding = 0;
        if (!readBe32Exactly(stream, &index) || !readBe32Exactly(stream, &binding)) {
            { fail("block binding"); return; }
        }
        m_uniformBlockBindings[index] = binding;
    }
    if (!readBe32Exactly(stream, &count) || count > kMaxLoadedEntries) { fail("varyings"); return; }
    for (uint32_t n = 0; n < count; ++n) {
        std::string name;
        if (!stream->readString(&name)) { fail("varying"); return; }
        m_transformFeedbackVaryings.push_back(std::move(name));
    }
    uint32_t mode = 0;
    if (!readBe32Exactly(stream, &mode)) { fail("buffer mode"); return; }
    m_transformFeedbackBufferMode = mode;
    for (ShaderSlot& s : m_slots) {
        uint32_t name = 0;
        if (!readBe32Exactly(stream, &name) || !stream->readString(&s.linkedSource)) {
            { fail("shader slot"); return; }
        }
        s.name = name;
    }
    uint8_t tail[8] = {};  // reserved 16 bits, then six flag and version bytes
    if (!stream->readString(&m_validationLog) || !stream->readString(&m_infoLog) ||
        !readExactly(stream, tail, sizeof(tail))) {
        { fail("logs and flags"); return; }
    }
    validateStatus = tail[2] != 0;
    m_linkStatus = tail[3] != 0;
    inUse = tail[4] != 0;
    deletePending = tail[5] != 0;
    glesMajorVersion = tail[6];
    glesMinorVersion = tail[7];
    if (!readNameMap(stream, m_uniformNameTable)) { fail("uniform names"); return; }
}

void ProgramData::onSave(Stream* stream, unsigned int globalName) const {
    stream->writeByte(1);  // record kind: program
    ObjectData::onSave(stream, globalName);
    writeNameMap(stream, m_boundAttribLocations);
    writeNameMap(stream, m_linkedAttribLocations);

    // A loaded record that restore has not yet rebuilt has no host program to ask, so its loaded
    // values are written out again. Otherwise they are read from the host, which holds the current
    // ones.
    const bool pending = needRestore();
    std::unordered_map<GLint, SavedUniform> collected;
    if (!pending) collected = collectUniformInfo();
    const auto& uniforms = pending ? m_uniformValues : collected;
    std::vector<std::pair<GLint, const SavedUniform*>> byLocation;
    for (const auto& [location, u] : uniforms) byLocation.emplace_back(location, &u);
    std::sort(byLocation.begin(), byLocation.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    stream->writeBe32(static_cast<uint32_t>(byLocation.size()));
    for (const auto& [location, uniform] : byLocation) {
        const SavedUniform& u = *uniform;
        stream->writeBe32(static_cast<uint32_t>(location));
        stream->writeBe32(static_cast<uint32_t>(u.count));
        stream->writeByte(u.transpose);
        stream->writeBe32(u.type);
        stream->writeBe32(static_cast<uint32_t>(u.value.size()));
        stream->write(u.value.data(), u.value.size());
        stream->writeString(u.name);
    }

    std::unordered_map<GLuint, GLuint> readBindings;
    std::vector<std::string> readVaryings;
    // Uniform blocks and transform feedback came with GLES 3.0. For an older program the host is
    // not asked, both lists stay empty and counts of 0 are written.
    if (!pending && glesMajorVersion >= 3) {
        const GLint blocks = hostProgramInt(hostProgram, GL_ACTIVE_UNIFORM_BLOCKS);
        for (GLint b = 0; b < blocks; ++b) {
            GLint binding = 0;
            D::glGetActiveUniformBlockiv(hostProgram, b, GL_UNIFORM_BLOCK_BINDING, &binding);
            readBindings[b] = binding;
        }
        const GLint varyings = hostProgramInt(hostProgram, GL_TRANSFORM_FEEDBACK_VARYINGS);
        const GLint maxLength =
            hostProgramInt(hostProgram, GL_TRANSFORM_FEEDBACK_VARYING_MAX_LENGTH);
        std::vector<GLchar> name(static_cast<size_t>(std::max(maxLength, 0)) + 1, 0);
        for (GLint v = 0; v < varyings; ++v) {
            GLsizei size = 0;
            GLenum type = 0;
            name[0] = 0;
            D::glGetTransformFeedbackVarying(hostProgram, v, std::max(maxLength, 0), nullptr,
                                             &size, &type, name.data());
            readVaryings.emplace_back(name.data());
        }
        m_transformFeedbackBufferMode =
            hostProgramInt(hostProgram, GL_TRANSFORM_FEEDBACK_BUFFER_MODE);
    }
    const auto& bindings = pending ? m_uniformBlockBindings : readBindings;
    // An ordered map for the same reason as the sorted uniforms: equal records give equal bytes.
    // The varyings below keep the host's order, since that order decides the layout of the
    // captured data.
    const std::map<GLuint, GLuint> byIndex(bindings.begin(), bindings.end());
    stream->writeBe32(static_cast<uint32_t>(byIndex.size()));
    for (const auto& [index, binding] : byIndex) {
        stream->writeBe32(index);
        stream->writeBe32(binding);
    }
    const auto& varyings = pending ? m_transformFeedbackVaryings : readVaryings;
    stream->writeBe32(static_cast<uint32_t>(varyings.size()));
    for (const std::string& v : varyings) stream->writeString(v);
    stream->writeBe32(m_transformFeedbackBufferMode);

    for (const ShaderSlot& s : m_slots) {
        stream->writeBe32(s.name);
        stream->writeString(s.linkedSource);
    }
    stream->writeString(m_validationLog);
    stream->writeString(m_infoLog);
    stream->writeBe16(0);
    stream->writeByte(validateStatus);
    stream->writeByte(m_linkStatus);
    stream->writeByte(inUse);
    stream->writeByte(deletePending);
    stream->writeByte(static_cast<uint8_t>(glesMajorVersion));
    stream->writeByte(static_cast<uint8_t>(glesMinorVersion));
    std::lock_guard<std::mutex> lock(m_locationLock);
    writeNameMap(stream, m_uniformNameTable);
}

// Turns the saved shader names into pointers through lookup. A missing record or one of another
// type gives null, so the type is tested before the cast. The slot keeps a plain pointer and does
// not keep the shader's record alive.
void ProgramData::postLoad(const ObjectDataLookup& lookup) {
    for (ShaderSlot& s : m_slots) {
        if (!s.name) continue;
        ObjectDataPtr record = lookup(NamedObjectType::SHADER_OR_PROGRAM, s.name);
        s.shader = record && record->getDataType() == SHADER_DATA
                       ? static_cast<ShaderParser*>(record.get())
                       : nullptr;
    }
}

// Rebuilds the host program in the order GL demands: attach shaders, fix attribute locations and
// varyings, link, then set uniforms and block bindings, which need a linked program. The shaders
// used for the link are temporary; the guest's own are attached afterwards.
void ProgramData::restore(uint64_t localName, const GlobalNameLookup& lookup) {
    markRestored();
    hostProgram = static_cast<GLuint>(lookup(NamedObjectType::SHADER_OR_PROGRAM, localName));
    GLuint temporary[SLOT_COUNT] = {};
    for (int i = 0; i < SLOT_COUNT; ++i) {
        // The source of the last link is compiled here, not the attached shader's present one,
        // which may have been changed or detached since.
        if (m_slots[i].linkedSource.empty()) continue;
        temporary[i] = D::glCreateShader(kSlotTypes[i]);
        const GLchar* text = m_slots[i].linkedSource.c_str();
        D::glShaderSource(temporary[i], 1, &text, nullptr);
        D::glCompileShader(temporary[i]);
        D::glAttachShader(hostProgram, temporary[i]);
    }
    // The locations of the last link are requested again, so the guest's attribute numbers stay
    // valid. Names starting with gl_ are built in, and GL refuses to bind them.
    for (const auto& [name, location] : m_linkedAttribLocations) {
        if (name.rfind("gl_", 0) == 0) continue;
        D::glBindAttribLocation(hostProgram, location, name.c_str());
    }
    if (glesMajorVersion > 2 && D::glTransformFeedbackVaryings) {
        std::vector<const GLchar*> names;
        for (const std::string& v : m_transformFeedbackVaryings) names.push_back(v.c_str());
        D::glTransformFeedbackVaryings(hostProgram, static_cast<GLsizei>(names.size()),
                                       names.data(), m_transformFeedbackBufferMode);
        m_transformFeedbackVaryings.clear();
    }
    D::glLinkProgram(hostProgram);
    // The glUniform setters write to the program in use, so it must be made current before the
    // saved values are applied.
    D::glUseProgram(hostProgram);
    std::lock_guard<std::mutex> lock(m_locationLock);
    // The new link may number uniforms differently, so the host is asked again by name: if the
    // guest holds 4 for a name and the host now says 9, the table maps 4 to 9. A name the host no
    // longer knows is left out.
    for (const auto& [name, guest] : m_uniformNameTable) {
        const GLint host = D::glGetUniformLocation(hostProgram, name.c_str());
        if (host != -1) m_locationTable.add(guest, host);
    }
    for (const auto& [saved, u] : m_uniformValues) {
        (void)saved;
        const GLint host = D::glGetUniformLocation(hostProgram, u.name.c_str());
        if (host == -1) continue;
        if (!applySavedUniform(host, u)) {
            fprintf(stderr, "ProgramData::restore: warning: unsupported uniform type 0x%x\n",
                    u.type);
        }
    }
    for (const auto& [index, binding] : m_uniformBlockBindings) {
        D::glUniformBlockBinding(hostProgram, index, binding);
    }
    // A linked program keeps its executable when shaders are detached. The temporaries must go
    // before the guest's shaders are attached, as GLES allows one shader per type.
    for (GLuint shader : temporary) {
        if (!shader) continue;
        D::glDetachShader(hostProgram, shader);
        D::glDeleteShader(shader);
    }
    m_uniformValues.clear();
    m_uniformBlockBindings.clear();
    for (const ShaderSlot& s : m_slots) {
        if (s.name) {
            D::glAttachShader(hostProgram,
                              static_cast<GLuint>(lookup(NamedObjectType::SHADER_OR_PROGRAM,
                                                         s.name)));
        }
    }
    // A binding takes effect at the next link, so the ones the guest has asked for are set again
    // here, after the link above used those of the last one.
    for (const auto& [name, location] : m_boundAttribLocations) {
        D::glBindAttribLocation(hostProgram, location, name.c_str());
    }
}

GenNameInfo ProgramData::getGenNameInfo() const { return GenNameInfo(ShaderProgramType::PROGRAM); }

// Takes one shader per type. False means the type has no slot or the slot is taken, and nothing is
// changed then.
bool ProgramData::attachShader(GLuint shader, ShaderParser* record, GLenum type) {
    const int index = slotOf(type);
    if (index < 0 || m_slots[index].name != 0) return false;
    m_slots[index].name = shader;
    m_slots[index].shader = record;
    return true;
}

GLuint ProgramData::getAttachedShader(GLenum type) const {
    const int index = slotOf(type);
    return index < 0 ? 0 : m_slots[index].name;
}

bool ProgramData::isAttached(GLuint shader) const {
    for (const ShaderSlot& s : m_slots) {
        if (s.name == shader) return true;
    }
    return false;
}

bool ProgramData::detachShader(GLuint shader) {
    for (ShaderSlot& s : m_slots) {
        if (s.name == shader) {
            s.name = 0;
            s.shader = nullptr;
            return true;
        }
    }
    return false;
}

// Kept apart from m_linkedAttribLocations because a binding counts only from the next link;
// setLinkStatus then copies it over.
void ProgramData::bindAttribLocation(const std::string& name, GLuint location) {
    m_boundAttribLocations[name] = location;
}

void ProgramData::recordAttribLocation(const std::string& name, GLuint location) {
    m_linkedAttribLocations[name] = location;
}

// Call setHostLinkStatus first: the branch below follows the host's status, while the argument is
// only what the guest is told. Names and locations of the former link are dropped in either case.
void ProgramData::setLinkStatus(GLint status) {
    m_linkStatus = status != 0;
    std::lock_guard<std::mutex> lock(m_locationLock);
    m_uniformNameTable.clear();
    m_locationTable.clear();
    if (m_hostLinkStatus) {
        for (ShaderSlot& s : m_slots) {
            // Copied now because the guest may change or delete the shader later, while restore
            // needs the text this link used.
            if (s.name && s.shader) s.linkedSource = s.shader->getSource();
        }
        if (isGles2Gles()) m_useDriverLocations.store(true, std::memory_order_relaxed);
        for (const auto& [name, location] : m_boundAttribLocations) {
            m_linkedAttribLocations[name] = location;
        }
    } else {
        for (ShaderSlot& s : m_slots) s.linkedSource.clear();
    }
}

GLint ProgramData::locateUniform(const GLchar* name) {
    if (!name) return -1;
    // Other contexts of the share group may locate names of this program at the same time.
    std::lock_guard<std::mutex> lock(m_locationLock);
    // With driver locations, guest and host share one number. The first lookup of a name stores
    // it, and later ones are answered from the table without a host call. A name the host does not
    // know is not stored, so it is asked for again next time.
    if (m_useDriverLocations.load(std::memory_order_relaxed)) {
        auto it = m_uniformNameTable.find(name);
        if (it != m_uniformNameTable.end()) return it->second;
        const GLint host = D::glGetUniformLocation(hostProgram, name);
        if (host == -1) return -1;
        m_uniformNameTable.emplace(name, host);
        m_locationTable.add(host, host);
        return host;
    }
    auto it = m_uniformNameTable.find(name);
    const GLint guest = it == m_uniformNameTable.end() ? -1 : it->second;
    const GLint host = D::glGetUniformLocation(hostProgram, name);
    if (host == -1) return -1;
    if (guest != -1) m_locationTable.add(guest, host);
    return guest;
}

std::unordered_map<GLint, SavedUniform> ProgramData::collectUniformInfo() const {
    std::unordered_map<GLint, SavedUniform> map;
    const GLint maxLength = hostProgramInt(hostProgram, GL_ACTIVE_UNIFORM_MAX_LENGTH);
    if (maxLength <= 0) return map;
    const GLint count = hostProgramInt(hostProgram, GL_ACTIVE_UNIFORMS);
    std::vector<GLchar> buffer(static_cast<size_t>(maxLength) + 1, 0);
    for (GLint index = 0; index < count; ++index) {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        buffer.assign(buffer.size(), 0);
        D::glGetActiveUniform(hostProgram, index, maxLength, &length, &size, &type,
                              buffer.data());
        if (size < 2) {
            gtUniformValue(buffer.data(), type, map);
            continue;
        }
        std::string base = buffer.data();
        // The host reports an array by its first element: lights[0] has 9 characters, the bracket
        // is third from the end, and the cut leaves lights. The elements are then read one by one
        // as lights[0], lights[1] and so on, because GL's getters return a single element.
        if (base.size() > 2 && base[base.size() - 3] == '[') base.resize(base.size() - 3);
        for (GLint e = 0; e < size; ++e) {
            const std::string element = base + "[" + std::to_string(e) + "]";
            gtUniformValue(element.c_str(), type, map);
        }
    }
    return map;
}

void ProgramData::gtUniformValue(const GLchar* name, GLenum type,
                                 std::unordered_map<GLint, SavedUniform>& map) const {
    const GLint location = D::glGetUniformLocation(hostProgram, name);
    // A negative location means the host gives this name none, as with members of a uniform block,
    // so there is no value to read.
    if (location < 0) return;
    const char kind = getterKind(type);
    if (!kind) {
        fprintf(stderr, "ProgramData::gtUniformValue: warning: unsupported uniform type 0x%x\n",
                type);
        return;
    }
    unsigned char value[16 * sizeof(GLfloat)] = {};  // the largest kept type: a 4x4 matrix
    switch (kind) {
        case 'f': D::glGetUniformfv(hostProgram, location, reinterpret_cast<GLfloat*>(value)); break;
        case 'i': D::glGetUniformiv(hostProgram, location, reinterpret_cast<GLint*>(value)); break;
        default: D::glGetUniformuiv(hostProgram, location, reinterpret_cast<GLuint*>(value)); break;
    }
    SavedUniform u;
    u.type = type;
    // Only the bytes of the type are kept: 12 of the 64 for a GL_FLOAT_VEC3. On load the
    // constructor compares this size with the count times the type's size.
    u.value.assign(value, value + std::min<size_t>(glUtilsTypeSize(type), sizeof(value)));
    u.name = name;
    map[location] = std::move(u);
}
