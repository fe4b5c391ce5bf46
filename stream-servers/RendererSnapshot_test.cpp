// The renderer's snapshot section: the stopped flag, then (while running) the frame buffer's
// section, read back by load so that whatever follows in the stream stays in step.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <memory>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/FrameworkFormats.h"
#include "tests/support/MemTextureSnapshotIo.h"
#include "tests/support/RendererTest.h"

namespace {

using nimbrel::test::MemTextureLoader;
using nimbrel::test::MemTextureSaver;
using nimbrel::test::TextureFiles;
using tavoro::base::MemStream;

class RendererSnapshot : public nimbrel::testing::RendererTest {
protected:
    // Saver and loader share one set of texture files, so what save writes is there for load to
    // find. files is declared first because both initializers below use it.
    std::shared_ptr<TextureFiles> files = std::make_shared<TextureFiles>();
    tavoro::snapshot::ITextureSaverPtr saver = std::make_shared<MemTextureSaver>(files);
    tavoro::snapshot::ITextureLoaderPtr loader = std::make_shared<MemTextureLoader>(files);

    static MemStream streamOf(std::vector<char> bytes) { return MemStream(std::move(bytes)); }
    // Reads everything unread out of the stream, so a second call on the same stream returns an
    // empty vector.
    static std::vector<char> contents(MemStream& stream) {
        std::vector<char> bytes(static_cast<size_t>(stream.unreadBytes()));
        stream.read(bytes.data(), bytes.size());
        return bytes;
    }
    // Probes by asking for a render channel, which a stopped renderer does not hand out. A channel
    // it does get is stopped again at once, so the probe does not leave it open.
    bool running() {
        std::shared_ptr<cindra::RenderChannelImpl> channel = renderer->createRenderChannel();
        if (channel) channel->stopFromHost();
        return channel != nullptr;
    }
};

TEST_F(RendererSnapshot, SaveWhenStoppedWritesTheFlagOnly) {
    renderer->stop(false);
    MemStream stream;
    renderer->save(&stream, saver);
    EXPECT_EQ(contents(stream), std::vector<char>{1});
}

TEST_F(RendererSnapshot, SaveAndLoadRoundTripTheFrameBufferState) {
    const uint32_t handle = fb().createColorBuffer(2, 2, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    ASSERT_NE(handle, 0u);
    const std::vector<uint8_t> pixels = {1,  2,  3,  4,  5,  6,  7,  8,
                                         9,  10, 11, 12, 13, 14, 15, 16};
    ASSERT_TRUE(fb().updateColorBuffer(handle, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE,
                                       pixels.data(), pixels.size()));
    MemStream stream;
    renderer->save(&stream, saver);
    // Something after the renderer's section, as a monitor's snapshot would hold.
    stream.writeBe32(0xC0FFEE);
    // More than five bytes means more than the one flag byte and the four-byte trailer, so the
    // frame buffer did write a section.
    ASSERT_GT(stream.bufferedBytes(), 5);
    EXPECT_EQ(stream.readByte(), 0);  // running
    // Rewinds over the flag just read, because load has to start at it.
    stream.resetRead();

    // The live state is made to differ from the saved one: load has to bring handle back with its
    // pixels and drop other, which the snapshot does not know.
    fb().closeColorBuffer(handle);
    const uint32_t other = fb().createColorBuffer(2, 2, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    ASSERT_NE(other, 0u);

    ASSERT_TRUE(renderer->load(&stream, loader));
    // The trailer comes out whole only if load consumed exactly its own section; a byte too many
    // or too few would shift it.
    EXPECT_EQ(stream.readBe32(), 0xC0FFEEu);
    EXPECT_EQ(stream.unreadBytes(), 0);
    EXPECT_TRUE(running());
    std::vector<uint8_t> back(pixels.size());
    fb().readColorBuffer(handle, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, back.data(), back.size());
    EXPECT_EQ(back, pixels);
    int width = 0, height = 0;
    GLint format = 0;
    EXPECT_FALSE(fb().getColorBufferInfo(other, &width, &height, &format));
}

TEST_F(RendererSnapshot, TheLoadedFlagDecidesWhetherTheRendererRuns) {
    MemStream running0;
    renderer->save(&running0, saver);
    const std::vector<char> runningSection = contents(running0);
    ASSERT_EQ(runningSection.at(0), 0);

    struct Case {
        std::vector<char> bytes;
        bool loads;
        bool runsAfter;
    };
    // One renderer goes through the cases in order, so each starts from the state the one before
    // left. The empty stream follows {7} and finds the renderer stopped; the last case shows that
    // a full section still loads after the failed {0}.
    const Case cases[] = {
        {{1}, true, false},             // stopped
        {runningSection, true, true},   // running again, with the frame buffer's section
        {{7}, true, false},             // any non-zero flag
        {{}, false, false},             // no flag: refused, state kept
        {{0}, false, true},             // running, but the frame buffer's section is missing
        {runningSection, true, true},
    };
    for (const Case& c : cases) {
        MemStream stream = streamOf(c.bytes);
        EXPECT_EQ(renderer->load(&stream, loader), c.loads) << c.bytes.size();
        EXPECT_EQ(running(), c.runsAfter) << c.bytes.size();
    }
}

}  // namespace
