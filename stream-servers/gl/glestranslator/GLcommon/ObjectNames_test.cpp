// Named objects, name spaces, share groups and the object name manager, over fake host entries
// that count the host calls made. No GL context.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/NameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "tests/support/FakeHostGlNames.h"

namespace {

using nimbrel::test::FakeHostGlNames;
using tavoro::base::MemStream;

// A record of the shader-or-program kind that reports when it is restored.
class OrderRecord : public ObjectData {
public:
    OrderRecord(ObjectDataType type, std::vector<uint64_t>* order)
        : ObjectData(type), m_order(order) {}
    // Only the tag is written, which is why a loader can rebuild the record from a single 32-bit
    // read.
    void onSave(tavoro::base::Stream* stream, unsigned int name) const override {
        ObjectData::onSave(stream, name);
    }
    void restore(uint64_t localName, const GlobalNameLookup&) override {
        markRestored();
        m_order->push_back(localName);
    }
    // The base version would name no shader kind and so fall back to PROGRAM, and restored shaders
    // would then be created as programs.
    GenNameInfo getGenNameInfo() const override {
        return getDataType() == PROGRAM_DATA ? GenNameInfo(ShaderProgramType::PROGRAM)
                                             : GenNameInfo(ShaderProgramType::VERTEX_SHADER);
    }

private:
    // Not owned: the vector must outlive the records that append to it.
    std::vector<uint64_t>* m_order;
};

// The fake host entries are in place before a test body starts and go away only after its locals
// are destroyed, so host objects that a test still holds at its end are deleted through the fakes.
// The name space is a member and therefore outlives the groups and objects made in the body.
class ObjectNamesTest : public ::testing::Test {
protected:
    void SetUp() override { FakeHostGlNames::install(); }
    void TearDown() override { FakeHostGlNames::uninstall(); }
    // A snapshot's part holding the record of one empty group.
    std::unique_ptr<MemStream> groupRecord() {
        auto stream = std::make_unique<MemStream>();
        // The temporary group is gone at the end of this statement; only its bytes remain, so its
        // id does not count as taken in a manager under test.
        ShareGroup(&globalNameSpace, 1).onSave(stream.get());
        return stream;
    }
    GlobalNameSpace globalNameSpace;
};

// Names below 10000 live in a vector that grows to twice the needed size, and names from 10000 on
// go to a sparse map. Setting 5000 needs 5001 slots and so makes 2 * 5001 = 10002.
TEST_F(ObjectNamesTest, HybridTableSplitsAtTenThousand) {
    HybridNameTable<int> table;
    table.set(5000, 7);
    EXPECT_EQ(table.denseSlots(), 10002u);
    EXPECT_EQ(*table.find(5000), 7);
    EXPECT_EQ(table.find(4999), nullptr);
    // The vector already has a slot 10000 at this point, yet the name goes to the map: the split
    // depends on the name, not on the room left.
    table.set(10000, 8);
    EXPECT_EQ(table.denseSlots(), 10002u);
    EXPECT_EQ(table.sparseCount(), 1u);
    // Plain lookups never grow the vector; lookups for change do.
    HybridNameTable<int> other;
    EXPECT_EQ(other.find(20), nullptr);
    EXPECT_EQ(other.denseSlots(), 0u);
    EXPECT_EQ(other.findForChange(20), nullptr);
    // The same growth rule as above: name 20 needs 21 slots and gets 42, although nothing was
    // stored.
    EXPECT_EQ(other.denseSlots(), 42u);
    table.remove(5000);
    EXPECT_EQ(table.find(5000), nullptr);
    // Removing empties the slot but does not shrink the vector.
    EXPECT_EQ(table.denseSlots(), 10002u);
}

TEST_F(ObjectNamesTest, GeneratedNamesStartAtOneAndSkipGuestNames) {
    NameSpace ns(NamedObjectType::VERTEXBUFFER, &globalNameSpace);
    // With the last argument false the given name is used as it is; with true the name space picks
    // one itself and the name argument does not matter.
    EXPECT_EQ(ns.genName(GenNameInfo(NamedObjectType::VERTEXBUFFER), 1, false), 1u);
    EXPECT_EQ(ns.genName(GenNameInfo(NamedObjectType::VERTEXBUFFER), 2, false), 2u);
    // The names 1 and 2 were taken by the caller, so the first generated name is 3.
    EXPECT_EQ(ns.genName(GenNameInfo(NamedObjectType::VERTEXBUFFER), 0, true), 3u);
    EXPECT_EQ(FakeHostGlNames::calls("glGenBuffers"), 3);
    // The fake host counts its names from 1000, so the third buffer made is 1002.
    EXPECT_EQ(ns.getGlobalName(3), 1002u);
    EXPECT_EQ(ns.getLocalName(1002), 3u);
    // A deleted name is not handed out again.
    ns.deleteName(3);
    EXPECT_EQ(FakeHostGlNames::deleted("glDeleteBuffers"), std::vector<GLuint>{1002});
    EXPECT_EQ(ns.genName(GenNameInfo(NamedObjectType::VERTEXBUFFER), 0, true), 4u);
    // Starts as true so that the check below proves the lookup itself wrote false.
    bool found = true;
    EXPECT_EQ(ns.getGlobalName(77, &found), 0u);
    EXPECT_FALSE(found);
    EXPECT_FALSE(ns.isObject(3));
}

TEST_F(ObjectNamesTest, EveryKindCreatesAndDeletesThroughItsEntries) {
    struct Case {
        NamedObjectType type;
        const char* gen;
        const char* del;
    } cases[] = {
        {NamedObjectType::VERTEXBUFFER, "glGenBuffers", "glDeleteBuffers"},
        {NamedObjectType::TEXTURE, "glGenTextures", "glDeleteTextures"},
        {NamedObjectType::RENDERBUFFER, "glGenRenderbuffers", "glDeleteRenderbuffers"},
        {NamedObjectType::FRAMEBUFFER, "glGenFramebuffers", "glDeleteFramebuffers"},
        {NamedObjectType::SAMPLER, "glGenSamplers", "glDeleteSamplers"},
        {NamedObjectType::QUERY, "glGenQueries", "glDeleteQueries"},
        {NamedObjectType::VERTEX_ARRAY_OBJECT, "glGenVertexArrays", "glDeleteVertexArrays"},
        {NamedObjectType::TRANSFORM_FEEDBACK, "glGenTransformFeedbacks",
         "glDeleteTransformFeedbacks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gen);
        {
            // The inner scope ends the object's life before its delete entry is counted.
            NamedObject object(GenNameInfo(c.type), &globalNameSpace);
            EXPECT_NE(object.getGlobalName(), 0u);
            EXPECT_EQ(FakeHostGlNames::calls(c.gen), 1);
        }
        EXPECT_EQ(FakeHostGlNames::calls(c.del), 1);
    }
    // Checked after the loop: what the gen entries handed out has been given back through the
    // matching delete entries.
    EXPECT_EQ(FakeHostGlNames::live(), 0);
    // NULLTYPE has no host entry to call, so the object exists but holds name 0.
    NamedObject none(GenNameInfo(NamedObjectType::NULLTYPE), &globalNameSpace);
    EXPECT_EQ(none.getGlobalName(), 0u);
}

TEST_F(ObjectNamesTest, AdoptedHostNameIsDeletedAtTheEnd) {
    // Adopting a name logs a message, which is caught here so that its text can be checked.
    testing::internal::CaptureStderr();
    {
        // The 7 is an existing host name. No gen call is made for it, but the object takes
        // ownership and deletes it in its destructor like one it had created.
        NamedObject object(GenNameInfo(NamedObjectType::TEXTURE, ShaderProgramType::PROGRAM, 7),
                           &globalNameSpace);
        EXPECT_EQ(object.getGlobalName(), 7u);
        EXPECT_EQ(FakeHostGlNames::calls("glGenTextures"), 0);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "NamedObject: global name 7 exists already\n"),
              std::string::npos);
    EXPECT_EQ(FakeHostGlNames::deleted("glDeleteTextures"), std::vector<GLuint>{7});
}

TEST_F(ObjectNamesTest, ProgramOrShaderDeletionAsksTheHost) {
    ShareGroup group(&globalNameSpace, 1);
    const uint64_t program = group.genShaderOrProgramName(ShaderProgramType::PROGRAM, 0, true);
    const uint64_t vertex = group.genShaderOrProgramName(ShaderProgramType::VERTEX_SHADER, 0, true);
    const uint64_t fragment =
        group.genShaderOrProgramName(ShaderProgramType::FRAGMENT_SHADER, 0, true);
    const uint64_t compute =
        group.genShaderOrProgramName(ShaderProgramType::COMPUTE_SHADER, 0, true);
    // The host saw three shader creations in the order of the calls above. The program is not
    // among them because it is made through an entry of its own.
    EXPECT_EQ(FakeHostGlNames::shaderKinds(),
              (std::vector<GLenum>{GL_VERTEX_SHADER, GL_FRAGMENT_SHADER, GL_COMPUTE_SHADER}));
    // The host names must be read before the deletion, since a deleted local name no longer leads
    // to one.
    const GLuint hostProgram = group.getGlobalName(NamedObjectType::SHADER_OR_PROGRAM, program);
    const GLuint hostShader = group.getGlobalName(NamedObjectType::SHADER_OR_PROGRAM, vertex);
    // Programs and shaders share one kind of name, so the kind passed here does not tell which
    // delete entry is right. The two checks below show that the right one was found for both.
    group.deleteName(NamedObjectType::SHADER_OR_PROGRAM, program);
    group.deleteName(NamedObjectType::SHADER_OR_PROGRAM, vertex);
    EXPECT_EQ(FakeHostGlNames::deleted("glDeleteProgram"), std::vector<GLuint>{hostProgram});
    EXPECT_EQ(FakeHostGlNames::deleted("glDeleteShader"), std::vector<GLuint>{hostShader});
    EXPECT_TRUE(group.isObject(NamedObjectType::SHADER_OR_PROGRAM, fragment));
    EXPECT_TRUE(group.isObject(NamedObjectType::SHADER_OR_PROGRAM, compute));
}

TEST_F(ObjectNamesTest, SharedObjectAndReverseTable) {
    NameSpace ns(NamedObjectType::TEXTURE, &globalNameSpace);
    ns.genName(GenNameInfo(NamedObjectType::TEXTURE), 5, false);
    ns.genName(GenNameInfo(NamedObjectType::TEXTURE), 6, false);
    auto image = std::make_shared<NamedObject>(GenNameInfo(NamedObjectType::TEXTURE),
                                               &globalNameSpace);
    // Names 5 and 6 now share one host texture. Their own textures lose their last owner and are
    // deleted, which gives the two delete calls counted below.
    ns.setGlobalObject(5, image);
    ns.replaceGlobalObject(6, image);
    ns.replaceGlobalObject(9, image);  // not an object: nothing happens
    EXPECT_FALSE(ns.isObject(9));
    EXPECT_EQ(FakeHostGlNames::calls("glDeleteTextures"), 2);  // the two replaced ones
    // The reverse table keeps one local name for a host name, and the later registration for 6
    // replaced the one for 5.
    EXPECT_EQ(ns.getLocalName(image->getGlobalName()), 6u);     // registered last
    ns.deleteName(5);
    // Deleting 5 clears the reverse entry even though it named 6 by then. The forward entry of 6
    // is untouched, so code must not take a reverse result of 0 as proof that the host object is
    // gone.
    EXPECT_EQ(ns.getLocalName(image->getGlobalName()), 0u);
    EXPECT_EQ(ns.getGlobalName(6), image->getGlobalName());
    // The test's own reference has to go first; then name 6 is the last owner and deleting it
    // frees the host texture.
    image.reset();
    ns.deleteName(6);
    EXPECT_EQ(FakeHostGlNames::live(), 0);
}

TEST_F(ObjectNamesTest, EmptyNameSpaceRecordRoundTrips) {
    NameSpace ns(NamedObjectType::VERTEXBUFFER, &globalNameSpace);
    ns.genName(GenNameInfo(NamedObjectType::VERTEXBUFFER), 0, true);  // a name, no data
    MemStream stream;
    ns.onSave(&stream);
    // Only names with data are recorded, so the record is just its 32-bit count of 0.
    EXPECT_EQ(stream.bufferedBytes(), 4);
    // The empty loader is enough because a count of 0 never calls it; calling an empty
    // std::function would throw.
    NameSpace loaded(NamedObjectType::VERTEXBUFFER, &globalNameSpace, &stream, {});
    EXPECT_FALSE(loaded.loadFailed());
    EXPECT_EQ(loaded.begin(), loaded.end());
}

TEST_F(ObjectNamesTest, LoadedTexturesMeetInTheGlobalNameSpace) {
    NameSpace ns(NamedObjectType::TEXTURE, &globalNameSpace);
    for (uint64_t name : {1, 2}) {
        ns.genName(GenNameInfo(NamedObjectType::TEXTURE), name, false);
        ns.setObjectData(name, std::make_shared<TextureData>());
    }
    ns.setObjectData(3, std::make_shared<TextureData>());  // data without a host name
    MemStream stream;
    ns.onSave(&stream);
    const ObjectDataLoader loader = [](NamedObjectType, uint64_t, tavoro::base::Stream* s) {
        return std::make_shared<TextureData>(s);
    };
    // The image of host texture 1000 (local name 1) was loaded already.
    auto image = std::make_shared<SaveableTexture>(&globalNameSpace, SaveableTexture::Loader());
    // The table of images is keyed by host name as it was when saved. The fake host gave local
    // names 1 and 2 the names 1000 and 1001.
    globalNameSpace.getSaveableTexture(1000) = image;
    NameSpace loaded(NamedObjectType::TEXTURE, &globalNameSpace, &stream, loader);
    ASSERT_FALSE(loaded.loadFailed());
    // The dropped entry for name 3 must still be read to its end, or the bytes of what follows
    // would be taken for something else.
    EXPECT_EQ(stream.unreadBytes(), 0);
    EXPECT_EQ(loaded.getSharedObjectData(3), nullptr);  // saved global name 0: dropped
    // One image each for host names 1000 and 1001. The entry saved with host name 0 adds none.
    EXPECT_EQ(globalNameSpace.savedTextureCount(), 2u);
    // An image already in the table is attached to the loaded record instead of being replaced by
    // a new one.
    EXPECT_EQ(std::static_pointer_cast<TextureData>(loaded.getSharedObjectData(1))
                  ->getSaveableTextureRef(),
              image);
    for (uint64_t name : {1, 2}) {
        auto texture = std::static_pointer_cast<TextureData>(loaded.getSharedObjectData(name));
        ASSERT_NE(texture, nullptr);
        EXPECT_TRUE(texture->needRestore());
        // The saved host name served only to find the image. It is cleared afterwards because the
        // new host has yet to hand out a name.
        EXPECT_EQ(texture->getGlobalName(), 0u);
        // The argument turns the local name into the saved host name: 999 + 1 = 1000 and 999 + 2 =
        // 1001.
        EXPECT_EQ(texture->getSaveableTextureRef(),
                  globalNameSpace.getSaveableTexture(999 + static_cast<unsigned>(name)));
        // Loading brings back data only; a name counts as an object once it has a host object.
        EXPECT_FALSE(loaded.isObject(name));
    }
}

TEST_F(ObjectNamesTest, CorruptNameSpaceRecordsAreRefused) {
    // Builds a buffer record whatever the bytes say, so a tag of another kind has to be refused by
    // the record's own constructor and reported upwards by the name space.
    const ObjectDataLoader loader = [](NamedObjectType, uint64_t, tavoro::base::Stream* s) {
        return std::make_shared<GLESbuffer>(s);
    };
    struct Case {
        const char* what;
        std::vector<char> bytes;
    } cases[] = {
        {"count over the cap", {char(0xFF), char(0xFF), char(0xFF), char(0xFF)}},
        {"count with no entries", {0, 0, 0, 5}},
        {"entry with a wrong tag", {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2}},
        {"buffer longer than the stream",
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 3, 0x10, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
        {"too short for the count", {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemStream stream(MemStream::Buffer(c.bytes));
        NameSpace ns(NamedObjectType::VERTEXBUFFER, &globalNameSpace, &stream, loader);
        // Refusal is reported through the flag and not by an exception, so the name space is
        // constructed in full and its owner has to ask.
        EXPECT_TRUE(ns.loadFailed());
    }
}

TEST_F(ObjectNamesTest, ProgramsAreRestoredAfterShaders) {
    std::vector<uint64_t> order;
    auto group = std::make_unique<ShareGroup>(&globalNameSpace, 1);
    // Programs have the odd names and shaders the even ones, so restoring in plain name order
    // would give 1, 2, 3, 4 and fail the checks below. No names were generated, so the host has
    // created nothing yet.
    group->setObjectData(NamedObjectType::SHADER_OR_PROGRAM, 1,
                         std::make_shared<OrderRecord>(PROGRAM_DATA, &order));
    group->setObjectData(NamedObjectType::SHADER_OR_PROGRAM, 2,
                         std::make_shared<OrderRecord>(SHADER_DATA, &order));
    group->setObjectData(NamedObjectType::SHADER_OR_PROGRAM, 3,
                         std::make_shared<OrderRecord>(PROGRAM_DATA, &order));
    group->setObjectData(NamedObjectType::SHADER_OR_PROGRAM, 4,
                         std::make_shared<OrderRecord>(SHADER_DATA, &order));
    MemStream stream;
    group->onSave(&stream);
    const ObjectDataLoader loader = [&order](NamedObjectType, uint64_t, tavoro::base::Stream* s) {
        // The loader consumes the tag itself because this record has no load constructor. The
        // records are therefore not marked as waiting for a restore; the flag checked below is the
        // group's own.
        return std::make_shared<OrderRecord>(static_cast<ObjectDataType>(s->readBe32()), &order);
    };
    ShareGroup loaded(&globalNameSpace, 1, &stream, loader);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_TRUE(loaded.needRestore());
    loaded.postLoadRestore();
    loaded.postLoadRestore();  // the flag makes the first call do the work
    EXPECT_FALSE(loaded.needRestore());
    ASSERT_EQ(order.size(), 4u);
    // The order within a kind is left open. What matters is that both shaders come before both
    // programs.
    EXPECT_TRUE((order[0] == 2 || order[0] == 4) && (order[1] == 2 || order[1] == 4));
    EXPECT_TRUE((order[2] == 1 || order[2] == 3) && (order[3] == 1 || order[3] == 3));
    // Two of each also shows that the second postLoadRestore created nothing, since it would have
    // doubled the counts.
    EXPECT_EQ(FakeHostGlNames::calls("glCreateShader"), 2);
    EXPECT_EQ(FakeHostGlNames::calls("glCreateProgram"), 2);
    for (uint64_t name : {1, 2, 3, 4}) {
        EXPECT_NE(loaded.getGlobalName(NamedObjectType::SHADER_OR_PROGRAM, name), 0u);
    }
}

TEST_F(ObjectNamesTest, BindingANeverGeneratedBufferCreatesIt) {
    ShareGroup group(&globalNameSpace, 1);
    // A plain lookup of an unknown name yields 0 and does not create it; only the bind below does.
    EXPECT_EQ(group.getGlobalName(NamedObjectType::VERTEXBUFFER, 42), 0u);
    const unsigned int host = group.ensureObjectOnBind(NamedObjectType::VERTEXBUFFER, 42);
    EXPECT_NE(host, 0u);
    EXPECT_EQ(group.getGlobalName(NamedObjectType::VERTEXBUFFER, 42), host);
    // The bind also made a record for the name and marked it as bound, so later calls find data
    // for a buffer the guest never generated.
    auto buffer = std::static_pointer_cast<GLESbuffer>(
        group.getSharedObjectData(NamedObjectType::VERTEXBUFFER, 42));
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(buffer->wasEverBound());
    // A generated name with its record is marked on its first bind only.
    group.genName(NamedObjectType::VERTEXBUFFER, 7, false);
    auto seven = std::make_shared<GLESbuffer>();
    group.setObjectData(NamedObjectType::VERTEXBUFFER, 7, seven);
    EXPECT_EQ(group.ensureObjectOnBind(NamedObjectType::VERTEXBUFFER, 7),
              group.getGlobalName(NamedObjectType::VERTEXBUFFER, 7));
    EXPECT_TRUE(seven->wasEverBound());
    // One call came from binding 42 and one from generating 7. Binding 7 reused the host buffer it
    // already had.
    EXPECT_EQ(FakeHostGlNames::calls("glGenBuffers"), 2);
    // The value 12 lies beyond the last kind, 9. Such a kind must give an empty result and not
    // index past the ten name spaces.
    EXPECT_EQ(group.getGlobalName(static_cast<NamedObjectType>(12), 42), 0u);
    EXPECT_EQ(group.getObjectData(static_cast<NamedObjectType>(12), 42), nullptr);
}

TEST_F(ObjectNamesTest, GroupRecordIsWrittenOncePerSnapshot) {
    ShareGroup group(&globalNameSpace, 1);
    MemStream stream;
    group.preSave(&globalNameSpace);
    group.onSave(&stream);
    // Ten kinds with a 32-bit count of 0 each: 10 * 4 = 40 bytes.
    EXPECT_EQ(stream.bufferedBytes(), 40);  // ten empty name space records
    // Several contexts can hold the same group and each may ask it to save, so a repeated call
    // within one snapshot must add nothing.
    group.onSave(&stream);
    EXPECT_EQ(stream.bufferedBytes(), 40);
    // Ends the snapshot and lets the group write again: 40 + 40 = 80 bytes.
    group.postSave(&stream);
    group.onSave(&stream);  // the next snapshot
    EXPECT_EQ(stream.bufferedBytes(), 80);
}

// A group no context is registered with any more, but that is still held, keeps its id also
// against an id asked for by name (a snapshot's): the newcomer gets a fresh id, and the
// contexts of the snapshot asking for the same id after it join the newcomer.
TEST_F(ObjectNamesTest, ExplicitIdOfALiveRetiredGroupIsNotReused) {
    ObjectNameManager manager(&globalNameSpace);
    // Id 0 asks for a fresh id. The shared pointer kept here is what holds the group alive after
    // its context is removed.
    ShareGroupPtr held = manager.attachOrCreateShareGroup(10, 0, nullptr, {});
    ASSERT_EQ(held->getId(), 1u);
    manager.deleteShareGroup(10);
    // Marks where a new load begins, which separates groups made by this load from those that
    // lived before.
    manager.beginSnapshotLoad();
    auto snapshot = groupRecord();
    testing::internal::CaptureStderr();
    ShareGroupPtr loaded = manager.attachOrCreateShareGroup(20, 1, snapshot.get(), {});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("share group id 1 is taken"),
              std::string::npos);
    EXPECT_NE(loaded, held);
    EXPECT_NE(loaded->getId(), held->getId());
    // Id 1 now leads to the newcomer for this load, although the newcomer's own id is a different
    // one. Nothing is read from the stream, whose record has been used up.
    EXPECT_EQ(manager.attachOrCreateShareGroup(21, 1, snapshot.get(), {}), loaded);
    EXPECT_NE(manager.createShareGroup(22, 0, nullptr, {})->getId(), held->getId());
    // Once the old group is gone its id may be asked for again.
    held.reset();
    // The newcomer is released as well, so that neither earlier group is left when id 1 is asked
    // for again.
    manager.deleteShareGroup(20);
    manager.deleteShareGroup(21);
    loaded.reset();
    manager.beginSnapshotLoad();
    // The temporary stream lives to the end of the full expression, so its raw pointer stays valid
    // during the call.
    EXPECT_EQ(manager.attachOrCreateShareGroup(30, 1, groupRecord().get(), {})->getId(), 1u);
}

// After a save, image-backed renderbuffers mark their images stale: drawing into them later
// changes the image the next save must read back.
TEST_F(ObjectNamesTest, PostSaveMarksImageBackedRenderbuffersDirty) {
    ShareGroup group(&globalNameSpace, 1);
    auto image = std::make_shared<SaveableTexture>(&globalNameSpace, [](SaveableTexture*) {});
    auto renderbuffer = std::make_shared<RenderbufferData>();
    renderbuffer->eglImageSaveable = image;
    group.setObjectData(NamedObjectType::RENDERBUFFER, 4, renderbuffer);
    // A renderbuffer without an image: postSave has to pass over its null pointer.
    group.setObjectData(NamedObjectType::RENDERBUFFER, 5, std::make_shared<RenderbufferData>());
    // The image must start out clean, or the check after postSave would prove nothing.
    ASSERT_FALSE(image->isDirty());
    MemStream stream;
    group.preSave(&globalNameSpace);
    group.onSave(&stream);
    // Still clean after the write, which shows that the marking belongs to postSave and does not
    // disturb the save itself.
    EXPECT_FALSE(image->isDirty());
    group.postSave(&stream);
    EXPECT_TRUE(image->isDirty());
}

TEST_F(ObjectNamesTest, ShareGroupIdsFollowTheRegistrations) {
    ObjectNameManager manager(&globalNameSpace);
    EXPECT_EQ(manager.getGlobalContext(), 0u);
    EXPECT_EQ(manager.createShareGroup(10, 0, nullptr, {})->getId(), 1u);
    EXPECT_EQ(manager.createShareGroup(11, 0, nullptr, {})->getId(), 2u);
    EXPECT_EQ(manager.createShareGroup(12, 0, nullptr, {})->getId(), 3u);
    // Context 10 is registered already, so its existing group comes back and the counter does not
    // move.
    EXPECT_EQ(manager.createShareGroup(10, 0, nullptr, {})->getId(), 1u);  // already there

    ObjectNameManager loading(&globalNameSpace);
    EXPECT_EQ(loading.attachOrCreateShareGroup(20, 2, nullptr, {})->getId(), 2u);
    // Id 2 was claimed by name, so the fresh ids go 1 and then 3, passing over it.
    EXPECT_EQ(loading.attachOrCreateShareGroup(21, 0, nullptr, {})->getId(), 1u);
    EXPECT_EQ(loading.attachOrCreateShareGroup(22, 0, nullptr, {})->getId(), 3u);
    // A context with the id of an existing group shares its names.
    ShareGroupPtr shared = loading.attachOrCreateShareGroup(23, 2, nullptr, {});
    EXPECT_EQ(shared, loading.getShareGroup(20));
    // There is no context 99 to share with. The result is null, and context 24 stays unregistered.
    EXPECT_EQ(loading.attachShareGroup(24, 99), nullptr);
    EXPECT_EQ(loading.getShareGroup(24), nullptr);
}

// A context of a snapshot joins only the groups that the same load made: a group that lived
// before (the renderer's own, or one an earlier load made) neither takes it in nor leaves the
// group record in the stream unread, whatever id it has or an earlier load redirected.
TEST_F(ObjectNamesTest, ASnapshotsContextJoinsOnlyGroupsOfTheSameLoad) {
    ObjectNameManager manager(&globalNameSpace);
    ShareGroupPtr own = manager.createShareGroup(10, 0, nullptr, {});
    ASSERT_EQ(own->getId(), 1u);

    std::vector<ShareGroupPtr> loads;
    // Both rounds ask for id 1, which the renderer's own group holds. The second round also meets
    // the redirection left by the first. The context keys are 20 and 21, then 22 and 23.
    for (uint64_t load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        manager.beginSnapshotLoad();
        auto stream = groupRecord();
        // A marker right behind the group record. If the group were joined without reading its
        // record, the next read would return the record's first word, 0, and not the marker.
        stream->writeBe32(0x5EED);
        testing::internal::CaptureStderr();
        ShareGroupPtr loaded = manager.attachOrCreateShareGroup(20 + 2 * load, 1, stream.get(), {});
        testing::internal::GetCapturedStderr();
        ASSERT_NE(loaded, nullptr);
        EXPECT_NE(loaded, own);
        for (const ShareGroupPtr& earlier : loads) EXPECT_NE(loaded, earlier);
        EXPECT_EQ(stream->readBe32(), 0x5EEDu);
        // Another context of the same snapshot asking for the same id shares the loaded group
        // and reads nothing.
        stream->writeBe32(0xF00D);
        EXPECT_EQ(manager.attachOrCreateShareGroup(21 + 2 * load, 1, stream.get(), {}), loaded);
        EXPECT_EQ(stream->readBe32(), 0xF00Du);
        // Keeps the group alive into the next round, so a mix-up with an earlier load's group
        // would show.
        loads.push_back(loaded);
    }
    // Without a snapshot an id names the living group, whatever a load redirected.
    EXPECT_EQ(manager.attachOrCreateShareGroup(30, 1, nullptr, {}), own);
}

TEST_F(ObjectNamesTest, IdOfALiveGroupIsNeverHandedOutAgain) {
    ObjectNameManager manager(&globalNameSpace);
    ShareGroupPtr first = manager.createShareGroup(10, 0, nullptr, {});
    // The second argument names a context, not a group id: context 11 joins the group that context
    // 10 is registered with.
    ASSERT_EQ(manager.attachShareGroup(11, 10), first);
    manager.deleteShareGroup(10);
    // The other context still uses group 1: a new group must not get its id.
    EXPECT_EQ(manager.createShareGroup(12, 0, nullptr, {})->getId(), 2u);
    // An explicit id without a stream finds the living group, even though the context that created
    // it is gone.
    EXPECT_EQ(manager.attachOrCreateShareGroup(13, 1, nullptr, {}), first);
    manager.deleteShareGroup(11);
    manager.deleteShareGroup(13);
    // No context is registered with group 1, but someone still holds it.
    EXPECT_EQ(manager.createShareGroup(14, 0, nullptr, {})->getId(), 3u);
    first.reset();
    ShareGroupPtr reused = manager.createShareGroup(15, 0, nullptr, {});
    // Group 1 is gone by now, yet a fresh id does not fall back to 1. Only a caller that asks for
    // an id by number can get a freed one.
    EXPECT_EQ(reused->getId(), 4u);  // the counter only moves on
    manager.deleteShareGroup(99);    // unknown key: nothing happens
}

TEST_F(ObjectNamesTest, FourThreadsShareOneGroup) {
    auto group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    // Failures are counted in an atomic and checked once after the join, which keeps the gtest
    // assertions on the main thread.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint64_t> mine;
            for (int i = 0; i < kRounds; ++i) {
                const uint64_t name = group->genName(NamedObjectType::VERTEXBUFFER, 0, true);
                group->setObjectData(NamedObjectType::VERTEXBUFFER, name,
                                     std::make_shared<GLESbuffer>());
                const unsigned int host = group->getGlobalName(NamedObjectType::VERTEXBUFFER, name);
                // The host name must lead back to the same local name while other threads add and
                // remove theirs. A name shared by two threads or a half-finished entry would show
                // up here.
                if (host == 0 ||
                    group->getLocalName(NamedObjectType::VERTEXBUFFER, host) != name) {
                    ++mismatches;
                }
                mine.push_back(name);
                // Deletes the name just made in about a third of the rounds, so deletions run
                // alongside creations. Thread 1 does so at i = 1, 4, 7 and so on.
                if (i % 3 == t % 3) {
                    group->deleteName(NamedObjectType::VERTEXBUFFER, mine.back());
                    mine.pop_back();
                }
                // One fixed name per thread, bound again in each round. Only the first bind makes
                // a host buffer.
                group->ensureObjectOnBind(NamedObjectType::VERTEXBUFFER, 100000 + t);
            }
            // The names kept must have survived the other threads' deletions; they are removed
            // here, so that only the bound names remain.
            for (uint64_t name : mine) {
                if (!group->isObject(NamedObjectType::VERTEXBUFFER, name)) ++mismatches;
                group->deleteName(NamedObjectType::VERTEXBUFFER, name);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // 4 * 500 generated buffers and 4 bound ones make 2004 calls. A higher number would mean that
    // a repeated bind created a second buffer.
    EXPECT_EQ(FakeHostGlNames::calls("glGenBuffers"), kThreads * kRounds + kThreads);
    EXPECT_EQ(FakeHostGlNames::live(), kThreads);  // the four bound names
    // Dropping the last reference to the group deletes the host buffers of the names still in it.
    group.reset();
    EXPECT_EQ(FakeHostGlNames::live(), 0);
}

}  // namespace
