// The first triangle end to end on the host's Mesa, headless, through the EGL and GLES 2/3
// translators' own entry points only (the demo's scene): display, config, pbuffer, GLES 3
// context, make-current, a `#version 300 es` program and a draw from client arrays.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tools/demo/PngWriter.h"
#include "tools/demo/TriangleScene.h"

namespace {

using nimbrel::demo::kSceneSize;

const std::vector<uint8_t> kRed = {255, 0, 0, 255};
const std::vector<uint8_t> kBlue = {0, 0, 255, 255};

void expectTriangle(const nimbrel::demo::SceneResult& scene) {
    EXPECT_EQ(scene.pixel(kSceneSize / 2, kSceneSize / 2), kRed);
    // The apex is at the top: a pixel just under it is red, one just above it the clear colour.
    EXPECT_EQ(scene.pixel(kSceneSize / 2, kSceneSize / 4 + 2), kRed);
    EXPECT_EQ(scene.pixel(kSceneSize / 2, kSceneSize / 4 - 2), kBlue);
    for (auto [x, y] : {std::pair{0, 0}, {kSceneSize - 1, 0}, {0, kSceneSize - 1},
                        {kSceneSize - 1, kSceneSize - 1}}) {
        EXPECT_EQ(scene.pixel(x, y), kBlue) << x << "," << y;
    }
}

TEST(EndToEndTriangle, RedTriangleOnAPbufferThroughTheTranslators) {
    const nimbrel::demo::SceneResult scene = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(scene.error, "");
    ASSERT_EQ(scene.pixels.size(), static_cast<size_t>(kSceneSize * kSceneSize * 4));
    EXPECT_FALSE(scene.renderer.empty());
    expectTriangle(scene);

    // Everything made was released: the scene renders again on fresh objects.
    const nimbrel::demo::SceneResult again = nimbrel::demo::renderTriangleScene();
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.pixels, scene.pixels);
}

// A known checksum, and the block split of the encoder at the stored-block limit.
TEST(PngWriter, ChecksumsAndSizes) {
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(nimbrel::demo::adler32(bytes, text.size()), 0x091E01DEu);
    EXPECT_TRUE(nimbrel::demo::encodePng({1, 2, 3}, 1, 1).empty());  // too few bytes
    EXPECT_TRUE(nimbrel::demo::encodePng({}, 0, 0).empty());
    // 1 + 4 * 16384 bytes per row, 2 rows: three stored blocks of which only the last is final.
    const uint32_t width = 16384;
    const std::vector<uint8_t> png =
        nimbrel::demo::encodePng(std::vector<uint8_t>(size_t{width} * 2 * 4, 7), width, 2);
    const size_t raw = (1 + size_t{width} * 4) * 2;
    const size_t blocks = (raw + 65534) / 65535;
    EXPECT_EQ(blocks, 3u);
    // signature + IHDR (25) + IDAT header and CRC (12) + zlib (2 + 5 per block + raw + 4) + IEND (12)
    EXPECT_EQ(png.size(), 8 + 25 + 12 + 2 + 5 * blocks + raw + 4 + 12);
}

}  // namespace
