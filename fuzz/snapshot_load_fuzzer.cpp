// The snapshot readers, each over a stream made of the input: the snapshot byte stream's own
// loaders, the memory stream, the records of the GLES translator core (name spaces, share groups,
// texture, buffer, sampler, transform feedback and attribute array records), GLES 2/3 context
// and GLES 1.x context records, texture snapshot records, the saved-texture list, shader cache
// images, and the read buffer's and channel stream's loads; the EGL image block and config record
// through the EGL translator's entries on its default display (headless Mesa), and on that display
// the GL emulation's window-surface record and a render thread's GL record, whose handles resolve
// in small tables of real objects.
// Corrupt data must fail cleanly. A record that loads must save and load again to the same bytes.
//
// Input: one selector byte, then the stream.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "base/SmallVector.h"
#include "fuzz/FuzzSupport.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/ChannelStream.h"
#include "stream-servers/ReadBuffer.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulatedEglWindowSurface.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglSnapshot.h"
#include "stream-servers/gl/glestranslator/EGL/ShaderCache.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/SamplerData.h"
#include "stream-servers/gl/glestranslator/GLES_V2/TransformFeedbackData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESpointer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/NameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "tests/support/MemTextureSnapshotIo.h"

namespace {

using tavoro::base::MemStream;
using tavoro::base::Stream;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "snapshot_load_fuzzer: %s\n", what);
    std::abort();
}

std::vector<char> contents(MemStream& stream) {
    std::vector<char> bytes(static_cast<size_t>(stream.bufferedBytes()));
    stream.resetRead();
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

// The records the translators' loaders build, for the kinds the core has records of.
ObjectDataPtr loadRecord(NamedObjectType type, uint64_t, Stream* stream) {
    switch (type) {
        case NamedObjectType::TEXTURE:
            return std::make_shared<TextureData>(stream);
        case NamedObjectType::VERTEXBUFFER:
            return std::make_shared<GLESbuffer>(stream);
        case NamedObjectType::SAMPLER: {
            auto record = std::make_shared<SamplerData>(stream);
            return record->loadFailed() ? nullptr : record;
        }
        case NamedObjectType::TRANSFORM_FEEDBACK: {
            auto record = std::make_shared<TransformFeedbackData>(stream);
            return record->loadFailed() ? nullptr : record;
        }
        default:
            return nullptr;
    }
}

// The saved fields of two texture records. Parameters are compared as sets: their saved order
// follows the map, not the stream.
bool sameTexture(const TextureData& a, const TextureData& b) {
    return a.target == b.target && a.width == b.width && a.height == b.height &&
           a.depth == b.depth && a.border == b.border && a.internalFormat == b.internalFormat &&
           a.format == b.format && a.type == b.type && a.eglImageHandle == b.eglImageHandle &&
           a.hasImage == b.hasImage && a.everBound == b.everBound &&
           a.autoMipmap == b.autoMipmap && a.isCompressed == b.isCompressed &&
           a.compressedFormat == b.compressedFormat &&
           std::equal(std::begin(a.cropRect), std::end(a.cropRect), std::begin(b.cropRect)) &&
           a.storageLevels == b.storageLevels && a.parameters() == b.parameters();
}

// Float parameters are compared by their bits: a saved NaN loads as the same NaN.
bool sameSampler(const SamplerData& a, const SamplerData& b) {
    if (a.intParams() != b.intParams() || a.floatParams().size() != b.floatParams().size()) {
        return false;
    }
    for (const auto& [pname, value] : a.floatParams()) {
        const auto it = b.floatParams().find(pname);
        if (it == b.floatParams().end() || std::memcmp(&value, &it->second, sizeof(value)) != 0) {
            return false;
        }
    }
    return true;
}

bool sameTransformFeedback(const TransformFeedbackData& a, const TransformFeedbackData& b) {
    return std::equal(a.bindings().begin(), a.bindings().end(), b.bindings().begin(),
                      b.bindings().end(), [](const BufferBinding& x, const BufferBinding& y) {
                          return x.buffer == y.buffer && x.offset == y.offset &&
                                 x.size == y.size && x.stride == y.stride &&
                                 x.divisor == y.divisor && x.isBindBase == y.isBindBase;
                      });
}

bool sameBuffer(const GLESbuffer& a, const GLESbuffer& b) {
    return a.getSize() == b.getSize() && a.getUsage() == b.getUsage() &&
           (a.getSize() == 0 || std::memcmp(a.getData(), b.getData(), a.getSize()) == 0);
}

// Loads a record, and when it loads, checks that it saves into a record that loads the same.
template <class Record>
void recordRoundTrip(Stream* input, bool (*same)(const Record&, const Record&)) {
    Record loaded(input);
    if (loaded.loadFailed()) return;
    MemStream saved;
    loaded.onSave(&saved, 0);
    Record again(&saved);
    if (again.loadFailed()) fail("a saved record does not load");
    if (!same(loaded, again)) fail("a record loads differently after a save");
    if (saved.unreadBytes() != 0) fail("a saved record is longer than what its load reads");
}

void pointerRoundTrip(Stream* input) {
    GLESpointer loaded(input);
    if (loaded.loadFailed()) return;
    MemStream first;
    loaded.onSave(&first);
    GLESpointer again(&first);
    if (again.loadFailed()) fail("a saved attribute array does not load");
    MemStream second;
    again.onSave(&second);
    if (contents(first) != contents(second)) fail("an attribute array saves differently");
}

void nameSpaceRoundTrip(Stream* input, NamedObjectType type) {
    GlobalNameSpace global;
    NameSpace loaded(type, &global, input, loadRecord);
    if (loaded.loadFailed()) return;
    MemStream saved;
    loaded.onSave(&saved);
    NameSpace again(type, &global, &saved, loadRecord);
    if (again.loadFailed()) fail("a saved name space does not load");
}

// The EGL translator's default display on the host EGL, headless, with a pbuffer and a GLES 3
// context current: saving the image block restores the loaded images' textures on it.
EGLDisplay translatorDisplay() {
    static const EGLDisplay display = [] {
        namespace egl = translator::egl;
        unsetenv("DISPLAY");
        egl::eglSelectOsEglBackend(1, 1);
        EGLDisplay d = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (d == EGL_NO_DISPLAY || !egl::eglInitialize(d, nullptr, nullptr)) {
            fail("the translator's display does not initialise");
        }
        egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(d));
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (!egl::eglChooseConfig(d, configAttribs, &config, 1, &count) || count < 1) {
            fail("the translator's display has no pbuffer config");
        }
        const EGLint pbufferAttribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
        const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
        EGLSurface surface = egl::eglCreatePbufferSurface(d, config, pbufferAttribs);
        EGLContext context = egl::eglCreateContext(d, config, EGL_NO_CONTEXT, contextAttribs);
        if (!egl::eglMakeCurrent(d, surface, surface, context)) fail("no context to restore in");
        return d;
    }();
    return display;
}

// The image handles of a saved image block, checking its framing: the saved-texture list, then
// the image count and (handle, texture name) pairs, nothing after them.
std::vector<uint32_t> savedImageHandles(MemStream& block) {
    const std::vector<char> bytes = contents(block);
    auto be32At = [&bytes](size_t at) {
        if (at + 4 > bytes.size()) fail("a saved image block is cut short");
        return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) |
               (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
               (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) |
               uint32_t{static_cast<uint8_t>(bytes[at + 3])};
    };
    const size_t imagesAt = 4 + size_t{be32At(0)} * 4;
    const uint32_t count = be32At(imagesAt);
    if (bytes.size() != imagesAt + 4 + size_t{count} * 8) fail("a saved image block is misframed");
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < count; ++i) handles.push_back(be32At(imagesAt + 4 + size_t{i} * 8));
    std::sort(handles.begin(), handles.end());  // the image table has no order
    return handles;
}

// Saves the display's image block, which restores every loaded image first.
std::vector<uint32_t> saveImages(EGLDisplay display, MemStream* block,
                                 const std::shared_ptr<nimbrel::test::TextureFiles>& files) {
    auto saver = std::make_shared<nimbrel::test::MemTextureSaver>(files);
    if (!translator::egl::eglSaveAllImages(display, block, saver)) fail("the image block does not save");
    return savedImageHandles(*block);
}

// A texture loader that reads every texture as the same 4 x 4 RGBA one-level record.
class AnyTextureLoader : public tavoro::snapshot::ITextureLoader {
public:
    AnyTextureLoader() {
        for (uint32_t word : {0x0DE1u, 4u, 4u, 0u, 0x1908u, 0x1908u, 0x1401u, 0u, 0u, 0u, 4u, 4u,
                              64u}) {
            m_record.writeBe32(word);
        }
        for (int i = 0; i < 16; ++i) m_record.writeBe32(0x10203040u + static_cast<uint32_t>(i));
        m_record.writeBe32(0);  // no parameters
    }
    ~AnyTextureLoader() override {
        if (m_thread) m_thread->wait();
    }
    bool open() override { return true; }
    void readTexture(uint32_t, const Loader& loader) override {
        MemStream copy{contents(m_record)};
        loader(&copy);
    }
    void adoptLoaderThread(std::shared_ptr<tavoro::base::InterruptibleThread> thread) override {
        m_thread = std::move(thread);
    }

private:
    MemStream m_record;
    std::shared_ptr<tavoro::base::InterruptibleThread> m_thread;
};

// An image block: one that is refused leaves no image behind; one that loads saves into a block
// that loads the same images again.
void imageBlockRoundTrip(MemStream* input) {
    namespace egl = translator::egl;
    const EGLDisplay display = translatorDisplay();
    auto files = std::make_shared<nimbrel::test::TextureFiles>();
    auto loader = std::make_shared<AnyTextureLoader>();
    const bool loaded = egl::eglLoadAllImages(display, input, loader);
    MemStream saved;
    const std::vector<uint32_t> handles = saveImages(display, &saved, files);
    if (!loaded && !handles.empty()) fail("a refused image block left images");
    if (loaded) {
        auto reloader = std::make_shared<nimbrel::test::MemTextureLoader>(files);
        saved.resetRead();
        if (!egl::eglLoadAllImages(display, &saved, reloader)) fail("a saved image block does not load");
        // A new snapshot's files: the reload still reads the first one's lazily.
        MemStream again;
        if (saveImages(display, &again, std::make_shared<nimbrel::test::TextureFiles>()) != handles) {
            fail("an image block loads differently");
        }
    }
    for (uint32_t handle : handles) {
        if (!egl::eglDestroyImageKHR(display, reinterpret_cast<EGLImageKHR>(uintptr_t{handle}))) {
            fail("a loaded image handle is not valid");
        }
    }
}

// A config record: any id loads a config (the default one for an id the display lacks), which
// saves into a record loading the same config.
void configRecordRoundTrip(MemStream* input) {
    namespace egl = translator::egl;
    const EGLDisplay display = translatorDisplay();
    const bool whole = input->unreadBytes() >= 4;
    EGLConfig config = egl::eglLoadConfig(display, input);
    if (!config) {
        if (whole) fail("a config record loads no config");
        return;
    }
    MemStream saved;
    if (!egl::eglSaveConfig(display, config, &saved)) fail("a loaded config does not save");
    if (egl::eglLoadConfig(display, &saved) != config) fail("a saved config loads another");
}

// The frame buffer's tables as the GL records resolve handles in them: context 1 and window
// surface 9 (4 x 4), real objects on the translator's display; make-current only records what it
// was asked.
class FrameBufferTables : public RenderThreadGlFrameBuffer {
public:
    FrameBufferTables() {
        const EGLDisplay display = translatorDisplay();
        if (!EglDispatchLoader::get()) fail("the EGL table does not fill");
        cindra::setGlesVersion(3, 0);
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        if (!s_egl.eglChooseConfig(display, configAttribs, &config, 1, &count) || count < 1) {
            fail("no pbuffer config for the tables");
        }
        contexts[1] = nimbrel::EmulatedEglContext::create(display, config, EGL_NO_CONTEXT, 1,
                                                          nimbrel::GLES_API_LEVEL_2);
        surface = nimbrel::EmulatedEglWindowSurface::create(display, config, 4, 4, 9);
        if (!contexts[1] || !surface) fail("the tables' objects are not made");
        setRenderThreadGlFrameBuffer(this);
    }
    void lock() override {}
    void unlock() override {}
    std::shared_ptr<nimbrel::EmulatedEglContext> findEmulatedEglContext(uint32_t handle) override {
        auto it = contexts.find(handle);
        return it == contexts.end() ? nullptr : it->second;
    }
    std::shared_ptr<nimbrel::EmulatedEglWindowSurface> findEmulatedEglWindowSurface(
        uint32_t handle) override {
        return handle == 9 ? surface : nullptr;
    }
    bool bindContext(uint32_t context, uint32_t draw, uint32_t read) override {
        bound = {context, draw, read};
        return true;
    }

    EGLConfig config = nullptr;
    nimbrel::EmulatedEglContextTable contexts;
    std::shared_ptr<nimbrel::EmulatedEglWindowSurface> surface;
    std::vector<uint32_t> bound;
};

FrameBufferTables& tables() {
    static FrameBufferTables* created = new FrameBufferTables();
    return *created;
}

template <class T>
uint32_t handleOf(const std::shared_ptr<T>& object) {
    return object ? object->getHandle() : 0;
}

// A window-surface record: one that loads fits the host's largest pbuffer, resolves handles only
// to the tables' entries and saves a record that loads the same surface again.
void windowSurfaceRoundTrip(MemStream* input) {
    FrameBufferTables& fb = tables();
    const EGLDisplay display = translatorDisplay();
    const nimbrel::ColorBufferGlTable colorBuffers;
    auto surface = nimbrel::EmulatedEglWindowSurface::onLoad(input, display, colorBuffers,
                                                             fb.contexts);
    if (!surface) return;
    if (surface->getEGLSurface() == EGL_NO_SURFACE) fail("a window surface loaded without a pbuffer");
    if (surface->getWidth() > 4096 || surface->getHeight() > 4096) {
        fail("a window surface above the largest pbuffer loaded");
    }
    if (surface->getAttachedColorBuffer()) fail("a colour buffer resolved from an empty table");
    for (const auto* context : {&surface->getReadContext(), &surface->getDrawContext()}) {
        if (*context && *context != fb.contexts[1]) fail("a context resolved to another entry");
    }
    MemStream saved;
    surface->onSave(&saved);
    auto again = nimbrel::EmulatedEglWindowSurface::onLoad(&saved, display, colorBuffers,
                                                           fb.contexts);
    if (!again || again->getHandle() != surface->getHandle() ||
        again->getWidth() != surface->getWidth() || again->getHeight() != surface->getHeight() ||
        again->getReadContext() != surface->getReadContext() ||
        again->getDrawContext() != surface->getDrawContext()) {
        fail("a saved window surface loads differently");
    }
}

// A render thread's GL record, loaded over a thread's existing state: a refused record changes
// nothing; one that loads keeps the sets' old handles, resolves the current objects in the tables,
// rebinds exactly those, and saves a record that loads the same sets again.
void renderThreadRecordRoundTrip(MemStream* input) {
    FrameBufferTables& fb = tables();
    RenderThreadInfoGl info;
    info.contextHandles = {7};
    info.windowSurfaceHandles = {8};
    info.reserved = 5;
    const int length = input->unreadBytes();
    if (!info.onLoad(input)) {
        if (info.contextHandles.size() != 1 || info.windowSurfaceHandles.size() != 1 ||
            info.reserved != 5 || info.currentContext || info.currentDrawSurface) {
            fail("a refused GL record changed the thread's state");
        }
        return;
    }
    if (length < 36) fail("a GL record loaded from fewer bytes than it holds");
    if (!info.contextHandles.count(7) || !info.windowSurfaceHandles.count(8)) {
        fail("a GL record dropped handles the thread had");
    }
    if ((info.currentContext != nullptr) != (info.loadedContextHandle == 1) ||
        (info.currentDrawSurface != nullptr) != (info.loadedDrawSurfaceHandle == 9) ||
        (info.currentReadSurface != nullptr) != (info.loadedReadSurfaceHandle == 9)) {
        fail("a GL record resolved its current objects wrongly");
    }
    fb.bound.clear();
    info.rebindAfterLoad();
    if (fb.bound != std::vector<uint32_t>{handleOf(info.currentContext),
                                          handleOf(info.currentDrawSurface),
                                          handleOf(info.currentReadSurface)}) {
        fail("a GL record rebound other objects");
    }
    MemStream saved;
    info.onSave(&saved);
    std::thread([&] {
        RenderThreadInfoGl again;
        if (!again.onLoad(&saved) || again.contextHandles != info.contextHandles ||
            again.windowSurfaceHandles != info.windowSurfaceHandles ||
            again.reserved != info.reserved) {
            fail("a saved GL record loads differently");
        }
    }).join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    MemStream stream = nimbrel::fuzz::memStreamOf(data + 1, size - 1);
    switch (selector % 26) {
        case 0: {  // strings, varints and integers, in whatever order the bytes ask
            while (stream.unreadBytes() > 0) {
                switch (stream.readByte() % 6) {
                    case 0: {
                        std::string text;
                        if (stream.readString(&text) && text.size() > tavoro::base::kMaxStreamStringLength) {
                            fail("a string above the limit was read");
                        }
                        break;
                    }
                    case 1:
                        stream.readVarint();
                        break;
                    case 2:
                        stream.readSignedVarint();
                        break;
                    case 3:
                        stream.readBe64();
                        stream.readFloat();
                        break;
                    case 4: {
                        char fixed[64];
                        tavoro::base::loadBuffer(&stream, fixed, stream.readByte() % sizeof(fixed));
                        break;
                    }
                    case 5: {
                        tavoro::base::SmallVector<char, 16> small;
                        tavoro::base::loadSmallBuffer(&stream, &small);
                        break;
                    }
                }
            }
            break;
        }
        case 1: {
            const std::vector<std::string> strings = tavoro::base::loadStringArray(&stream);
            if (strings.size() > tavoro::base::kMaxStreamStringArrayCount) fail("too many strings");
            break;
        }
        case 2: {
            MemStream inner;
            if (inner.loadFrom(&stream) && inner.unreadBytes() < 0) fail("negative unread bytes");
            while (inner.unreadBytes() > 0) inner.readVarint();
            break;
        }
        case 3:
            recordRoundTrip<TextureData>(&stream, sameTexture);
            break;
        case 4:
            recordRoundTrip<GLESbuffer>(&stream, sameBuffer);
            break;
        case 5:
            pointerRoundTrip(&stream);
            break;
        case 6:
            nameSpaceRoundTrip(&stream, NamedObjectType::TEXTURE);
            break;
        case 7:
            nameSpaceRoundTrip(&stream, NamedObjectType::VERTEXBUFFER);
            break;
        case 8: {
            GlobalNameSpace global;
            ShareGroup group(&global, 1, &stream, loadRecord);
            break;
        }
        case 11:
            recordRoundTrip<SamplerData>(&stream, sameSampler);
            break;
        case 12:
            nameSpaceRoundTrip(&stream, NamedObjectType::SAMPLER);
            break;
        case 13:
            recordRoundTrip<TransformFeedbackData>(&stream, sameTransformFeedback);
            break;
        case 14:
            nameSpaceRoundTrip(&stream, NamedObjectType::TRANSFORM_FEEDBACK);
            break;
        case 15: {  // a GLES 2/3 context record; one that loads saves and loads again
            GlobalNameSpace global;
            GLESv2Context context(2, 0, &global, &stream, nullptr);
            if (context.loadFailed()) break;
            MemStream saved;
            context.onSave(&saved);
            GLESv2Context again(2, 0, &global, &saved, nullptr);
            if (again.loadFailed()) fail("a saved context record does not load");
            break;
        }
        case 19: {  // a GLES 1.x context record; one that loads saves and loads again
            GlobalNameSpace global;
            GLEScmContext context(1, 1, &global, &stream);
            if (context.loadFailed()) break;
            MemStream saved;
            context.onSave(&saved);
            GLEScmContext again(1, 1, &global, &saved);
            if (again.loadFailed()) fail("a saved GLES 1.x context record does not load");
            // The fixed-function part, which follows the base record, saves the same bytes
            // again (the base's keyed arrays follow the order of an unordered map).
            MemStream savedAgain, base, baseAgain;
            again.onSave(&savedAgain);
            context.GLEScontext::onSave(&base);
            again.GLEScontext::onSave(&baseAgain);
            const std::vector<char> first = contents(saved), second = contents(savedAgain);
            const auto own = static_cast<long>(first.size()) - base.bufferedBytes();
            if (own != static_cast<long>(second.size()) - baseAgain.bufferedBytes() ||
                !std::equal(first.end() - own, first.end(), second.end() - own)) {
                fail("a GLES 1.x context record saves differently after a load");
            }
            break;
        }
        case 16: {  // a texture's snapshot record
            SaveableTexture texture(nullptr, [](SaveableTexture*) {});
            texture.loadFromStream(&stream);
            break;
        }
        case 17: {  // the global name space's saved-texture list
            GlobalNameSpace global;
            auto files = std::make_shared<nimbrel::test::TextureFiles>();
            auto loader = std::make_shared<nimbrel::test::MemTextureLoader>(files);
            global.onLoad(&stream, loader, [](GlobalNameSpace* ns,
                                              std::function<void(SaveableTexture*)> load) {
                return new SaveableTexture(ns, std::move(load));
            });
            if (global.savedTextureCount() > GlobalNameSpace::kMaxLoadedTextures) {
                fail("more textures than the list may hold");
            }
            break;
        }
        case 18: {  // a shader cache image; one that loads flattens and loads again
            std::vector<char> bytes(static_cast<size_t>(stream.unreadBytes()));
            stream.read(bytes.data(), bytes.size());
            nimbrel::egl::ShaderCache cache;
            if (!cache.unflatten(bytes.data(), bytes.size())) break;
            const std::vector<uint8_t> image = cache.flatten();
            nimbrel::egl::ShaderCache again;
            if (!again.unflatten(image.data(), image.size()) || again.size() != cache.size()) {
                fail("a flattened shader cache does not load back");
            }
            break;
        }
        case 22:  // the EGL image block
            imageBlockRoundTrip(&stream);
            break;
        case 23:  // the EGL config record
            configRecordRoundTrip(&stream);
            break;
        case 24:  // the GL emulation's window-surface record
            windowSurfaceRoundTrip(&stream);
            break;
        case 25:  // a render thread's GL record
            renderThreadRecordRoundTrip(&stream);
            break;
        case 9: {
            ReadBuffer buffer(64);
            if (buffer.load(&stream) && buffer.validData() > buffer.size()) {
                fail("more bytes loaded than the read buffer holds");
            }
            break;
        }
        case 10: {
            cindra::ChannelStream channelStream(nullptr, 512);
            if (channelStream.load(&stream)) {
                if (unsigned char* out = channelStream.alloc(64)) std::memset(out, 0, 64);
                channelStream.flush();
            }
            break;
        }
        default: {  // a varint or signed varint must survive a write and read back
            const uint64_t value = stream.readBe64();
            MemStream round;
            round.writeVarint(value);
            if (round.readVarint() != value) fail("a varint does not read back");
            const int64_t signedValue = static_cast<int64_t>(value);
            round.writeSignedVarint(signedValue);
            const int64_t back = round.readSignedVarint();
            if (signedValue != INT64_MIN && back != signedValue) {
                fail("a signed varint does not read back");
            }
            break;
        }
    }
    return 0;
}
