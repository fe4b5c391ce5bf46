// Fence syncs of the GLES 2/3 translator on Mesa's GLES: the names handed out, names looked up
// only in their own share group and going with it, the per-group limit, malformed names, and
// the host-side functions on a host taken to lack sync objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "tests/support/Gles2MesaTest.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

// A sync name travels as the pointer value itself, so this cast and nameOf() undo each other and
// neither reads through the pointer. The 64-bit argument lets a test build a value wider than the
// 32-bit names the counter gives.
GLsync syncOf(uint64_t name) { return reinterpret_cast<GLsync>(static_cast<uintptr_t>(name)); }
uint64_t nameOf(GLsync sync) { return reinterpret_cast<uintptr_t>(sync); }

class Gles2Syncs : public nimbrel::test::Gles2MesaTest<GLES_3_1, 16, 16> {
protected:
    static void SetUpTestSuite() {
        // Set before the base set-up, so that the variable is already there when the host is
        // brought up; the last argument replaces a value the environment may already hold.
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        Gles2MesaTest::SetUpTestSuite();
    }
    void TearDown() override {
        // The override lasts beyond one test. TearDown also runs after a failed ASSERT, so a test
        // that stops half way cannot leave the next one on a host taken to lack sync objects.
        gles2::setHostFencesForTesting(-1);
        Gles2MesaTest::TearDown();
    }
    // Runs the call with stderr captured and thrown away, then returns the guest's error. An error
    // pending from before the call would be returned just the same, so callers start with none.
    static GLenum quietError(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        testing::internal::GetCapturedStderr();
        return gles2::glGetError();
    }
    // A second context in a share group of its own, on the same host context.
    struct OtherGroup {
        // This reference helps keep the group alive; dropOtherGroup() gives it up once the context
        // has been deleted.
        ShareGroupPtr group;
        GLESv2Context* ctx;
    };
    OtherGroup makeOtherGroup() {
        OtherGroup other{std::make_shared<ShareGroup>(&globalNameSpace, 2),
                         static_cast<GLESv2Context*>(
                             s_gles->createGLESContext(3, 0, &globalNameSpace, nullptr))};
        // The new context is made current before it is initialised and is still current on return,
        // so fences made next belong to the new group until a test switches back to ctx.
        nimbrel::test::setTestCurrentGLESContext(other.ctx);
        s_gles->initContext(other.ctx, other.group);
        return other;
    }
    // As the EGL layer does it: the context is no longer current when it goes.
    void dropOtherGroup(OtherGroup& other) {
        nimbrel::test::setTestCurrentGLESContext(ctx);
        s_gles->deleteGLESContext(other.ctx);
        other.group.reset();
    }
};

// Runs first: the counter starts at 1.
TEST_F(Gles2Syncs, NamesCountFromOneAndWrapPastTheLargest) {
    // The values 1 and 2 hold only while no fence has been made earlier in the process, hence the
    // place of this test at the top.
    const GLsync first = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    const GLsync second = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_EQ(nameOf(first), 1u);
    EXPECT_EQ(nameOf(second), 2u);

    // With the counter at 4294967295 the next fence takes that name. The one after it gets 4096,
    // so the wrap returns neither to 0, which is the null sync, nor to the lowest names.
    gles2::setNextSyncNameForTesting(UINT32_MAX);
    const GLsync last = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    const GLsync wrapped = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_EQ(nameOf(last), UINT32_MAX);
    EXPECT_EQ(nameOf(wrapped), 4096u);
    // A name still in use is passed over when the counter comes round to it again.
    gles2::setNextSyncNameForTesting(4096);
    const GLsync next = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_EQ(nameOf(next), 4097u);

    for (GLsync s : {first, second, last, wrapped, next}) {
        // The flush bit sends the fence to the host before waiting, and the timeout is one second
        // in nanoseconds. Both success values pass, as the fence may have been signalled before
        // the wait began.
        const GLenum waited = gles2::glClientWaitSync(s, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000);
        EXPECT_TRUE(waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED)
            << nameOf(s) << " " << std::hex << waited;
        gles2::glDeleteSync(s);
    }
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(gles2::liveSyncCountForTesting(), 0u);
}

TEST_F(Gles2Syncs, UnknownDeletedForeignAndMalformedNamesAreInvalid) {
    EXPECT_EQ(quietError([] { gles2::glDeleteSync(nullptr); }),
              static_cast<GLenum>(GL_NO_ERROR));

    const GLsync deleted = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    gles2::glDeleteSync(deleted);
    OtherGroup other = makeOtherGroup();
    // Made while the other group's context is current, so the name exists in the process but not
    // in the group of ctx, which is made current again below.
    const GLsync foreign = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(foreign, nullptr);
    nimbrel::test::setTestCurrentGLESContext(ctx);

    // The third value is 4294967301, whose low 32 bits are 5: a lookup that cut the name to 32
    // bits would take it for name 5. All four must fail alike.
    const uint64_t names[] = {nameOf(deleted), nameOf(foreign), (uint64_t{1} << 32) + 5,
                              0xdeadbeef};
    for (uint64_t name : names) {
        SCOPED_TRACE(name);
        const GLsync s = syncOf(name);
        EXPECT_EQ(gles2::glIsSync(s), GL_FALSE);
        EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        GLenum waited = 0;
        EXPECT_EQ(quietError([&] { waited = gles2::glClientWaitSync(s, 0, 0); }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
        EXPECT_EQ(waited, static_cast<GLenum>(GL_WAIT_FAILED));
        EXPECT_EQ(quietError([&] { gles2::glWaitSync(s, 0, GL_TIMEOUT_IGNORED); }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
        // The odd starting value shows that a refused query leaves the caller's memory alone.
        GLint value = -7;
        GLsizei length = -7;
        EXPECT_EQ(quietError([&] { gles2::glGetSynciv(s, GL_SYNC_STATUS, 1, &length, &value); }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
        EXPECT_EQ(value, -7);
        EXPECT_EQ(quietError([&] { gles2::glDeleteSync(s); }),
                  static_cast<GLenum>(GL_INVALID_VALUE));
    }
    // The foreign name is still its own group's.
    nimbrel::test::setTestCurrentGLESContext(other.ctx);
    EXPECT_EQ(gles2::glIsSync(foreign), GL_TRUE);
    GLint status = 0;
    GLsizei length = 0;
    gles2::glGetSynciv(foreign, GL_OBJECT_TYPE, 1, &length, &status);
    EXPECT_EQ(status, GL_SYNC_FENCE);
    EXPECT_EQ(length, 1);
    gles2::glDeleteSync(foreign);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    dropOtherGroup(other);
}

TEST_F(Gles2Syncs, AGroupTakesItsSyncsWithIt) {
    // Counts are compared with this base, so syncs left by another test cannot upset the result.
    const size_t before = gles2::liveSyncCountForTesting();
    OtherGroup other = makeOtherGroup();
    const GLsync a = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    const GLsync b = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gles2::liveSyncCountForTesting(), before + 2);
    dropOtherGroup(other);
    EXPECT_EQ(gles2::liveSyncCountForTesting(), before);
    EXPECT_EQ(gles2::glIsSync(a), GL_FALSE);
}

TEST_F(Gles2Syncs, LiveSyncsPerGroupAreCapped) {
    std::vector<GLsync> syncs;
    syncs.reserve(gles2::kMaxSyncsPerShareGroup);
    // Fills the group to its 65536 names. The ASSERT stops at the first refusal and prints how
    // many fences were made before it.
    for (size_t i = 0; i < gles2::kMaxSyncsPerShareGroup; ++i) {
        syncs.push_back(gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
        ASSERT_NE(syncs.back(), nullptr) << i;
    }
    // Starts as a non-null value, so the null checked below must have come from the refused call.
    GLsync refused = reinterpret_cast<GLsync>(1);
    EXPECT_EQ(quietError([&] { refused = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0); }),
              static_cast<GLenum>(GL_OUT_OF_MEMORY));
    EXPECT_EQ(refused, nullptr);
    // Another group is not held back, and a deletion makes room again.
    OtherGroup other = makeOtherGroup();
    const GLsync elsewhere = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_NE(elsewhere, nullptr);
    dropOtherGroup(other);
    // Drops the count from 65536 to 65535, which leaves room for exactly the one fence made next.
    gles2::glDeleteSync(syncs.back());
    syncs.back() = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_NE(syncs.back(), nullptr);
    for (GLsync s : syncs) gles2::glDeleteSync(s);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Gles2Syncs, WithoutHostSyncsGuestEntriesAreRefusedAndHostSlotsReportSignalled) {
    gles2::setHostFencesForTesting(0);
    GLsync guest = reinterpret_cast<GLsync>(1);
    EXPECT_EQ(quietError([&] { guest = gles2::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    EXPECT_EQ(guest, nullptr);
    EXPECT_EQ(quietError([] { gles2::glIsSync(syncOf(1)); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));

    const GLsync host = s_gles->internal_glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_EQ(host, gles2::fakeHostSync());
    EXPECT_EQ(s_gles->internal_glClientWaitSync(host, 0, 0),
              static_cast<GLenum>(GL_ALREADY_SIGNALED));
    struct Case {
        GLenum pname;
        GLsizei bufSize;
        GLint value;  // -1: nothing written
        GLsizei length;
    };
    const Case cases[] = {
        {GL_SYNC_STATUS, 1, GL_SIGNALED, 1},
        {GL_SYNC_CONDITION, 4, GL_SYNC_GPU_COMMANDS_COMPLETE, 1},
        {GL_OBJECT_TYPE, 1, GL_SYNC_FENCE, 1},
        {GL_SYNC_STATUS, 0, -1, -1},
        {GL_SYNC_FLAGS, 1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pname << " bufSize " << c.bufSize);
        GLint value = -1;
        GLsizei length = -1;
        s_gles->internal_glGetSynciv(host, c.pname, c.bufSize, &length, &value);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(length, c.length);
    }
    s_gles->internal_glDeleteSync(host);
    EXPECT_EQ(gles2::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(Gles2Syncs, HostSlotsWorkOnHostSyncs) {
    const GLsync host = s_gles->internal_glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(D::glIsSync(host), GL_TRUE);
    // Waits up to a second with the flush bit, so that the status read below can be expected to be
    // signalled.
    EXPECT_NE(s_gles->internal_glClientWaitSync(host, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000),
              static_cast<GLenum>(GL_WAIT_FAILED));
    GLint status = 0;
    s_gles->internal_glGetSynciv(host, GL_SYNC_STATUS, 1, nullptr, &status);
    EXPECT_EQ(status, GL_SIGNALED);
    s_gles->internal_glWaitSync(host, 0, GL_TIMEOUT_IGNORED);
    s_gles->internal_glDeleteSync(host);
    EXPECT_EQ(D::glIsSync(host), GL_FALSE);
    // Without a current context nothing reaches the host.
    nimbrel::test::setTestCurrentGLESContext(nullptr);
    testing::internal::CaptureStderr();
    // `host` was deleted above, so these two calls must be answered before they touch it: null for
    // the fence, GL_WAIT_FAILED for the wait, and a log line for the missing context.
    EXPECT_EQ(s_gles->internal_glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0), nullptr);
    EXPECT_EQ(s_gles->internal_glClientWaitSync(host, 0, 0),
              static_cast<GLenum>(GL_WAIT_FAILED));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("null ctx"), std::string::npos);
    nimbrel::test::setTestCurrentGLESContext(ctx);
}

}  // namespace
