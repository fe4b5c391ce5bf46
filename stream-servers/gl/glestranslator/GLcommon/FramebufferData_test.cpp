// Framebuffer and renderbuffer records without a host GL: attachment bookkeeping, their
// snapshot records (saved and corrupt), and the host calls of their restore (recorded fakes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/MemStream.h"
#include "base/StringFormat.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "tests/support/FakeHostContextTest.h"

namespace {

using nimbrel::test::FakeHostGlNames;
using tavoro::base::MemStream;
using Bytes = std::vector<unsigned char>;

// The fakes append to this one log in call order, and tests compare the whole vector, so an extra,
// missing or reordered host call fails them. Tests that make host calls before the part they check
// clear it first.
std::vector<std::string> g_calls;

// Enums are logged in hex without a prefix, so GL_FRAMEBUFFER (0x8D40) bound to host name 506
// reads "BindFramebuffer 8d40 506".
void KHRONOS_APIENTRY fakeBindFramebuffer(GLenum target, GLuint name) {
    g_calls.push_back(tavoro::base::formatString("BindFramebuffer %x %u", target, name));
}
// The two target arguments are left out of the log, so expectations cover just the attachment
// point and the host name.
void KHRONOS_APIENTRY fakeFramebufferRenderbuffer(GLenum, GLenum attachment, GLenum,
                                                  GLuint name) {
    g_calls.push_back(tavoro::base::formatString("FramebufferRenderbuffer %x %u", attachment, name));
}
void KHRONOS_APIENTRY fakeFramebufferTexture2D(GLenum, GLenum attachment, GLenum, GLuint name,
                                               GLint level) {
    g_calls.push_back(
        tavoro::base::formatString("FramebufferTexture2D %x %u %d", attachment, name, level));
}
// Logs the count alone; the buffer values are not part of any expectation on this call.
void KHRONOS_APIENTRY fakeDrawBuffers(GLsizei n, const GLenum*) {
    g_calls.push_back(tavoro::base::formatString("DrawBuffers %d", n));
}
void KHRONOS_APIENTRY fakeBindRenderbuffer(GLenum, GLuint name) {
    g_calls.push_back(tavoro::base::formatString("BindRenderbuffer %u", name));
}
void KHRONOS_APIENTRY fakeRenderbufferStorage(GLenum, GLenum format, GLsizei w, GLsizei h) {
    g_calls.push_back(tavoro::base::formatString("RenderbufferStorage %x %dx%d", format, w, h));
}

// Copies the whole stream and rewinds it afterwards, so that the same stream can still be handed
// to a loading constructor.
Bytes bytesOf(MemStream& stream) {
    Bytes out(static_cast<size_t>(stream.bufferedBytes()));
    stream.resetRead();
    stream.read(out.data(), out.size());
    stream.resetRead();
    return out;
}

class FramebufferDataTest : public nimbrel::test::FakeHostContextTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so that the recording fakes below are installed on top of
        // whatever it puts in the dispatch table.
        FakeHostContextTest::SetUp();
        GLDispatch::glBindFramebuffer = fakeBindFramebuffer;
        GLDispatch::glFramebufferRenderbuffer = fakeFramebufferRenderbuffer;
        GLDispatch::glFramebufferTexture2D = fakeFramebufferTexture2D;
        GLDispatch::glDrawBuffers = fakeDrawBuffers;
        GLDispatch::glBindRenderbuffer = fakeBindRenderbuffer;
        GLDispatch::glRenderbufferStorage = fakeRenderbufferStorage;
        // The log is a global that outlives each fixture, so calls left by an earlier test are
        // dropped here.
        g_calls.clear();
    }
};

// Depth, stencil and depth-stencil sit between colour 0 and colour 1, so colour n from 1 up has
// index n + 3: colour 1 gives 4 and colour 15 gives 18.
TEST_F(FramebufferDataTest, AttachmentPointsMapToTwentyEntries) {
    const std::pair<GLenum, int> cases[] = {
        {GL_COLOR_ATTACHMENT0, 0},      {GL_DEPTH_ATTACHMENT, 1},
        {GL_STENCIL_ATTACHMENT, 2},     {GL_DEPTH_STENCIL_ATTACHMENT, 3},
        {GL_COLOR_ATTACHMENT1, 4},      {GL_COLOR_ATTACHMENT15, 18},
        {GL_COLOR_ATTACHMENT0 + 16, 19}, {GL_BACK, 19},
    };
    for (auto [attachment, index] : cases) {
        EXPECT_EQ(FramebufferData::attachmentPointToIndex(attachment), index) << attachment;
        // Several values share index 19, here colour 16 and GL_BACK, so it has no single
        // attachment point to map back to and the inverse is checked below it.
        if (index < 19) {
            EXPECT_EQ(FramebufferData::indexToAttachmentPoint(index), attachment);
        }
    }
}

// Pins the byte layout of the snapshot record. A change in the size or order of the fields shows
// up here, where a plain round trip would still pass.
TEST_F(FramebufferDataTest, EmptyRecordIs283BytesWithRawDrawBuffers) {
    FramebufferData empty(3, 0);
    MemStream stream;
    empty.onSave(&stream, 77);
    EXPECT_EQ(stream.bufferedBytes(), 283);

    FramebufferData fb(3, 0);
    const GLenum buffers[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    fb.setDrawBuffers(2, buffers);
    MemStream withBuffers;
    fb.onSave(&withBuffers, 0);
    const Bytes bytes = bytesOf(withBuffers);
    ASSERT_EQ(bytes.size(), 283u + 8u);
    // The draw-buffer count takes the four bytes from offset 275, so the list starts at 279. Two
    // entries of four bytes end at 287, and four more bytes follow, which gives 291 in all. The
    // entries are raw memory in little-endian order: GL_COLOR_ATTACHMENT0 is 0x8CE0 and appears as
    // E0 8C 00 00.
    const Bytes raw(bytes.begin() + 279, bytes.begin() + 287);
    EXPECT_EQ(raw, (Bytes{0xE0, 0x8C, 0x00, 0x00, 0xE1, 0x8C, 0x00, 0x00}));
    EXPECT_EQ(bytes[8 + 3], 19);  // the highest attachment index
}

TEST_F(FramebufferDataTest, SettingTheSameAttachmentLeavesItClean) {
    auto rb = std::make_shared<RenderbufferData>();
    FramebufferData fb(5, 0);
    fb.setAttachment(&ctx, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 9, rb);
    EXPECT_TRUE(fb.isDirty());
    // Attaching also writes the back link into the renderbuffer record: the framebuffer's
    // context-local name, here 5, and the attachment point.
    EXPECT_EQ(rb->attachedFramebuffer, 5u);
    EXPECT_EQ(rb->attachedPoint, static_cast<GLenum>(GL_DEPTH_ATTACHMENT));
    // With a colour attachment present, validate has no reason to add an owned texture, so the
    // entries stay as set here while it clears the dirty flag.
    fb.setAttachment(&ctx, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 4, nullptr);
    fb.validate(&ctx);
    EXPECT_FALSE(fb.isDirty());
    fb.setAttachment(&ctx, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 4, nullptr);
    EXPECT_FALSE(fb.isDirty());

    GLenum target = 0;
    ObjectDataPtr object;
    EXPECT_EQ(fb.getAttachment(GL_DEPTH_ATTACHMENT, &target, &object), 9u);
    EXPECT_EQ(target, static_cast<GLenum>(GL_RENDERBUFFER));
    EXPECT_EQ(object, rb);
    // Name 0 detaches, which must also reset the back link. Otherwise the renderbuffer would still
    // claim to be attached to framebuffer 5.
    fb.setAttachment(&ctx, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0, nullptr);  // detach
    EXPECT_EQ(rb->attachedFramebuffer, 0u);
    EXPECT_EQ(fb.getAttachment(GL_DEPTH_ATTACHMENT), 0u);
}

// An owned entry holds a host texture name, which the record must delete exactly once, whether it
// is detached explicitly or still attached when the record is destroyed.
TEST_F(FramebufferDataTest, OwnedTextureIsDeletedOnDetach) {
    {
        FramebufferData fb(1, 0);
        fb.setAttachment(&ctx, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 4242, nullptr, true);
        fb.setAttachment(&ctx, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, nullptr);
        EXPECT_EQ(FakeHostGlNames::deleted("glDeleteTextures"), (std::vector<GLuint>{4242}));
        // This texture is still attached when the block ends, so its deletion can come from the
        // destructor alone. The final list also shows that 4242 was not deleted a second time.
        fb.setAttachment(&ctx, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 4343, nullptr, true);
    }
    EXPECT_EQ(FakeHostGlNames::deleted("glDeleteTextures"), (std::vector<GLuint>{4242, 4343}));
}

TEST_F(FramebufferDataTest, RecordRoundTripsAndRestoreBindsTheLookedUpName) {
    auto rb = std::make_shared<RenderbufferData>();
    FramebufferData fb(6, 0);
    fb.everBound = true;
    fb.setAttachment(&ctx, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 11, nullptr);
    fb.setAttachment(&ctx, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 12, rb);
    // An owned entry is part of the saved bytes, but its host name means nothing after a load.
    // Restore therefore makes no call for it and leaves the entry empty.
    fb.setAttachment(&ctx, GL_COLOR_ATTACHMENT2, GL_TEXTURE_2D, 900, nullptr, true);
    const GLenum buffers[] = {GL_COLOR_ATTACHMENT0};
    fb.setDrawBuffers(1, buffers);
    fb.setReadBuffer(GL_COLOR_ATTACHMENT0);
    MemStream stream;
    fb.onSave(&stream, 0);
    const Bytes saved = bytesOf(stream);

    FramebufferData loaded(&stream);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_TRUE(loaded.needRestore());
    EXPECT_EQ(loaded.getName(), 6u);
    EXPECT_EQ(loaded.getGlobalName(), 0u);
    // A loaded renderbuffer entry has its name and saved kind but no object until postLoad looks
    // the record up. Saving again after that must give the same bytes.
    loaded.postLoad([&](NamedObjectType type, uint64_t name) -> ObjectDataPtr {
        return type == NamedObjectType::RENDERBUFFER && name == 12 ? rb : nullptr;
    });
    MemStream again;
    loaded.onSave(&again, 0);
    EXPECT_EQ(bytesOf(again), saved);

    g_calls.clear();
    // The offsets make each looked-up name reveal its kind: framebuffer 6 becomes 506, texture 11
    // becomes 111 and renderbuffer 12 becomes 112. A guest name passed on unchanged, or looked up
    // as the wrong kind, would not match.
    loaded.restore(6, [](NamedObjectType type, uint64_t name) {
        return static_cast<int>(name) + (type == NamedObjectType::FRAMEBUFFER ? 500 : 100);
    });
    // The framebuffer has to be bound before anything is attached to it. Attachments then follow
    // in index order, colour 0 (8ce0) before depth (8d00), and the draw buffers come last.
    const std::vector<std::string> expected = {
        "BindFramebuffer 8d40 506", "FramebufferTexture2D 8ce0 111 0",
        "FramebufferRenderbuffer 8d00 112", "DrawBuffers 1"};
    EXPECT_EQ(g_calls, expected);  // the owned texture comes back through validate
    EXPECT_EQ(loaded.getGlobalName(), 506u);
    EXPECT_EQ(loaded.getAttachment(GL_COLOR_ATTACHMENT2), 0u);

    // The first validate on a desktop host rebinds that name, never host framebuffer 0 alone.
    g_calls.clear();
    loaded.validate(&ctx);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"BindFramebuffer 8d40 0",
                                                 "BindFramebuffer 8d40 506"}));
}

TEST_F(FramebufferDataTest, NeverBoundFramebufferIsNotRecreated) {
    FramebufferData fb(2, 0);
    MemStream stream;
    fb.onSave(&stream, 0);
    FramebufferData loaded(&stream);
    // The saved everBound flag is false, so restore makes no host call, yet it still clears the
    // pending-restore state.
    loaded.restore(2, [](NamedObjectType, uint64_t) { return 1; });
    EXPECT_TRUE(g_calls.empty());
    EXPECT_FALSE(loaded.needRestore());
}

TEST_F(FramebufferDataTest, PostLoadReplacesMissingOrForeignRecords) {
    auto rb = std::make_shared<RenderbufferData>();
    FramebufferData fb(1, 0);
    fb.setAttachment(&ctx, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 12, rb);
    fb.setAttachment(&ctx, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 13, rb);
    MemStream stream;
    fb.onSave(&stream, 0);
    FramebufferData loaded(&stream);
    auto texture = std::make_shared<TextureData>();
    ::testing::internal::CaptureStderr();
    // Renderbuffer 12 resolves to a texture record and 13 to nothing. Both entries must end up
    // with a record of the renderbuffer kind, so that code using the object finds the type it
    // expects.
    loaded.postLoad([&](NamedObjectType, uint64_t name) -> ObjectDataPtr {
        return name == 12 ? ObjectDataPtr(texture) : nullptr;  // wrong kind, then none
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("FramebufferData::postLoad: warning: bound render buffer restore failed."),
              std::string::npos);
    for (GLenum attachment : {GL_DEPTH_ATTACHMENT, GL_STENCIL_ATTACHMENT}) {
        ObjectDataPtr object;
        loaded.getAttachment(attachment, nullptr, &object);
        ASSERT_TRUE(object);
        EXPECT_EQ(object->getDataType(), RENDERBUFFER_DATA);
    }
}

// Starts from a valid record and damages one thing at a time, so each refusal has a single cause.
// The constructor reports it through loadFailed.
TEST_F(FramebufferDataTest, CorruptFramebufferRecordsAreRefused) {
    FramebufferData fb(1, 0);
    MemStream good;
    fb.onSave(&good, 0);
    const Bytes bytes = bytesOf(good);

    Bytes manyBuffers = bytes;  // draw-buffer count at offset 275
    // A first byte of 0x7F makes the count far larger than the 16 draw buffers a record may list,
    // whichever end of the number it is.
    manyBuffers[275] = 0x7F;
    // The cut at 200 of 283 bytes falls before the draw-buffer count at 275, so the data runs out
    // in the middle of the record.
    Bytes cut(bytes.begin(), bytes.begin() + 200);
    Bytes wrongTag = bytes;
    // The object kind is at the start of the record, with its low byte at offset 3. A renderbuffer
    // kind must not load as a framebuffer.
    wrongTag[3] = RENDERBUFFER_DATA;
    for (const Bytes* record : {&manyBuffers, &cut, &wrongTag}) {
        MemStream stream(MemStream::Buffer(record->begin(), record->end()));
        FramebufferData loaded(&stream);
        EXPECT_TRUE(loaded.loadFailed());
    }
}

TEST_F(FramebufferDataTest, RenderbufferRecordAndRestore) {
    RenderbufferData rb;
    rb.attachedFramebuffer = 3;
    rb.attachedPoint = GL_COLOR_ATTACHMENT0;
    rb.width = 64;
    rb.height = 32;
    rb.internalFormat = GL_RGB565;
    // A nonzero host format is what marks storage as defined; the bare record further down leaves
    // it 0 and gets no storage call.
    rb.hostInternalFormat = GL_RGB565;
    rb.samples = 4;  // not saved
    rb.everBound = true;
    MemStream stream;
    rb.onSave(&stream, 0);
    EXPECT_EQ(stream.bufferedBytes(), 32);
    RenderbufferData loaded(&stream);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_EQ(loaded.width, 64u);
    EXPECT_EQ(loaded.internalFormat, static_cast<GLenum>(GL_RGB565));
    EXPECT_EQ(loaded.samples, 0);
    EXPECT_TRUE(loaded.everBound);
    loaded.restore(8, [](NamedObjectType, uint64_t) { return 80; });
    // The host gets the looked-up name 80 rather than the local name 8, then the saved format
    // (8d62 is GL_RGB565) and size.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"BindRenderbuffer 80",
                                                 "RenderbufferStorage 8d62 64x32"}));

    // Without storage nothing but the binding; a record cut short is refused.
    RenderbufferData bare;
    MemStream bareStream;
    bare.onSave(&bareStream, 0);
    RenderbufferData bareLoaded(&bareStream);
    g_calls.clear();
    bareLoaded.restore(1, [](NamedObjectType, uint64_t) { return 10; });
    EXPECT_EQ(g_calls, (std::vector<std::string>{"BindRenderbuffer 10"}));
    Bytes cut = bytesOf(stream);
    // 20 of the record's 32 bytes are left, so loading runs out of data.
    cut.resize(20);
    MemStream cutStream(MemStream::Buffer(cut.begin(), cut.end()));
    EXPECT_TRUE(RenderbufferData(&cutStream).loadFailed());
}

TEST_F(FramebufferDataTest, SavingMarksAttachedImagesDirty) {
    FramebufferData fb(1, 0);
    fb.setAttachment(&ctx, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 21, nullptr);
    auto texture = std::make_shared<TextureData>();
    int lookups = 0;
    // Counting the lookups shows whether makeTextureDirty reached the attachments at all: a
    // framebuffer never bound is skipped before the first lookup.
    const ObjectDataLookup lookup = [&](NamedObjectType type, uint64_t name) -> ObjectDataPtr {
        ++lookups;
        return type == NamedObjectType::TEXTURE && name == 21 ? texture : nullptr;
    };
    fb.makeTextureDirty(lookup);
    EXPECT_EQ(lookups, 0);  // never bound
    fb.everBound = true;
    fb.makeTextureDirty(lookup);
    // One lookup for one attached texture: the empty entries do not cause any.
    EXPECT_EQ(lookups, 1);
}

}  // namespace
