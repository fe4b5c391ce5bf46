// Texture snapshots on Mesa's desktop 4.5 core profile: images read back through
// glGetTexImage, and a luminance texture (stored as a red texture read through a host swizzle)
// saved in its emulated form with its swizzle in guest channels, then restored emulated again.
// Its own executable: the host function table is process-wide.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "tests/support/Gles2CoreMesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;
using tavoro::base::MemStream;

namespace {

uint32_t be32At(const std::vector<char>& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return v;
}

using CoreTextureSnapshot = nimbrel::test::Gles2CoreMesaTest;

TEST_F(CoreTextureSnapshot, LuminanceIsSavedEmulatedAndRestoredEmulated) {
    makeContext(3);
    GLuint t = 0;
    gles2::glGenTextures(1, &t);
    gles2::glBindTexture(GL_TEXTURE_2D, t);
    const uint8_t texels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, 4, 4, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                        texels);
    gles2::glGenerateMipmap(GL_TEXTURE_2D);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    auto* record =
        static_cast<TextureData*>(group->getObjectData(NamedObjectType::TEXTURE, t));
    ASSERT_NE(record, nullptr);

    MemStream stream;
    SaveableTexture::preSave();
    record->getSaveableTextureRef()->onSave(&stream);
    SaveableTexture::postSave();
    std::vector<char> bytes(static_cast<size_t>(stream.bufferedBytes()));
    stream.read(bytes.data(), bytes.size());
    EXPECT_EQ(be32At(bytes, 16), static_cast<uint32_t>(GL_LUMINANCE));
    // Levels 4x4, 2x2 and 1x1 of one byte per texel (the host's sizes, read back).
    ASSERT_EQ(be32At(bytes, 36), 2u);
    EXPECT_EQ(be32At(bytes, 48), 16u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 52, bytes.begin() + 68),
              std::vector<uint8_t>(texels, texels + 16));
    EXPECT_EQ(be32At(bytes, 68), 2u);
    EXPECT_EQ(be32At(bytes, 76), 4u);
    // The swizzle is saved in guest channels: red, red, red, one.
    size_t p = 52 + 16 + 12 + 4 + 12 + 1;
    const uint32_t count = be32At(bytes, p);
    ASSERT_EQ(count, 15u);
    std::map<uint32_t, uint32_t> parameters;
    for (uint32_t i = 0; i < count; ++i) {
        parameters[be32At(bytes, p + 4 + 8 * i)] = be32At(bytes, p + 8 + 8 * i);
    }
    EXPECT_EQ(parameters[GL_TEXTURE_SWIZZLE_R], static_cast<uint32_t>(GL_RED));
    EXPECT_EQ(parameters[GL_TEXTURE_SWIZZLE_G], static_cast<uint32_t>(GL_RED));
    EXPECT_EQ(parameters[GL_TEXTURE_SWIZZLE_A], static_cast<uint32_t>(GL_ONE));
    gles2::glDeleteTextures(1, &t);

    auto held = std::make_shared<std::vector<char>>(bytes);
    SaveableTexture loaded(&globalNameSpace, [held](SaveableTexture* texture) {
        MemStream in{std::vector<char>(*held)};
        texture->loadFromStream(&in);
    });
    NamedObjectPtr object = loaded.getGlobalObject();
    ASSERT_NE(object, nullptr);
    D::glBindTexture(GL_TEXTURE_2D, object->getGlobalName());
    GLint internal = 0, swizzleG = 0, swizzleA = 0;
    D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    D::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, &swizzleG);
    D::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, &swizzleA);
    uint8_t back[16] = {};
    D::glPixelStorei(GL_PACK_ALIGNMENT, 1);
    D::glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, back);
    D::glPixelStorei(GL_PACK_ALIGNMENT, 4);
    D::glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(internal, GL_R8);
    EXPECT_EQ(swizzleG, GL_RED);
    EXPECT_EQ(swizzleA, GL_ONE);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), std::vector<uint8_t>(texels, texels + 16));
}

}  // namespace
