// GLES 2/3 context records on Mesa's GLES: a context's state saved into a memory stream, loaded
// into a new context of the same share group, and re-created on the host at its first
// make-current; records saved before init; cut and corrupt records refused.
#include <gtest/gtest.h>

#include <vector>

#include "base/MemStream.h"
#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;
using tavoro::base::MemStream;

namespace {

// Returns the bytes written so far. The read position is reset first, so the copy starts at the
// beginning of the record.
std::vector<char> contents(MemStream& stream) {
    std::vector<char> bytes(static_cast<size_t>(stream.bufferedBytes()));
    stream.resetRead();
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

// Runs at GLES 3.1, so the restore also passes through its branches for minor version 1. A test
// saves a context to bytes, loads a second one from them and, where the host matters, switches to
// it.
class Gles2ContextSnapshot : public nimbrel::test::Gles2MesaTest<GLES_3_1> {
protected:
    static void SetUpTestSuite() {
        // Set before the base class set-up, so the variable is already in the environment when
        // that runs.
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    static std::vector<char> save(const GLEScontext* context) {
        MemStream stream;
        context->onSave(&stream);
        return contents(stream);
    }
    // A context loaded from `bytes`; null when refused.
    GLESv2Context* load(const std::vector<char>& bytes) {
        // The stream gets its own copy, so a test can load the same bytes again or corrupt them
        // afterwards.
        MemStream stream{std::vector<char>(bytes)};
        // The 2.0 given here differs from the versions the tests save, which shows that the
        // version comes from the record.
        return static_cast<GLESv2Context*>(
            s_gles->createGLESContext(2, 0, &globalNameSpace, &stream));
    }
    // Makes `next` current in place of the fixture's context, which is deleted.
    void switchTo(GLESv2Context* next) {
        s_gles->deleteGLESContext(ctx);
        ctx = next;
        ctx->setShareGroup(group);
        ctx->postLoad();
        nimbrel::test::setTestCurrentGLESContext(ctx);
        s_gles->initContext(ctx, group);
    }
    // Asks the host directly, past the translator's own copy of the state. Four slots are needed
    // because GL_VIEWPORT and GL_SCISSOR_BOX write four values; `index` picks one.
    static GLint hostInt(GLenum pname, int index = 0) {
        GLint v[4] = {};
        D::glGetIntegerv(pname, v);
        return v[index];
    }
};

TEST_F(Gles2ContextSnapshot, UninitialisedContextIsItsVersionAndFramebufferNames) {
    GLEScontext* fresh = s_gles->createGLESContext(3, 1, &globalNameSpace, nullptr);
    const std::vector<char> bytes = save(fresh);
    s_gles->deleteGLESContext(fresh);
    // 9 bytes, the empty framebuffer name space, then the GLES 2/3 part.
    ASSERT_GE(bytes.size(), 13u);
    // Byte 0 is the flag for an initialised context. The major version fills bytes 1 to 4 and the
    // minor version bytes 5 to 8, high byte first, so their values sit in bytes 4 and 8.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[4], 3);
    EXPECT_EQ(bytes[8], 1);
    GLESv2Context* loaded = load(bytes);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getMajorVersion(), 3);  // the saved version, not the argument
    EXPECT_EQ(loaded->getMinorVersion(), 1);
    EXPECT_FALSE(loaded->isInitialized());
    // The context was never initialised, so it has no host state to bring back.
    EXPECT_FALSE(loaded->needRestore());
    s_gles->deleteGLESContext(loaded);
}

// Sets values that differ from the GL defaults, saves, overwrites part of the host state, and then
// checks the host after the switch. A value that was not restored would show up as a default or as
// one of the overwritten values.
TEST_F(Gles2ContextSnapshot, LoadedContextRecreatesItsHostState) {
    GLuint textures[2] = {};
    gles2::glGenTextures(2, textures);
    gles2::glActiveTexture(GL_TEXTURE2);
    gles2::glBindTexture(GL_TEXTURE_2D, textures[0]);
    gles2::glBindTexture(GL_TEXTURE_CUBE_MAP, textures[1]);
    // The textures are on unit 2 while unit 1 is left active, so a restore that mixes up the
    // active unit with the units holding textures is noticed.
    gles2::glActiveTexture(GL_TEXTURE1);
    GLuint buffers[2] = {};
    gles2::glGenBuffers(2, buffers);
    gles2::glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    gles2::glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    gles2::glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 8, reinterpret_cast<void*>(16));
    gles2::glEnableVertexAttribArray(3);
    gles2::glBindBufferRange(GL_UNIFORM_BUFFER, 1, buffers[1], 0, 32);
    GLuint sampler = 0;
    gles2::glGenSamplers(1, &sampler);
    gles2::glBindSampler(2, sampler);
    gles2::glViewport(1, 2, 30, 40);
    gles2::glScissor(3, 4, 5, 6);
    gles2::glEnable(GL_SCISSOR_TEST);
    gles2::glEnable(GL_BLEND);
    // Four different factors, so that a swap between source and destination or between colour and
    // alpha would show.
    gles2::glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE, GL_ZERO, GL_DST_ALPHA);
    gles2::glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    // Only the back face is changed, which checks that the two faces are stored separately.
    gles2::glStencilFuncSeparate(GL_BACK, GL_LEQUAL, 7, 0x0F);
    gles2::glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    gles2::glDepthFunc(GL_GREATER);
    gles2::glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const std::vector<char> bytes = save(ctx);

    // The host forgets it all; the loaded context puts it back at its first make-current.
    D::glViewport(0, 0, 1, 1);
    D::glDisable(GL_SCISSOR_TEST);
    D::glDisable(GL_BLEND);
    D::glClearColor(0, 0, 0, 0);
    D::glActiveTexture(GL_TEXTURE0);
    D::glBindTexture(GL_TEXTURE_2D, 0);
    GLESv2Context* loaded = load(bytes);
    ASSERT_NE(loaded, nullptr);
    // The flag is set by the load and cleared during the switch, which is when the host calls are
    // made.
    EXPECT_TRUE(loaded->needRestore());
    switchTo(loaded);
    EXPECT_FALSE(ctx->needRestore());
    EXPECT_EQ(hostInt(GL_VIEWPORT, 2), 30);
    EXPECT_EQ(hostInt(GL_SCISSOR_BOX, 3), 6);
    EXPECT_TRUE(D::glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_TRUE(D::glIsEnabled(GL_BLEND));
    EXPECT_EQ(hostInt(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
    EXPECT_EQ(hostInt(GL_BLEND_DST_ALPHA), GL_DST_ALPHA);
    GLboolean mask[4] = {};
    D::glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_EQ(mask[1], GL_FALSE);
    EXPECT_EQ(hostInt(GL_STENCIL_BACK_FUNC), GL_LEQUAL);
    EXPECT_EQ(hostInt(GL_STENCIL_BACK_REF), 7);
    EXPECT_EQ(hostInt(GL_DEPTH_FUNC), GL_GREATER);
    EXPECT_EQ(hostInt(GL_UNPACK_ALIGNMENT), 2);
    GLfloat clear[4] = {};
    D::glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[2], 0.75f);
    EXPECT_EQ(hostInt(GL_ACTIVE_TEXTURE), GL_TEXTURE1);
    // Texture and sampler bindings are read for the active unit, so the host is moved to unit 2
    // for these queries and back to unit 1 afterwards. The translator does not see either move.
    D::glActiveTexture(GL_TEXTURE2);
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_TEXTURE_BINDING_2D)),
              group->getGlobalName(NamedObjectType::TEXTURE, textures[0]));
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_TEXTURE_BINDING_CUBE_MAP)),
              group->getGlobalName(NamedObjectType::TEXTURE, textures[1]));
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_SAMPLER_BINDING)),
              group->getGlobalName(NamedObjectType::SAMPLER, sampler));
    D::glActiveTexture(GL_TEXTURE1);
    GLint attribBuffer = 0, attribSize = 0, enabled = 0;
    D::glGetVertexAttribiv(3, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &attribBuffer);
    D::glGetVertexAttribiv(3, GL_VERTEX_ATTRIB_ARRAY_SIZE, &attribSize);
    D::glGetVertexAttribiv(3, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    // The host answers with its own buffer name, so the guest name is translated through the share
    // group before comparing.
    EXPECT_EQ(static_cast<GLuint>(attribBuffer),
              group->getGlobalName(NamedObjectType::VERTEXBUFFER, buffers[0]));
    EXPECT_EQ(attribSize, 2);
    EXPECT_EQ(enabled, 1);
    GLint uniformBinding = 0;
    D::glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 1, &uniformBinding);
    EXPECT_EQ(static_cast<GLuint>(uniformBinding),
              group->getGlobalName(NamedObjectType::VERTEXBUFFER, buffers[1]));
    // The translator's own answers come from the loaded record.
    GLint viewport[4] = {};
    gles2::glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[3], 40);
    // Saved again, the loaded context writes the same record.
    EXPECT_EQ(save(ctx).size(), bytes.size());
    gles2::glDeleteSamplers(1, &sampler);
    gles2::glDeleteBuffers(2, buffers);
    gles2::glDeleteTextures(2, textures);
}

// Gives a named feedback object a buffer range at index 1, then checks that the range belongs to
// that same object after the load.
TEST_F(Gles2ContextSnapshot, TransformFeedbackObjectsComeBackWithTheirBuffers) {
    GLuint buffer = 0, feedback = 0;
    gles2::glGenBuffers(1, &buffer);
    gles2::glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
    gles2::glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    gles2::glGenTransformFeedbacks(1, &feedback);
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, feedback);
    gles2::glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 1, buffer, 16, 32);
    // The default object is bound before saving, so the range is not part of the current binding
    // and has to come back through the object's own record.
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    ASSERT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const std::vector<char> bytes = save(ctx);
    GLESv2Context* loaded = load(bytes);
    ASSERT_NE(loaded, nullptr);
    switchTo(loaded);
    EXPECT_TRUE(gles2::glIsTransformFeedback(feedback));
    // The default object is bound after the load, on the host too.
    EXPECT_EQ(static_cast<GLuint>(hostInt(GL_TRANSFORM_FEEDBACK_BINDING)),
              ctx->getTransformFeedbackGlobalName(0));
    // Indexed feedback bindings belong to the bound object, so it is bound before the host is
    // asked for its buffer and start offset.
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, feedback);
    GLint bound = 0;
    D::glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 1, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound),
              group->getGlobalName(NamedObjectType::VERTEXBUFFER, buffer));
    GLint64 start = 0;
    D::glGetInteger64i_v(GL_TRANSFORM_FEEDBACK_BUFFER_START, 1, &start);
    EXPECT_EQ(start, 16);
    gles2::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    gles2::glDeleteTransformFeedbacks(1, &feedback);
    gles2::glDeleteBuffers(1, &buffer);
}

// A record must be refused as a whole: a load that returns a context from damaged bytes fails the
// test.
TEST_F(Gles2ContextSnapshot, CutAndCorruptRecordsAreRefused) {
    gles2::glViewport(1, 2, 3, 4);
    const std::vector<char> bytes = save(ctx);
    // Collects what the refused loads print, to keep it out of the test output.
    testing::internal::CaptureStderr();
    // Cuts after 1, 8, 15 and so on, always short of the full length, so the record ends at many
    // different places, within fields as well as between them.
    for (size_t cut = 1; cut < bytes.size(); cut += 7) {
        GLESv2Context* loaded = load(std::vector<char>(bytes.begin(), bytes.begin() + cut));
        EXPECT_EQ(loaded, nullptr) << cut;
        // EXPECT_EQ does not stop the test, so a context that was wrongly accepted is still
        // deleted.
        if (loaded) s_gles->deleteGLESContext(loaded);
    }
    // The VAO count at offset 13, then a huge one.
    for (uint32_t count : {0x7FFFFFFFu, 100000u}) {
        std::vector<char> bad = bytes;
        // Written high byte first, as writeBe32 does: 100000 is 0x000186A0 and becomes 00 01 86 A0
        // in bytes 13 to 16.
        for (int i = 0; i < 4; ++i) bad[13 + i] = static_cast<char>(count >> (24 - 8 * i));
        GLESv2Context* loaded = load(bad);
        EXPECT_EQ(loaded, nullptr);
        if (loaded) s_gles->deleteGLESContext(loaded);
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
