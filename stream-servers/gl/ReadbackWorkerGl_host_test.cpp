// The asynchronous readback ring over the translators on headless Mesa: colour-coded frames
// show which buffer each request reads.

#include "stream-servers/gl/ReadbackWorkerGl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Syncs.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<uint8_t>;
using Flush = ReadbackWorker::FlushResult;

constexpr uint32_t kSize = 4;
constexpr uint32_t kBytes = kSize * kSize * 4;
constexpr uint32_t kDisplay = 3;

Bytes solid(uint8_t r, uint8_t g, uint8_t b) {
    Bytes pixels(kBytes);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
        pixels[i + 3] = 255;
    }
    return pixels;
}

const Bytes kRed = solid(255, 0, 0), kGreen = solid(0, 255, 0), kBlue = solid(0, 0, 255),
            kWhite = solid(255, 255, 255);

class ReadbackWorkerGlTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        ASSERT_NE(EglDispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        s_egl.eglSelectOsEglBackend(1, 0);
        mEmulation = EmulationGl::create(kSize, kSize, false);
        ASSERT_NE(mEmulation, nullptr);
        ASSERT_TRUE(mEmulation->isAsyncReadbackSupported());
        // The emulation makes the worker; this thread serves as the readback thread.
        mWorker = mEmulation->getReadbackWorker();
        ASSERT_NE(mWorker, nullptr);
        mWorker->init();
        mWorker->initReadbackForDisplay(kDisplay, kSize, kSize);
        for (const Bytes* colour : {&kRed, &kGreen, &kBlue, &kWhite}) {
            auto buffer = ColorBufferGl::create(mEmulation->getEGLDisplay(), kSize, kSize,
                                                GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE, 1,
                                                mEmulation->getColorBufferContextHelper(),
                                                nullptr, false, false);
            ASSERT_NE(buffer, nullptr);
            ASSERT_TRUE(buffer->replaceContents(colour->data(), colour->size()));
            mBuffers.push_back(std::move(buffer));
        }
    }
    void TearDown() override {
        mBuffers.clear();
        mEmulation.reset();
    }

    bool post(size_t colour, bool repaint = false) {
        return mWorker->doNextReadback(kDisplay, mBuffers[colour].get(), nullptr, repaint, false);
    }
    Bytes pixels(uint32_t bytes = kBytes) {
        Bytes out(bytes, 0xEE);
        mWorker->getPixels(kDisplay, out.data(), bytes);
        return out;
    }

    std::unique_ptr<EmulationGl> mEmulation;
    ReadbackWorkerGl* mWorker = nullptr;
    std::vector<std::unique_ptr<ColorBufferGl>> mBuffers;  // red, green, blue, white
};

TEST_F(ReadbackWorkerGlTest, PixelsLagOnePostAndFlushGivesTheNewest) {
    EXPECT_FALSE(post(0));
    EXPECT_FALSE(post(1));
    EXPECT_FALSE(post(2));
    EXPECT_EQ(pixels(), kGreen);  // the post before the latest
    EXPECT_EQ(mWorker->flushPipeline(kDisplay), Flush::Ready);
    EXPECT_EQ(pixels(), kBlue);
    EXPECT_TRUE(post(3));  // the fourth readback completes the pipeline
    EXPECT_EQ(pixels(), kBlue);
}

TEST_F(ReadbackWorkerGlTest, RepaintStartsFourReadbacks) {
    EXPECT_TRUE(post(0, true));
    EXPECT_EQ(pixels(), kRed);
    EXPECT_TRUE(post(1));
    EXPECT_EQ(pixels(), kRed);
}

// While getPixels holds buffer 1, posts go to 0 and 2 and the held frame stays intact; a flush
// declines. Once the copy ends, the next post makes the frame before it readable.
TEST_F(ReadbackWorkerGlTest, HeldBufferIsAvoidedByTheRing) {
    post(0);  // buffer 0
    post(1);  // buffer 1, read index 0
    post(2);  // buffer 0, read index 1 (green)
    Flush flushDuringCopy = Flush::Fail;
    mWorker->setCopyHookForTesting([&] {
        std::thread poster([&] {
            post(3);  // must not land in buffer 1
            post(0);
            flushDuringCopy = mWorker->flushPipeline(kDisplay);
        });
        poster.join();
    });
    EXPECT_EQ(pixels(), kGreen);
    mWorker->setCopyHookForTesting(nullptr);
    EXPECT_EQ(flushDuringCopy, Flush::NotReady);
    post(1);  // the read index becomes the buffer of the red post
    EXPECT_EQ(pixels(), kRed);
    EXPECT_EQ(mWorker->flushPipeline(kDisplay), Flush::Ready);
    EXPECT_EQ(pixels(), kGreen);
}

TEST_F(ReadbackWorkerGlTest, UntrackedDisplaysAndOversizeCountsAreRefused) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mWorker->doNextReadback(99, mBuffers[0].get(), nullptr, true, false));
    Bytes untouched(8, 0xEE);
    mWorker->getPixels(99, untouched.data(), 8);
    EXPECT_EQ(mWorker->flushPipeline(99), Flush::Fail);
    mWorker->deinitReadbackForDisplay(99);
    mWorker->initReadbackForDisplay(kDisplay, 64, 64);  // keeps the first size
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(untouched, Bytes(8, 0xEE));
    EXPECT_NE(log.find("Failed to find TrackedDisplay for display:99"), std::string::npos);
    EXPECT_NE(log.find("Double deinit of TrackedDisplay for display:99"), std::string::npos);
    EXPECT_NE(log.find("Double init of TrackeDisplay for display:3"), std::string::npos);

    post(1, true);
    Bytes big = pixels(kBytes + 64);  // copies the buffer's size, zero-fills the rest
    EXPECT_EQ(Bytes(big.begin(), big.begin() + kBytes), kGreen);
    EXPECT_EQ(Bytes(big.begin() + kBytes, big.end()), Bytes(64, 0));

    mWorker->deinitReadbackForDisplay(kDisplay);
    EXPECT_FALSE(post(0));
}

// A monitor that rarely pulls pixels: every post replaces the fence of the buffer it reads into,
// and the replaced fence goes at once, so the host holds at most one per buffer of each display
// however long the guest posts; the frame before the newest still reads back whole.
TEST_F(ReadbackWorkerGlTest, PostsWithoutAPullKeepAtMostOneFencePerBuffer) {
    using translator::gles2::liveSyncCountForTesting;
    constexpr uint32_t kOther = 8;
    mWorker->initReadbackForDisplay(kOther, kSize, kSize);
    const size_t before = liveSyncCountForTesting();
    for (int i = 0; i < 1000; ++i) {
        post(size_t(i % 4));
        mWorker->doNextReadback(kOther, mBuffers[size_t(i % 3)].get(), nullptr, false, false);
    }
    EXPECT_LE(liveSyncCountForTesting() - before, 2 * 4u);
    EXPECT_EQ(pixels(), kBlue);  // post 998
    EXPECT_EQ(mWorker->flushPipeline(kDisplay), Flush::Ready);
    EXPECT_EQ(pixels(), kWhite);
    EXPECT_LE(liveSyncCountForTesting() - before, 2 * 4u);
    mWorker->deinitReadbackForDisplay(kDisplay);
    mWorker->deinitReadbackForDisplay(kOther);
    EXPECT_EQ(liveSyncCountForTesting(), before);
}

}  // namespace
}  // namespace nimbrel
