// Samplers of the GLES 2/3 translator on Mesa's GLES: a sampler overrides the filtering of the
// texture it is used with, unit and name checks, deletion clears the context's units, and the
// record (with what the vector setters set) round-trips through a snapshot stream and is
// re-applied to a new host sampler.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLES_V2/SamplerData.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;
using tavoro::base::MemStream;

namespace {

// Runs the sampler entry points on a real host context and checks three layers: the pixels drawn,
// the context's unit bindings and the bytes of the saved record. Draws go through drawTwoTexels,
// whose output shows which filter the host really used. Refusals go through quietError, which also
// consumes the error flag so that the next check starts from GL_NO_ERROR. Snapshot checks take the
// record from the share group, save it to a MemStream and either compare the bytes or load them
// again.
class Gles2Samplers : public nimbrel::test::Gles2MesaTest<GLES_3_1, 16, 16> {
protected:
    // The variable is set before the base fixture's setup runs, so that the setup sees it; the
    // last argument overwrites a value already in the environment.
    static void SetUpTestSuite() {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    // Stderr is captured only around the call, so what a refusal prints stays out of the test log.
    // glGetError then returns the flag and clears it.
    static GLenum quietError(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        testing::internal::GetCapturedStderr();
        return gles2::glGetError();
    }
    // The result points into the share group's record and is not owned here. The cast relies on
    // the lookup being made under the SAMPLER type.
    SamplerData* record(GLuint sampler) {
        return static_cast<SamplerData*>(group->getObjectData(NamedObjectType::SAMPLER, sampler));
    }
    // Drains the unread bytes and then rewinds, so the same stream can still be handed to the
    // loader afterwards.
    static std::vector<uint8_t> bytes(MemStream& stream) {
        std::vector<uint8_t> out(static_cast<size_t>(stream.unreadBytes()));
        stream.read(out.data(), out.size());
        stream.resetRead();
        return out;
    }
    // Draws a 2x1 black and white texture across a 4x1 viewport; the red channel per pixel.
    static std::vector<uint8_t> drawTwoTexels() {
        static const char* const kSources[] = {
            "#version 300 es\nlayout(location = 0) in vec2 pos;\nout vec2 uv;\n"
            "void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.0, 1.0); }\n",
            "#version 300 es\nprecision highp float;\nuniform sampler2D t;\nin vec2 uv;\n"
            "out vec4 color;\nvoid main() { color = texture(t, uv); }\n"};
        const GLuint program = gles2::glCreateProgram();
        for (int i = 0; i < 2; ++i) {
            const GLuint shader = gles2::glCreateShader(i ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
            gles2::glShaderSource(shader, 1, &kSources[i], nullptr);
            gles2::glCompileShader(shader);
            gles2::glAttachShader(program, shader);
        }
        gles2::glLinkProgram(program);
        gles2::glUseProgram(program);
        gles2::glViewport(0, 0, 4, 1);
        static const float kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        gles2::glEnableVertexAttribArray(0);
        gles2::glVertexAttribPointerWithDataSize(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad,
                                                 sizeof(kQuad));
        gles2::glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        // Four pixels of four bytes each; the red channels lie at offsets 0, 4, 8 and 12.
        std::vector<uint8_t> rgba(16);
        gles2::glReadPixelsWithDataSize(0, 0, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(), 16);
        // The program is unbound before it is deleted, because deleting one in use only marks it.
        gles2::glUseProgram(0);
        gles2::glDeleteProgram(program);
        return {rgba[0], rgba[4], rgba[8], rgba[12]};
    }
};

TEST_F(Gles2Samplers, NearestSamplerOverridesALinearTexture) {
    GLuint t = 0;
    gles2::glGenTextures(1, &t);
    gles2::glBindTexture(GL_TEXTURE_2D, t);
    const uint8_t texels[] = {0, 0, 0, 255, 255, 255, 255, 255};
    gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Under the default repeat wrap, linear filtering would blend the outer pixels with the texel
    // at the opposite edge.
    gles2::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    // The pixel centres fall at u = 0.125, 0.375, 0.625 and 0.875, the texel centres at 0.25 and
    // 0.75. Pixel 1 lies a quarter of the way from black to white, so its value must be strictly
    // between 0 and 255.
    const std::vector<uint8_t> linear = drawTwoTexels();
    EXPECT_GT(linear[1], 0);
    EXPECT_LT(linear[1], 255);

    GLuint s = 0;
    gles2::glGenSamplers(1, &s);
    gles2::glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles2::glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gles2::glBindSampler(0, s);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // With nearest filtering, u = 0.125 and 0.375 fall in the black texel and 0.625 and 0.875 in
    // the white one, with no mix.
    EXPECT_EQ(drawTwoTexels(), (std::vector<uint8_t>{0, 0, 255, 255}));
    gles2::glBindSampler(0, 0);
    // Unbinding must bring the texture's own filters back, which shows that the sampler did not
    // change the texture's state.
    EXPECT_EQ(drawTwoTexels(), linear);
}

TEST_F(Gles2Samplers, UnitsNamesAndDeletion) {
    EXPECT_EQ(quietError([] { gles2::glBindSampler(0, 99); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    EXPECT_EQ(quietError([] { gles2::glSamplerParameteri(99, GL_TEXTURE_MIN_FILTER, GL_NEAREST); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    // Valid units run from 0 to the limit minus 1, so the limit itself is the first one refused,
    // even when the call would only unbind.
    EXPECT_EQ(quietError([&] {
                  gles2::glBindSampler(static_cast<GLuint>(ctx->getMaxCombinedTexUnits()), 0);
              }),
              static_cast<GLenum>(GL_INVALID_VALUE));
    // As a signed number this unit is -1, so a signed comparison with the limit would let it
    // through.
    EXPECT_EQ(quietError([] { gles2::glBindSampler(0xFFFFFFFFu, 0); }),
              static_cast<GLenum>(GL_INVALID_VALUE));
    // Refused before the context records the unit.
    EXPECT_TRUE(ctx->samplerBindings().empty());
    EXPECT_EQ(quietError([] { gles2::glGenSamplers(-1, nullptr); }),
              static_cast<GLenum>(GL_INVALID_VALUE));

    GLuint s = 0;
    gles2::glGenSamplers(1, &s);
    EXPECT_TRUE(gles2::glIsSampler(s));
    gles2::glBindSampler(3, s);
    EXPECT_EQ(ctx->samplerBindings()[3], s);
    // The sampler is still bound to unit 3 here, so the delete has to reset that binding to 0
    // itself.
    gles2::glDeleteSamplers(1, &s);
    EXPECT_EQ(ctx->samplerBindings()[3], 0u);
    EXPECT_FALSE(gles2::glIsSampler(s));
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Gles2Samplers, RecordRoundTripsAndRestores) {
    GLuint s = 0;
    gles2::glGenSamplers(1, &s);
    gles2::glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gles2::glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, GL_NEAREST);  // the last one wins
    const GLint wrap = GL_MIRRORED_REPEAT;
    gles2::glSamplerParameteriv(s, GL_TEXTURE_WRAP_S, &wrap);  // kept by the snapshot too
    const GLfloat border[4] = {1, 0, 0, 1};
    gles2::glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR_EXT, border);  // host only
    gles2::glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, 7.5f);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    MemStream stream;
    record(s)->onSave(&stream, 0);
    const std::vector<uint8_t> saved = bytes(stream);
    // The type tag (4), the integer count (4), two integer pairs of 8 bytes, the float count (4)
    // and one float pair (8) make 36 bytes. The minimum filter was set twice but takes one pair,
    // and the border colour takes none.
    ASSERT_EQ(saved.size(), 4u + 4 + 2 * 8 + 4 + 8);
    // Both words are big-endian: type tag 6, then a count of 2 integer pairs.
    const std::vector<uint8_t> head = {0, 0, 0, 6, 0, 0, 0, 2};
    EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.begin() + 8), head);
    // The float count follows the 8 head bytes and the 16 bytes of integer pairs, at offset 24.
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 24, saved.begin() + 28),
              (std::vector<uint8_t>{0, 0, 0, 1}));
    float lod = 0;
    // The float pair starts at 28 with its name, so the value is at 32. It is copied in the
    // machine's own byte order, unlike the big-endian counts.
    std::memcpy(&lod, &saved[32], 4);
    EXPECT_EQ(lod, 7.5f);

    // Loaded through the context's record loader, then restored onto a fresh host sampler.
    ObjectDataPtr loaded = ctx->loadObject(NamedObjectType::SAMPLER, s, &stream);
    ASSERT_NE(loaded, nullptr);
    GLuint host = 0;
    // This sampler is made directly on the host, outside the share group, so the test has to
    // delete it itself.
    D::glGenSamplers(1, &host);
    // The callback stands in for the name lookup and answers with the fresh host sampler whatever
    // it is asked.
    loaded->restore(s, [host](NamedObjectType, uint64_t) { return static_cast<int>(host); });
    EXPECT_FALSE(loaded->needRestore());
    GLint value = 0;
    D::glGetSamplerParameteriv(host, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(value, GL_NEAREST);
    D::glGetSamplerParameteriv(host, GL_TEXTURE_WRAP_S, &value);
    EXPECT_EQ(value, GL_MIRRORED_REPEAT);
    GLfloat maxLod = 0;
    D::glGetSamplerParameterfv(host, GL_TEXTURE_MAX_LOD, &maxLod);
    EXPECT_EQ(maxLod, 7.5f);
    D::glDeleteSamplers(1, &host);
}

TEST_F(Gles2Samplers, LoaderCapsCountsAndFailsCleanly) {
    auto load = [](const std::vector<uint8_t>& data) {
        MemStream stream;
        stream.write(data.data(), data.size());
        return std::make_shared<SamplerData>(&stream);
    };
    const std::vector<uint8_t> type = {0, 0, 0, 6};
    auto with = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> out = type;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    EXPECT_TRUE(load(with({0, 0, 4, 1, 0, 0, 0, 0}))->loadFailed());     // 1025 integer pairs
    EXPECT_TRUE(load(with({0, 0, 0, 2, 0, 0, 0, 1}))->loadFailed());     // cut short
    EXPECT_TRUE(load(with({0, 0, 0, 0}))->loadFailed());                 // no float count
    EXPECT_TRUE(load({0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0})->loadFailed()); // a texture's tag
    // The count reads as -1 and is taken as an empty list; the four zero bytes after it are then
    // the float count.
    const auto negative = load(with({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_FALSE(negative->loadFailed());
    EXPECT_TRUE(negative->intParams().empty());
    // A repeated name keeps its first value.
    const auto repeated = load(with({0, 0, 0, 2, 0, 0, 0x28, 0x01, 0, 0, 0, 1, 0, 0, 0x28, 0x01,
                                     0, 0, 0, 2, 0, 0, 0, 0}));
    ASSERT_FALSE(repeated->loadFailed());
    // This is the reverse of the setters, where the last value set for a name wins.
    EXPECT_EQ(repeated->intParams().at(0x2801), 1);
}

}  // namespace
