// A tiny triangle drawn through the GLES 2/3 translator's glDrawArrays against the same draw
// made directly through the host function table on the same context, measured side by side in
// each run; and the uniform setter with guest locations inside and beyond the dense range.
#include <benchmark/benchmark.h>

#include "bench/Gles2BenchScene.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ProgramData.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;
constexpr int kBatch = 256;

const char kVertex[] =
    "#version 300 es\nlayout(location = 0) in vec2 pos;\nuniform vec4 u_v;\n"
    "void main() { gl_Position = vec4(pos, 0.0, 1.0) + u_v; }\n";
const char kFragment[] =
    "#version 300 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";

// One translator context on a headless Mesa GLES context, with a linked program in use and a
// buffer-backed triangle.
struct Scene : nimbrel::bench::Gles2BenchContext {
    GLuint program = 0;
    GLint location = -1;
    bool ok = false;

    Scene() {
        if (!create()) return;
        program = useProgram(kVertex, kFragment);
        location = gles2::glGetUniformLocation(program, "u_v");
        const float triangle[] = {-0.1f, -0.1f, 0.1f, -0.1f, 0.0f, 0.1f};
        GLuint buffer = 0;
        gles2::glGenBuffers(1, &buffer);
        gles2::glBindBuffer(GL_ARRAY_BUFFER, buffer);
        gles2::glBufferData(GL_ARRAY_BUFFER, sizeof(triangle), triangle, GL_STATIC_DRAW);
        gles2::glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        gles2::glEnableVertexAttribArray(0);
        ok = location >= 0 && gles2::glGetError() == GL_NO_ERROR;
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

void BM_DrawArraysTranslatorVsDirect(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    double translatorNs = 0;
    double directNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
        D::glFinish();
        translatorNs += nsSince(start);

        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) D::glDrawArrays(GL_TRIANGLES, 0, 3);
        D::glFinish();
        directNs += nsSince(start);
    }
    const double count = static_cast<double>(state.iterations()) * kBatch;
    state.counters["translator_ns_per_draw"] = translatorNs / count;
    state.counters["direct_ns_per_draw"] = directNs / count;
    state.counters["added_ns_per_draw"] = (translatorNs - directNs) / count;
    state.counters["ratio"] = directNs > 0 ? translatorNs / directNs : 0;
    state.counters["limit_ratio"] = 1.15;
}
BENCHMARK(BM_DrawArraysTranslatorVsDirect)->UseRealTime();

// The setter through a guest location in the dense vector (arg 0) or in the hash table (arg 1),
// against the host setter called with the host location. Every call sets another value: the
// host skips a value that did not change, which would flatter the direct call.
void BM_Uniform4fTranslatorVsDirect(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    // On a GLES host the guest location is the host's; for the sparse case the record maps a
    // large guest location to the same host location.
    GLint guest = s.location;
    if (state.range(0) == 1) {
        guest = 123456;
        auto* record = static_cast<ProgramData*>(
            s.group->getObjectData(NamedObjectType::SHADER_OR_PROGRAM, s.program));
        const_cast<UniformLocationTable&>(record->locationTable()).add(guest, s.location);
    }
    double translatorNs = 0;
    double directNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) gles2::glUniform4f(guest, static_cast<float>(i), 0.f, 0.f, 1.f);
        translatorNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) D::glUniform4f(s.location, static_cast<float>(i), 0.f, 0.f, 1.f);
        directNs += nsSince(start);
    }
    const double count = static_cast<double>(state.iterations()) * kBatch;
    state.counters["translator_ns_per_call"] = translatorNs / count;
    state.counters["direct_ns_per_call"] = directNs / count;
    state.counters["ratio"] = directNs > 0 ? translatorNs / directNs : 0;
    state.counters["limit_ratio"] = 1.3;
}
BENCHMARK(BM_Uniform4fTranslatorVsDirect)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
