#pragma once

// What the GLES 2/3 translator benchmarks share: a GLES 3.0 translator context in a share group
// of its own, current over a headless Mesa GLES context, and the clock they read.

#include <chrono>
#include <memory>
#include <utility>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace nimbrel::bench {

using Clock = std::chrono::steady_clock;

inline double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

struct Gles2BenchContext {
    std::unique_ptr<nimbrel::test::EglTestContext> host;
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLESv2Context* ctx = nullptr;

    // False when there is no headless GLES context to run on.
    bool create() {
        host = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 16, 16);
        if (!host || !host->makeCurrent()) return false;
        GLESiface* gles = static_translator_glesv2_getIfaces(
            nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles));
        gles->initGles2GlesMode(true);
        gles->setMaxGlesVersion(GLES_3_1);
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = static_cast<GLESv2Context*>(gles->createGLESContext(3, 0, &globalNameSpace, nullptr));
        if (!ctx) return false;
        nimbrel::test::setTestCurrentGLESContext(ctx);
        gles->initContext(ctx, group);
        return true;
    }

    // Links a program from the two sources through the translator and puts it in use.
    static GLuint useProgram(const char* vertex, const char* fragment) {
        namespace gles2 = translator::gles2;
        const GLuint program = gles2::glCreateProgram();
        for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}}) {
            const GLuint s = gles2::glCreateShader(type);
            gles2::glShaderSource(s, 1, &text, nullptr);
            gles2::glCompileShader(s);
            gles2::glAttachShader(program, s);
        }
        gles2::glLinkProgram(program);
        gles2::glUseProgram(program);
        return program;
    }
};

}  // namespace nimbrel::bench
