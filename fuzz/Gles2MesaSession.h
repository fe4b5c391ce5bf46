#pragma once

// The process-wide set-up of the fuzz targets that run the GLES 2/3 translator on headless Mesa:
// one host context, current on the fuzzing thread, and the translator's interface over it. The
// host function table lives for the process; each input makes the translator contexts and share
// groups it needs, so that its effect does not depend on earlier inputs.

#include <cstdlib>
#include <memory>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace nimbrel::fuzz {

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
        r->gles = static_translator_glesv2_getIfaces(iface);
        r->gles->initGles2GlesMode(true);
        r->gles->setMaxGlesVersion(GLES_3_1);
        return r;
    }();
    return s;
}

}  // namespace nimbrel::fuzz
