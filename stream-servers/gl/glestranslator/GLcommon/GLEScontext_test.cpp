// The context base without a host GL: defaults, recorders, shadow queries, buffer bindings,
// vertex array objects and the conversion of guest vertex arrays (fake host object names).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "tests/support/FakeHostContextTest.h"
#include "tests/support/TestGLEScontext.h"

namespace {

using nimbrel::test::TestGLEScontext;

// The fixture sets small, known limits so that tests can step just past them, then lets the base
// build ctx, the share group and the name space on fake host names.
class GLEScontextTest : public nimbrel::test::FakeHostContextTest {
protected:
    void SetUp() override {
        GLSupport& caps = GLEScontext::capsOfKind(GLEScontext::CapsKind::Gles2);
        // The capability record is static and outlives a test, so it is reset before the limits
        // are written.
        caps = GLSupport{};
        caps.maxVertexAttribs = 16;
        caps.maxVertexAttribBindings = 16;
        // Four uniform bindings make 3 the last valid index and 4 the first refused one.
        caps.maxUniformBufferBindings = 4;
        caps.maxAtomicCounterBufferBindings = 2;
        caps.maxShaderStorageBufferBindings = 2;
        caps.maxTransformFeedbackSeparateAttribs = 4;
        caps.maxTexSize = 4096;
        caps.maxDrawBuffers = 4;
        // Gives ctx one blend record per draw buffer, four here, instead of a single shared one.
        caps.drawBuffersIndexed = true;
        // Comes last because ctx is initialised in there and sizes its tables from the limits
        // above.
        FakeHostContextTest::SetUp();
    }

    // A bound buffer of `bytes` bytes holding `data`.
    GLESbuffer* makeBuffer(GLuint name, const void* data, size_t bytes) {
        // The buffer stays bound to GL_ARRAY_BUFFER on return, and later calls of setBufferSubData
        // and setVertexAttribPointer in the tests depend on it.
        ctx.bindBuffer(GL_ARRAY_BUFFER, name);
        EXPECT_TRUE(ctx.setBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), data,
                                      bytes, GL_STATIC_DRAW));
        // The raw pointer owns nothing; it is good as long as the share group keeps the record
        // under this name.
        return ctx.getBufferObj(name).get();
    }
};

TEST_F(GLEScontextTest, FreshContextHoldsTheDefaults) {
    // Neither init nor setShareGroup is called, so the values come from construction alone.
    TestGLEScontext fresh;
    EXPECT_FALSE(fresh.isInitialized());
    EXPECT_FALSE(fresh.needRestore());
    EXPECT_EQ(fresh.getMajorVersion(), 2);
    EXPECT_FALSE(fresh.isEnabled(GL_BLEND));
    EXPECT_FALSE(fresh.isEnabled(GL_DEPTH_TEST));
    EXPECT_EQ(fresh.getDepthFunc(), static_cast<GLenum>(GL_LESS));
    EXPECT_EQ(fresh.getFrontFace(), static_cast<GLenum>(GL_CCW));
    EXPECT_EQ(fresh.getCullFace(), static_cast<GLenum>(GL_BACK));
    EXPECT_EQ(fresh.getDepthMask(), GL_TRUE);
    EXPECT_FLOAT_EQ(fresh.getLineWidth(), 1.0f);
    EXPECT_FLOAT_EQ(fresh.getClearDepth(), 1.0f);
    EXPECT_FLOAT_EQ(fresh.sampleCoverageValue(), 1.0f);
    EXPECT_FLOAT_EQ(fresh.depthRangeNear(), 0.0f);
    EXPECT_FLOAT_EQ(fresh.depthRangeFar(), 1.0f);
    EXPECT_EQ(fresh.getHint(GL_GENERATE_MIPMAP_HINT), static_cast<GLenum>(GL_DONT_CARE));
    // The default framebuffer is a framebuffer object on the host, so its buffers are named by a
    // colour attachment and not by GL_BACK.
    EXPECT_EQ(fresh.getDefaultFBODrawBuffer(), static_cast<GLenum>(GL_COLOR_ATTACHMENT0));
    EXPECT_EQ(fresh.getDefaultFBOReadBuffer(), static_cast<GLenum>(GL_COLOR_ATTACHMENT0));
    // The front record is asked for with false and the back one with true; both start with the
    // same values and with all 32 mask bits set.
    for (bool back : {false, true}) {
        const StencilState& s = fresh.getStencilState(back);
        EXPECT_EQ(s.func, static_cast<GLenum>(GL_ALWAYS));
        EXPECT_EQ(s.ref, 0);
        EXPECT_EQ(s.valueMask, 0xFFFFFFFFu);
        EXPECT_EQ(s.writeMask, 0xFFFFFFFFu);
        EXPECT_EQ(s.sfail, static_cast<GLenum>(GL_KEEP));
        EXPECT_EQ(s.dpfail, static_cast<GLenum>(GL_KEEP));
        EXPECT_EQ(s.dppass, static_cast<GLenum>(GL_KEEP));
    }
    EXPECT_EQ(fresh.getError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScontextTest, InitSizesTablesFromTheCapabilities) {
    // The fixture's base has already run init on ctx, and it built the extension string exactly
    // once.
    EXPECT_EQ(ctx.extensionStringCalls, 1);
    EXPECT_EQ(ctx.getTextureUnitCount(), 8);
    // Follows maxUniformBufferBindings from SetUp.
    EXPECT_EQ(ctx.indexedUniformCount(), 4u);
    ASSERT_EQ(ctx.getBlendStates().size(), 4u);  // one per draw buffer
    // The last record is looked at, to show that the defaults reach the whole table and not just
    // its first entry.
    const BlendState& b = ctx.getBlendStates()[3];
    EXPECT_FALSE(b.enable);
    EXPECT_EQ(b.equationRgb, static_cast<GLenum>(GL_FUNC_ADD));
    EXPECT_EQ(b.srcRgb, static_cast<GLenum>(GL_ONE));
    EXPECT_EQ(b.dstAlpha, static_cast<GLenum>(GL_ZERO));
    EXPECT_TRUE(b.colorMask[0] && b.colorMask[3]);

    // A context loaded from a snapshot keeps its state: init does nothing.
    TestGLEScontext loaded;
    // With the flag set beforehand init returns early: no extension string is built and the
    // texture unit table stays empty.
    loaded.markInitialized();
    loaded.init();
    EXPECT_EQ(loaded.extensionStringCalls, 0);
    EXPECT_EQ(loaded.getTextureUnitCount(), 0);
}

TEST_F(GLEScontextTest, RecordersFollowFacesAndIgnoreOutOfRangeIndices) {
    // Both faces get 0x0F and then the front alone 0x3, so the back must still hold 0x0F
    // afterwards.
    ctx.setStencilMaskSeparate(GL_FRONT_AND_BACK, 0x0F);
    ctx.setStencilMaskSeparate(GL_FRONT, 0x3);
    ctx.setStencilFuncSeparate(GL_BACK, GL_EQUAL, 7, 0xFF);
    ctx.setStencilOpSeparate(GL_NONE, GL_ZERO, GL_ZERO, GL_ZERO);  // no such face
    EXPECT_EQ(ctx.getStencilState(false).writeMask, 0x3u);
    EXPECT_EQ(ctx.getStencilState(true).writeMask, 0x0Fu);
    EXPECT_EQ(ctx.getStencilState(true).func, static_cast<GLenum>(GL_EQUAL));
    EXPECT_EQ(ctx.getStencilState(false).func, static_cast<GLenum>(GL_ALWAYS));
    EXPECT_EQ(ctx.getStencilState(false).sfail, static_cast<GLenum>(GL_KEEP));

    // A copy rather than a reference, since it has to keep the old values for the comparison.
    const std::vector<BlendState> before = ctx.getBlendStates();
    // One past the last record, index 4 in a table of four.
    const GLuint count = static_cast<GLuint>(before.size());
    ctx.setBlendFuncSeparatei(count, GL_SRC_ALPHA, GL_ONE, GL_ONE, GL_ONE);
    ctx.setBlendEquationSeparatei(count, GL_MAX, GL_MAX);
    ctx.setColorMaski(count, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    ctx.setEnablei(GL_BLEND, count, true);
    // Compares the bytes of the whole table, so a stray write to any record, not just the nearest
    // one, is noticed.
    EXPECT_EQ(std::memcmp(before.data(), ctx.getBlendStates().data(),
                          before.size() * sizeof(BlendState)),
              0);

    ctx.setBlendFuncSeparatei(1, GL_SRC_ALPHA, GL_ONE, GL_ZERO, GL_ONE);
    ctx.setEnablei(GL_BLEND, 1, true);
    EXPECT_EQ(ctx.getBlendStates()[1].srcRgb, static_cast<GLenum>(GL_SRC_ALPHA));
    EXPECT_EQ(ctx.getBlendStates()[0].srcRgb, static_cast<GLenum>(GL_ONE));
    EXPECT_FALSE(ctx.isEnabled(GL_BLEND));  // answered from record 0
    // The setters without an index write all records, including record 1, which was changed on its
    // own above.
    ctx.setEnable(GL_BLEND, true);
    ctx.setColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    for (const BlendState& b : ctx.getBlendStates()) {
        EXPECT_TRUE(b.enable);
        EXPECT_FALSE(b.colorMask[1]);
    }

    // The later error replaces the earlier one. This differs from glGetError, where the first
    // error stays until it is read.
    ctx.setError(GL_INVALID_ENUM);
    ctx.setError(GL_INVALID_VALUE);
    EXPECT_EQ(ctx.getError(), static_cast<GLenum>(GL_INVALID_VALUE));
    EXPECT_EQ(ctx.getError(), static_cast<GLenum>(GL_INVALID_VALUE));  // not cleared
}

TEST_F(GLEScontextTest, TextureEnablesAndShadowQueries) {
    // Texture enables belong to the active unit, so the enable below is looked up again under
    // GL_TEXTURE3.
    ctx.setActiveTexture(GL_TEXTURE3);
    ctx.setEnable(GL_TEXTURE_2D, true);
    EXPECT_TRUE(ctx.isEnabled(GL_TEXTURE_2D));
    EXPECT_TRUE(ctx.isTextureUnitEnabled(GL_TEXTURE3));
    ctx.setEnable(GL_TEXTURE_2D, false);
    EXPECT_FALSE(ctx.isEnabled(GL_TEXTURE_2D));
    ctx.setEnable(GL_TEXTURE_CUBE_MAP, true);
    EXPECT_TRUE(ctx.isEnabled(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z));  // faces answer the cube map
    ctx.setEnable(GL_DEPTH_TEST, true);
    EXPECT_TRUE(ctx.isEnabled(GL_DEPTH_TEST));

    GLint value = 0;
    // A shadow query returns true when the context could answer from its own state, and false with
    // the output unchanged when it could not.
    ASSERT_TRUE(ctx.glGetIntegerv(GL_ACTIVE_TEXTURE, &value));
    EXPECT_EQ(value, GL_TEXTURE3);
    GLfixed fixed = 0;
    ASSERT_TRUE(ctx.glGetFixedv(GL_ACTIVE_TEXTURE, &fixed));
    // An integer becomes 16.16 by a shift of 16 bits: 0x84C3 turns into 0x84C30000. That is beyond
    // the positive range of a signed 32-bit value, hence the unsigned comparison.
    EXPECT_EQ(static_cast<uint32_t>(fixed), static_cast<uint32_t>(GL_TEXTURE3) * 65536u);
    GLboolean flag = GL_FALSE;
    ASSERT_TRUE(ctx.glGetBooleanv(GL_ACTIVE_TEXTURE, &flag));
    EXPECT_EQ(flag, GL_TRUE);
    ASSERT_TRUE(ctx.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value));
    EXPECT_EQ(value, 4096);
    // Binding through one face binds the cube map as a whole. It goes to the active unit 3, so
    // unit 0 still answers 0.
    ctx.setBoundTexture(GL_TEXTURE_CUBE_MAP_POSITIVE_X, 9);
    ASSERT_TRUE(ctx.glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &value));
    EXPECT_EQ(value, 9);
    EXPECT_EQ(ctx.getBoundTextureOfUnit(GL_TEXTURE0, GL_TEXTURE_CUBE_MAP), 0u);

    GLint untouched = 1234;
    // The depth function is recorded and has its own getter, but this query does not answer for
    // it.
    EXPECT_FALSE(ctx.glGetIntegerv(GL_DEPTH_FUNC, &untouched));
    EXPECT_EQ(untouched, 1234);
    GLfloat f = 5.0f;
    EXPECT_FALSE(ctx.glGetFloatv(GL_DEPTH_FUNC, &f));
    EXPECT_EQ(f, 5.0f);

    // A unit beyond the table, which the entry points refuse, reads and writes nothing.
    ctx.setActiveTexture(GL_TEXTURE0 + 100);
    ctx.setBoundTexture(GL_TEXTURE_2D, 5);
    // The unit table has eight entries, so the binding made for unit 100 was dropped and the
    // getter falls back to 0.
    EXPECT_EQ(ctx.getBoundTexture(GL_TEXTURE_2D), 0u);
    // The highest unit used is tracked from the raw index, even when no table entry exists for it.
    EXPECT_EQ(ctx.getMaxUsedTextureUnit(), 100u);
}

TEST_F(GLEScontextTest, DefaultTextureKeys) {
    // Texture 0 is a different default texture for each target, so its key is 2^32 plus the
    // target's index: 1 for cube maps and 5 for buffer textures. Guest names are 32 bits wide and
    // cannot reach these keys; name 7 is simply key 7.
    EXPECT_EQ(ctx.getTextureLocalName(GL_TEXTURE_CUBE_MAP_POSITIVE_Y, 0), 0x100000001ull);
    EXPECT_EQ(ctx.getTextureLocalName(GL_TEXTURE_2D, 7), 7ull);
    EXPECT_EQ(GLEScontext::textureTargetToDefaultKey(GL_TEXTURE_BUFFER), 0x100000005ull);
    EXPECT_EQ(GLEScontext::textureTargetToIndex(0x8514), 0);
    EXPECT_EQ(GLEScontext::textureTargetToIndex(GL_TEXTURE_2D_MULTISAMPLE), 4);
}

// A context keeps the buffer and texture records it looked up last; another context of the
// group that deletes, re-creates or replaces them makes it look them up again, and a record it
// still holds stays usable after the other context deleted the name.
TEST_F(GLEScontextTest, RecordsLookedUpAgainAfterAnotherContextChangesTheNames) {
    // Shares names and records with ctx through the group, but has its own bindings and its own
    // remembered lookups.
    TestGLEScontext other{&globalNameSpace};
    other.setShareGroup(group);
    other.init();
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    const GLuint firstHost = ctx.bindBuffer(GL_ARRAY_BUFFER, 7);
    ASSERT_TRUE(ctx.setBufferData(GL_ARRAY_BUFFER, 8, bytes, 8, GL_STATIC_DRAW));
    // This lookup makes ctx remember the record, which is the state the following steps must
    // invalidate.
    GLESbuffer* first = ctx.bufferRecord(7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(other.bufferRecord(7), first);

    // Deleted elsewhere: this context's record stays valid, but the name is gone.
    GLESbufferPtr held = ctx.getBufferObj(7);
    // The temporary array lives until the end of the full expression, so its data pointer is valid
    // throughout the call.
    other.deleteBuffers(1, std::array<GLuint, 1>{7}.data());
    // The shared pointer keeps the deleted record and its 8 bytes alive; a raw pointer from
    // bufferRecord would give no such hold.
    EXPECT_EQ(held->getSize(), 8u);
    EXPECT_EQ(ctx.bufferRecord(7), nullptr);
    // ctx has bound nothing else since, but without a record behind name 7 the write has no target
    // and is refused.
    EXPECT_FALSE(ctx.setBufferSubData(GL_ARRAY_BUFFER, 0, 4, bytes, 4));

    // Made again elsewhere by a bind: a new record and host name, never the old ones.
    const GLuint secondHost = other.bindBuffer(GL_ARRAY_BUFFER, 7);
    ASSERT_TRUE(other.setBufferData(GL_ARRAY_BUFFER, 4, bytes, 4, GL_STATIC_DRAW));
    EXPECT_NE(secondHost, firstHost);
    // Binding again in ctx has to give the new host name and not the one it saw first.
    EXPECT_EQ(ctx.bindBuffer(GL_ARRAY_BUFFER, 7), secondHost);
    GLESbuffer* second = ctx.bufferRecord(7);
    ASSERT_NE(second, nullptr);
    // The comparison of addresses means something because held still occupies the old one, so the
    // new record cannot have been placed there.
    EXPECT_NE(second, held.get());
    EXPECT_EQ(second->getSize(), 4u);
    // 8 bytes from offset 0 would have fitted the old buffer; the new one holds 4, which the next
    // line fills exactly.
    EXPECT_FALSE(ctx.setBufferSubData(GL_ARRAY_BUFFER, 0, 8, bytes, 8));  // past the new size
    EXPECT_TRUE(ctx.setBufferSubData(GL_ARRAY_BUFFER, 0, 4, bytes, 4));

    // A record put in the name's place elsewhere is the one found.
    auto replacement = std::make_shared<GLESbuffer>();
    // Put into the group directly, without a bind or a call on either context, so ctx has to
    // notice the change through the group.
    group->setObjectData(NamedObjectType::VERTEXBUFFER, 7, replacement);
    EXPECT_EQ(ctx.bufferRecord(7), replacement.get());

    // Textures alike.
    auto texture = std::make_shared<TextureData>();
    group->genName(NamedObjectType::TEXTURE, 3, false);
    group->setObjectData(NamedObjectType::TEXTURE, 3, texture);
    EXPECT_EQ(ctx.textureRecord(3), texture.get());
    group->deleteName(NamedObjectType::TEXTURE, 3);
    // The record itself is still alive through the local pointer; what must disappear is the
    // answer for name 3.
    EXPECT_EQ(ctx.textureRecord(3), nullptr);

    // Another share group: nothing of the old one is answered.
    auto fresh = std::make_shared<ShareGroup>(&globalNameSpace, 2);
    // The new group has no name 7, so an answer here could only be the record remembered from the
    // old group.
    ctx.setShareGroup(fresh);
    EXPECT_EQ(ctx.bufferRecord(7), nullptr);
    // The fixture's own group is put back before teardown, and the second context lets go of it.
    ctx.setShareGroup(group);
    other.setShareGroup(nullptr);
}

// The framebuffer looked up last is kept; deleting, re-making or giving it another record
// answers the new state at once.
TEST_F(GLEScontextTest, FramebufferNamesAnswerTheirCurrentState) {
    const GLuint name = ctx.genFramebufferName(0, true);
    const GLuint firstHost = ctx.getFramebufferGlobalName(name);
    ASSERT_NE(firstHost, 0u);
    // A generated name has a host name at once, but no record until setFramebufferData supplies
    // one.
    EXPECT_EQ(ctx.getFramebufferData(name), nullptr);
    auto first = std::make_shared<FramebufferData>(name, firstHost);
    ctx.setFramebufferData(name, first);
    EXPECT_EQ(ctx.getFramebufferData(name), first.get());

    ctx.deleteFramebufferName(name);
    // The lookups above made this framebuffer the remembered one, so the delete has to drop that
    // memory along with the name.
    EXPECT_EQ(ctx.getFramebufferGlobalName(name), 0u);
    EXPECT_EQ(ctx.getFramebufferData(name), nullptr);

    // Takes the same name again, this time given by the caller instead of chosen by the context.
    ctx.genFramebufferName(name, false);
    const GLuint secondHost = ctx.getFramebufferGlobalName(name);
    EXPECT_NE(secondHost, 0u);
    EXPECT_NE(secondHost, firstHost);
    // The first record still exists in this test, but it belongs to the deleted framebuffer and
    // must not come back with the name.
    EXPECT_EQ(ctx.getFramebufferData(name), nullptr);
    auto second = std::make_shared<FramebufferData>(name, secondHost);
    ctx.setFramebufferData(name, second);
    EXPECT_EQ(ctx.getFramebufferData(name), second.get());
    EXPECT_EQ(ctx.getFramebufferGlobalName(0), 0u);
}

TEST_F(GLEScontextTest, BuffersBindPerTargetAndElementBuffersPerVao) {
    EXPECT_NE(ctx.bindBuffer(GL_ELEMENT_ARRAY_BUFFER, 5), 0u);  // the host name
    EXPECT_EQ(ctx.getBoundBuffer(GL_ELEMENT_ARRAY_BUFFER), 5u);
    EXPECT_EQ(ctx.getBoundBuffer(GL_ARRAY_BUFFER), 0u);
    ctx.addVertexArrayObject(2);
    // The element buffer binding is part of the vertex array object, so switching to the new one
    // shows 0, and switching back later shows 5 again.
    ASSERT_TRUE(ctx.setVertexArrayObject(2));
    EXPECT_EQ(ctx.getBoundBuffer(GL_ELEMENT_ARRAY_BUFFER), 0u);
    ctx.bindBuffer(GL_ELEMENT_ARRAY_BUFFER, 7);
    ASSERT_TRUE(ctx.setVertexArrayObject(0));
    EXPECT_EQ(ctx.getBoundBuffer(GL_ELEMENT_ARRAY_BUFFER), 5u);
    // An unknown name is refused and the current object stays as it was.
    EXPECT_FALSE(ctx.setVertexArrayObject(3));
    EXPECT_EQ(ctx.getVertexArrayObject(), 0u);

    ctx.bindBuffer(0x1234, 7);  // not a buffer target: the array buffer binding
    EXPECT_EQ(ctx.getBoundBuffer(GL_ARRAY_BUFFER), 7u);
    ctx.bindBuffer(GL_UNIFORM_BUFFER, 7);
    // Index 1 gets a range with a non-zero offset of 16, so the reset after the unbind can be seen
    // in the offset as well as in the name.
    ctx.bindIndexedBufferRange(GL_UNIFORM_BUFFER, 1, 7, 16, 32);
    ctx.bindIndexedBuffer(GL_UNIFORM_BUFFER, 0, 7);

    // Outside the list nothing is bound, and the getter answers 0.
    ctx.bindIndexedBufferRange(GL_UNIFORM_BUFFER, 4, 7, 0, 4);
    // The limit of 4 from SetUp makes index 4 the first one outside, and the refused bind leaves
    // its neighbours alone.
    EXPECT_EQ(ctx.getIndexedBuffer(GL_UNIFORM_BUFFER, 4), 0u);
    EXPECT_EQ(ctx.getIndexedBuffer(GL_UNIFORM_BUFFER, 1), 7u);

    // Buffer 7 is now deleted: the current VAO and the context forget it, VAO 2 keeps it.
    ctx.unbindBuffer(7);
    EXPECT_EQ(ctx.getBoundBuffer(GL_ARRAY_BUFFER), 0u);
    EXPECT_EQ(ctx.getBoundBuffer(GL_UNIFORM_BUFFER), 0u);
    EXPECT_EQ(ctx.getIndexedBuffer(GL_UNIFORM_BUFFER, 1), 0u);
    EXPECT_EQ(ctx.indexedUniform(1).offset, 0);
    // Object 0 was current during the unbind, so the one made current here was not searched and
    // keeps its reference to the deleted name.
    ASSERT_TRUE(ctx.setVertexArrayObject(2));
    EXPECT_EQ(ctx.getBoundBuffer(GL_ELEMENT_ARRAY_BUFFER), 7u);
}

TEST_F(GLEScontextTest, BindBaseTakesTheWholeBufferAndUnbindKeepsTheDivisor) {
    const std::vector<uint8_t> bytes(48, 1);
    makeBuffer(3, bytes.data(), bytes.size());
    // No range is passed, so offset 0 and size 48 are worked out from the buffer's record, which
    // must have its data by then.
    ctx.bindIndexedBuffer(GL_UNIFORM_BUFFER, 0, 3);
    const BufferBinding& b = ctx.indexedUniform(0);
    EXPECT_EQ(b.buffer, 3u);
    EXPECT_EQ(b.offset, 0);
    EXPECT_EQ(b.size, 48);
    EXPECT_EQ(b.stride, 0);
    EXPECT_TRUE(b.isBindBase);

    // For this target the indexed binding goes into the current vertex array object, with a stride
    // of 12 as the last argument.
    ctx.bindIndexedBufferRange(GL_ARRAY_BUFFER, 2, 3, 8, 16, 12);  // a vertex-buffer binding
    // Written straight into the record, since the test needs a divisor that did not come with the
    // buffer.
    ctx.currentVao()->bindingState[2].divisor = 5;
    ctx.unbindBuffer(3);
    const BufferBinding& v = ctx.currentVao()->bindingState[2];
    EXPECT_EQ(v.buffer, 0u);
    EXPECT_EQ(v.stride, 0);
    // The divisor belongs to the binding point and not to the buffer, so it survives while name
    // and stride are cleared.
    EXPECT_EQ(v.divisor, 5u);
    EXPECT_FALSE(ctx.indexedUniform(0).isBindBase);
}

TEST_F(GLEScontextTest, VaoRemovalAndEverBound) {
    ctx.addVertexArrayObject(4);
    EXPECT_FALSE(ctx.isVAO(4));  // added, never bound
    // Making an object current does not by itself count as a bind; markVertexArrayBound sets that
    // mark on the current object.
    ASSERT_TRUE(ctx.setVertexArrayObject(4));
    ctx.markVertexArrayBound();
    EXPECT_TRUE(ctx.isVAO(4));
    // The removed object is the current one, so the context has to fall back to object 0 and not
    // point at a record that is gone.
    ctx.removeVertexArrayObject(4);
    EXPECT_EQ(ctx.getVertexArrayObject(), 0u);
    EXPECT_FALSE(ctx.setVertexArrayObject(4));
    // Object 0 is the default and cannot be removed: it can still be made current afterwards.
    ctx.removeVertexArrayObject(0);
    EXPECT_TRUE(ctx.setVertexArrayObject(0));
}

TEST_F(GLEScontextTest, AttribPointerNeedsOneWholeElementInTheBuffer) {
    const std::vector<uint8_t> bytes(16, 0);
    GLESbuffer* buffer = makeBuffer(1, bytes.data(), bytes.size());
    struct Case {
        uintptr_t offset;
        GLenum type;
        bool accepted;
    };
    // Four components need 4 bytes as GL_UNSIGNED_BYTE, 8 as GL_SHORT and 16 as GL_FLOAT, and
    // offset plus that size may reach 16 but not pass it. So bytes fit at 12 (12 + 4 = 16) but not
    // at 13, shorts at 8 but not at 10, and floats at 0 alone.
    const Case cases[] = {
        {12, GL_UNSIGNED_BYTE, true}, {13, GL_UNSIGNED_BYTE, false}, {16, GL_UNSIGNED_BYTE, false},
        {0, GL_FLOAT, true},          {12, GL_FLOAT, false},         {8, GL_SHORT, true},
        {10, GL_SHORT, false},
    };
    for (const Case& c : cases) {
        // makeBuffer left the buffer bound, so the pointer argument is read as an offset into it.
        const GLvoid* result = ctx.setVertexAttribPointer(
            3, 4, c.type, 0, reinterpret_cast<const GLvoid*>(c.offset), 0);
        EXPECT_EQ(result != nullptr, c.accepted) << "offset " << c.offset << " type " << c.type;
        if (result) {
            // The result points into the buffer's copy kept by the context, at the offset asked
            // for.
            EXPECT_EQ(result, buffer->getData() + c.offset);
        }
    }

    ::testing::internal::CaptureStderr();
    // The offset is 2^32, one more than 32 bits can hold. It is cut to 0 with a warning, and the
    // call then succeeds as for offset 0.
    const GLvoid* wrapped = ctx.setVertexAttribPointer(
        0, 4, GL_UNSIGNED_BYTE, 0, reinterpret_cast<const GLvoid*>(uintptr_t(0x100000000)), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("CinDRA:WARNING: bad generic pointer"),
              std::string::npos);
    EXPECT_EQ(wrapped, buffer->getData());
    EXPECT_EQ(ctx.getVertexAttribPointer(0)->getBufferOffset(), 0u);

    // A record the VAO does not have.
    EXPECT_EQ(ctx.setVertexAttribPointer(99, 4, GL_FLOAT, 0, nullptr, 0), nullptr);
    // With no array buffer bound the same argument is an address in client memory, and it is
    // handed back unchanged.
    ctx.bindBuffer(GL_ARRAY_BUFFER, 0);
    const float client[4] = {};
    EXPECT_EQ(ctx.setVertexAttribPointer(2, 4, GL_FLOAT, 0, client, sizeof(client)), client);
    ctx.setVertexAttribEnabled(2, true);
    EXPECT_TRUE(ctx.isVertexAttribEnabled(2));
    // Recorded as a client array; the conversions have separate functions for this kind and for
    // buffers.
    EXPECT_EQ(ctx.getVertexAttribPointer(2)->getAttribType(), GLESpointer::ARRAY);
}

TEST_F(GLEScontextTest, FindMaxIndexReadsByType) {
    // The highest 16-bit value counts as an ordinary index here and is not skipped as a restart
    // marker.
    const uint16_t shorts[] = {5, 65535, 2};
    EXPECT_EQ(GLEScontext::findMaxIndex(3, GL_UNSIGNED_SHORT, shorts), 65535u);
    // Without any indices the answer is 0, the same as for a list that holds just index 0.
    EXPECT_EQ(GLEScontext::findMaxIndex(0, GL_UNSIGNED_SHORT, shorts), 0u);
    const uint8_t bytes[] = {3, 200, 7};
    EXPECT_EQ(GLEScontext::findMaxIndex(3, GL_UNSIGNED_BYTE, bytes), 200u);
    const uint32_t ints[] = {1, 0xFFFFFFFF};
    EXPECT_EQ(GLEScontext::findMaxIndex(2, GL_UNSIGNED_INT, ints), 0xFFFFFFFFu);
}

// A client array record of `size` components of `type` over `data`.
GLESpointer clientArray(GLint size, GLenum type, GLsizei stride, const void* data,
                        size_t bytes) {
    GLESpointer p;
    // The byte count is the bound that conversions check reads against, so it must be the real
    // size of the data.
    p.setArray(size, type, stride, data, static_cast<GLsizei>(bytes));
    return p;
}

TEST_F(GLEScontextTest, FixedAndByteClientArraysConvert) {
    // These are 16.16 values, so the number is the integer divided by 65536: 0x00018000 is 98304 /
    // 65536 = 1.5. The last one is just below 32768, and a float rounds it up to exactly that.
    const int32_t fixed[] = {0x00018000, static_cast<int32_t>(0xFFFF0000), 0x00010000,
                             0,          0x00004000,                      0x7FFFFFFF};
    GLESpointer p = clientArray(3, GL_FIXED, 0, fixed, sizeof(fixed));
    GLESConversionArrays arrays;
    ASSERT_TRUE(ctx.convertFixedArrayDirect(arrays, 0, 2, 0, &p));
    GLESConversionArrays::ArrayData& out = arrays.getCurrentArray();
    EXPECT_EQ(out.type, static_cast<GLenum>(GL_FLOAT));
    // The converted values are packed without gaps, whatever the stride of the source.
    EXPECT_EQ(out.stride, 0u);
    EXPECT_TRUE(out.allocated);
    ASSERT_EQ(out.floats.size(), 6u);
    const float expected[] = {1.5f, -1.0f, 1.0f, 0.0f, 0.25f, 32768.0f};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(out.floats[i], expected[i]) << i;

    // Bytes are widened to shorts with their values unchanged, so -128 stays -128 and is not
    // scaled.
    const int8_t bytes[] = {-3, 127, -128, 0};
    GLESpointer b = clientArray(2, GL_BYTE, 0, bytes, sizeof(bytes));
    // Moves on to a fresh slot; without it the second conversion would land in the slot of the
    // first.
    arrays.next();
    ASSERT_TRUE(ctx.convertFixedArrayDirect(arrays, 0, 2, 1, &b));
    const GLESConversionArrays::ArrayData& shorts = arrays.getCurrentArray();
    EXPECT_EQ(shorts.type, static_cast<GLenum>(GL_SHORT));
    EXPECT_EQ(shorts.shorts, (std::vector<GLshort>{-3, 127, -128, 0}));

    // With first > 0 element k comes from element first + k; nothing past the data is read.
    GLESConversionArrays later;
    ASSERT_TRUE(ctx.convertFixedArrayDirect(later, 1, 1, 0, &p));
    // Element 1 is 0, 0.25 and nearly 32768, and it is written from the start of the result. The
    // fourth float has no source component behind it.
    ASSERT_EQ(later.getCurrentArray().floats.size(), 4u);
    EXPECT_FLOAT_EQ(later.getCurrentArray().floats[0], 0.0f);
    EXPECT_FLOAT_EQ(later.getCurrentArray().floats[1], 0.25f);
    EXPECT_FLOAT_EQ(later.getCurrentArray().floats[3], 0.0f);  // beyond the data: left zero
}

TEST_F(GLEScontextTest, IndexedConversionWritesOnlyReferencedElements) {
    const int32_t fixed[] = {0x00010000, 0x00020000, 0x00030000, 0x00040000,
                             0x00050000, 0x00060000};
    GLESpointer p = clientArray(2, GL_FIXED, 0, fixed, sizeof(fixed));
    // The highest index is 2, so the result has room for three elements, six floats. Elements keep
    // their places, which lets the guest's indices address the converted array unchanged.
    const uint8_t indices[] = {2, 0};
    GLESConversionArrays arrays;
    ASSERT_TRUE(ctx.convertFixedArrayIndirect(arrays, 2, GL_UNSIGNED_BYTE, indices, 0, &p));
    const std::vector<GLfloat>& out = arrays.getCurrentArray().floats;
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out, (std::vector<GLfloat>{1, 2, 0, 0, 5, 6}));  // element 1 untouched
}

TEST_F(GLEScontextTest, ConversionsRefuseReadsOutsideTheArray) {
    const int32_t fixed[6] = {};
    // 24 bytes hold three elements of 8 bytes, so 0 to 2 are the valid indices.
    GLESpointer p = clientArray(2, GL_FIXED, 0, fixed, sizeof(fixed));  // three elements
    // The same memory with a declared size of 0, from which not even one element may be read.
    GLESpointer noSize = clientArray(2, GL_FIXED, 0, fixed, 0);
    const uint32_t past[] = {0, 3};
    const uint32_t huge[] = {0xFFFFFFFF};
    const uint16_t shorts[] = {65535};
    GLESConversionArrays arrays;
    EXPECT_FALSE(ctx.convertFixedArrayDirect(arrays, -1, 2, 0, &p));
    // Elements 2 and 3 are asked for, and 3 does not exist.
    EXPECT_FALSE(ctx.convertFixedArrayDirect(arrays, 2, 2, 0, &p));
    // Adding first and count in a signed 32-bit int would overflow, so the bound has to be checked
    // without relying on that sum.
    EXPECT_FALSE(ctx.convertFixedArrayDirect(arrays, 0x7FFFFFFF, 1, 0, &p));
    EXPECT_FALSE(ctx.convertFixedArrayDirect(arrays, 0, 1, 0, &noSize));
    EXPECT_FALSE(ctx.convertFixedArrayIndirect(arrays, 2, GL_UNSIGNED_INT, past, 0, &p));
    // One more than this index is 0 in 32 bits; an element count worked out that way would look
    // empty and pass.
    EXPECT_FALSE(ctx.convertFixedArrayIndirect(arrays, 1, GL_UNSIGNED_INT, huge, 0, &p));
    EXPECT_FALSE(ctx.convertFixedArrayIndirect(arrays, 1, GL_UNSIGNED_SHORT, shorts, 0, &p));
    // A negative count is refused before any index is read.
    EXPECT_FALSE(ctx.convertFixedArrayIndirect(arrays, -1, GL_UNSIGNED_SHORT, shorts, 0, &p));
    EXPECT_TRUE(ctx.convertFixedArrayDirect(arrays, 1, 2, 0, &p));  // elements 1 and 2 fit

    // Buffer-backed: 4 elements of 2 components at offset 8 of a 40-byte buffer.
    std::vector<int32_t> contents(10, 0x00010000);
    // The return value is kept to read the buffer's bytes at the end and see that the refused
    // calls left them alone.
    GLESbuffer* buffer = makeBuffer(1, contents.data(), contents.size() * 4);
    GLESpointer b;
    // From byte 8 there are 32 bytes left, which is four elements of 8 bytes, so index 4 is the
    // first one outside.
    b.setBuffer(2, GL_FIXED, 0, ctx.getBufferObj(1), 1, 8);
    EXPECT_FALSE(ctx.convertFixedBufferDirect(arrays, -1, 1, 0, &b));
    // First 1 and count 4 would end after element 4, one element too far, although a count of 4
    // from 0 would fit.
    EXPECT_FALSE(ctx.convertFixedBufferDirect(arrays, 1, 4, 0, &b));
    const uint32_t beyond[] = {4};
    EXPECT_FALSE(ctx.convertFixedBufferIndirect(arrays, 1, GL_UNSIGNED_INT, beyond, 0, &b));
    EXPECT_FALSE(ctx.convertFixedBufferIndirect(arrays, 1, GL_UNSIGNED_INT, huge, 0, &b));
    // Nothing was converted by the refused draws.
    int32_t first;
    std::memcpy(&first, buffer->getData() + 8, 4);
    EXPECT_EQ(first, 0x00010000);
}

TEST_F(GLEScontextTest, BufferBackedFixedArrayIsConvertedOnce) {
    std::vector<int32_t> contents = {0x00018000, 0x00020000, 0x00030000, 0x00040000};
    GLESbuffer* buffer = makeBuffer(1, contents.data(), contents.size() * 4);
    GLESpointer p;
    p.setBuffer(2, GL_FIXED, 0, ctx.getBufferObj(1), 1, 0);
    // Asks for the converted copy on every call instead of keeping a pointer to it, and copies the
    // bytes out so that reading them as a float is well defined.
    auto floatAt = [buffer](int i) {
        float f;
        std::memcpy(&f, buffer->getConvertedData() + i * 4, 4);
        return f;
    };
    // Each round uses new GLESConversionArrays, so what is remembered from the first draw can only
    // be in the buffer.
    for (int draw = 0; draw < 2; ++draw) {
        GLESConversionArrays arrays;
        ASSERT_TRUE(ctx.convertFixedBufferDirect(arrays, 0, 2, 0, &p));
        // Converted into the buffer's converted copy; the shadow keeps the guest's bytes.
        EXPECT_EQ(arrays.getCurrentData(), buffer->getConvertedData());
        int32_t raw;
        std::memcpy(&raw, buffer->getData(), 4);
        EXPECT_EQ(raw, 0x00018000);
        EXPECT_EQ(arrays.getCurrentArray().type, static_cast<GLenum>(GL_FLOAT));
        // The data lies in the buffer's converted copy, so the arrays object has nothing of its
        // own to free.
        EXPECT_FALSE(arrays.getCurrentArray().allocated);
        // A second conversion would read the floats as 16.16 values.
        EXPECT_FLOAT_EQ(floatAt(0), 1.5f) << "draw " << draw;
        EXPECT_FLOAT_EQ(floatAt(3), 4.0f) << "draw " << draw;
    }
    // New contents for element 1 only: that element is converted again, element 0 is not.
    const int32_t update[] = {0x00050000, 0x00060000};
    // Bytes 8 to 15 are exactly element 1, whose new values are 5 and 6 in 16.16.
    ASSERT_TRUE(ctx.setBufferSubData(GL_ARRAY_BUFFER, 8, 8, update, sizeof(update)));
    // Element 1 is named twice, and the repeat must not convert it a second time.
    const uint16_t indices[] = {1, 0, 1};
    GLESConversionArrays arrays;
    ASSERT_TRUE(ctx.convertFixedBufferIndirect(arrays, 3, GL_UNSIGNED_SHORT, indices, 0, &p));
    EXPECT_FLOAT_EQ(floatAt(0), 1.5f);
    EXPECT_FLOAT_EQ(floatAt(2), 5.0f);
    EXPECT_FLOAT_EQ(floatAt(3), 6.0f);
}

TEST_F(GLEScontextTest, BufferRangesBecomeElementIndices) {
    GLESpointer p;
    p.setBuffer(2, GL_FIXED, 12, nullptr, 1, 4);  // 8-byte elements, 12 apart, from byte 4
    RangeList ranges;
    ranges.add(Range(4, 8));   // element 0
    ranges.add(Range(28, 8));  // element 2
    ranges.add(Range(16, 4));  // part of element 1: the whole element
    ranges.add(Range(12, 4));  // the gap between elements 0 and 1: nothing
    // Once sorted, 4 to 12, 12 to 16 and 16 to 20 touch, so merging gives one run from 4 to 20
    // beside 28 to 36. The first run crosses the gap and ends inside element 1, and must still
    // give indices 0 and 1 without an extra one for the gap.
    ranges.coalesce();
    std::vector<GLuint> out;
    // The return value is the number of indices, and the list itself goes to out.
    EXPECT_EQ(GLEScontext::bufferRangesToIndices(ranges, &p, out), 3);
    EXPECT_EQ(out, (std::vector<GLuint>{0, 1, 2}));
}

// An update may cover part of an element, while conversion works on whole ones. The test checks
// that the untouched components of that element are converted again from the guest's bytes and not
// from floats made earlier.
TEST_F(GLEScontextTest, PartialElementUpdatesConvertWholeElementsOnce) {
    // Two elements of three GL_FIXED components, tightly packed; then one update per case.
    struct Case {
        const char* what;
        int offset;
        std::vector<uint8_t> bytes;
    };
    // Gives the value's bytes in the machine's own order, the order in which the buffer is read
    // back.
    auto fixedBytes = [](int32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    // Component n starts at byte 4n, and element 1 at byte 12. On a little-endian machine the two
    // bytes at 14 are the upper half of component 3, which goes from 4.0 to 2.0. The four bytes at
    // 10 change the upper half of component 2 in element 0 and the lower half of component 3 in
    // element 1, so both elements need a new conversion.
    const Case cases[] = {
        {"one component of element 0", 4, fixedBytes(0x00070000)},
        {"half a component of element 1", 14, {0x02, 0x00}},
        {"across the element boundary", 10, fixedBytes(0x00080000)},
        {"the whole buffer", 0, std::vector<uint8_t>(24, 0x01)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The test's own copy of what the guest wrote, set up anew for every case so that cases do
        // not build on each other.
        std::vector<int32_t> guest = {0x00010000, 0x00020000, 0x00030000,
                                      0x00040000, 0x00050000, 0x00060000};
        // Uses name 1 in every case, so new data must also discard what was converted for the case
        // before.
        makeBuffer(1, guest.data(), guest.size() * 4);
        GLESpointer p;
        p.setBuffer(3, GL_FIXED, 0, ctx.getBufferObj(1), 1, 0);
        // Makes its arrays object anew per call and returns a copy of the six floats, as the
        // object is gone when the lambda returns.
        auto draw = [&] {
            GLESConversionArrays arrays;
            EXPECT_TRUE(ctx.convertFixedBufferDirect(arrays, 0, 2, 0, &p));
            std::vector<float> out(6);
            std::memcpy(out.data(), arrays.getCurrentData(), 24);
            return out;
        };
        // Converts both elements first, so that the update hits data already marked as converted.
        draw();
        ASSERT_TRUE(ctx.setBufferSubData(GL_ARRAY_BUFFER, c.offset,
                                         static_cast<GLsizeiptr>(c.bytes.size()),
                                         c.bytes.data(), c.bytes.size()));
        // The same bytes go into the test's copy, from which the expected values are computed
        // without using the converter.
        std::memcpy(reinterpret_cast<uint8_t*>(guest.data()) + c.offset, c.bytes.data(),
                    c.bytes.size());
        // Drawn twice: converted once, from the guest's bytes.
        for (int again = 0; again < 2; ++again) {
            const std::vector<float> out = draw();
            for (int i = 0; i < 6; ++i) {
                EXPECT_FLOAT_EQ(out[i], static_cast<float>(guest[i]) / 65536.0f)
                    << "component " << i << ", draw " << again;
            }
        }
    }
}

TEST_F(GLEScontextTest, EmptyDrawsConvertNothingAndConversionsAreCapped) {
    const int32_t fixed[6] = {};
    GLESpointer p = clientArray(3, GL_FIXED, 0, fixed, sizeof(fixed));
    GLESConversionArrays arrays;
    // First is 2^24, far outside the two elements, but with a count of 0 nothing is read, so the
    // call succeeds and allocates nothing.
    ASSERT_TRUE(ctx.convertFixedArrayDirect(arrays, 1 << 24, 0, 0, &p));
    EXPECT_TRUE(arrays.getCurrentArray().floats.empty());

    GLESConversionArrays capped;
    // One value above the cap is refused for both source types that need new storage, GL_FIXED and
    // GL_BYTE.
    EXPECT_FALSE(capped.allocArr(GLESConversionArrays::kMaxValues + 1, GL_FIXED));
    EXPECT_FALSE(capped.allocArr(GLESConversionArrays::kMaxValues + 1, GL_BYTE));
    // GL_FLOAT needs no conversion, so the cap does not apply and the call reports success with an
    // empty result.
    EXPECT_TRUE(capped.allocArr(GLESConversionArrays::kMaxValues + 1, GL_FLOAT));  // nothing made
    EXPECT_TRUE(capped.getCurrentArray().floats.empty());
}

}  // namespace
