// Contexts, surfaces, make-current and the auxiliary contexts over a fake back-end and a
// recording stand-in of the GLES 2/3 translator: no host GL is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglContext.h"
#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglSurface.h"
#include "tests/support/FakeEglOsDisplay.h"
#include "tests/support/TestGLEScontext.h"

namespace egl = translator::egl;
using nimbrel::test::FakeEglOsDisplay;

namespace {

// Records every OS binding; a context can be told to fail.
class RecordingOsDisplay : public FakeEglOsDisplay {
public:
    using FakeEglOsDisplay::FakeEglOsDisplay;

    // The arguments of one makeCurrent call, in its order; a null context is a release.
    struct Binding {
        EglOS::Surface* read;
        EglOS::Surface* draw;
        EglOS::Context* context;
    };
    std::shared_ptr<EglOS::Context> createContext(int mask, const EglOS::PixelFormat* f,
                                                  EglOS::Context* shared,
                                                  GLESVersion v) override {
        // The exchange clears the flag as it reads it, so one request fails exactly one creation.
        if (failNextContext.exchange(false)) return {};
        return FakeEglOsDisplay::createContext(mask, f, shared, v);
    }
    // Records the call and reports success without binding anything, so tests can compare the
    // order and the pointers.
    bool makeCurrent(EglOS::Surface* read, EglOS::Surface* draw,
                     EglOS::Context* context) override {
        std::lock_guard<std::mutex> lock(mutex);
        bindings.push_back({read, draw, context});
        return true;
    }
    // Returns what was recorded so far and leaves the list empty, so the next call shows just the
    // newer bindings.
    std::vector<Binding> takeBindings() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(bindings, {});
    }

    std::atomic<bool> failNextContext{false};
    // Guards bindings, since some tests make contexts current from a second thread.
    std::mutex mutex;
    std::vector<Binding> bindings;
};

// Null until makeRecordingDisplay runs; tests use it to inject failures and to read the bindings.
RecordingOsDisplay* gOs = nullptr;

// Offers one RGB888 and one RGBA8888 layout, enough for the display to have a config 2 with alpha.
EglOS::Display* makeRecordingDisplay() {
    gOs = new RecordingOsDisplay(
        {FakeEglOsDisplay::row(8, 8, 8, 0), FakeEglOsDisplay::row(8, 8, 8, 8)});
    return gOs;
}

// The initialiser runs during static initialisation, so the fake engine is installed before a test
// can ask for a display.
const bool kFakeEngineInstalled = [] {
    EglGlobalInfo::setEngineFactoryForTesting(
        [](bool) -> EglOS::Engine* {
            return new nimbrel::test::FakeEglOsEngine(makeRecordingDisplay);
        });
    return true;
}();

// A translator context whose default framebuffer is a pair of made-up renderbuffer names.
class RecordingGlesContext : public nimbrel::test::TestGLEScontext {
public:
    using TestGLEScontext::TestGLEScontext;
    // Counting in the destructor lets a test see the moment a translator context really dies, as
    // opposed to when its handle is given up.
    ~RecordingGlesContext() override { ++s_deleted; }
    // Names are made just when the surface has none, so binding it again keeps its pair. Counting
    // starts above 100: the first surface gets 101 for colour and 102 for depth and stencil. Size
    // and format are noted on each call.
    void initDefaultFramebuffer(GLint width, GLint height, GLenum colorFormat, GLenum,
                                GLint, GLuint* drawColorRb, GLuint* drawDepthStencilRb, GLint,
                                GLint, GLenum, GLenum, GLint, GLuint*, GLuint*) override {
        lastSize = {width, height};
        lastColorFormat = colorFormat;
        if (!*drawColorRb) {
            *drawColorRb = ++s_names;
            *drawDepthStencilRb = ++s_names;
        }
    }
    std::pair<GLint, GLint> lastSize{};
    GLenum lastColorFormat = 0;
    static inline std::atomic<GLuint> s_names{100};
    static inline std::atomic<int> s_deleted{0};
};

std::atomic<int> gFlushes{0};
std::mutex gDeletedLock;
// Names passed to deleteRenderbufferGlobal, in call order, guarded by gDeletedLock because a
// make-current on another thread may add to them.
std::vector<GLuint> gDeletedRenderbuffers;

// Empties the list as it returns it; calling it and ignoring the result discards deletions from
// earlier steps.
std::vector<GLuint> takeDeletedRenderbuffers() {
    std::lock_guard<std::mutex> lock(gDeletedLock);
    return std::exchange(gDeletedRenderbuffers, {});
}

// One table for the whole process, built on the first call and filled with the entries these tests
// rely on.
GLESiface& fakeGles2Iface() {
    static GLESiface iface = [] {
        GLESiface i;
        // The name space comes third here but first in the constructor, and the stream is ignored
        // because no test loads a snapshot.
        i.createGLESContext = [](int major, int minor, GlobalNameSpace* ns,
                                 tavoro::base::Stream*) -> GLEScontext* {
            return new RecordingGlesContext(ns, major, minor);
        };
        // The group is set just when the context has none, so a repeated call does not replace the
        // one it already has.
        i.initContext = [](GLEScontext* c, std::shared_ptr<ShareGroup> g) {
            if (!c->shareGroup()) c->setShareGroup(g);
            c->init();
        };
        // Ends in ~RecordingGlesContext, which raises s_deleted.
        i.deleteGLESContext = [](GLEScontext* c) { delete c; };
        i.setShareGroup = [](GLEScontext* c, std::shared_ptr<ShareGroup> g) {
            c->setShareGroup(std::move(g));
        };
        i.glFlush = [] { ++gFlushes; };
        i.deleteRenderbufferGlobal = [](GLuint name) {
            std::lock_guard<std::mutex> lock(gDeletedLock);
            gDeletedRenderbuffers.push_back(name);
        };
        return i;
    }();
    return iface;
}

// Initialises the display once for all tests. The check is an EXPECT because a fatal ASSERT cannot
// be used in a function that returns a value.
EGLDisplay display() {
    static const EGLDisplay dpy = [] {
        EGLDisplay d = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        EXPECT_TRUE(egl::eglInitialize(d, nullptr, nullptr));
        return d;
    }();
    return dpy;
}

// Config handles are addresses, so the config is looked up by id; id 2 is the RGBA8888 one.
EGLConfig config(EGLint id = 2) {
    return static_cast<EglDisplay*>(display())->getConfigById(id);
}

const EGLint kGles3[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};

// The unequal sides, 64 by 32, would show up a swap of width and height.
EGLSurface pbuffer(EGLint width = 64, EGLint height = 32) {
    const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    return egl::eglCreatePbufferSurface(display(), config(), attribs);
}

EGLContext context(const EGLint* attribs = kGles3) {
    return egl::eglCreateContext(display(), config(), EGL_NO_CONTEXT, attribs);
}

// Context and surface handles are small counters cast to pointers; as integers they can be
// compared and added to.
uintptr_t handle(void* h) { return reinterpret_cast<uintptr_t>(h); }

// Releases the thread's context at the end of a test.
struct Released {
    // Being a destructor, it also runs when an ASSERT leaves the test early. Reading the error at
    // the end clears it for the next test.
    ~Released() {
        egl::eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        egl::eglGetError();
    }
};

}  // namespace

// Supplies the symbol through which the EGL code gets its GLES table, so the fake is what it
// calls.
GLESiface* static_translator_glesv2_getIfaces(const EGLiface*) { return &fakeGles2Iface(); }

// Runs first: the process has made no context yet.
TEST(EglContextTest, HandlesAndAttributeLists) {
    ASSERT_TRUE(kFakeEngineInstalled);
    // Exact numbers hold here because the handle counter is process-wide and no earlier test has
    // moved it.
    EXPECT_EQ(handle(context()), 1u);
    EXPECT_EQ(handle(context()), 2u);
    gOs->failNextContext = true;
    EXPECT_EQ(context(), EGL_NO_CONTEXT);  // takes no handle, sets no error
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
    // The refused creation left the counter at 2, so this context gets 3.
    EXPECT_EQ(handle(context()), 3u);

    // With major version 2 the minor number does not matter and the result is 2.0, whereas 3.2 is
    // refused below.
    const EGLint minor7[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_CONTEXT_MINOR_VERSION_KHR, 7,
                             EGL_NONE};
    EGLContext gles2 = context(minor7);
    ASSERT_NE(gles2, EGL_NO_CONTEXT);
    EXPECT_EQ(static_cast<EglDisplay*>(display())->getContext(handle(gles2))->version(),
              GLES_2_0);

    // Each list breaks one rule: an unsupported minor version, no version at all, a minor without
    // a major, an unsupported major, an unknown name, and a bad reset strategy.
    const std::vector<std::vector<EGLint>> refused = {
        {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 2, EGL_NONE},
        {EGL_NONE},
        {EGL_CONTEXT_MINOR_VERSION_KHR, 0, EGL_NONE},  // no major version
        {EGL_CONTEXT_CLIENT_VERSION, 4, EGL_NONE},
        {EGL_CONTEXT_CLIENT_VERSION, 3, 0x3333, 1, EGL_NONE},
        {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_KHR, 7,
         EGL_NONE},
    };
    // Captured across the whole loop, so the two messages can be searched for once all lists have
    // been tried.
    testing::internal::CaptureStderr();
    for (const auto& attribs : refused) {
        EXPECT_EQ(context(attribs.data()), EGL_NO_CONTEXT) << std::hex << attribs[0];
        EXPECT_EQ(egl::eglGetError(), EGL_BAD_ATTRIBUTE) << std::hex << attribs[0];
    }
    // A null list behaves like one holding just EGL_NONE: no version was given.
    EXPECT_EQ(context(nullptr), EGL_NO_CONTEXT);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_ATTRIBUTE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("eglCreateOrLoadContext: unknown attrib 0x3333"), std::string::npos);
    EXPECT_NE(log.find("eglCreateOrLoadContext: wrong reset notif strat, return"),
              std::string::npos);

    // Handles have barely passed 4 by now, so 77 names no context to share with.
    EXPECT_EQ(egl::eglCreateContext(display(), config(), reinterpret_cast<EGLContext>(77),
                                    kGles3),
              EGL_NO_CONTEXT);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_CONTEXT);
    // A config handle is an address, and 0x10 is not that of a config in the display's list.
    EXPECT_EQ(egl::eglCreateContext(display(), reinterpret_cast<EGLConfig>(0x10), EGL_NO_CONTEXT,
                                    kGles3),
              EGL_NO_CONTEXT);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_CONFIG);
    EXPECT_EQ(egl::eglGetNativeContextTAVORO(display(), reinterpret_cast<EGLContext>(77)),
              nullptr);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_CONTEXT);
}

// Attribute lists one word short, or given by their length, are read only within their
// words. Each list lives in a heap block of exactly its words (or of `length` words), and the
// words past a list's end are chosen to change the answer if they were read.
TEST(EglContextTest, AttributeListsAreReadWithinTheirWords) {
    enum Entry { kContext, kPbuffer, kChoose };
    // Marks a case that goes through the entry point without a length; as the largest size_t it
    // also drops out of the min() below.
    constexpr size_t kUnbounded = SIZE_MAX;
    struct Case {
        Entry entry;
        std::vector<EGLint> words;
        size_t length;  // kUnbounded: the public entry point
        bool accepted;
    } cases[] = {
        // A name whose value is the terminator: the words after it are not the list's.
        {kContext, {EGL_CONTEXT_CLIENT_VERSION, EGL_NONE}, kUnbounded, false},
        {kContext,
         {EGL_CONTEXT_MINOR_VERSION_KHR, EGL_NONE, EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE},
         kUnbounded, false},
        {kPbuffer, {EGL_WIDTH, EGL_NONE, EGL_HEIGHT, 16, EGL_NONE}, kUnbounded, false},
        {kChoose, {EGL_RED_SIZE, EGL_NONE, EGL_CONFIG_ID, 2, EGL_NONE}, kUnbounded, false},
        // ... except where EGL_NONE is one of the attribute's values.
        {kChoose, {EGL_CONFIG_CAVEAT, EGL_NONE, EGL_RED_SIZE, 8, EGL_NONE}, kUnbounded, true},
        // With a length: pairs end at it, EGL_NONE or not.
        {kContext, {EGL_CONTEXT_CLIENT_VERSION, 3, 0x3333, 1}, 2, true},
        {kPbuffer, {EGL_WIDTH, 16, EGL_WIDTH, -1}, 2, true},
        {kChoose, {EGL_RED_SIZE, 8, EGL_CONFIG_ID, 9999}, 2, true},
        {kChoose, {EGL_RED_SIZE, 8}, 0, true},  // no words: the defaults
        // A name without its value.
        {kContext, {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 1}, 3, false},
        {kPbuffer, {EGL_WIDTH, 16, EGL_HEIGHT, 16}, 3, false},
        {kChoose, {EGL_RED_SIZE, 8}, 1, false},
        {kContext, {EGL_CONTEXT_CLIENT_VERSION, 3}, 0, false},  // no version given
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        // The block gets just the words the call may read. Length 3 with 4 words copies 3;
        // kUnbounded with 2 words copies 2. A read beyond them leaves the allocation, where a
        // memory checker can see it.
        const size_t held = std::min(c.length, c.words.size());
        // Length 0 still gets a block of one word, which is left unset because the call must not
        // look at it.
        const std::unique_ptr<EGLint[]> list(new EGLint[std::max<size_t>(held, 1)]);
        std::copy(c.words.begin(), c.words.begin() + static_cast<ptrdiff_t>(held), list.get());
        bool ok = false;
        switch (c.entry) {
            case kContext:
                // In the case with length 2, the pair 0x3333, 1 lies past the end; had it been
                // read, the context would be refused as in the test above.
                ok = (c.length == kUnbounded
                          ? egl::eglCreateContext(display(), config(), EGL_NO_CONTEXT, list.get())
                          : egl::eglCreateContextWithLength(display(), config(), EGL_NO_CONTEXT,
                                                            list.get(), c.length)) !=
                     EGL_NO_CONTEXT;
                break;
            case kPbuffer:
                ok = (c.length == kUnbounded
                          ? egl::eglCreatePbufferSurface(display(), config(), list.get())
                          : egl::eglCreatePbufferSurfaceWithLength(display(), config(),
                                                                   list.get(), c.length)) !=
                     EGL_NO_SURFACE;
                break;
            // No output array is passed, so the call just counts. Requiring a count above 0
            // exposes a read past the end: config id 9999 would match nothing.
            case kChoose: {
                EGLint count = 0;
                ok = (c.length == kUnbounded
                          ? egl::eglChooseConfig(display(), list.get(), nullptr, 0, &count)
                          : egl::eglChooseConfigWithLength(display(), list.get(), c.length,
                                                           nullptr, 0, &count)) &&
                     count > 0;
                break;
            }
        }
        // The distance from the start of the array gives the index, so the first case is 0.
        const std::string label = std::to_string(&c - cases);
        EXPECT_EQ(ok, c.accepted) << "case " << label;
        // Reading the error also resets it, so one case cannot colour the next.
        EXPECT_EQ(egl::eglGetError(), c.accepted ? EGL_SUCCESS : EGL_BAD_ATTRIBUTE)
            << "case " << label;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // 0x3098 is EGL_CONTEXT_CLIENT_VERSION, whose value in the first case is the terminator.
    EXPECT_NE(log.find("eglCreateOrLoadContext: attribute 0x3098 without a value"),
              std::string::npos)
        << log;
}

TEST(EglContextTest, PbufferAttributes) {
    // In order: a negative width, a texture format without a target, a texture width of 100 that
    // is no power of two, the same with 128, an unknown format, an attribute pbuffers do not take,
    // and an empty list that uses the defaults.
    struct Case {
        std::vector<EGLint> attribs;
        bool accepted;
    } cases[] = {
        {{EGL_WIDTH, -1, EGL_NONE}, false},
        {{EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_NONE}, false},
        {{EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_WIDTH,
          100, EGL_HEIGHT, 64, EGL_NONE},
         false},
        {{EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_WIDTH,
          128, EGL_HEIGHT, 64, EGL_NONE},
         true},
        {{EGL_TEXTURE_FORMAT, 0x1234, EGL_NONE}, false},
        {{EGL_RENDER_BUFFER, EGL_BACK_BUFFER, EGL_NONE}, false},
        {{EGL_NONE}, true},
    };
    for (const Case& c : cases) {
        EGLSurface s = egl::eglCreatePbufferSurface(display(), config(), c.attribs.data());
        EXPECT_EQ(s != EGL_NO_SURFACE, c.accepted) << std::hex << c.attribs[0];
        EXPECT_EQ(egl::eglGetError(), c.accepted ? EGL_SUCCESS : EGL_BAD_ATTRIBUTE);
    }
    EGLSurface s = pbuffer(64, 32);
    EGLint value = 0;
    ASSERT_TRUE(egl::eglQuerySurface(display(), s, EGL_WIDTH, &value));
    EXPECT_EQ(value, 64);
    ASSERT_TRUE(egl::eglQuerySurface(display(), s, EGL_RED_SIZE, &value));  // from the config
    EXPECT_EQ(value, 8);
    // No surface has handle 9999, so the query fails and sets an error instead of touching the
    // value.
    EXPECT_FALSE(egl::eglQuerySurface(display(), reinterpret_cast<EGLSurface>(9999), EGL_WIDTH,
                                      &value));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_SURFACE);
    // Window and pbuffer surfaces share one sequence of handles.
    EXPECT_EQ(handle(pbuffer()), handle(s) + 1);
    EXPECT_TRUE(egl::eglSwapBuffers(display(), s));  // nothing to present
    // The fake host has no windows.
    EXPECT_EQ(egl::eglCreateWindowSurface(display(), config(), 0x42, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_MATCH);  // its configs are pbuffer-only
}

TEST(EglContextTest, MakeCurrentSwitchesAndReleases) {
    // Declared first so that it is destroyed last, after the other locals of the test.
    Released released;
    EGLDisplay dpy = display();
    EGLContext a = context();
    EGLContext b = context();
    EGLSurface s = pbuffer();
    // A context needs both surfaces: giving one, or none as in the next call, is a mismatch, while
    // unknown handles are a bad surface.
    EXPECT_FALSE(egl::eglMakeCurrent(dpy, s, EGL_NO_SURFACE, a));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_MATCH);
    EXPECT_FALSE(egl::eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, a));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_MATCH);
    EXPECT_FALSE(egl::eglMakeCurrent(dpy, reinterpret_cast<EGLSurface>(9999),
                                     reinterpret_cast<EGLSurface>(9999), a));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_SURFACE);

    ASSERT_TRUE(egl::eglMakeCurrent(dpy, s, s, a));
    EXPECT_EQ(egl::eglGetCurrentContext(), a);
    EXPECT_EQ(egl::eglGetCurrentSurface(EGL_DRAW), s);
    // An unknown selector gives no surface, yet the next line shows that it sets no error.
    EXPECT_EQ(egl::eglGetCurrentSurface(0x1234), EGL_NO_SURFACE);
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
    // The cast holds because the fake table's createGLESContext makes nothing but
    // RecordingGlesContext objects.
    auto* glesA = static_cast<RecordingGlesContext*>(egl::eglIface()->getGLESContext());
    ASSERT_NE(glesA, nullptr);
    // The first bind set up the default framebuffer with the size of the surface.
    EXPECT_EQ(glesA->lastSize, std::make_pair(64, 32));
    EXPECT_EQ(glesA->lastColorFormat, static_cast<GLenum>(0x8058));  // RGBA8 of config 2

    // The count is compared with this value because flushes of earlier tests are in it too.
    // Binding the same trio again adds none; switching from A to B adds one.
    const int flushes = gFlushes;
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, s, s, a));  // nothing changes
    EXPECT_EQ(gFlushes, flushes);
    // Holding the object itself allows a look at its surfaces after it has stopped being current.
    ContextPtr objA = static_cast<EglDisplay*>(dpy)->getContext(handle(a));
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, s, s, b));
    EXPECT_EQ(gFlushes, flushes + 1);
    EXPECT_EQ(objA->draw(), nullptr);  // cleared once B is bound

    // Releasing clears both views of the thread: the EGL handle and the GLES context behind the
    // interface.
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_EQ(egl::eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(egl::eglIface()->getGLESContext(), nullptr);
    // Released twice: nothing to do.
    EXPECT_TRUE(egl::eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
}

TEST(EglContextTest, DestroyedCurrentContextLivesUntilReleased) {
    Released released;
    EGLDisplay dpy = display();
    EGLContext keep = context();
    EGLContext doomed = context();
    EGLSurface s = pbuffer();
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, s, s, keep));
    // The OS pointers are noted now, to be compared later with the recorded bindings.
    EglOS::Context* keepOs = static_cast<EglDisplay*>(dpy)->getContext(handle(keep))->nativeType();
    EglOS::Surface* sOs = static_cast<EglDisplay*>(dpy)->getSurface(handle(s))->native();

    // A context current nowhere dies at once, with its own OS context current on a temporary
    // pbuffer; the thread's binding is restored afterwards.
    EglOS::Context* doomedOs =
        static_cast<EglDisplay*>(dpy)->getContext(handle(doomed))->nativeType();
    // Drops the bindings made so far, so the two counted below belong to eglDestroyContext alone.
    gOs->takeBindings();
    const int deleted = RecordingGlesContext::s_deleted;
    ASSERT_TRUE(egl::eglDestroyContext(dpy, doomed));
    EXPECT_EQ(RecordingGlesContext::s_deleted, deleted + 1);
    const auto bindings = gOs->takeBindings();
    // One binding to the dying context and one back to the thread's own; more or fewer would mean
    // a switch without its restore.
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].context, doomedOs);
    // The temporary surface must exist and must differ from the one the thread is using.
    EXPECT_NE(bindings[0].draw, nullptr);
    EXPECT_NE(bindings[0].draw, sOs);
    EXPECT_EQ(bindings[1].context, keepOs);
    EXPECT_EQ(bindings[1].draw, sOs);
    // The handle left the table with the first call, so a second destroy finds nothing.
    EXPECT_FALSE(egl::eglDestroyContext(dpy, doomed));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_CONTEXT);

    // The current context survives its destruction until the thread lets go.
    ASSERT_TRUE(egl::eglDestroyContext(dpy, keep));
    // The handle is no longer reported, but the GLES context is alive and still the thread's, as
    // the next two checks show.
    EXPECT_EQ(egl::eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(RecordingGlesContext::s_deleted, deleted + 1);
    EXPECT_NE(egl::eglIface()->getGLESContext(), nullptr);
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    // Letting go dropped the last reference, so keep joins doomed in the count.
    EXPECT_EQ(RecordingGlesContext::s_deleted, deleted + 2);
}

TEST(EglContextTest, SweepDeletesRenderbuffersOfFreeSurfacesOnly) {
    Released released;
    EGLDisplay dpy = display();
    EGLContext a = context();
    EGLSurface first = pbuffer();
    EGLSurface second = pbuffer();
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, first, first, a));
    // The renderbuffer names exist by now because make-current set up the default framebuffer.
    // They are copied out so that the surface object need not be held.
    SurfacePtr firstObj = static_cast<EglDisplay*>(dpy)->getSurface(handle(first));
    const GLuint color = *firstObj->colorRenderbuffer();
    const GLuint depth = *firstObj->depthStencilRenderbuffer();
    ASSERT_NE(color, 0u);
    // Drops the test's own reference before the surface is destroyed, so that it plays no part in
    // the surface's lifetime.
    firstObj.reset();
    takeDeletedRenderbuffers();

    // Marked, still in the table: it can be queried and bound until the next make-current.
    ASSERT_TRUE(egl::eglDestroySurface(dpy, first));
    EGLint width = 0;
    EXPECT_TRUE(egl::eglQuerySurface(dpy, first, EGL_WIDTH, &width));
    // Binding second frees first, and the same call then sweeps it: its colour name is deleted,
    // then its depth name, and its handle stops working.
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, second, second, a));
    EXPECT_EQ(takeDeletedRenderbuffers(), (std::vector<GLuint>{color, depth}));
    EXPECT_FALSE(egl::eglQuerySurface(dpy, first, EGL_WIDTH, &width));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_SURFACE);

    // A surface destroyed while bound on another thread keeps its renderbuffers until that
    // thread lets go of it.
    EGLSurface shared = pbuffer();
    // A handshake between the threads: 1 means the other thread has bound the surface, 2 allows it
    // to let go.
    std::atomic<int> step{0};
    GLuint sharedColor = 0;
    std::thread other([&] {
        EGLContext b = context();
        ASSERT_TRUE(egl::eglMakeCurrent(dpy, shared, shared, b));
        // Written before step becomes 1 and read after the join, so this plain variable needs no
        // lock.
        sharedColor = *static_cast<EglDisplay*>(dpy)->getSurface(handle(shared))
                           ->colorRenderbuffer();
        step = 1;
        while (step != 2) std::this_thread::yield();
        ASSERT_TRUE(egl::eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        egl::eglDestroyContext(dpy, b);
    });
    while (step != 1) std::this_thread::yield();
    takeDeletedRenderbuffers();
    ASSERT_TRUE(egl::eglDestroySurface(dpy, shared));
    // A new context makes this a real change of binding, yet the sweep must pass over the surface
    // that the other thread still has bound.
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, second, second, context()));
    EXPECT_EQ(takeDeletedRenderbuffers(), std::vector<GLuint>{});
    EXPECT_EQ(egl::eglGetCurrentSurface(EGL_DRAW), second);
    step = 2;
    other.join();
    // The other thread has finished, so nothing holds the surface any longer and both of its
    // renderbuffers have been deleted by the time this call returns.
    ASSERT_TRUE(egl::eglMakeCurrent(dpy, second, second, a));
    const std::vector<GLuint> deleted = takeDeletedRenderbuffers();
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0], sharedColor);
}

TEST(EglContextTest, ReleaseThreadGoesThroughMakeCurrent) {
    EGLDisplay dpy = display();
    EGLContext a = context();
    EGLSurface s = pbuffer();
    // The current binding belongs to a thread, so a new thread is sure to start with none,
    // whatever ran before on the main one.
    std::thread([&] {
        EXPECT_FALSE(egl::eglReleaseThread());  // never bound: no display
        EXPECT_EQ(egl::eglGetError(), EGL_BAD_DISPLAY);
        ASSERT_TRUE(egl::eglMakeCurrent(dpy, s, s, a));
        // Both the EGL handle and the GLES context must be cleared; the next two lines check them
        // separately.
        EXPECT_TRUE(egl::eglReleaseThread());
        EXPECT_EQ(egl::eglGetCurrentContext(), EGL_NO_CONTEXT);
        EXPECT_EQ(egl::eglIface()->getGLESContext(), nullptr);
    }).join();
}

TEST(EglContextTest, AuxiliaryContextOnASecondThread) {
    const EGLiface* iface = egl::eglIface();
    // Called for its effect: the display is initialised before the auxiliary context is asked for.
    display();
    std::thread([iface] {
        void* ctx = nullptr;
        void* surface = nullptr;
        // Creates the pair and binds it in one step, so a GLES context is current straight away.
        ASSERT_TRUE(iface->createAndBindAuxiliaryContext(&ctx, &surface));
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(surface, nullptr);
        EXPECT_NE(iface->getGLESContext(), nullptr);
        // Unbinding keeps the context and surface alive, which is why the same pair can be bound
        // again.
        EXPECT_TRUE(iface->unbindAuxiliaryContext());
        EXPECT_EQ(iface->getGLESContext(), nullptr);
        EXPECT_TRUE(iface->bindAuxiliaryContext(ctx, surface));
        EXPECT_NE(iface->getGLESContext(), nullptr);
        EXPECT_TRUE(iface->unbindAndDestroyAuxiliaryContext(ctx, surface));
        EXPECT_EQ(iface->getGLESContext(), nullptr);

        testing::internal::CaptureStderr();
        // The pair is stale now. Context handles count upwards, so this one cannot name a newer
        // context, and both calls must fail with their own log message.
        EXPECT_FALSE(iface->bindAuxiliaryContext(ctx, surface));
        EXPECT_EQ(egl::eglGetError(), EGL_BAD_CONTEXT);
        EXPECT_FALSE(iface->unbindAndDestroyAuxiliaryContext(ctx, surface));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("bindAuxiliaryContext: eglMakeCurrent failed"), std::string::npos);
        EXPECT_NE(log.find("unbindAndDestroyAuxiliaryContext: failure to destroy context!"),
                  std::string::npos)
            << log;
    }).join();
}
