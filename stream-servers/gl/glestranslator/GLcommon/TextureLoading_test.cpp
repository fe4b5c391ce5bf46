// The global name space's saved-texture list and the background texture loader, over the
// in-memory texture saver and loader and stand-in auxiliary-context and restore functions (no
// host GL: the loader only asks for each texture to be restored).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLBackgroundLoader.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"
#include "tests/support/MemTextureSnapshotIo.h"

namespace {

using nimbrel::test::MemTextureLoader;
using nimbrel::test::MemTextureSaver;
using nimbrel::test::TextureFiles;
using tavoro::base::MemStream;

// What the stand-in functions saw.
struct Calls {
    std::mutex lock;
    std::vector<SaveableTexture*> restored;
    std::atomic<int> creates{0};
    std::atomic<int> binds{0};
    std::atomic<int> unbinds{0};
    std::atomic<bool> createWorks{true};
    std::atomic<bool> bindWorks{true};
    std::function<void()> duringRestore;  // run on the loader thread inside each restore
};
Calls* s_calls = nullptr;

void restoreTexture(SaveableTexture* texture) {
    {
        std::lock_guard<std::mutex> guard(s_calls->lock);
        s_calls->restored.push_back(texture);
    }
    if (s_calls->duringRestore) s_calls->duringRestore();
}
bool createAndBind(void** context, void** surface) {
    ++s_calls->creates;
    if (!s_calls->createWorks) return false;
    static int token;
    *context = &token;
    *surface = &token;
    return true;
}
bool bind(void*, void*) {
    ++s_calls->binds;
    return s_calls->bindWorks;
}
bool unbind() {
    ++s_calls->unbinds;
    return true;
}

std::vector<char> nameList(std::initializer_list<uint32_t> names) {
    MemStream stream;
    stream.writeBe32(static_cast<uint32_t>(names.size()));
    for (uint32_t name : names) stream.writeBe32(name);
    std::vector<char> bytes(static_cast<size_t>(stream.bufferedBytes()));
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

SaveableTexture* createTexture(GlobalNameSpace* ns, std::function<void(SaveableTexture*)> load) {
    return new SaveableTexture(ns, std::move(load));
}

class TextureLoading : public testing::Test {
protected:
    void SetUp() override {
        s_calls = &calls;
        egl.createAndBindAuxiliaryContext = createAndBind;
        egl.bindAuxiliaryContext = bind;
        egl.unbindAuxiliaryContext = unbind;
        gles.restoreTexture = restoreTexture;
        files = std::make_shared<TextureFiles>();
        loader = std::make_shared<MemTextureLoader>(files);
    }
    void TearDown() override {
        loader.reset();
        names.reset();
        s_calls = nullptr;
    }
    // A name space loaded from a list of names, its loader thread prepared, not started.
    void load(std::initializer_list<uint32_t> list) {
        names = std::make_unique<GlobalNameSpace>();
        names->setIfaces(&egl, &gles);
        MemStream stream{nameList(list)};
        ASSERT_TRUE(names->onLoad(&stream, loader, createTexture));
    }
    size_t restoredCount() {
        std::lock_guard<std::mutex> guard(calls.lock);
        return calls.restored.size();
    }

    Calls calls;
    EGLiface egl;
    GLESiface gles;
    std::shared_ptr<TextureFiles> files;
    std::shared_ptr<MemTextureLoader> loader;
    std::unique_ptr<GlobalNameSpace> names;
};

TEST_F(TextureLoading, LoaderRestoresEveryTextureUnaskedThenUnbinds) {
    load({5, 6, 7, 6});
    EXPECT_EQ(names->savedTextureCount(), 3u);
    SaveableTexture* six = names->getSaveableTexture(6).get();
    names->postLoad();
    std::shared_ptr<tavoro::base::InterruptibleThread> thread = loader->takeThread();
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->wait());
    EXPECT_EQ(restoredCount(), 3u);
    EXPECT_EQ(std::count(calls.restored.begin(), calls.restored.end(), six), 1);
    EXPECT_EQ(calls.unbinds.load(), 1);
    EXPECT_EQ(names->savedTextureCount(), 0u);
    // A second load binds the auxiliary context of the first again.
    const int creates = calls.creates;
    load({8});
    names->postLoad();
    loader->takeThread()->wait();
    EXPECT_EQ(calls.creates.load(), creates);
    EXPECT_GE(calls.binds.load(), 1);
    // When it is gone, a new one is made.
    calls.bindWorks = false;
    load({9});
    testing::internal::CaptureStdout();
    names->postLoad();
    loader->takeThread()->wait();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("auxiliary context gone"),
              std::string::npos);
    EXPECT_EQ(calls.creates.load(), creates + 1);
    EXPECT_EQ(restoredCount(), 5u);
}

TEST_F(TextureLoading, InterruptedLoaderRestoresNothingButEmptiesAndUnbinds) {
    load({1, 2, 3});
    std::shared_ptr<tavoro::base::InterruptibleThread> thread = loader->takeThread();
    thread->interrupt();
    names->postLoad();
    thread->wait();
    EXPECT_EQ(restoredCount(), 0u);
    EXPECT_EQ(names->savedTextureCount(), 0u);
    EXPECT_EQ(calls.unbinds.load(), 1);
}

TEST_F(TextureLoading, LoaderStopsWhenTheTextureLoaderIsGone) {
    load({1, 2, 3});
    std::shared_ptr<tavoro::base::InterruptibleThread> thread = loader->takeThread();
    loader.reset();
    names->postLoad();
    thread->wait();
    EXPECT_EQ(restoredCount(), 0u);
}

// Set on a loader thread: its destructor runs among the thread's exit handlers, as the
// translator's own per-thread state does (which still reaches the display), and takes a while.
struct ExitProbe {
    std::atomic<bool>* ran = nullptr;
    ~ExitProbe() {
        if (!ran) return;
        tavoro::base::sleepMs(100);
        ran->store(true);
    }
};
thread_local ExitProbe t_exitProbe;

// The monitor drops its texture loader while the thread restores: the thread's reference is the
// last, so the texture loader, and its reference to the thread, go on the thread. The thread
// still ends, and the name space, which holds it until it has joined it, outlives it wholly.
TEST_F(TextureLoading, LoaderReleasedOnItsOwnThreadEndsAndIsJoined) {
    load({1, 2, 3});
    std::weak_ptr<tavoro::base::InterruptibleThread> thread;
    {
        std::shared_ptr<tavoro::base::InterruptibleThread> held = loader->takeThread();
        thread = held;
        loader->adoptLoaderThread(std::move(held));
    }
    std::promise<void> inside;
    std::promise<void> dropped;
    std::shared_future<void> droppedFuture = dropped.get_future().share();
    std::atomic<bool> first{true};
    std::atomic<bool> exitHandlersRan{false};
    calls.duringRestore = [&] {
        if (!first.exchange(false)) return;
        t_exitProbe.ran = &exitHandlersRan;
        inside.set_value();
        droppedFuture.wait();
    };
    names->postLoad();
    inside.get_future().wait();
    loader.reset();
    dropped.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.unbinds.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        tavoro::base::sleepMs(5);
    }
    EXPECT_EQ(calls.unbinds.load(), 1) << "the loader thread hangs in its own release";
    EXPECT_EQ(restoredCount(), 1u);
    // Time for a thread that would let itself go at its end to do so.
    for (int i = 0; i < 50 && !thread.expired(); ++i) tavoro::base::sleepMs(5);
    EXPECT_FALSE(thread.expired()) << "nothing is left to join the loader thread";
    names.reset();
    EXPECT_TRUE(exitHandlersRan.load()) << "the loader thread outlives its name space";
    EXPECT_TRUE(thread.expired());
}

TEST_F(TextureLoading, WithoutAnAuxiliaryContextTexturesWaitForFirstUse) {
    calls.createWorks = false;
    calls.bindWorks = false;
    load({1, 2});
    names->postLoad();
    std::shared_ptr<tavoro::base::InterruptibleThread> thread = loader->takeThread();
    thread->wait();
    EXPECT_EQ(restoredCount(), 0u);
    EXPECT_EQ(names->savedTextureCount(), 2u);
}

TEST_F(TextureLoading, DestroyedNameSpaceWaitsForItsLoader) {
    std::vector<uint32_t> many(200);
    std::iota(many.begin(), many.end(), 1u);
    names = std::make_unique<GlobalNameSpace>();
    names->setIfaces(&egl, &gles);
    MemStream stream;
    stream.writeBe32(static_cast<uint32_t>(many.size()));
    for (uint32_t name : many) stream.writeBe32(name);
    ASSERT_TRUE(names->onLoad(&stream, loader, createTexture));
    names->postLoad();
    names.reset();  // the loader is still pausing between textures
    EXPECT_LT(restoredCount(), many.size());
    // The loader thread is over; releasing it later touches nothing of the name space.
    loader.reset();
}

TEST_F(TextureLoading, CorruptListsAndUnreadableTextureFilesLoadNothing) {
    names = std::make_unique<GlobalNameSpace>();
    struct Case {
        std::vector<char> bytes;
        bool opens;
    };
    std::vector<char> cut = nameList({1, 2, 3});
    cut.resize(cut.size() - 2);
    std::vector<char> huge = nameList({});
    huge[0] = 0x7F;
    const Case cases[] = {{nameList({1}), false}, {cut, true}, {huge, true}, {{0, 0}, true}};
    for (const Case& c : cases) {
        auto textureLoader = std::make_shared<MemTextureLoader>(files, c.opens);
        MemStream stream{std::vector<char>(c.bytes)};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(names->onLoad(&stream, textureLoader, createTexture));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(textureLoader->takeThread(), nullptr);
    }
}

TEST_F(TextureLoading, SaveWritesEachTextureOnceAndForgetsThem) {
    GlobalNameSpace ns;
    auto saver = std::make_shared<MemTextureSaver>(files);
    int saves = 0;
    auto save = [&saves](SaveableTexture*, tavoro::base::Stream* out) {
        out->writeBe32(0xABCD);
        ++saves;
    };
    MemStream empty;
    ns.onSave(&empty, saver, save);
    EXPECT_EQ(empty.bufferedBytes(), 4);
    EXPECT_EQ(saver->stored, 0);

    TextureData texture;
    texture.setGlobalName(42);
    texture.resetSaveableTexture();
    TextureData unnamed;
    unnamed.resetSaveableTexture();
    EglImage image;
    image.globalTexObj =
        std::make_shared<NamedObject>(GenNameInfo(NamedObjectType::TEXTURE,
                                                  ShaderProgramType::PROGRAM, 42),
                                      nullptr);
    image.saveableTexture = std::make_shared<SaveableTexture>(texture);
    EglImage imported;  // no texture object
    testing::internal::CaptureStderr();
    ns.preSaveAddTexture(&texture);
    ns.preSaveAddTexture(&unnamed);
    EXPECT_TRUE(ns.preSaveAddEglImage(&image));
    EXPECT_FALSE(ns.preSaveAddEglImage(&imported));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ns.savedTextureCount(), 1u);
    MemStream stream;
    ns.onSave(&stream, saver, save);
    EXPECT_EQ(stream.bufferedBytes(), 8);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(files->at(42).size(), 4u);
    EXPECT_EQ(ns.savedTextureCount(), 0u);

    // Loaded back, the texture reads its bytes from the loader when it first needs them.
    MemStream in{nameList({42})};
    auto textureLoader = std::make_shared<MemTextureLoader>(files);
    ASSERT_TRUE(ns.onLoad(&in, textureLoader, createTexture));
    EXPECT_EQ(textureLoader->readCount(), 0);
}

}  // namespace
