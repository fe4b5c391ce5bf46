#pragma once

// The share group's record of a program object: attached shaders, attribute locations, link,
// validate, use and deferred-deletion state, the info log, the sources it was last linked from,
// and the tables that give the guest stable uniform locations.

#include <GLES3/gl32.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

class ShaderParser;

// Guest location -> host location: keys 0..9999 in a vector, every other key (read unsigned)
// in a hash table. Lookups take no lock and may run on any context of the share group while
// one thread changes the table; the changes (add, clear) are serialised by the caller. A
// table that grows keeps its earlier storage until it is destroyed (growth doubles, so that
// costs at most the final size again), so a lookup never reads freed memory.
class UniformLocationTable {
public:
    static constexpr uint32_t kDenseKeys = 10000;

    UniformLocationTable() = default;
    UniformLocationTable(const UniformLocationTable&) = delete;
    UniformLocationTable& operator=(const UniformLocationTable&) = delete;

    void add(GLint guest, GLint host);
    // The host location, or -2 when the key is absent.
    GLint find(GLint guest) const {
        const uint32_t key = static_cast<uint32_t>(guest);
        if (key < kDenseKeys) {
            const Slots* dense = m_dense.load(std::memory_order_acquire);
            if (!dense || key >= dense->size) return -2;
            const uint64_t slot = dense->slots[key].load(std::memory_order_relaxed);
            return slot & kPresent ? static_cast<GLint>(static_cast<uint32_t>(slot)) : -2;
        }
        const Slots* sparse = m_sparse.load(std::memory_order_acquire);
        if (!sparse) return -2;
        const size_t mask = sparse->size - 1;
        for (size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
            const uint64_t slot = sparse->slots[i].load(std::memory_order_relaxed);
            if (slot == 0) return -2;
            if (static_cast<uint32_t>(slot >> 32) == key) {
                return static_cast<GLint>(static_cast<uint32_t>(slot));
            }
        }
    }
    void clear();
    size_t denseSlots() const {
        const Slots* dense = m_dense.load(std::memory_order_acquire);
        return dense ? dense->size : 0;
    }

private:
    // A dense slot is kPresent | host; a sparse slot is key << 32 | host, 0 when empty (sparse
    // keys are never 0).
    static constexpr uint64_t kPresent = uint64_t{1} << 32;
    struct Slots {
        explicit Slots(size_t n) : size(n), slots(new std::atomic<uint64_t>[n]()) {}
        size_t size;
        std::unique_ptr<std::atomic<uint64_t>[]> slots;
    };
    static size_t hashOf(uint32_t key) {
        return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32);
    }
    static void insertSparse(Slots& table, uint32_t key, GLint host);
    Slots* grow(std::atomic<Slots*>& current, size_t size);

    std::atomic<Slots*> m_dense{nullptr};
    std::atomic<Slots*> m_sparse{nullptr};
    size_t m_sparseCount = 0;
    std::vector<std::unique_ptr<Slots>> m_storage;  // current and earlier tables
};

// A uniform value kept for restore.
struct SavedUniform {
    GLint count = 1;
    bool transpose = false;
    GLenum type = 0;
    std::vector<unsigned char> value;
    std::string name;
};

class ProgramData : public ObjectData {
public:
    // Caps on what a loaded record may list.
    static constexpr uint32_t kMaxLoadedEntries = 1u << 16;
    static constexpr uint32_t kMaxLoadedUniformCount = 1u << 16;

    struct ShaderSlot {
        GLuint name = 0;
        ShaderParser* shader = nullptr;  // not owned: the share group holds the record
        std::string linkedSource;
    };
    enum Slot { VERTEX = 0, FRAGMENT = 1, COMPUTE = 2, SLOT_COUNT = 3 };

    ProgramData(int glesMajorVersion, int glesMinorVersion);
    // Load form; see loadFailed().
    explicit ProgramData(tavoro::base::Stream* stream);

    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    void postLoad(const ObjectDataLookup& lookup) override;
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;
    GenNameInfo getGenNameInfo() const override;

    bool attachShader(GLuint shader, ShaderParser* record, GLenum type);
    GLuint getAttachedShader(GLenum type) const;
    GLuint getAttachedVertexShader() const { return m_slots[VERTEX].name; }
    GLuint getAttachedFragmentShader() const { return m_slots[FRAGMENT].name; }
    GLuint getAttachedComputeShader() const { return m_slots[COMPUTE].name; }
    const ShaderSlot& slot(int index) const { return m_slots[index]; }
    bool isAttached(GLuint shader) const;
    bool detachShader(GLuint shader);

    void bindAttribLocation(const std::string& name, GLuint location);
    void recordAttribLocation(const std::string& name, GLuint location);
    const std::unordered_map<std::string, GLuint>& boundAttribLocations() const {
        return m_boundAttribLocations;
    }
    const std::unordered_map<std::string, GLuint>& linkedAttribLocations() const {
        return m_linkedAttribLocations;
    }

    void setHostLinkStatus(GLint status) { m_hostLinkStatus = status != 0; }
    bool getHostLinkStatus() const { return m_hostLinkStatus; }
    void setLinkStatus(GLint status);
    bool getLinkStatus() const { return m_linkStatus; }
    void setInfoLog(const GLchar* text) { m_infoLog = text ? text : ""; }
    const GLchar* getInfoLog() const { return m_infoLog.c_str(); }

    // The guest location of a uniform name, or -1.
    GLint locateUniform(const GLchar* name);
    // The host location; -1 for -1; -2 when the record has no entry.
    GLint mapToHostLocation(GLint guestLocation) const {
        if (guestLocation == -1) return -1;
        const GLint host = m_locationTable.find(guestLocation);
        if (host != -2 || guestLocation < 0 || !usesDriverLocations()) return host;
        // With the host's own locations in use, an explicit layout location or a
        // program-resource location is the host's: it passes unchanged.
        return guestLocation;
    }
    bool usesDriverLocations() const {
        return m_useDriverLocations.load(std::memory_order_relaxed);
    }
    const UniformLocationTable& locationTable() const { return m_locationTable; }
    const std::unordered_map<std::string, GLint>& uniformNameTable() const {
        return m_uniformNameTable;
    }

    // Uniform values of the host program, by host location.
    std::unordered_map<GLint, SavedUniform> collectUniformInfo() const;
    void gtUniformValue(const GLchar* name, GLenum type,
                        std::unordered_map<GLint, SavedUniform>& map) const;

    bool validateStatus = false;
    bool inUse = false;
    bool deletePending = false;
    GLuint hostProgram = 0;
    int glesMajorVersion = 2;
    int glesMinorVersion = 0;

private:
    std::unordered_map<std::string, GLuint> m_boundAttribLocations;
    std::unordered_map<std::string, GLuint> m_linkedAttribLocations;
    std::unordered_map<GLint, SavedUniform> m_uniformValues;
    ShaderSlot m_slots[SLOT_COUNT];
    std::string m_validationLog;
    std::string m_infoLog;
    bool m_linkStatus = false;
    bool m_hostLinkStatus = false;
    std::unordered_map<GLuint, GLuint> m_uniformBlockBindings;
    std::vector<std::string> m_transformFeedbackVaryings;
    mutable GLenum m_transformFeedbackBufferMode = 0;
    std::unordered_map<std::string, GLint> m_uniformNameTable;
    UniformLocationTable m_locationTable;
    // Changes of the two tables below and of this flag are made under the lock; lookups in
    // the location table take none.
    mutable std::mutex m_locationLock;
    std::atomic<bool> m_useDriverLocations{false};
};
