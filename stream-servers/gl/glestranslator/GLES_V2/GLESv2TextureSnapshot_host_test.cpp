// Texture snapshots on Mesa's GLES host: the record of each texture kind, the round trip
// through a memory stream back into a new host texture, the lazy restore, the save of an
// unchanged loaded texture from its held bytes, and loads of cut or corrupt records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;
using tavoro::base::MemStream;

namespace {

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, the values
// repeat only after 256 bytes, so a shifted or swapped row shows up in a comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Takes the whole of what was written: the buffered size is read first, then reading goes back to
// the start and fetches that many bytes.
std::vector<char> contents(MemStream& stream) {
    std::vector<char> bytes(static_cast<size_t>(stream.bufferedBytes()));
    stream.resetRead();
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

// Record words are big-endian: the bytes 00 00 00 40 give 64. The cast to uint8_t matters, since a
// signed char of 0xF0 would otherwise spread its sign bit over the upper bytes.
uint32_t be32At(const std::vector<char>& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return v;
}

class Gles2TextureSnapshot : public nimbrel::test::Gles2MesaTest<GLES_3_1, 16, 16> {
protected:
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    // Null when the name has no record. The result shares ownership, so in save(saveable(t).get())
    // the object lives until the whole expression has ended.
    std::shared_ptr<SaveableTexture> saveable(GLuint name) {
        auto* data = static_cast<TextureData*>(
            group->getObjectData(NamedObjectType::TEXTURE, name));
        return data ? data->getSaveableTextureRef() : nullptr;
    }
    // The texture's record, between the read-back bracket.
    static std::vector<char> save(SaveableTexture* texture) {
        MemStream stream;
        SaveableTexture::preSave();
        texture->onSave(&stream);
        SaveableTexture::postSave();
        return contents(stream);
    }
    // A texture made for loading whose loader reads `bytes`.
    std::shared_ptr<SaveableTexture> loadable(std::vector<char> bytes, int* loads = nullptr) {
        // The bytes sit behind a shared pointer, so copies of the loader share them, and each run
        // of the loader reads a fresh stream from the first byte.
        auto held = std::make_shared<std::vector<char>>(std::move(bytes));
        return std::make_shared<SaveableTexture>(
            &globalNameSpace, [held, loads](SaveableTexture* texture) {
                MemStream stream{std::vector<char>(*held)};
                texture->loadFromStream(&stream);
                // Counted after the load returns, whether or not it succeeded, so the counter
                // gives the number of loader runs. The caller's counter must outlive the texture.
                if (loads) ++*loads;
            });
    }
    // Every layer of one level of a host texture, read through a framebuffer.
    static std::vector<uint8_t> readLevel(GLenum target, GLuint name, GLint level, int width,
                                          int height, int layers = 1) {
        GLuint fbo = 0;
        D::glGenFramebuffers(1, &fbo);
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        // Four bytes for each pixel, layers one after the other. Rows of 4-byte pixels need no
        // padding under the default pack alignment of 4, so the buffer is tight.
        std::vector<uint8_t> out(static_cast<size_t>(width * height * 4 * layers));
        for (int z = 0; z < layers; ++z) {
            // Slices of 3D and array textures are attached by their index; a 2D texture or a cube
            // face is attached by its target, for which the caller passes one layer.
            if (target == GL_TEXTURE_3D || target == GL_TEXTURE_2D_ARRAY) {
                D::glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, name,
                                             level, z);
            } else {
                D::glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, name,
                                          level);
            }
            D::glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                            out.data() + z * width * height * 4);
        }
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        D::glDeleteFramebuffers(1, &fbo);
        return out;
    }
    // Gives level 0 only and leaves the texture bound. `pixels` must hold size * size * 4 bytes,
    // 64 for a size of 4.
    GLuint texture2D(int size, const std::vector<uint8_t>& pixels) {
        GLuint t = 0;
        gles2::glGenTextures(1, &t);
        gles2::glBindTexture(GL_TEXTURE_2D, t);
        gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                            pixels.data());
        return t;
    }
};

TEST_F(Gles2TextureSnapshot, NeverBoundTextureIsItsHeader) {
    TextureData never;
    // A record made by hand has no saveable until this call, and save() needs one.
    never.resetSaveableTexture();
    std::vector<char> bytes = save(never.getSaveableTextureRef().get());
    // A texture without an image is the fixed header alone; in the other records the first level
    // entry starts at this offset.
    ASSERT_EQ(bytes.size(), 40u);
    int loads = 0;
    auto loaded = loadable(bytes, &loads);
    // Asking for the object is what runs the loader. The getGlobalName() call below must answer
    // from the object already made, not from a second one.
    NamedObjectPtr object = loaded->getGlobalObject();
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(loaded->isLoaded());
    ASSERT_NE(object, nullptr);
    EXPECT_NE(object->getGlobalName(), 0u);
    EXPECT_EQ(loaded->getGlobalName(), object->getGlobalName());
}

TEST_F(Gles2TextureSnapshot, Rgba4x4RecordHoldsOneLevelAndFifteenParameters) {
    const std::vector<uint8_t> pixels = pattern(64, 1);
    GLuint t = texture2D(4, pixels);
    std::vector<char> bytes = save(saveable(t).get());
    // The header, then one level entry of 12 bytes for width, height and byte count with its 64
    // pixel bytes, then a 4-byte parameter count and 15 pairs of 8 bytes: 240 in all.
    ASSERT_EQ(bytes.size(), 40u + 12u + 64u + 4u + 15u * 8u);
    EXPECT_EQ(be32At(bytes, 0), static_cast<uint32_t>(GL_TEXTURE_2D));
    EXPECT_EQ(be32At(bytes, 40), 4u);
    EXPECT_EQ(be32At(bytes, 44), 4u);
    EXPECT_EQ(be32At(bytes, 48), 64u);
    // The pixels follow the 12 bytes of the level entry: 40 + 12 = 52, and 52 + 64 = 116, where
    // the parameter count begins.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 52, bytes.begin() + 116), pixels);
    EXPECT_EQ(be32At(bytes, 116), 15u);
    gles2::glDeleteTextures(1, &t);
}

// One row per texture kind: made through the translator, saved, loaded into a new host
// texture, read back level by level.
struct RoundTripCase {
    // Becomes the suffix of the test's name, so it holds only letters and digits.
    const char* name;
    GLenum target;
    int size;
    int layers;    // 3D depth or array layers; 1 otherwise
    int levels;    // levels with data
    bool storage;  // immutable storage
};

class Gles2TextureRoundTrip : public Gles2TextureSnapshot,
                              public testing::WithParamInterface<RoundTripCase> {};

TEST_P(Gles2TextureRoundTrip, LoadedTextureHoldsTheSavedImages) {
    const RoundTripCase& c = GetParam();
    GLuint t = 0;
    gles2::glGenTextures(1, &t);
    gles2::glBindTexture(c.target, t);
    const int faces = c.target == GL_TEXTURE_CUBE_MAP ? 6 : 1;
    const bool is3d = c.target == GL_TEXTURE_3D || c.target == GL_TEXTURE_2D_ARRAY;
    // Immutable storage has to exist before any pixels, as the images are then placed with the
    // sub-image calls and cannot be specified one by one.
    if (c.storage) {
        if (is3d) {
            gles2::glTexStorage3D(c.target, c.levels, GL_RGBA8, c.size, c.size, c.layers);
        } else {
            gles2::glTexStorage2D(c.target, c.levels, GL_RGBA8, c.size, c.size);
        }
    }
    std::vector<std::vector<uint8_t>> expected;
    for (int face = 0; face < faces; ++face) {
        // The six face targets have consecutive values, so the face index can be added to the
        // first.
        const GLenum target = faces == 6 ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : c.target;
        for (int level = 0; level < c.levels; ++level) {
            const int s = std::max(1, c.size >> level);
            // A 3D texture halves its depth with each level, so 4 slices become 2 at level 1,
            // while an array keeps its layer count on every level.
            const int layers = c.target == GL_TEXTURE_3D ? std::max(1, c.layers >> level)
                                                         : c.layers;
            // The seed differs for each face and level, for example 33 for face 2 at level 1, so
            // an image restored to the wrong place does not compare equal.
            expected.push_back(pattern(static_cast<size_t>(s * s * 4 * layers),
                                       static_cast<uint8_t>(face * 16 + level)));
            const void* data = expected.back().data();
            if (c.storage && is3d) {
                gles2::glTexSubImage3D(target, level, 0, 0, 0, s, s, layers, GL_RGBA,
                                       GL_UNSIGNED_BYTE, data);
            } else if (c.storage) {
                gles2::glTexSubImage2D(target, level, 0, 0, s, s, GL_RGBA, GL_UNSIGNED_BYTE,
                                       data);
            } else if (is3d) {
                gles2::glTexImage3D(target, level, GL_RGBA, s, s, layers, 0, GL_RGBA,
                                    GL_UNSIGNED_BYTE, data);
            } else {
                gles2::glTexImage2D(target, level, GL_RGBA, s, s, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                    data);
            }
        }
    }
    gles2::glTexParameteri(c.target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // Several rows give fewer levels than a full chain, such as 2 for a 3D texture of size 4. The
    // maximum level ends the chain at the last one given.
    gles2::glTexParameteri(c.target, GL_TEXTURE_MAX_LEVEL, c.levels - 1);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    std::vector<char> bytes = save(saveable(t).get());
    // The source texture goes before the load, so what is read below can only have come from the
    // record.
    gles2::glDeleteTextures(1, &t);
    auto loaded = loadable(bytes);
    NamedObjectPtr object = loaded->getGlobalObject();
    ASSERT_NE(object, nullptr);
    const GLuint name = object->getGlobalName();
    size_t i = 0;
    // Walks faces and levels in the same order as the upload loop, which is what keeps `i` in step
    // with `expected`.
    for (int face = 0; face < faces; ++face) {
        const GLenum target = faces == 6 ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : c.target;
        for (int level = 0; level < c.levels; ++level, ++i) {
            const int s = std::max(1, c.size >> level);
            const int layers = c.target == GL_TEXTURE_3D ? std::max(1, c.layers >> level)
                                                         : c.layers;
            EXPECT_EQ(readLevel(target, name, level, s, s, layers), expected[i])
                << "face " << face << " level " << level;
        }
    }
    // Asked of the host directly, so the values show what the restore set there and not what a
    // translator record says.
    GLint minFilter = 0, maxLevel = 0, immutable = 0;
    D::glBindTexture(c.target, name);
    D::glGetTexParameteriv(c.target, GL_TEXTURE_MIN_FILTER, &minFilter);
    D::glGetTexParameteriv(c.target, GL_TEXTURE_MAX_LEVEL, &maxLevel);
    D::glGetTexParameteriv(c.target, GL_TEXTURE_IMMUTABLE_FORMAT, &immutable);
    D::glBindTexture(c.target, 0);
    EXPECT_EQ(minFilter, GL_NEAREST);
    EXPECT_EQ(maxLevel, c.levels - 1);
    EXPECT_EQ(immutable != 0, c.storage);
    // An unchanged loaded texture saves the same bytes again.
    EXPECT_EQ(save(loaded.get()), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Gles2TextureRoundTrip,
    testing::Values(RoundTripCase{"Mipmapped2D", GL_TEXTURE_2D, 8, 1, 4, false},
                    RoundTripCase{"Cube", GL_TEXTURE_CUBE_MAP, 4, 1, 1, false},
                    RoundTripCase{"Texture3D", GL_TEXTURE_3D, 4, 4, 2, false},
                    RoundTripCase{"Array2D", GL_TEXTURE_2D_ARRAY, 4, 3, 1, false},
                    RoundTripCase{"Immutable2D", GL_TEXTURE_2D, 8, 1, 3, true},
                    RoundTripCase{"ImmutableArray", GL_TEXTURE_2D_ARRAY, 4, 2, 2, true}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST_F(Gles2TextureSnapshot, UnchangedLoadedTextureIsSavedFromItsHeldBytes) {
    const std::vector<uint8_t> pixels = pattern(64, 3);
    GLuint t = texture2D(4, pixels);
    std::vector<char> bytes = save(saveable(t).get());
    gles2::glDeleteTextures(1, &t);
    auto loaded = loadable(bytes);
    const GLuint name = loaded->getGlobalObject()->getGlobalName();
    // Changed on the host behind the record's back: a clean texture does not read it.
    const std::vector<uint8_t> other = pattern(64, 99);
    // Written through the host dispatch, which the translator does not see; the texture therefore
    // stays clean and its save repeats the held bytes.
    D::glBindTexture(GL_TEXTURE_2D, name);
    D::glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, other.data());
    EXPECT_FALSE(loaded->isDirty());
    EXPECT_EQ(save(loaded.get()), bytes);
    // After a change the texture is read back, and from then on at every save.
    loaded->makeDirty();
    std::vector<char> changed = save(loaded.get());
    ASSERT_EQ(changed.size(), bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(changed.begin() + 52, changed.begin() + 116), other);
    EXPECT_TRUE(loaded->isDirty());
    D::glBindTexture(GL_TEXTURE_2D, 0);
}

TEST_F(Gles2TextureSnapshot, RaisingALoadedTexturesLevelsReadsItBack) {
    GLuint t = texture2D(4, pattern(64, 5));
    std::vector<char> bytes = save(saveable(t).get());
    gles2::glDeleteTextures(1, &t);
    auto loaded = loadable(bytes);
    const GLuint name = loaded->getGlobalObject()->getGlobalName();
    D::glBindTexture(GL_TEXTURE_2D, name);
    D::glGenerateMipmap(GL_TEXTURE_2D);
    // The host now has levels that the loaded record does not know. Raising the level count marks
    // the texture dirty, and so the next save reads all three levels back instead of repeating the
    // old bytes.
    loaded->setMipmapLevelAtLeast(2);
    EXPECT_TRUE(loaded->isDirty());
    std::vector<char> withMips = save(loaded.get());
    // Three level entries: 4x4, 2x2, 1x1.
    EXPECT_EQ(withMips.size(), 40u + (12u + 64u) + (12u + 16u) + (12u + 4u) + 4u + 15u * 8u);
    D::glBindTexture(GL_TEXTURE_2D, 0);
}

TEST_F(Gles2TextureSnapshot, GuestPackStateDoesNotShapeTheSave) {
    const std::vector<uint8_t> pixels = pattern(64, 7);
    GLuint t = texture2D(4, pixels);
    GLuint pbo = 0;
    D::glGenBuffers(1, &pbo);
    // With a pack buffer bound, a read-back's pointer would count as an offset into that buffer. A
    // row length of 16 would also put rows 64 bytes apart instead of 16.
    D::glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    D::glBufferData(GL_PIXEL_PACK_BUFFER, 4096, nullptr, GL_STREAM_READ);
    D::glPixelStorei(GL_PACK_ROW_LENGTH, 16);
    D::glPixelStorei(GL_PACK_SKIP_ROWS, 2);
    D::glPixelStorei(GL_PACK_SKIP_PIXELS, 1);
    D::glPixelStorei(GL_PACK_ALIGNMENT, 8);
    std::vector<char> bytes = save(saveable(t).get());
    ASSERT_EQ(bytes.size(), 240u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 52, bytes.begin() + 116), pixels);
    // The save must also put back the pack state it works around, since the guest set it and goes
    // on relying on it.
    GLint rowLength = 0, skipRows = 0, alignment = 0, bound = 0;
    D::glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
    D::glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
    D::glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    D::glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &bound);
    EXPECT_EQ(rowLength, 16);
    EXPECT_EQ(skipRows, 2);
    EXPECT_EQ(alignment, 8);
    EXPECT_EQ(static_cast<GLuint>(bound), pbo);
    // Host state outlasts this test, so the pack values return to their GL defaults before the
    // next test reads pixels.
    D::glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    D::glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    D::glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    D::glPixelStorei(GL_PACK_ALIGNMENT, 4);
    D::glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    D::glDeleteBuffers(1, &pbo);
    gles2::glDeleteTextures(1, &t);
}

TEST_F(Gles2TextureSnapshot, UnreadableImageIsNamedInTheLogAndSavedEmpty) {
    GLuint t = 0;
    gles2::glGenTextures(1, &t);
    gles2::glBindTexture(GL_TEXTURE_2D, t);
    // One byte for each luminance pixel, so 4 x 4 needs 16.
    const std::vector<uint8_t> pixels = pattern(16, 1);
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, 4, 4, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                        pixels.data());
    testing::internal::CaptureStderr();
    std::vector<char> bytes = save(saveable(t).get());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot be read back"), std::string::npos) << log;
    // The header, a level entry without pixels and the parameter count come to 40 + 12 + 4 = 56
    // bytes, the least needed for the word read below.
    ASSERT_GE(bytes.size(), 56u);
    EXPECT_EQ(be32At(bytes, 48), 0u);  // no bytes for level 0
    // It loads and restores as a texture without data.
    auto loaded = loadable(bytes);
    EXPECT_NE(loaded->getGlobalObject(), nullptr);
    gles2::glDeleteTextures(1, &t);
}

TEST_F(Gles2TextureSnapshot, TwoThreadsRestoreOneHostTexture) {
    GLuint t = texture2D(4, pattern(64, 2));
    std::vector<char> bytes = save(saveable(t).get());
    gles2::glDeleteTextures(1, &t);
    int loads = 0;
    auto loaded = loadable(bytes, &loads);
    // The other thread has no context: it waits on the lock while this one restores, or
    // restores first and this one sees the result (its GL calls fail harmlessly then, so it
    // only asks once this thread has the object).
    NamedObjectPtr mine = loaded->getGlobalObject();
    NamedObjectPtr theirs;
    std::thread other([&] { theirs = loaded->getGlobalObject(); });
    // The join comes before the checks, so `theirs` and `loads` are read with no other thread
    // running.
    other.join();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(mine, theirs);
}

// Loads of cut and corrupt records fail: nothing loaded, nothing held, no host texture.
TEST_F(Gles2TextureSnapshot, CutOrCorruptRecordsLoadNothing) {
    GLuint t = 0;
    gles2::glGenTextures(1, &t);
    gles2::glBindTexture(GL_TEXTURE_CUBE_MAP, t);
    for (int face = 0; face < 6; ++face) {
        gles2::glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA, 2, 2, 0, GL_RGBA,
                            GL_UNSIGNED_BYTE, pattern(16, static_cast<uint8_t>(face)).data());
    }
    const std::vector<char> good = save(saveable(t).get());
    gles2::glDeleteTextures(1, &t);
    // Steps of 5 are no multiple of the 4-byte word, so the cuts land inside words as well as
    // between them, and run from an empty stream almost to the end of the record.
    for (size_t cut = 0; cut < good.size(); cut += 5) {
        testing::internal::CaptureStderr();
        auto loaded = loadable(std::vector<char>(good.begin(), good.begin() + cut));
        EXPECT_EQ(loaded->getGlobalObject(), nullptr) << cut;
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded->isLoaded()) << cut;
        EXPECT_TRUE(loaded->restoreFailed());
        // Saved afterwards as a texture without an image, not as a broken one.
        EXPECT_EQ(save(loaded.get()).size(), 40u);
    }
    // Takes the record by value and overwrites one big-endian word, so `good` stays whole for the
    // next corruption.
    auto withWord = [](std::vector<char> bytes, size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (24 - 8 * i));
        return bytes;
    };
    // Offsets 32 and 36 lie in the header; 40 and 48 are the width and byte count of the first
    // level entry.
    const std::pair<size_t, uint32_t> corruptions[] = {
        {32, 1000},        // storage levels far above any texture
        {36, 0xFFFFFFFF},  // highest level
        {40, 0x10000000},  // level width
        {48, 0xFFFFFFF0},  // byte count above any buffer
        {48, 1u << 20},    // byte count past the end of the stream
    };
    for (const auto& [offset, value] : corruptions) {
        testing::internal::CaptureStderr();
        auto loaded = loadable(withWord(good, offset, value));
        NamedObjectPtr object = loaded->getGlobalObject();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded->isLoaded()) << offset << " " << value;
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(Gles2TextureSnapshot, LevelWhoseByteCountIsNotItsSizeIsRestoredWithoutData) {
    GLuint t = texture2D(4, pattern(64, 4));
    std::vector<char> bytes = save(saveable(t).get());
    gles2::glDeleteTextures(1, &t);
    // 60 bytes where a 4 x 4 RGBA level needs 64.
    bytes.erase(bytes.begin() + 52, bytes.begin() + 56);
    // Offset 51 is the lowest byte of the big-endian count at 48. Changing it from 64 to 60
    // matches the four bytes removed, so the stream stays in step and the parameters after the
    // level can still be read.
    bytes[51] = 60;
    testing::internal::CaptureStderr();
    auto loaded = loadable(bytes);
    NamedObjectPtr object = loaded->getGlobalObject();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("restored without data"), std::string::npos) << log;
    EXPECT_TRUE(loaded->isLoaded());
    ASSERT_NE(object, nullptr);
    GLint width = 0;
    D::glBindTexture(GL_TEXTURE_2D, object->getGlobalName());
    GLint minFilter = 0;
    D::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    D::glBindTexture(GL_TEXTURE_2D, 0);
    (void)width;
    EXPECT_EQ(minFilter, GL_NEAREST_MIPMAP_LINEAR);  // the parameters after the level were read
}

}  // namespace
