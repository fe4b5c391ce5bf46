// GLES 1.x state calls through the translator (a GLES 1.x translator context on a headless
// Mesa GLES 3 host context) against the same calls on Mesa's own GLES 1.1 context, side by
// side in each run. The figure is the time the translator adds per call.
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <dlfcn.h>

#include <chrono>
#include <memory>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace gles1 = translator::gles1;

namespace {

using Clock = std::chrono::steady_clock;
// A power of two, so the step 1.0f / kBatch is exact in float, and one pair of clock reads is
// spread over 1024 calls.
constexpr int kBatch = 1024;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Mesa's own GLES 1.1 context on the test display, with its entry points.
struct MesaGles1 {
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    // Filled by dlsym from the GLES 1 library, so the baseline's calls go straight to it and not
    // to the gles1:: functions of the same purpose.
    void (*translatef)(GLfloat, GLfloat, GLfloat) = nullptr;
    void (*color4f)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*lightfv)(GLenum, GLenum, const GLfloat*) = nullptr;

    bool makeCurrent() const {
        eglBindAPI(EGL_OPENGL_ES_API);
        return eglMakeCurrent(nimbrel::test::EglTestDisplay::get()->display(), surface, surface,
                              context);
    }
};

// Built on the first call and kept. A failed setup is remembered as null and not tried again, so
// callers must test the result.
const MesaGles1* mesaGles1() {
    static const MesaGles1* instance = [] () -> const MesaGles1* {
        auto* m = new MesaGles1();  // lives for the process
        EGLDisplay dpy = nimbrel::test::EglTestDisplay::get()->display();
        // EGL_OPENGL_ES_BIT asks for a config that can render with GLES 1.x; GLES 2 and 3 have
        // bits of their own.
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        // eglChooseConfig can succeed with no matching config, so the count is tested as well as
        // the return value.
        if (!eglChooseConfig(dpy, configAttribs, &config, 1, &count) || count < 1) return nullptr;
        // eglCreateContext makes a context for the API bound on this thread, so the bind must come
        // first.
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
        m->context = eglCreateContext(dpy, config, EGL_NO_CONTEXT, contextAttribs);
        const EGLint pbuffer[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        m->surface = eglCreatePbufferSurface(dpy, config, pbuffer);
        // The handle stays open, because the function pointers below are valid only while the
        // library is loaded.
        void* lib = dlopen("libGLESv1_CM.so.1", RTLD_NOW);
        if (m->context == EGL_NO_CONTEXT || m->surface == EGL_NO_SURFACE || !lib) return nullptr;
        m->translatef = reinterpret_cast<decltype(m->translatef)>(dlsym(lib, "glTranslatef"));
        m->color4f = reinterpret_cast<decltype(m->color4f)>(dlsym(lib, "glColor4f"));
        m->lightfv = reinterpret_cast<decltype(m->lightfv)>(dlsym(lib, "glLightfv"));
        return m->translatef && m->color4f && m->lightfv ? m : nullptr;
    }();
    return instance;
}

// The translator's context, current over a Mesa GLES 3 context.
struct Translator {
    std::unique_ptr<nimbrel::test::EglTestContext> host;
    GlobalNameSpace globalNameSpace;
    GLEScmContext* ctx = nullptr;

    // The host context goes first; if that fails, the translator's current context is left as it
    // was.
    bool makeCurrent() const {
        if (!host->makeCurrent()) return false;
        nimbrel::test::setTestCurrentGLESContext(ctx);
        return true;
    }
};

Translator* translatorContext() {
    static Translator* instance = [] () -> Translator* {
        auto* t = new Translator();  // lives for the process
        t->host = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 16, 16);
        // The translator context is created and initialised below with the host context already
        // current.
        if (!t->host || !t->host->makeCurrent()) return nullptr;
        const EGLiface* iface = nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles);
        GLESiface* gles = static_translator_glescm_getIfaces(iface);
        gles->initGles2GlesMode(true);
        t->ctx = static_cast<GLEScmContext*>(
            gles->createGLESContext(1, 1, &t->globalNameSpace, nullptr));
        // Set before initContext, so that the translator already sees this context as current
        // while it is being initialised.
        nimbrel::test::setTestCurrentGLESContext(t->ctx);
        gles->initContext(t->ctx, std::make_shared<ShareGroup>(&t->globalNameSpace, 1));
        return t->ctx->isInitialized() ? t : nullptr;
    }();
    return instance;
}

// Runs `subject` through the translator and `baseline` on Mesa's GLES 1.1, kBatch calls each,
// with changing values, and reports both and the difference per call.
template <class Subject, class Baseline>
void compare(benchmark::State& state, Subject subject, Baseline baseline) {
    // Both contexts are set up before any clock starts, so the cost of building them stays out of
    // the figures.
    const Translator* t = translatorContext();
    const MesaGles1* mesa = mesaGles1();
    if (!t || !mesa) {
        state.SkipWithError("no headless GLES 1.1 or GLES 3 context");
        return;
    }
    double translatorNs = 0;
    double mesaNs = 0;
    for (auto _ : state) {
        // Each side displaces the other's context on this thread, so both switch back in every
        // iteration, before their clock starts.
        t->makeCurrent();
        auto start = Clock::now();
        // The values run from 0 to 1023/1024: i = 512 gives 0.5. The baseline loop gets the same
        // sequence.
        for (int i = 0; i < kBatch; ++i) subject(static_cast<float>(i) * (1.0f / kBatch));
        translatorNs += nsSince(start);

        mesa->makeCurrent();
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) baseline(*mesa, static_cast<float>(i) * (1.0f / kBatch));
        mesaNs += nsSince(start);
    }
    // Calls per side, not in total: 10 iterations give 10240.
    const double count = static_cast<double>(state.iterations()) * kBatch;
    state.counters["translator_ns_per_call"] = translatorNs / count;
    state.counters["mesa_gles1_ns_per_call"] = mesaNs / count;
    // Negative when the translator's side took less time.
    state.counters["added_ns_per_call"] = (translatorNs - mesaNs) / count;
    // Doubled because each iteration makes kBatch calls on both sides.
    state.SetItemsProcessed(static_cast<int64_t>(count) * 2);
}

// Translations accumulate in the current matrix, which is not reset: one batch adds 511.5 to x,
// -511.5 to y and 512 to z, on both sides alike.
void BM_Translatef(benchmark::State& state) {
    compare(
        state, [](float v) { gles1::glTranslatef(v, -v, 0.5f); },
        [](const MesaGles1& m, float v) { m.translatef(v, -v, 0.5f); });
}
BENCHMARK(BM_Translatef);

// Every component stays within 0 to 1, so no value needs clamping.
void BM_Color4f(benchmark::State& state) {
    compare(
        state, [](float v) { gles1::glColor4f(v, 1.0f - v, 0.5f, 1.0f); },
        [](const MesaGles1& m, float v) { m.color4f(v, 1.0f - v, 0.5f, 1.0f); });
}
BENCHMARK(BM_Color4f);

// GL transforms a light position by the modelview matrix when it is set, so this call involves
// matrix work as well as storing four floats.
void BM_Lightfv(benchmark::State& state) {
    compare(
        state,
        [](float v) {
            const GLfloat position[4] = {v, 1.0f, 2.0f, 1.0f};
            gles1::glLightfv(GL_LIGHT1, GL_POSITION, position);
        },
        [](const MesaGles1& m, float v) {
            const GLfloat position[4] = {v, 1.0f, 2.0f, 1.0f};
            m.lightfv(GL_LIGHT1, GL_POSITION, position);
        });
}
BENCHMARK(BM_Lightfv);

}  // namespace
