/*
 * Writes the snapshot record of a shared GL object and rebuilds it from a stream, with the texture
 * record worked out in full. A record is a 32-bit tag followed by fields in a fixed order, so the
 * load constructor of TextureData and its onSave must stay in step field by field. The base
 * constructor reads the tag and the derived one checks it before reading on. A refused record is
 * still constructed and carries a failure flag to be asked for. The image is held by an attached
 * SaveableTexture, to which later changes are passed on.
 */
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

#include <sys/types.h>

#include <cstring>
#include <vector>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"

using tavoro::base::Stream;

NamedObjectType objectDataTypeToNamedObjectType(ObjectDataType type) {
    // Indexed by the tag, so the entries must keep the order of ObjectDataType: tag 3,
    // BUFFER_DATA, gives VERTEXBUFFER.
    static constexpr NamedObjectType kMap[] = {
        NamedObjectType::SHADER_OR_PROGRAM, NamedObjectType::SHADER_OR_PROGRAM,
        NamedObjectType::TEXTURE,           NamedObjectType::VERTEXBUFFER,
        NamedObjectType::RENDERBUFFER,      NamedObjectType::FRAMEBUFFER,
        NamedObjectType::SAMPLER,           NamedObjectType::TRANSFORM_FEEDBACK,
    };
    // The unsigned cast lets one comparison refuse both ends: a tag of -1 becomes 0xFFFFFFFF and
    // fails the bound just as 8 does.
    const uint32_t index = static_cast<uint32_t>(type);
    return index < std::size(kMap) ? kMap[index] : NamedObjectType::NULLTYPE;
}

bool readExactly(Stream* stream, void* buffer, size_t size) {
    // A size of 0 succeeds without touching the stream, so an empty vector's data pointer is never
    // passed on. A negative result of read equals no wanted size and counts as failure.
    return size == 0 || stream->read(buffer, size) == static_cast<ssize_t>(size);
}

bool readBe32Exactly(Stream* stream, uint32_t* value) {
    uint8_t raw[4] = {};
    if (!readExactly(stream, raw, sizeof(raw))) return false;
    *value = (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | raw[3];
    return true;
}

ObjectData::ObjectData(Stream* stream)
    : m_dataType(static_cast<ObjectDataType>(stream->readBe32())), m_restorePending(true) {}

void ObjectData::onSave(Stream* stream, unsigned int) const {
    stream->writeBe32(static_cast<uint32_t>(m_dataType));
}

// On a mismatch the caller must stop reading, because the bytes that follow belong to another kind
// of record.
bool ObjectData::expectLoadedTag(ObjectDataType expected, const char* what) {
    if (m_dataType == expected) return true;
    ERR("%s record: object-data tag %d where %d belongs", what, static_cast<int>(m_dataType),
        static_cast<int>(expected));
    setLoadFailed();
    return false;
}

TextureData::TextureData(Stream* stream) : ObjectData(stream) {
    if (!expectLoadedTag(TEXTURE_DATA, "Texture")) return;
    target = stream->readBe32();
    width = stream->readBe32();
    height = stream->readBe32();
    depth = stream->readBe32();
    border = stream->readBe32();
    internalFormat = stream->readBe32();
    format = stream->readBe32();
    type = stream->readBe32();
    eglImageHandle = stream->readBe32();
    hasImage = stream->readByte() != 0;
    everBound = stream->readByte() != 0;
    autoMipmap = stream->readByte() != 0;
    isCompressed = stream->readByte() != 0;
    compressedFormat = stream->readBe32();
    stream->read(cropRect, sizeof(cropRect));
    storageLevels = stream->readBe32();
    stream->readBe32();  // reserved
    // The host name at the time of the save, not a name that is valid after the load.
    m_globalName = stream->readBe32();
    uint32_t n = 0;
    if (!readBe32Exactly(stream, &n)) {
        ERR("Texture record cut short before its parameter count");
        setLoadFailed();
        return;
    }
    // The cap is checked before the buffer is sized from the count, so a damaged count can ask for
    // at most 1024 * 8 = 8192 bytes.
    if (n > kMaxLoadedParameters) {
        ERR("Texture record lists %u parameters, more than %u", n, kMaxLoadedParameters);
        setLoadFailed();
        return;
    }
    std::vector<uint8_t> pairs(size_t(n) * 8);
    if (!readExactly(stream, pairs.data(), pairs.size())) {
        ERR("Texture record cut short inside its %u parameters", n);
        setLoadFailed();
        return;
    }
    auto be32 = [](const uint8_t* p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = pairs.data() + size_t(i) * 8;
        m_parameters.emplace(be32(p), static_cast<GLint>(be32(p + 4)));  // first one wins
    }
}

TextureData::~TextureData() = default;

// The host name written is the argument, not m_globalName, so the caller decides which name the
// record carries.
void TextureData::onSave(Stream* stream, unsigned int globalName) const {
    ObjectData::onSave(stream, globalName);
    stream->writeBe32(target);
    stream->writeBe32(width);
    stream->writeBe32(height);
    stream->writeBe32(depth);
    stream->writeBe32(border);
    stream->writeBe32(internalFormat);
    stream->writeBe32(format);
    stream->writeBe32(type);
    stream->writeBe32(eglImageHandle);
    stream->writeByte(hasImage);
    stream->writeByte(everBound);
    stream->writeByte(autoMipmap);
    stream->writeByte(isCompressed);
    stream->writeBe32(compressedFormat);
    stream->write(cropRect, sizeof(cropRect));  // raw, host order
    stream->writeBe32(storageLevels);
    stream->writeBe32(0);  // reserved
    stream->writeBe32(globalName);
    stream->writeBe32(static_cast<uint32_t>(m_parameters.size()));
    for (const auto& [pname, value] : m_parameters) {
        stream->writeBe32(pname);
        stream->writeBe32(static_cast<uint32_t>(value));
    }
}

void TextureData::restore(uint64_t, const GlobalNameLookup&) { markRestored(); }

void TextureData::setSaveableTexture(std::shared_ptr<SaveableTexture>&& saveable) {
    m_saveable = std::move(saveable);
}

void TextureData::resetSaveableTexture() { m_saveable = std::make_shared<SaveableTexture>(*this); }

GLint TextureData::getSwizzle(GLenum pname) const {
    auto it = m_parameters.find(pname);
    if (it != m_parameters.end()) return it->second;
    switch (pname) {
        case GL_TEXTURE_SWIZZLE_R:
        case GL_TEXTURE_SWIZZLE_G:
        case GL_TEXTURE_SWIZZLE_B:
        // The swizzle names and the channel names are both consecutive, so one offset serves the
        // four: GL_TEXTURE_SWIZZLE_R 0x8E42 - 0x753F = 0x1903, GL_RED, and GL_TEXTURE_SWIZZLE_A
        // 0x8E45 gives 0x1906, GL_ALPHA.
        case GL_TEXTURE_SWIZZLE_A: return static_cast<GLint>(pname - 0x753F);
        default: return 0;
    }
}

void TextureData::makeDirty() {
    if (m_saveable) m_saveable->makeDirty();
}

// Changes the record and its image together; a write to the public target field alone would leave
// the image with the old target.
void TextureData::setTarget(GLenum newTarget) {
    target = newTarget;
    if (m_saveable) m_saveable->setTarget(newTarget);
}

void TextureData::setMipmapLevelAtLeast(unsigned int level) {
    if (m_saveable) m_saveable->setMipmapLevelAtLeast(level);
}
