// GLES 1.x draws through the translator's fixed-function engine (a GLES 1.x translator context
// on a headless Mesa GLES 3 host context) against the same draws on Mesa's own GLES 1.1
// context, side by side in each run: a lit, textured 100-vertex draw, a 10k-vertex one and an
// indexed draw whose largest index is 65535; and the 100-vertex draw with the light's colour
// changed before every draw (new values each time, so that neither side can skip them). Each
// draw gives its client arrays again, as a guest driver sends them with every draw, from one of
// two copies in turn, so that the arrays' addresses change as they do in a guest's stream; each
// batch ends with glFinish on both sides.
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <GLES/gl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace gles1 = translator::gles1;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 64;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

struct Contexts {
    std::unique_ptr<nimbrel::test::EglTestContext> host;
    std::unique_ptr<nimbrel::test::EglTestContext> mesa;
    GlobalNameSpace globalNameSpace;
    GLEScmContext* ctx = nullptr;

    void ours() const {
        host->makeCurrent();
        nimbrel::test::setTestCurrentGLESContext(ctx);
    }
};

const Contexts* contexts() {
    static const Contexts* instance = []() -> const Contexts* {
        auto* c = new Contexts();  // lives for the process
        c->host = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 64, 64);
        c->mesa = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles1, 64, 64);
        if (!c->host || !c->mesa || !c->host->makeCurrent()) return nullptr;
        const EGLiface* iface = nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles);
        GLESiface* gles = static_translator_glescm_getIfaces(iface);
        gles->initGles2GlesMode(true);
        c->ctx = static_cast<GLEScmContext*>(
            gles->createGLESContext(1, 1, &c->globalNameSpace, nullptr));
        nimbrel::test::setTestCurrentGLESContext(c->ctx);
        gles->initContext(c->ctx, std::make_shared<ShareGroup>(&c->globalNameSpace, 1));
        return c->ctx->engine() ? c : nullptr;
    }();
    return instance;
}

struct Mesh {
    std::vector<GLfloat> positions, normals, uvs;
    std::vector<GLushort> indices;
};

Mesh mesh(int vertices, bool sparse) {
    Mesh m;
    for (int i = 0; i < vertices; ++i) {
        const float x = static_cast<float>(i % 10) / 5.0f - 1.0f;
        const float y = static_cast<float>((i / 10) % 10) / 5.0f - 1.0f;
        m.positions.insert(m.positions.end(), {x, y, 0.0f});
        m.normals.insert(m.normals.end(), {0.0f, 0.6f, 0.8f});
        m.uvs.insert(m.uvs.end(), {x, y});
    }
    if (sparse) m.indices = {0, 1, 65535};
    return m;
}

// The same calls on either side: the entry points are passed in.
// The client arrays, as a guest driver gives them again before every draw.
template <class Gl>
void pointArrays(const Gl& gl, const Mesh& m) {
    gl.vertexPointer(3, GL_FLOAT, 0, m.positions.data(),
                     static_cast<GLsizei>(m.positions.size() * sizeof(GLfloat)));
    gl.normalPointer(GL_FLOAT, 0, m.normals.data(),
                     static_cast<GLsizei>(m.normals.size() * sizeof(GLfloat)));
    gl.texCoordPointer(2, GL_FLOAT, 0, m.uvs.data(),
                       static_cast<GLsizei>(m.uvs.size() * sizeof(GLfloat)));
}

template <class Gl>
void setUp(const Gl& gl, const Mesh& m, GLuint* texture) {
    const GLfloat light[] = {0.3f, 0.3f, 1.0f, 0.0f};
    gl.enable(GL_LIGHTING);
    gl.enable(GL_LIGHT0);
    gl.lightfv(GL_LIGHT0, GL_POSITION, light);
    gl.genTextures(1, texture);
    gl.bindTexture(GL_TEXTURE_2D, *texture);
    const GLubyte texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    gl.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.enable(GL_TEXTURE_2D);
    gl.enableClientState(GL_VERTEX_ARRAY);
    gl.enableClientState(GL_NORMAL_ARRAY);
    gl.enableClientState(GL_TEXTURE_COORD_ARRAY);
    pointArrays(gl, m);
}

struct Ours {
    decltype(&gles1::glEnable) enable = gles1::glEnable;
    decltype(&gles1::glLightfv) lightfv = gles1::glLightfv;
    decltype(&gles1::glGenTextures) genTextures = gles1::glGenTextures;
    decltype(&gles1::glBindTexture) bindTexture = gles1::glBindTexture;
    decltype(&gles1::glTexImage2D) texImage2D = gles1::glTexImage2D;
    decltype(&gles1::glTexParameteri) texParameteri = gles1::glTexParameteri;
    decltype(&gles1::glEnableClientState) enableClientState = gles1::glEnableClientState;
    decltype(&gles1::glVertexPointerWithDataSize) vertexPointer =
        gles1::glVertexPointerWithDataSize;
    decltype(&gles1::glNormalPointerWithDataSize) normalPointer =
        gles1::glNormalPointerWithDataSize;
    decltype(&gles1::glTexCoordPointerWithDataSize) texCoordPointer =
        gles1::glTexCoordPointerWithDataSize;
};

struct Mesa {
    decltype(&::glEnable) enable = ::glEnable;
    decltype(&::glLightfv) lightfv = ::glLightfv;
    decltype(&::glGenTextures) genTextures = ::glGenTextures;
    decltype(&::glBindTexture) bindTexture = ::glBindTexture;
    decltype(&::glTexImage2D) texImage2D = ::glTexImage2D;
    decltype(&::glTexParameteri) texParameteri = ::glTexParameteri;
    decltype(&::glEnableClientState) enableClientState = ::glEnableClientState;
    static void vertexPointer(GLint s, GLenum t, GLsizei st, const void* p, GLsizei) {
        ::glVertexPointer(s, t, st, p);
    }
    static void normalPointer(GLenum t, GLsizei st, const void* p, GLsizei) {
        ::glNormalPointer(t, st, p);
    }
    static void texCoordPointer(GLint s, GLenum t, GLsizei st, const void* p, GLsizei) {
        ::glTexCoordPointer(s, t, st, p);
    }
};

void compare(benchmark::State& state, int vertices, bool sparse, bool changingLight = false) {
    const Contexts* c = contexts();
    if (!c) {
        state.SkipWithError("no headless GLES 1.1 or GLES 3 context");
        return;
    }
    // Two copies of the same mesh, given in turn.
    const Mesh meshes[2] = {mesh(vertices, sparse), mesh(vertices, sparse)};
    const Mesh& m = meshes[0];
    GLuint ourTexture = 0, mesaTexture = 0;
    c->ours();
    setUp(Ours{}, m, &ourTexture);
    c->mesa->makeCurrent();
    setUp(Mesa{}, m, &mesaTexture);
    const GLsizei count = sparse ? 3 : vertices;
    const GLsizei indexBytes = static_cast<GLsizei>(m.indices.size() * sizeof(GLushort));
    // Warm up: both sides build their shader variants on the first draw.
    c->ours();
    gles1::glDrawArrays(GL_TRIANGLES, 0, 3);
    gles1::glFinish();
    c->mesa->makeCurrent();
    ::glDrawArrays(GL_TRIANGLES, 0, 3);
    ::glFinish();
    double oursNs = 0, mesaNs = 0;
    // The light colours of a batch, different from one batch to the next.
    std::vector<GLfloat> colours(4 * kBatch);
    int batch = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const GLfloat f = static_cast<GLfloat>((batch * kBatch + i) % 997) / 997.0f;
            const GLfloat colour[4] = {f, 1.0f - f, 0.5f, 1.0f};
            std::copy(colour, colour + 4, &colours[4 * static_cast<size_t>(i)]);
        }
        ++batch;
        c->ours();
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            pointArrays(Ours{}, meshes[i & 1]);
            if (changingLight) gles1::glLightfv(GL_LIGHT0, GL_DIFFUSE, &colours[4 * static_cast<size_t>(i)]);
            if (sparse) {
                gles1::glDrawElementsWithDataSize(GL_TRIANGLES, count, GL_UNSIGNED_SHORT,
                                                  meshes[i & 1].indices.data(), indexBytes);
            } else {
                gles1::glDrawArrays(GL_TRIANGLES, 0, count);
            }
        }
        gles1::glFinish();
        oursNs += nsSince(start);

        c->mesa->makeCurrent();
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            pointArrays(Mesa{}, meshes[i & 1]);
            if (changingLight) ::glLightfv(GL_LIGHT0, GL_DIFFUSE, &colours[4 * static_cast<size_t>(i)]);
            if (sparse) {
                ::glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_SHORT, meshes[i & 1].indices.data());
            } else {
                ::glDrawArrays(GL_TRIANGLES, 0, count);
            }
        }
        ::glFinish();
        mesaNs += nsSince(start);
    }
    const double draws = static_cast<double>(state.iterations()) * kBatch;
    state.counters["translator_us_per_draw"] = oursNs / draws / 1000.0;
    state.counters["mesa_gles1_us_per_draw"] = mesaNs / draws / 1000.0;
    state.counters["ratio"] = oursNs / mesaNs;
    // What the host may read for a draw, and what the engine copied for it.
    state.counters["bytes_uploaded_per_draw"] =
        static_cast<double>(c->ctx->engine()->lastUploadBytes());
    state.counters["bytes_copied_per_draw"] =
        static_cast<double>(c->ctx->engine()->lastCopiedBytes());
    c->ours();
    gles1::glDeleteTextures(1, &ourTexture);
    c->mesa->makeCurrent();
    ::glDeleteTextures(1, &mesaTexture);
}

void BM_LitTextured100(benchmark::State& state) { compare(state, 100, false); }
BENCHMARK(BM_LitTextured100)->Unit(benchmark::kMicrosecond);

void BM_LitTextured10k(benchmark::State& state) { compare(state, 9999, false); }
BENCHMARK(BM_LitTextured10k)->Unit(benchmark::kMicrosecond);

void BM_IndexedMax65535(benchmark::State& state) { compare(state, 65536, true); }
BENCHMARK(BM_IndexedMax65535)->Unit(benchmark::kMicrosecond);

void BM_LitTextured100ChangingLight(benchmark::State& state) { compare(state, 100, false, true); }
BENCHMARK(BM_LitTextured100ChangingLight)->Unit(benchmark::kMicrosecond);

}  // namespace
