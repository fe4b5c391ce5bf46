#pragma once

// The process-wide set-up of the fuzz targets that run the GLES 2/3 translator on headless Mesa:
// one host context, current on the fuzzing thread, and the translator's interface over it. The
// host function table lives for the process; each input makes the translator contexts and share
// groups it needs, so that its effect does not depend on earlier inputs.
//
// The host's draws are bounded: a guest may ask for a draw of 10^9 vertices, which is real GL
// work (seconds of software rasterisation) rather than a fault, so a host draw of more than
// kMaxHostDrawVertices vertices over all its instances is left out. The translator still sees
// and handles the guest's counts as they are (its checks and emulations run); only the host's
// draw call itself is skipped.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace nimbrel::fuzz {

// The host's draw entries as loaded, and the bounded ones the translator calls instead.
struct BoundedHostDraws {
    static constexpr uint64_t kMaxHostDrawVertices = 1u << 16;

    static inline decltype(GLDispatch::glDrawArrays) drawArrays = nullptr;
    static inline decltype(GLDispatch::glDrawArraysInstanced) drawArraysInstanced = nullptr;
    static inline decltype(GLDispatch::glDrawElements) drawElements = nullptr;
    static inline decltype(GLDispatch::glDrawElementsInstanced) drawElementsInstanced = nullptr;
    static inline decltype(GLDispatch::glDrawRangeElements) drawRangeElements = nullptr;
    static inline decltype(GLDispatch::glDrawArraysIndirect) drawArraysIndirect = nullptr;
    static inline decltype(GLDispatch::glDrawElementsIndirect) drawElementsIndirect = nullptr;

    static bool small(GLsizei count, GLsizei instances = 1) {
        const uint64_t n = count > 0 ? static_cast<uint64_t>(count) : 0;
        const uint64_t i = instances > 0 ? static_cast<uint64_t>(instances) : 1;
        return n <= kMaxHostDrawVertices && n * i <= kMaxHostDrawVertices;
    }
    // The vertex and instance counts of the record at `offset` in the bound indirect buffer
    // (its first two words in both record kinds). A record the host cannot map goes to the
    // host, which refuses it.
    static bool smallIndirect(const void* offset, GLsizeiptr recordBytes) {
        if (!GLDispatch::glMapBufferRange || !GLDispatch::glUnmapBuffer) return true;
        const void* mapped = GLDispatch::glMapBufferRange(
            GL_DRAW_INDIRECT_BUFFER, reinterpret_cast<GLintptr>(offset), recordBytes,
            GL_MAP_READ_BIT);
        if (!mapped) return true;
        uint32_t words[2];
        std::memcpy(words, mapped, sizeof(words));
        GLDispatch::glUnmapBuffer(GL_DRAW_INDIRECT_BUFFER);
        return words[0] <= kMaxHostDrawVertices && words[1] <= kMaxHostDrawVertices &&
               uint64_t(words[0]) * words[1] <= kMaxHostDrawVertices;
    }

    static void install() {
        using D = GLDispatch;
        drawArrays = D::glDrawArrays;
        drawArraysInstanced = D::glDrawArraysInstanced;
        drawElements = D::glDrawElements;
        drawElementsInstanced = D::glDrawElementsInstanced;
        drawRangeElements = D::glDrawRangeElements;
        drawArraysIndirect = D::glDrawArraysIndirect;
        drawElementsIndirect = D::glDrawElementsIndirect;
        if (drawArrays) {
            D::glDrawArrays = [](GLenum mode, GLint first, GLsizei count) {
                if (small(count)) drawArrays(mode, first, count);
            };
        }
        if (drawArraysInstanced) {
            D::glDrawArraysInstanced = [](GLenum mode, GLint first, GLsizei count,
                                          GLsizei instances) {
                if (small(count, instances)) drawArraysInstanced(mode, first, count, instances);
            };
        }
        if (drawElements) {
            D::glDrawElements = [](GLenum mode, GLsizei count, GLenum type, const void* indices) {
                if (small(count)) drawElements(mode, count, type, indices);
            };
        }
        if (drawElementsInstanced) {
            D::glDrawElementsInstanced = [](GLenum mode, GLsizei count, GLenum type,
                                            const void* indices, GLsizei instances) {
                if (small(count, instances)) {
                    drawElementsInstanced(mode, count, type, indices, instances);
                }
            };
        }
        if (drawRangeElements) {
            D::glDrawRangeElements = [](GLenum mode, GLuint start, GLuint end, GLsizei count,
                                        GLenum type, const void* indices) {
                if (small(count)) drawRangeElements(mode, start, end, count, type, indices);
            };
        }
        if (drawArraysIndirect) {
            D::glDrawArraysIndirect = [](GLenum mode, const void* indirect) {
                if (smallIndirect(indirect, 16)) drawArraysIndirect(mode, indirect);
            };
        }
        if (drawElementsIndirect) {
            D::glDrawElementsIndirect = [](GLenum mode, GLenum type, const void* indirect) {
                if (smallIndirect(indirect, 20)) drawElementsIndirect(mode, type, indirect);
            };
        }
    }
};

struct Gles2MesaSession {
    std::unique_ptr<nimbrel::test::EglTestContext> host;
    GLESiface* gles = nullptr;
};

inline Gles2MesaSession* gles2MesaSession() {
    static Gles2MesaSession* s = [] {
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        auto* r = new Gles2MesaSession;
        const EGLiface* iface = nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles);
        r->host = nimbrel::test::EglTestContext::create(
            nimbrel::test::contextKindFor(HostGlLibrary::Kind::Gles), 16, 16);
        if (!r->host || !r->host->makeCurrent()) abort();
        static GLDispatch dispatch;
        if (!dispatch.loadFunctions(GLES_3_1, iface->getGlLibrary(),
                                    iface->getProcAddressThroughEngine)) {
            abort();
        }
        BoundedHostDraws::install();
        r->gles = static_translator_glesv2_getIfaces(iface);
        r->gles->initGles2GlesMode(true);
        r->gles->setMaxGlesVersion(GLES_3_1);
        return r;
    }();
    return s;
}

}  // namespace nimbrel::fuzz
