#pragma once

#include <GLES3/gl32.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"

class ObjectData;
class SaveableTexture;

// The tag that opens every saved object record.
enum ObjectDataType : int32_t {
    SHADER_DATA = 0,
    PROGRAM_DATA = 1,
    TEXTURE_DATA = 2,
    BUFFER_DATA = 3,
    RENDERBUFFER_DATA = 4,
    FRAMEBUFFER_DATA = 5,
    SAMPLER_DATA = 6,
    TRANSFORM_FEEDBACK_DATA = 7,
    UNDEFINED_DATA = 8,
};

// The name kind a record's host object has; NULLTYPE for a tag outside 0..7.
NamedObjectType objectDataTypeToNamedObjectType(ObjectDataType type);

using ObjectDataPtr = std::shared_ptr<ObjectData>;
// (kind, local name) -> the host name the share group now holds for it.
using GlobalNameLookup = std::function<int(NamedObjectType, uint64_t)>;
// (kind, local name) -> the record now held for it, empty when none.
using ObjectDataLookup = std::function<ObjectDataPtr(NamedObjectType, uint64_t)>;

// The translator's record of a shared GL object: guest-visible state the host cannot report
// back or that must survive a snapshot. Records write themselves into the snapshot stream, are
// rebuilt by a load constructor and afterwards re-create their host object.
class ObjectData {
public:
    explicit ObjectData(ObjectDataType type) : m_dataType(type) {}
    // Reads the tag; the record then waits for its restore.
    explicit ObjectData(tavoro::base::Stream* stream);
    virtual ~ObjectData() = default;
    ObjectData(const ObjectData&) = delete;
    ObjectData& operator=(const ObjectData&) = delete;

    ObjectDataType getDataType() const { return m_dataType; }

    // Writes the record; every override first calls this base part, which writes the tag.
    virtual void onSave(tavoro::base::Stream* stream, unsigned int globalName) const = 0;
    // After every record of a snapshot is loaded: resolve references to other records.
    virtual void postLoad(const ObjectDataLookup& lookup) { (void)lookup; }
    // Re-creates the host object after a load; every override first calls markRestored.
    virtual void restore(uint64_t localName, const GlobalNameLookup& lookup) = 0;
    // What the name space creates the host name as.
    virtual GenNameInfo getGenNameInfo() const {
        return GenNameInfo(objectDataTypeToNamedObjectType(m_dataType));
    }

    void markRestored() { m_restorePending = false; }
    bool needRestore() const { return m_restorePending; }
    // A load constructor met a record it refuses (wrong tag, a count or length above its
    // limit, or a stream that ends inside the record).
    bool loadFailed() const { return m_loadFailed; }

protected:
    // Checks the tag read by the load constructor; false (and the load marked failed) when it
    // is not `expected`.
    bool expectLoadedTag(ObjectDataType expected, const char* what);
    void setLoadFailed() { m_loadFailed = true; }

private:
    ObjectDataType m_dataType;
    bool m_restorePending = false;
    bool m_loadFailed = false;
};

// Reads exactly `size` raw bytes; false when the stream delivers fewer.
bool readExactly(tavoro::base::Stream* stream, void* buffer, size_t size);
// Reads a big-endian 32-bit value; false when the stream delivers fewer than four bytes.
bool readBe32Exactly(tavoro::base::Stream* stream, uint32_t* value);

// The record of a texture name.
class TextureData : public ObjectData {
public:
    // Parameter pairs a loaded record may list.
    static constexpr uint32_t kMaxLoadedParameters = 1024;

    TextureData() : ObjectData(TEXTURE_DATA) {}
    explicit TextureData(tavoro::base::Stream* stream);
    ~TextureData() override;

    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    // Only clears the pending mark: the image returns through the SaveableTexture.
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;

    void setSaveableTexture(std::shared_ptr<SaveableTexture>&& saveable);
    std::shared_ptr<SaveableTexture>& getSaveableTextureRef() { return m_saveable; }
    // A new SaveableTexture from the record's current fields; one still shared elsewhere lives on.
    void resetSaveableTexture();

    unsigned int getGlobalName() const { return m_globalName; }
    void setGlobalName(unsigned int name) { m_globalName = name; }
    // Set once the first bind has filled in the host name and target: from then on a bind of
    // the record on any context of the group only reads them.
    bool bindSettled() const { return m_bindSettled.load(std::memory_order_acquire); }
    void settleBind() { m_bindSettled.store(true, std::memory_order_release); }
    void setTexParam(GLenum pname, GLint value) { m_parameters[pname] = value; }
    // The value the guest set, else the identity channel for the four swizzles, else 0.
    GLint getSwizzle(GLenum pname) const;
    const std::unordered_map<GLenum, GLint>& parameters() const { return m_parameters; }

    void makeDirty();
    void setTarget(GLenum target);
    void setMipmapLevelAtLeast(unsigned int level);

    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int depth = 0;
    unsigned int border = 0;
    GLenum internalFormat = GL_RGBA;
    GLenum format = GL_RGBA;
    GLenum type = GL_UNSIGNED_BYTE;
    unsigned int eglImageHandle = 0;
    bool hasImage = false;
    bool everBound = false;
    bool autoMipmap = false;
    bool isCompressed = false;
    GLenum compressedFormat = 0;
    int cropRect[4] = {0, 0, 0, 0};
    GLenum target = 0;
    unsigned int storageLevels = 0;
    unsigned int samples = 0;  // not saved

private:
    std::atomic<bool> m_bindSettled{false};
    unsigned int m_globalName = 0;
    std::unordered_map<GLenum, GLint> m_parameters;
    std::shared_ptr<SaveableTexture> m_saveable;
};
