/*
 * Implements the translator's EGL entry points on top of the displays, configs, surfaces and
 * contexts reached through the process-wide instance. An entry typically turns its handle into a
 * display, checks the arguments, leaves an error code with the calling thread on failure and only
 * then calls the host back-end. eglGetDisplay creates the instance, eglInitialize loads the GLES
 * translators' tables, and configs, surfaces and contexts can be used only after both.
 * eglMakeCurrent joins the parts: it switches the host, records the binding in the thread's
 * ThreadInfo and sweeps destroyed surfaces. The translators call back through the EGLiface table
 * built here, which reads that same thread state.
 */
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/Log.h"
#include "base/Metrics.h"
#include "base/SharedLibrary.h"
#include "base/System.h"
#include "stream-servers/gl/glestranslator/EGL/EglAttribList.h"
#include "stream-servers/gl/glestranslator/EGL/EglConfig.h"
#include "stream-servers/gl/glestranslator/EGL/EglContext.h"
#include "stream-servers/gl/glestranslator/EGL/ClientAPIExts.h"
#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"
#include "stream-servers/gl/glestranslator/EGL/EglSurface.h"
#include "stream-servers/gl/glestranslator/EGL/EglValidate.h"
#include "stream-servers/gl/glestranslator/EGL/ThreadInfo.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

// The GLES translators' interface getters. The GLES 1 translator is optional: when it is not
// linked in its getter is null and GLES 1 is not offered. The GLES 2/3 translator is always in.
extern GLESiface* static_translator_glescm_getIfaces(const EGLiface* eglIface)
    __attribute__((weak));
extern GLESiface* static_translator_glesv2_getIfaces(const EGLiface* eglIface);

namespace translator::egl {
namespace {

// Written only by initGlobalInfo, under the translator lock, and never cleared; other code reads
// it without the lock. It is null until eglGetDisplay, eglInitialize or eglDebugMessageControlKHR
// has run. An entry that got a display from lookUpDisplay may use it unchecked, because that
// lookup fails while it is null.
EglGlobalInfo* g_eglInfo = nullptr;

// Takes the translator lock for writing, so code that holds the lock already, such as the
// switching part of make-current, must not call it.
void initGlobalInfo() {
    tavoro::base::AutoWriteLock lock(eglTranslatorLock());
    if (!g_eglInfo) g_eglInfo = EglGlobalInfo::getInstance();
}

void setError(EGLint error) { EglThreadInfo::get()->setError(error); }

// The display behind a handle, checked as every entry that takes one does. Null (with the
// error set) when the handle names no display, or when it is not initialised and
// `needInitialized` is set.
EglDisplay* lookUpDisplay(EGLDisplay display, bool needInitialized = true) {
    EglDisplay* d = g_eglInfo ? g_eglInfo->getDisplay(display) : nullptr;
    if (!d) {
        setError(EGL_BAD_DISPLAY);
        return nullptr;
    }
    if (needInitialized && !d->isInitialized()) {
        setError(EGL_NOT_INITIALIZED);
        return nullptr;
    }
    return d;
}

// The object behind a handle of the display, or empty with the entry's error set.
SurfacePtr lookUpSurface(EglDisplay* d, EGLSurface surface) {
    // The pointer shares ownership, so the surface stays valid for the caller even if a sweep
    // takes it out of the table meanwhile.
    SurfacePtr s = d->getSurface(reinterpret_cast<uintptr_t>(surface));
    if (!s) setError(EGL_BAD_SURFACE);
    return s;
}

ContextPtr lookUpContext(EglDisplay* d, EGLContext context) {
    ContextPtr c = d->getContext(reinterpret_cast<uintptr_t>(context));
    if (!c) setError(EGL_BAD_CONTEXT);
    return c;
}

// Null on a thread with nothing current: the release path of eglMakeCurrent stores null here.
GLEScontext* getGLESContext() { return getThreadInfo()->glesContext; }

// Resolves an image number on the display recorded for the calling thread. A release keeps that
// display, so images can still be found afterwards; a thread that has never bound a context gets
// an empty result.
std::shared_ptr<EglImage> getEGLImage(unsigned int imageId) {
    ThreadInfo* thread = getThreadInfo();
    if (!thread->eglDisplay || !g_eglInfo) return {};
    // Holds the context for the length of the call, so it cannot go away while the display looks
    // up the image with the restore function it is given.
    const std::shared_ptr<EglContext> keep = thread->eglContext;
    const GLESiface* gles2 = g_eglInfo->getIface(GLES_2_0);
    return thread->eglDisplay->getImage(imageId, gles2 ? gles2->restoreTexture : nullptr);
}

// These two run inside make-current, under the translator lock: they reach the instance
// without taking it.
GlLibrary* getGlLibrary() { return EglGlobalInfo::getInstance()->getOsEngine()->getGlLibrary(); }

void* getProcAddressThroughEngine(const char* name) {
    return EglGlobalInfo::getInstance()->getOsEngine()->eglGetProcAddress(name);
}

// ---- Auxiliary contexts: private contexts of background work, on the default display.

bool createAndBindAuxiliaryContext(void** contextOut, void** surfaceOut) {
    static const char kName[] = "createAndBindAuxiliaryContext";
    // eglGetDisplay creates the default display when needed but does not initialise it. Without an
    // earlier eglInitialize the config choice below fails and the helper returns false.
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint configAttribs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count < 1) {
        fprintf(stderr, "%s: could not find gles 2 config!\n", kName);
        return false;
    }
    // Nothing is meant to be drawn here; one pixel is enough to have a surface to bind the context
    // with.
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, pbufferAttribs);
    if (surface == EGL_NO_SURFACE) {
        fprintf(stderr, "%s: could not create surface\n", kName);
        return false;
    }
    // With a core profile the list also asks for bit 1 of the profile mask, the core profile.
    // createOrLoadContext passes that on as profile, which stays 0 with the shorter list.
    const EGLint coreAttribs[] = {
        EGL_CONTEXT_CLIENT_VERSION, 2, EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR, 1, EGL_NONE,
    };
    const EGLint gles2Attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT,
                                          isCoreProfile() ? coreAttribs : gles2Attribs);
    if (!eglMakeCurrent(display, surface, surface, context)) {
        fprintf(stderr, "%s: eglMakeCurrent failed\n", kName);
        return false;
    }
    if (contextOut) *contextOut = context;
    if (surfaceOut) *surfaceOut = surface;
    return true;
}

// Releases whatever the calling thread has current; it does not check that this is an auxiliary
// context.
bool unbindAuxiliaryContext() {
    if (!eglMakeCurrent(eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_SURFACE, EGL_NO_SURFACE,
                        EGL_NO_CONTEXT)) {
        fprintf(stderr, "%s: failure to unbind current context!\n", "unbindAuxiliaryContext");
        return false;
    }
    return true;
}

// Unbinds first, because the thread holds on to a context and its surfaces while they are current.
// eglDestroySurface then only marks the surface, which leaves its table at the next binding
// make-current. The first failing step ends the sequence and the objects after it stay.
bool unbindAndDestroyAuxiliaryContext(void* context, void* surface) {
    static const char kName[] = "unbindAndDestroyAuxiliaryContext";
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT)) {
        fprintf(stderr, "%s: failure to unbind current context!\n", kName);
        return false;
    }
    if (!eglDestroySurface(display, surface)) {
        fprintf(stderr, "%s: failure to destroy surface!\n", kName);
        return false;
    }
    if (!eglDestroyContext(display, context)) {
        fprintf(stderr, "%s: failure to destroy context!\n", kName);
        return false;
    }
    return true;
}

bool bindAuxiliaryContext(void* context, void* surface) {
    if (!eglMakeCurrent(eglGetDisplay(EGL_DEFAULT_DISPLAY), surface, surface, context)) {
        fprintf(stderr, "%s: eglMakeCurrent failed\n", "bindAuxiliaryContext");
        return false;
    }
    return true;
}

// The function-local static is built once, by the first caller, even when threads race for it. Its
// address stays the same afterwards, so the translators can be handed a plain pointer to it.
const EGLiface& buildEglIface() {
    static const EGLiface iface = [] {
        EGLiface i;
        i.getGLESContext = getGLESContext;
        i.getGLESContextSlot = currentGlesContextSlot;
        i.getEGLImage = getEGLImage;
        i.getGlLibrary = getGlLibrary;
        i.createAndBindAuxiliaryContext = createAndBindAuxiliaryContext;
        i.unbindAndDestroyAuxiliaryContext = unbindAndDestroyAuxiliaryContext;
        i.bindAuxiliaryContext = bindAuxiliaryContext;
        i.unbindAuxiliaryContext = unbindAuxiliaryContext;
        i.getProcAddressThroughEngine = getProcAddressThroughEngine;
        return i;
    }();
    return iface;
}

using IfaceGetter = GLESiface* (*)(const EGLiface*);

// Fetches a translator's table into an empty version slot.
void loadIface(IfaceGetter getter, GLESVersion version, int logVersion) {
    // A filled slot is left alone, so a repeated eglInitialize does not run the getter again. When
    // the getter yields nothing the slot stays null, and the next eglInitialize tries, and logs,
    // once more.
    if (g_eglInfo->getIface(version)) return;
    GLESiface* iface = getter ? getter(eglIface()) : nullptr;
    g_eglInfo->setIface(iface, version);
    if (iface) {
        if (iface->initGles2GlesMode) iface->initGles2GlesMode(EglGlobalInfo::isEgl2Egl());
    } else {
        // logVersion serves this message alone and is not the GLES version number throughout: the
        // 3.1 slot is reported as 4.
        tavoro::base::writeLogLine(stderr, 'E', "EglImp", __LINE__, 0,
                                   "EGL failed to initialize GLESv%d; incompatible interface",
                                   logVersion);
    }
}

// A row holds the entry as an untyped pointer, so whoever gets it from eglGetProcAddress has to
// cast it back to the entry's real signature before calling it.
struct ProcRow {
    const char* name;
    void* function;
};

// Extension entry points offered by name.
const ProcRow kExtensionProcs[] = {
    {"eglCreateImageKHR", reinterpret_cast<void*>(&eglCreateImageKHR)},
    {"eglDestroyImageKHR", reinterpret_cast<void*>(&eglDestroyImageKHR)},
    {"eglCreateSyncKHR", reinterpret_cast<void*>(&eglCreateSyncKHR)},
    {"eglClientWaitSyncKHR", reinterpret_cast<void*>(&eglClientWaitSyncKHR)},
    {"eglDestroySyncKHR", reinterpret_cast<void*>(&eglDestroySyncKHR)},
    {"eglGetMaxGLESVersion", reinterpret_cast<void*>(&eglGetMaxGLESVersion)},
    {"eglWaitSyncKHR", reinterpret_cast<void*>(&eglWaitSyncKHR)},
    {"eglBlitFromCurrentReadBufferTAVORO",
     reinterpret_cast<void*>(&eglBlitFromCurrentReadBufferTAVORO)},
    {"eglSetImageFenceTAVORO", reinterpret_cast<void*>(&eglSetImageFenceTAVORO)},
    {"eglWaitImageFenceTAVORO", reinterpret_cast<void*>(&eglWaitImageFenceTAVORO)},
    {"eglAddLibrarySearchPathTAVORO", reinterpret_cast<void*>(&eglAddLibrarySearchPathTAVORO)},
    {"eglQueryVulkanInteropSupportTAVORO",
     reinterpret_cast<void*>(&eglQueryVulkanInteropSupportTAVORO)},
    {"eglGetSyncAttribKHR", reinterpret_cast<void*>(&eglGetSyncAttribKHR)},
};

}  // namespace

namespace detail {
// Gives the image entries the same check as the entries here: the display must be known and
// initialised, and the thread's error is set when it is not.
EglDisplay* entryDisplay(EGLDisplay display) { return lookUpDisplay(display); }
// Null until eglInitialize has filled the GLES 2 slot, so callers test the result before using it.
const GLESiface* gles2Iface() { return g_eglInfo ? g_eglInfo->getIface(GLES_2_0) : nullptr; }
}  // namespace detail

const EGLiface* eglIface() { return &buildEglIface(); }

EGLint eglGetError() { return EglThreadInfo::get()->takeError(); }

// Only the default display is made on demand. Any other native display must be in the list
// already, or the result is EGL_NO_DISPLAY with no error set. A repeated call finds the existing
// display instead of adding a second one.
EGLDisplay eglGetDisplay(EGLNativeDisplayType displayId) {
    initGlobalInfo();
    if (EglDisplay* d = g_eglInfo->getDisplayFromDisplayType(displayId)) return d;
    if (displayId != EGL_DEFAULT_DISPLAY) return EGL_NO_DISPLAY;
    return g_eglInfo->addDisplay(EGL_DEFAULT_DISPLAY, g_eglInfo->getDefaultNativeDisplay());
}

EGLBoolean eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor) {
    initGlobalInfo();
    // The one lookup here that accepts a display not yet initialised; the default argument makes
    // the other entries refuse it.
    EglDisplay* d = lookUpDisplay(display, false);
    if (!d) return EGL_FALSE;
    if (major) *major = 1;
    if (minor) *minor = 4;
    int renderableType = EGL_OPENGL_ES_BIT;
    {
        // Threads initialise at once (the sync workers each on their own context); the
        // translators' tables are filled by the first and only read afterwards.
        static std::mutex ifaceLock;
        std::lock_guard<std::mutex> guard(ifaceLock);
        if (!g_eglInfo->getEglIface()) g_eglInfo->setEglIface(eglIface());
        loadIface(static_translator_glescm_getIfaces, GLES_1_0, 1);
        loadIface(static_translator_glesv2_getIfaces, GLES_2_0, 2);
        loadIface(static_translator_glesv2_getIfaces, GLES_3_0, 3);
        loadIface(static_translator_glesv2_getIfaces, GLES_3_1, 4);
        // Every display offers the client APIs whose translators are there, also a display
        // initialised after the first.
        if (g_eglInfo->getIface(GLES_2_0)) renderableType |= EGL_OPENGL_ES2_BIT;
        // Either 3.x slot is enough for the ES3 bit. With the GLES 2 and 3.x tables loaded the
        // mask becomes 0x1 | 0x4 | 0x40 = 0x45.
        if (g_eglInfo->getIface(GLES_3_0) || g_eglInfo->getIface(GLES_3_1)) {
            renderableType |= EGL_OPENGL_ES3_BIT;
        }
    }
    // renderableType is a local copy of what the tables offer, so the display is set up without
    // holding ifaceLock.
    d->initialize(renderableType);
    return EGL_TRUE;
}

EGLBoolean eglTerminate(EGLDisplay display) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    d->terminate();
    return EGL_TRUE;
}

const char* eglQueryString(EGLDisplay display, EGLint name) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return nullptr;
    if (!EglValidate::stringName(name)) {
        setError(EGL_BAD_PARAMETER);
        return nullptr;
    }
    switch (name) {
        case EGL_VENDOR: return d->nativeType()->getVendorString();
        // Has to agree with the 1 and 4 that eglInitialize writes to major and minor.
        case EGL_VERSION: return "1.4";
        default:
            return "EGL_KHR_image EGL_KHR_image_base EGL_KHR_gl_texture_2D_image "
                   "EGL_TAVORO_recordable ";
    }
}

// A null configs array turns the call into a question about the number of configs, which lets a
// caller size the array before asking again. numConfig itself is required either way.
EGLBoolean eglGetConfigs(EGLDisplay display, EGLConfig* configs, EGLint configSize,
                         EGLint* numConfig) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    if (!numConfig) {
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    *numConfig = configs ? d->getConfigs(configs, configSize) : d->nConfigs();
    return EGL_TRUE;
}

EGLBoolean eglChooseConfig(EGLDisplay display, const EGLint* attribList, EGLConfig* configs,
                           EGLint configSize, EGLint* numConfig) {
    // kUnbounded says that no length is known, so the list must be closed by EGL_NONE. A caller
    // that knows the length uses eglChooseConfigWithLength.
    return eglChooseConfigWithLength(display, attribList, EglAttribList::kUnbounded, configs,
                                     configSize, numConfig);
}

namespace {

// The request values whose choices include EGL_NONE.
bool configValueMayBeNone(EGLint attrib) {
    // The list reader is given this test because EGL_NONE is also the end mark: it has to tell the
    // pair EGL_CONFIG_CAVEAT, EGL_NONE from a list that stops right after a name.
    return attrib == EGL_CONFIG_CAVEAT || attrib == EGL_TRANSPARENT_TYPE ||
           attrib == EGL_NATIVE_VISUAL_TYPE;
}

}  // namespace

// Turns the request into a pattern config and lets the display match its configs against it. A
// pair passes up to three steps: its value is checked, stored in v, and its name put into
// specified. The set keeps the names the caller gave apart from the defaults that v holds anyway.
EGLBoolean eglChooseConfigWithLength(EGLDisplay display, const EGLint* attribList,
                                     size_t attribLength, EGLConfig* configs, EGLint configSize,
                                     EGLint* numConfig) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    if (!numConfig) {
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    EglConfig::Values v;
    // Starting values for names the caller leaves out. The surface type begins as window and the
    // renderable type as GLES 1, the defaults EGL prescribes, so a caller that wants a GLES 2
    // pbuffer config has to name both.
    v.bufferSize = EGL_DONT_CARE;
    v.caveat = EGL_DONT_CARE;
    v.nativeRenderable = EGL_DONT_CARE;
    v.nativeVisualType = EGL_DONT_CARE;
    v.transparentRedValue = EGL_DONT_CARE;
    v.transparentGreenValue = EGL_DONT_CARE;
    v.transparentBlueValue = EGL_DONT_CARE;
    v.framebufferTarget = EGL_DONT_CARE;
    v.renderableType = EGL_OPENGL_ES_BIT;
    v.surfaceType = EGL_WINDOW_BIT;
    v.transparentType = EGL_NONE;
    v.configId = EGL_DONT_CARE;
    std::unordered_set<EGLint> specified;
    bool hasConfigId = false;

    EglAttribList list(attribList, attribLength, configValueMayBeNone);
    EGLint attrib = 0;
    EGLint value = 0;
    // A valid EGL_CONFIG_ID ends the loop at once, since the id alone decides the result. In
    // EGL_CONFIG_ID, 5, EGL_RED_SIZE, -7 the bad red size is never looked at.
    while (!hasConfigId && list.next(&attrib, &value)) {
        // EGL_DONT_CARE normally amounts to leaving the name out: the default stays and nothing is
        // marked. EGL_LEVEL may not have that value, so it goes on to the switch and is refused
        // there. EGL_MATCH_NATIVE_PIXMAP has no case of its own and is refused with any value.
        if (value == EGL_DONT_CARE && attrib != EGL_LEVEL && attrib != EGL_MATCH_NATIVE_PIXMAP) {
            continue;
        }
        bool ok = true;
        EGLint* store = nullptr;  // where the value goes, when it is stored
        bool mark = true;
        switch (attrib) {
            // The request goes into wantedBufferSize while bufferSize keeps EGL_DONT_CARE; the
            // sizes below go straight into the field of their own name. A red size of 8 is stored
            // in redSize, and one of -5 ends the call with EGL_BAD_ATTRIBUTE.
            case EGL_BUFFER_SIZE: ok = value >= 0; store = &v.wantedBufferSize; break;
            case EGL_RED_SIZE: ok = value >= 0; store = &v.redSize; break;
            case EGL_GREEN_SIZE: ok = value >= 0; store = &v.greenSize; break;
            case EGL_BLUE_SIZE: ok = value >= 0; store = &v.blueSize; break;
            case EGL_ALPHA_SIZE: ok = value >= 0; store = &v.alphaSize; break;
            case EGL_DEPTH_SIZE: ok = value >= 0; store = &v.depthSize; break;
            case EGL_STENCIL_SIZE: ok = value >= 0; store = &v.stencilSize; break;
            case EGL_SAMPLES: ok = value >= 0; store = &v.samplesPerPixel; break;
            case EGL_SAMPLE_BUFFERS: ok = value >= 0; store = &v.sampleBuffersNum; break;
            case EGL_LUMINANCE_SIZE: ok = value >= 0; store = &v.luminanceSize; break;
            case EGL_CONFIG_CAVEAT:
                ok = value == EGL_NONE || value == EGL_SLOW_CONFIG ||
                     value == EGL_NON_CONFORMANT_CONFIG;
                store = &v.caveat;
                break;
            case EGL_CONFIG_ID:
                ok = value >= 0;
                store = &v.configId;
                hasConfigId = ok;
                break;
            case EGL_LEVEL: ok = value != EGL_DONT_CARE; store = &v.frameBufferLevel; break;
            case EGL_NATIVE_RENDERABLE:
                ok = value == 0 || value == 1;
                store = &v.nativeRenderable;
                break;
            // Stored but not marked: the pattern carries the value without the name being listed
            // as specified. Any value is accepted.
            case EGL_NATIVE_VISUAL_TYPE: store = &v.nativeVisualType; mark = false; break;
            case EGL_SURFACE_TYPE: store = &v.surfaceType; break;
            case EGL_RENDERABLE_TYPE: store = &v.renderableType; break;
            case EGL_CONFORMANT: store = &v.conformant; break;
            case EGL_TRANSPARENT_RED_VALUE: store = &v.transparentRedValue; break;
            case EGL_TRANSPARENT_GREEN_VALUE: store = &v.transparentGreenValue; break;
            case EGL_TRANSPARENT_BLUE_VALUE: store = &v.transparentBlueValue; break;
            case EGL_RECORDABLE_TAVORO: store = &v.recordable; break;
            case EGL_FRAMEBUFFER_TARGET_TAVORO: store = &v.framebufferTarget; break;
            case EGL_TRANSPARENT_TYPE:
                ok = value == EGL_NONE || value == EGL_TRANSPARENT_RGB;
                store = &v.transparentType;
                break;
            // Checked and marked, but v is left as it is, so the pattern learns that the name was
            // given and not with which value. The same holds for the swap intervals, the alpha
            // mask size and the colour buffer type below.
            case EGL_BIND_TO_TEXTURE_RGB:
            case EGL_BIND_TO_TEXTURE_RGBA: ok = value == 0 || value == 1; break;
            case EGL_MIN_SWAP_INTERVAL:
            case EGL_MAX_SWAP_INTERVAL:
            case EGL_ALPHA_MASK_SIZE: ok = value >= 0; break;
            case EGL_COLOR_BUFFER_TYPE:
                ok = value == EGL_RGB_BUFFER || value == EGL_LUMINANCE_BUFFER;
                break;
            // Accepted with any value and then dropped, neither stored nor marked, so these names
            // cannot narrow the choice. The fields that belong to them are set to 0 after the
            // loop.
            case EGL_MAX_PBUFFER_WIDTH:
            case EGL_MAX_PBUFFER_HEIGHT:
            case EGL_MAX_PBUFFER_PIXELS:
            case EGL_NATIVE_VISUAL_ID: mark = false; break;
            default: ok = false; break;
        }
        if (!ok) {
            setError(EGL_BAD_ATTRIBUTE);
            return EGL_FALSE;
        }
        if (store) *store = value;
        if (mark) specified.insert(attrib);
    }
    // A name without its value ends the loop just as a proper end does; this test tells the two
    // apart.
    if (list.truncated()) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }

    // An id picks its config directly and no matching takes place. The count is 1 even when
    // configs is null or configSize is 0; the config is then simply not written.
    if (hasConfigId) {
        EglConfig* config = d->getConfigById(v.configId);
        if (!config) {
            setError(EGL_BAD_ATTRIBUTE);
            return EGL_FALSE;
        }
        if (configs && configSize >= 1) configs[0] = config;
        *numConfig = 1;
        return EGL_TRUE;
    }
    v.maxPbufferWidth = 0;
    v.maxPbufferHeight = 0;
    v.maxPbufferSize = 0;
    v.nativeVisualId = 0;
    const EglConfig pattern(v, std::move(specified));
    *numConfig = d->chooseConfigs(pattern, configs, configSize);
    return EGL_TRUE;
}

EGLBoolean eglGetConfigAttrib(EGLDisplay display, EGLConfig config, EGLint attribute,
                              EGLint* value) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    EglConfig* c = d->getConfig(config);
    if (c && EglValidate::confAttrib(attribute)) {
        return c->getConfAttrib(attribute, value) ? EGL_TRUE : EGL_FALSE;
    }
    // The config is judged first: with both arguments wrong the caller sees EGL_BAD_CONFIG.
    setError(c ? EGL_BAD_ATTRIBUTE : EGL_BAD_CONFIG);
    return EGL_FALSE;
}

EGLBoolean eglBindAPI(EGLenum api) {
    if (!EglValidate::supportedApi(api)) {
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    // The choice belongs to the calling thread, where eglQueryAPI reads it back. A refused API
    // leaves the earlier choice in place.
    EglThreadInfo::get()->setApi(api);
    return EGL_TRUE;
}

EGLenum eglQueryAPI() { return EglThreadInfo::get()->getApi(); }

EGLBoolean eglReleaseThread() {
    ThreadInfo* thread = getThreadInfo();
    // A release leaves thread->eglDisplay set, because eglMakeCurrent records the display even
    // without a context, and the host call below depends on that. On a thread that has never bound
    // anything the display is null, so eglMakeCurrent fails with EGL_BAD_DISPLAY and the null
    // pointer is not reached.
    if (!eglMakeCurrent(static_cast<EGLDisplay>(thread->eglDisplay), EGL_NO_SURFACE,
                        EGL_NO_SURFACE, EGL_NO_CONTEXT)) {
        return EGL_FALSE;
    }
    return thread->eglDisplay->nativeType()->releaseThread() ? EGL_TRUE : EGL_FALSE;
}

void* eglGetProcAddress(const char* procname) {
    if (!procname) return nullptr;
    // Names that begin with egl are searched only in kExtensionProcs, so a core entry such as
    // eglMakeCurrent yields null. Any other name is left to ClientAPIExts.
    if (strncmp(procname, "egl", 3) != 0) return ClientAPIExts::getProcAddress(procname);
    for (const ProcRow& row : kExtensionProcs) {
        if (strcmp(procname, row.name) == 0) return row.function;
    }
    return nullptr;
}

EGLint eglGetMaxGLESVersion(EGLDisplay display) {
    EglDisplay* d = lookUpDisplay(display);
    // 0 is the failure value; the lookup has already set the error.
    if (!d) return 0;
    return d->nativeType()->getMaxGlesVersion();
}

void eglAddLibrarySearchPathTAVORO(const char* path) {
    tavoro::base::SharedLibrary::addLibrarySearchPath(path);
}

EGLBoolean eglQueryVulkanInteropSupportTAVORO() {
    // No display is needed for this question, so the instance or the table may still be missing.
    // The answer is then EGL_FALSE, without an error.
    const GLESiface* gles2 = g_eglInfo ? g_eglInfo->getIface(GLES_2_0) : nullptr;
    return gles2 && gles2->vulkanInteropSupported && gles2->vulkanInteropSupported() ? EGL_TRUE
                                                                                     : EGL_FALSE;
}

void* eglGetNativeDisplayTAVORO(EGLDisplay display) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return nullptr;
    return d->nativeType()->getNative();
}

void* eglGetNativeContextTAVORO(EGLDisplay display, EGLContext context) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return nullptr;
    ContextPtr ctx = lookUpContext(d, context);
    if (!ctx) return nullptr;
    return ctx->nativeType() ? ctx->nativeType()->getNative() : nullptr;
}

namespace {

// The host's debug messages, logged: at most kHostDebugLines lines in any window of
// kHostDebugWindow, then one line on how many were dropped.
constexpr uint64_t kHostDebugLines = 20;
constexpr auto kHostDebugWindow = std::chrono::seconds(10);

void EGLAPIENTRY logHostDebugMessage(EGLenum error, const char* command, EGLint messageType,
                                     EGLLabelKHR, EGLLabelKHR, const char* message) {
    static std::mutex lock;
    static tavoro::base::RateLimiter limiter("host EGL debug message", kHostDebugLines,
                                             kHostDebugWindow);
    {
        // The lock covers the limiter alone and is released before the line is written, so threads
        // reporting at once do not wait for each other's log output.
        std::lock_guard<std::mutex> guard(lock);
        if (!limiter.tryAcquire()) return;
    }
    // The strings come from the host and may be null, which %s must not be given.
    WARN("host EGL debug message 0x%x from %s (error 0x%x): %s", messageType,
         command ? command : "(unknown)", error, message ? message : "");
}

}  // namespace

// Returns the error code directly and does not store it for eglGetError. The whole list is checked
// before the host is asked, so one bad pair means that no switch changes.
EGLint eglDebugMessageControlKHR(EGLDEBUGPROCKHR callback, const EGLAttrib* attribList) {
    initGlobalInfo();
    // The caller's function is never handed to the host, nor called: while the caller asks
    // for messages the host reports to our own logger. The host gets a fresh list of the
    // message-type switches, each at most once.
    constexpr EGLAttrib kFirstType = EGL_DEBUG_MSG_CRITICAL_KHR;
    // The message types are consecutive numbers from critical to info, four in all, so a type's
    // distance from the first is its index, 0 to 3.
    constexpr size_t kTypes = EGL_DEBUG_MSG_INFO_KHR - EGL_DEBUG_MSG_CRITICAL_KHR + 1;
    EGLAttrib switches[kTypes];
    bool given[kTypes] = {};
    for (size_t i = 0; attribList && attribList[i] != EGL_NONE; i += 2) {
        const EGLAttrib type = attribList[i];
        if (type < kFirstType || type >= kFirstType + static_cast<EGLAttrib>(kTypes)) {
            return EGL_BAD_ATTRIBUTE;
        }
        // Read only after the name was found good; an EGL_NONE here ends a list one word short.
        const EGLAttrib value = attribList[i + 1];
        if (value != EGL_TRUE && value != EGL_FALSE) return EGL_BAD_ATTRIBUTE;
        // A repeated type overwrites its slot and the last value counts: info on followed by info
        // off leaves switches[3] at EGL_FALSE, and the host list becomes info, EGL_FALSE,
        // EGL_NONE.
        switches[type - kFirstType] = value;
        given[type - kFirstType] = true;
    }
    // Room for a name and a value per type and the closing EGL_NONE: 2 * 4 + 1 = 9 words. The loop
    // visits a type once, so repeats in the caller's list cannot overrun it.
    EGLAttrib hostList[2 * kTypes + 1];
    size_t n = 0;
    for (size_t t = 0; t < kTypes; ++t) {
        // The switch of a type that was not given was never written and must not be read. Leaving
        // the type out of the list also leaves the host's own setting for it alone.
        if (!given[t]) continue;
        hostList[n++] = kFirstType + static_cast<EGLAttrib>(t);
        hostList[n++] = switches[t];
    }
    hostList[n] = EGL_NONE;
    return g_eglInfo->getOsEngine()->eglDebugMessageControlKHR(
        callback ? logHostDebugMessage : nullptr, hostList);
}

// Has to run before the instance is built, since an existing instance keeps its back-end.
// nullBackend counts only when it is exactly 1, and native sync is usable only when the
// environment variable reads exactly 1; any other text, or none, turns it off.
void eglSelectOsEglBackend(int useHostEgl, int nullBackend) {
    EglGlobalInfo::setEgl2Egl(useHostEgl, nullBackend == 1);
    EglGlobalInfo::setNativeSyncUsable(
        tavoro::base::getEnvironmentVariable("TAVORO_NIMBREL_EGL") == "1" ? 1 : 0);
}

// Maps 1 to GLES 3.0 and both 2 and 3 to GLES 3.1; any other number, such as 0 or 4, means GLES
// 2.0. The limit goes to tables already loaded, so a call made before eglInitialize has filled
// them changes nothing.
void eglSetMaxGLESVersion(int maxVersion) {
    static const GLESVersion kVersions[] = {GLES_3_0, GLES_3_1, GLES_3_1};
    const GLESVersion version =
        (maxVersion >= 1 && maxVersion <= 3) ? kVersions[maxVersion - 1] : GLES_2_0;
    if (!g_eglInfo) return;
    // The 3.0 and 3.1 slots are filled by the same getter as GLES 2, so one slot for each
    // translator is visited.
    for (GLESVersion v : {GLES_1_0, GLES_2_0}) {
        const GLESiface* iface = g_eglInfo->getIface(v);
        if (iface && iface->setMaxGlesVersion) iface->setMaxGlesVersion(version);
    }
}

void eglReportUsage(const void*) {}

// ---- Surfaces.

namespace {

// The config a surface of that kind is made with; null with EGL_BAD_CONFIG or EGL_BAD_MATCH.
EglConfig* configForSurface(EglDisplay* d, EGLConfig config, EGLint surfaceBit) {
    EglConfig* c = d->getConfig(config);
    if (!c) {
        setError(EGL_BAD_CONFIG);
        return nullptr;
    }
    // The surface type is a bit mask, so a config with both the window and the pbuffer bit serves
    // either kind of surface.
    if (!(c->getConfAttrib(EGL_SURFACE_TYPE) & surfaceBit)) {
        setError(EGL_BAD_MATCH);
        return nullptr;
    }
    return c;
}

}  // namespace

EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config,
                                  EGLNativeWindowType window, const EGLint* attribList) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_NO_SURFACE;
    EglConfig* c = configForSurface(d, config, EGL_WINDOW_BIT);
    if (!c) return EGL_NO_SURFACE;
    void* win = reinterpret_cast<void*>(window);
    if (!d->nativeType()->isValidNativeWindow(win)) {
        setError(EGL_BAD_NATIVE_WINDOW);
        return EGL_NO_SURFACE;
    }
    if (!EglValidate::noAttribs(attribList)) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_SURFACE;
    }
    // A native window carries at most one EGL surface at a time, and EGL_BAD_ALLOC is the error
    // EGL assigns to a second one.
    if (EglWindowSurface::alreadyAssociatedWithConfig(win)) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    // Held from the host's size check until the surface is in the table, so that creation does not
    // overlap a sweep or the switching part of a make-current on another thread.
    tavoro::base::AutoWriteLock lock(eglTranslatorLock());
    int width = 0;
    int height = 0;
    if (!d->nativeType()->checkWindowFormatAndSize(win, c->nativeFormat(), &width, &height)) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    auto surface = std::make_shared<EglWindowSurface>(d, win, c, width, height);
    // A window the host cannot make a surface for is refused rather than bound to nothing.
    if (!surface->native()) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    return reinterpret_cast<EGLSurface>(static_cast<uintptr_t>(d->addSurface(surface)));
}

EGLSurface eglCreatePbufferSurface(EGLDisplay display, EGLConfig config,
                                   const EGLint* attribList) {
    return eglCreatePbufferSurfaceWithLength(display, config, attribList,
                                             EglAttribList::kUnbounded);
}

// The surface object is filled in and checked first and gets its host surface last, so a refused
// list needs no cleanup beyond dropping the object.
EGLSurface eglCreatePbufferSurfaceWithLength(EGLDisplay display, EGLConfig config,
                                             const EGLint* attribList, size_t attribLength) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_NO_SURFACE;
    EglConfig* c = configForSurface(d, config, EGL_PBUFFER_BIT);
    if (!c) return EGL_NO_SURFACE;
    auto surface = std::make_shared<EglPbufferSurface>(d, c);
    EglAttribList list(attribList, attribLength);
    EGLint attrib = 0;
    EGLint value = 0;
    bool refused = false;
    while (!refused && list.next(&attrib, &value)) refused = !surface->setAttrib(attrib, value);
    if (refused || list.truncated()) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_SURFACE;
    }
    // Size and texture settings are judged together once the list has been read, because the
    // caller may give them in any order.
    if (!EglValidate::pbufferAttribs(surface->width(), surface->height(),
                                     surface->texFormat() == EGL_NO_TEXTURE,
                                     surface->texTarget() == EGL_NO_TEXTURE)) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_SURFACE;
    }
    const EglOS::PbufferInfo info = surface->pbufferInfo();
    tavoro::base::AutoWriteLock lock(eglTranslatorLock());
    EglOS::Surface* native = d->nativeType()->createPbufferSurface(c->nativeFormat(), &info);
    if (!native) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_SURFACE;
    }
    // Done before addSurface, so no thread can find the surface by its handle while it still lacks
    // its host surface.
    surface->setNative(native);
    return reinterpret_cast<EGLSurface>(static_cast<uintptr_t>(d->addSurface(surface)));
}

// The handle is only marked and goes on resolving until the next binding make-current sweeps it. A
// surface that is bound at this moment can therefore still be used by its context.
EGLBoolean eglDestroySurface(EGLDisplay display, EGLSurface surface) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    tavoro::base::AutoWriteLock lock(eglTranslatorLock());
    if (!lookUpSurface(d, surface)) return EGL_FALSE;
    g_eglInfo->markSurfaceForDestroy(d, reinterpret_cast<uintptr_t>(surface));
    return EGL_TRUE;
}

EGLBoolean eglQuerySurface(EGLDisplay display, EGLSurface surface, EGLint attribute,
                           EGLint* value) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    SurfacePtr s = lookUpSurface(d, surface);
    if (!s) return EGL_FALSE;
    // A null value pointer is allowed: the result then goes to scratch and the caller learns only
    // whether the attribute is valid.
    EGLint scratch = 0;
    if (!s->getAttrib(attribute, value ? value : &scratch)) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    return EGL_TRUE;
}

EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    SurfacePtr s = lookUpSurface(d, surface);
    if (!s) return EGL_FALSE;
    // A pbuffer has nothing to present, so the swap succeeds without a current context and without
    // a host call.
    if (s->type() == EglSurface::PBUFFER) return EGL_TRUE;
    // A window surface can be swapped only on a thread whose current context is using it; on other
    // threads a valid handle still gives EGL_BAD_SURFACE.
    const ContextPtr current = getThreadInfo()->eglContext;
    if (!current || !current->usingSurface(s) ||
        !d->nativeType()->isValidNativeWindow(s->native())) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    // The host's own failure is the caller's failure too.
    if (!d->nativeType()->swapBuffers(s->native())) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    return EGL_TRUE;
}

// ---- Contexts and make-current.

namespace {

// Declared ahead of its body because the public creators that follow share it: they differ only in
// whether the list has a known length and whether a stream is given.
EGLContext createOrLoadContext(EGLDisplay display, EGLConfig config, EGLContext shareContext,
                               EglAttribList attribs, tavoro::base::Stream* stream);

}  // namespace

EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext shareContext,
                            const EGLint* attribList) {
    return eglCreateOrLoadContext(display, config, shareContext, attribList, nullptr);
}

EGLContext eglCreateContextWithLength(EGLDisplay display, EGLConfig config,
                                      EGLContext shareContext, const EGLint* attribList,
                                      size_t attribLength) {
    return createOrLoadContext(display, config, shareContext,
                               EglAttribList(attribList, attribLength), nullptr);
}

EGLContext eglCreateOrLoadContext(EGLDisplay display, EGLConfig config, EGLContext shareContext,
                                  const EGLint* attribList, tavoro::base::Stream* stream) {
    return createOrLoadContext(display, config, shareContext, EglAttribList(attribList), stream);
}

namespace {

// Reads the attributes, has the translator make the GLES context, resolves the share context and
// only then builds the EglContext under the translator lock. With a stream the context is loaded
// from it: config is not looked up and c stays null.
EGLContext createOrLoadContext(EGLDisplay display, EGLConfig config, EGLContext shareContext,
                               EglAttribList attribs, tavoro::base::Stream* stream) {
    static const char kName[] = "eglCreateOrLoadContext";
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_NO_CONTEXT;
    EglConfig* c = nullptr;
    if (!stream) {
        c = d->getConfig(config);
        if (!c) {
            setError(EGL_BAD_CONFIG);
            return EGL_NO_CONTEXT;
        }
    }
    if (attribs.empty()) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_CONTEXT;
    }
    // A major of 0 matches no version, so a list that leaves out EGL_CONTEXT_CLIENT_VERSION ends
    // in EGL_BAD_ATTRIBUTE.
    EGLint major = 0;
    EGLint minor = 0;
    EGLint profile = 0;
    EGLint attrib = 0;
    EGLint value = 0;
    while (attribs.next(&attrib, &value)) {
        switch (attrib) {
            case EGL_CONTEXT_CLIENT_VERSION: major = value; break;
            case EGL_CONTEXT_MINOR_VERSION_KHR: minor = value; break;
            // The flags are accepted so that the list is not refused, but their value is not used.
            case EGL_CONTEXT_FLAGS_KHR: break;
            case EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR: profile = value; break;
            case EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_KHR:
                if (value != EGL_NO_RESET_NOTIFICATION_KHR &&
                    value != EGL_LOSE_CONTEXT_ON_RESET_KHR) {
                    fprintf(stderr, "%s: wrong reset notif strat, return\n", kName);
                    setError(EGL_BAD_ATTRIBUTE);
                    return EGL_NO_CONTEXT;
                }
                break;
            default:
                fprintf(stderr, "%s: unknown attrib 0x%x\n", kName, attrib);
                setError(EGL_BAD_ATTRIBUTE);
                return EGL_NO_CONTEXT;
        }
    }
    if (attribs.truncated()) {
        fprintf(stderr, "%s: attribute 0x%x without a value\n", kName, attrib);
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_CONTEXT;
    }
    // The minor number matters only with major 3: 3 and 1 give GLES_3_1, 3 and 2 leave GLES_NONE
    // and are refused, while 2 with any minor is GLES_2_0.
    GLESVersion version = GLES_NONE;
    if (major == 1) {
        version = GLES_1_0;
    } else if (major == 2) {
        version = GLES_2_0;
    } else if (major == 3 && minor == 0) {
        version = GLES_3_0;
    } else if (major == 3 && minor == 1) {
        version = GLES_3_1;
    }
    const GLESiface* iface = version == GLES_NONE ? nullptr : g_eglInfo->getIface(version);
    // Covers a number that names no version as well as a version whose translator did not load;
    // the caller sees the same error for both.
    if (!iface || !iface->createGLESContext) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_CONTEXT;
    }
    GLEScontext* glesContext =
        iface->createGLESContext(major, minor, d->getGlobalNameSpace(), stream);
    // A version the translator does not offer on this host makes no context.
    if (!glesContext) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_CONTEXT;
    }
    uint64_t shareGroupId = 0;
    if (shareContext != EGL_NO_CONTEXT) {
        ContextPtr share = lookUpContext(d, shareContext);
        if (!share) {
            // The GLES context exists already but no EglContext holds it yet, so this early return
            // has to delete it itself.
            if (iface->deleteGLESContext) iface->deleteGLESContext(glesContext);
            return EGL_NO_CONTEXT;
        }
        // The group is passed on by its number. It is 0 when no share context was named, and also
        // when the named one has no group.
        shareGroupId = share->getShareGroup() ? share->getShareGroup()->getId() : 0;
    }
    tavoro::base::AutoWriteLock lock(eglTranslatorLock());
    auto context = std::make_shared<EglContext>(d, shareGroupId, c, glesContext, version, profile,
                                                d->getManager(version), stream);
    if (!context->nativeType()) return EGL_NO_CONTEXT;
    return reinterpret_cast<EGLContext>(static_cast<uintptr_t>(d->addContext(context)));
}

}  // namespace

EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    if (!lookUpContext(d, context)) return EGL_FALSE;
    tavoro::base::AutoWriteLock lock(eglTranslatorLock());
    // Only the table's reference goes. A context that is current on some thread is also held by
    // that thread's ThreadInfo and lives on until the thread switches away.
    d->removeContext(reinterpret_cast<uintptr_t>(context));
    return EGL_TRUE;
}

// Moves the calling thread from its previous context to the new one, or to none. The checks come
// before the host switch and the thread's records change only after the host has agreed, so a
// refused call leaves the earlier binding recorded.
EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read,
                          EGLContext context) {
    EglDisplay* d = lookUpDisplay(display);
    if (!d) return EGL_FALSE;
    const bool release = EglValidate::releaseContext(context, read, draw);
    if (!release && EglValidate::badContextMatch(context, read, draw)) {
        setError(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    ThreadInfo* thread = getThreadInfo();
    const ContextPtr previous = thread->eglContext;
    EglOS::Display* os = d->nativeType();

    if (release) {
        if (!previous) return EGL_TRUE;
        const GLESiface* prevIface = g_eglInfo->getIface(previous->version());
        // glFlush acts on the context that is current, so it has to come before the host lets go
        // of it.
        if (prevIface && prevIface->glFlush) prevIface->glFlush();
        if (!os->makeCurrent(nullptr, nullptr, nullptr)) {
            setError(EGL_BAD_ACCESS);
            return EGL_FALSE;
        }
        // The display stays recorded although the context is gone; eglReleaseThread and the image
        // lookup use it afterwards.
        thread->updateInfo({}, d, nullptr, {}, d->getManager(previous->version()));
        // Lets go of the surfaces so that a later sweep can free the marked ones; the release path
        // runs no sweep of its own.
        previous->setSurfaces({}, {});
        return EGL_TRUE;
    }

    const ContextPtr newCtx = lookUpContext(d, context);
    if (!newCtx) return EGL_FALSE;
    const SurfacePtr newDraw = lookUpSurface(d, draw);
    if (!newDraw) return EGL_FALSE;
    const SurfacePtr newRead = lookUpSurface(d, read);
    if (!newRead) return EGL_FALSE;
    // Binding again what is already bound needs no host call. It also skips the sweep, so marked
    // surfaces wait for a call that changes something.
    if (newCtx == previous && newCtx->draw() == newDraw && newCtx->read() == newRead) {
        return EGL_TRUE;
    }
    if (!newCtx->getConfig()->compatibleWith(*newDraw->getConfig()) ||
        !newCtx->getConfig()->compatibleWith(*newRead->getConfig())) {
        setError(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    // Only a window can disappear behind its surface, so for a pbuffer the window system is not
    // asked.
    const auto deadWindow = [os](const SurfacePtr& s) {
        return s->type() == EglSurface::WINDOW && !os->isValidNativeWindow(s->native());
    };
    // A surface that is both read and draw is checked once: each check asks the window system.
    if (deadWindow(newRead) || (newDraw != newRead && deadWindow(newDraw))) {
        setError(EGL_BAD_NATIVE_WINDOW);
        return EGL_FALSE;
    }
    if (previous) {
        const GLESiface* prevIface = g_eglInfo->getIface(previous->version());
        // The outgoing context's commands are submitted while it is still current; after the
        // switch the same call would flush the new one.
        if (prevIface && prevIface->glFlush) prevIface->glFlush();
    }
    const GLESiface* iface = g_eglInfo->getIface(newCtx->version());
    {
        tavoro::base::AutoWriteLock lock(eglTranslatorLock());
        // The host call takes read before draw, the reverse of this function's own parameters.
        if (!os->makeCurrent(newRead->native(), newDraw->native(), newCtx->nativeType())) {
            setError(EGL_BAD_ACCESS);
            return EGL_FALSE;
        }
        // From here on getGLESContext returns the new context. This comes before initContext and
        // the sweep because both work on the context that is now current.
        thread->updateInfo(newCtx, d, newCtx->getGlesContext(), newCtx->getShareGroup(),
                           d->getManager(newCtx->version()));
        // Recorded before the sweep, so the surfaces just bound count as held even when they have
        // been marked for destruction.
        newCtx->setSurfaces(newRead, newDraw);
        if (iface && iface->initContext) {
            iface->initContext(newCtx->getGlesContext(), newCtx->getShareGroup());
        }
        // Surfaces of the previous context are still held at this point, since they are cleared
        // only at the end of the function. If one of them is marked, its renderbuffers wait for a
        // later sweep.
        g_eglInfo->sweepDestroySurfaces();
    }
    // Between two pbuffers the context's default framebuffer is set up from their renderbuffers,
    // with the draw and the read side passed separately: a 640 by 480 draw and a 64 by 64 read
    // surface keep their own sizes. A binding that involves a window skips this.
    if (newDraw->type() == EglSurface::PBUFFER && newRead->type() == EglSurface::PBUFFER) {
        GLint width = 0, height = 0, samples = 0;
        GLenum colorFormat = 0, depthStencilFormat = 0;
        GLint readWidth = 0, readHeight = 0, readSamples = 0;
        GLenum readColorFormat = 0, readDepthStencilFormat = 0;
        sGetPbufferSurfaceGLProperties(newDraw.get(), &width, &height, &samples, &colorFormat,
                                       &depthStencilFormat);
        sGetPbufferSurfaceGLProperties(newRead.get(), &readWidth, &readHeight, &readSamples,
                                       &readColorFormat, &readDepthStencilFormat);
        newCtx->getGlesContext()->initDefaultFramebuffer(
            width, height, colorFormat, depthStencilFormat, samples,
            newDraw->colorRenderbuffer(), newDraw->depthStencilRenderbuffer(), readWidth,
            readHeight, readColorFormat, readDepthStencilFormat, readSamples,
            newRead->colorRenderbuffer(), newRead->depthStencilRenderbuffer());
    }
    g_eglInfo->initClientExtFuncTable(newCtx->version());
    // When the context is unchanged and only its surfaces differ, they were replaced above, and
    // clearing them here would drop the ones just bound.
    if (previous && previous != newCtx) previous->setSurfaces({}, {});
    return EGL_TRUE;
}

EGLContext eglGetCurrentContext() {
    tavoro::base::AutoWriteLock lock(eglTranslatorLock());
    ThreadInfo* thread = getThreadInfo();
    if (!thread->eglDisplay || !thread->eglContext) return EGL_NO_CONTEXT;
    const unsigned int handle = thread->eglContext->getHndl();
    // A context destroyed while current is still held by the thread, but its handle no longer
    // resolves, so it is reported as none.
    if (!thread->eglDisplay->getContext(handle)) return EGL_NO_CONTEXT;
    return reinterpret_cast<EGLContext>(static_cast<uintptr_t>(handle));
}

EGLSurface eglGetCurrentSurface(EGLint readdraw) {
    tavoro::base::AutoWriteLock lock(eglTranslatorLock());
    if (!EglValidate::surfaceTarget(readdraw)) return EGL_NO_SURFACE;
    ThreadInfo* thread = getThreadInfo();
    if (!thread->eglDisplay || !thread->eglContext) return EGL_NO_SURFACE;
    const SurfacePtr& s =
        readdraw == EGL_READ ? thread->eglContext->read() : thread->eglContext->draw();
    // The same rule for a surface: once swept from the table it is not reported, although the
    // context may still hold it. Between eglDestroySurface and that sweep it still is.
    if (!s || !thread->eglDisplay->getSurface(s->getHndl())) return EGL_NO_SURFACE;
    return reinterpret_cast<EGLSurface>(static_cast<uintptr_t>(s->getHndl()));
}

}  // namespace translator::egl
