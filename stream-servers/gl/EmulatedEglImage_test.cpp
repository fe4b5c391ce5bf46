// Emulated images over a scripted EGL.

#include "stream-servers/gl/EmulatedEglImage.h"

#include <gtest/gtest.h>

#include "stream-servers/gl/FakeEgl.h"

namespace nimbrel {
namespace {

using testing::FakeEgl;

// Arbitrary non-null values, never dereferenced by the code under test.
const EGLDisplay kDisplay = reinterpret_cast<EGLDisplay>(1);
const EGLContext kContext = reinterpret_cast<EGLContext>(2);
const EGLClientBuffer kTexture = reinterpret_cast<EGLClientBuffer>(5);

TEST(EmulatedEglImage, OnlyTextureImagesReachEgl) {
    FakeEgl fake;
    for (EGLenum target : {EGLenum(EGL_NATIVE_PIXMAP_KHR), EGLenum(EGL_GL_RENDERBUFFER_KHR),
                           EGLenum(EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X_KHR),
                           EGLenum(EGL_LINUX_DMA_BUF_EXT), EGLenum(0x3140), EGLenum(0)}) {
        EXPECT_EQ(EmulatedEglImage::create(kDisplay, kContext, target, kTexture), nullptr)
            << std::hex << target;
    }
    // A refused target must not reach EGL at all, not even as a failed call.
    EXPECT_TRUE(fake.calls.empty());
    auto image = EmulatedEglImage::create(kDisplay, kContext, EGL_GL_TEXTURE_2D_KHR, kTexture);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->getHandle(), 0x8001u);  // the low 32 bits of the host image
}

TEST(EmulatedEglImage, DestroysTheHostImageOnce) {
    // Declared before the image so that it outlives it, as the image's destructor may call EGL.
    FakeEgl fake;
    {
        auto image = EmulatedEglImage::create(kDisplay, kContext, EGL_GL_TEXTURE_2D_KHR, kTexture);
        ASSERT_NE(image, nullptr);
        EXPECT_TRUE(image->destroy());
        EXPECT_TRUE(image->destroy());
    }
    // Two destroy calls and the destructor together reached EGL once.
    EXPECT_EQ(fake.imageDestroys, 1);

    fake.destroyImageFails = true;
    auto image = EmulatedEglImage::create(kDisplay, kContext, EGL_GL_TEXTURE_2D_KHR, kTexture);
    ASSERT_NE(image, nullptr);
    // The failing call is reported once and the image dropped, so the next destroy succeeds
    // without EGL.
    EXPECT_FALSE(image->destroy());
    EXPECT_TRUE(image->destroy());  // forgotten anyway
    image.reset();
    // One from the block above and one, though it failed, from here; the reset added none.
    EXPECT_EQ(fake.imageDestroys, 2);
}

}  // namespace
}  // namespace nimbrel
