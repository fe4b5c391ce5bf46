// A GLES 1.x context saved to a memory stream and loaded into a new context on a new host
// context, once per host kind: hosts without the fixed-function API get an engine and render
// the same frame; a compatibility host gets the state replayed, and its own answers equal the
// record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmHostKind_test.h"

namespace gles1 = translator::gles1;
using D = GLDispatch;

namespace {

constexpr int kSize = 16;

using gles1_host_test::kGles;
using gles1_host_test::kCore;
using gles1_host_test::kCompat;
using Base = gles1_host_test::HostBase<kSize, kSize>;

using Picture = std::vector<uint8_t>;

// A quad over the viewport, with the normal of each vertex tilted a little.
const GLfloat kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};

class GLEScmSnapshot : public Base {
protected:
    static void SetUpTestSuite() {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        Base::SetUpTestSuite();
        s_gles = static_translator_glescm_getIfaces(Base::s_iface);
        s_gles->initGles2GlesMode(kGles);
    }
    void TearDown() override {
        for (auto& [context, host] : contexts) {
            ASSERT_TRUE(host->makeCurrent());
            nimbrel::test::setTestCurrentGLESContext(context);
            s_gles->deleteGLESContext(context);
        }
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        contexts.clear();
        ASSERT_TRUE(Base::s_context->makeCurrent());
    }

    // A context on a host context of its own, from a saved record when one is given; current.
    GLEScmContext* makeContext(tavoro::base::Stream* saved) {
        std::string error;
        auto host = nimbrel::test::EglTestContext::create(Base::s_context->kind(), kSize, kSize,
                                                          &error);
        EXPECT_NE(host, nullptr) << error;
        if (!host || !host->makeCurrent()) return nullptr;
        auto* context = static_cast<GLEScmContext*>(
            s_gles->createGLESContext(1, 1, &globalNameSpace, saved));
        if (!context) return nullptr;
        context->setCoreProfile(kCore);
        nimbrel::test::setTestCurrentGLESContext(context);
        s_gles->initContext(context, std::make_shared<ShareGroup>(&globalNameSpace, ++groups));
        contexts.emplace_back(context, std::move(host));
        return context;
    }

    // Lit, fogged and flat-shaded, with two matrices on the modelview stack and the light set
    // under a rotated modelview (its eye-space position differs from the one given).
    static void buildState() {
        gles1::glViewport(0, 0, kSize, kSize);
        gles1::glMatrixMode(GL_PROJECTION);
        gles1::glOrthof(-1, 1, -1, 1, -2, 2);
        gles1::glMatrixMode(GL_MODELVIEW);
        gles1::glPushMatrix();
        gles1::glRotatef(50, 1, 0, 0);
        const GLfloat position[] = {0, 0, 1, 0};
        const GLfloat diffuse[] = {0.2f, 0.9f, 0.4f, 1};
        gles1::glLightfv(GL_LIGHT0, GL_POSITION, position);
        gles1::glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
        gles1::glLoadIdentity();
        gles1::glScalef(0.9f, 0.9f, 1);
        gles1::glEnable(GL_LIGHTING);
        gles1::glEnable(GL_LIGHT0);
        const GLfloat material[] = {0.8f, 0.7f, 1.0f, 1};
        gles1::glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, material);
        gles1::glEnable(GL_FOG);
        gles1::glFogf(GL_FOG_MODE, GL_LINEAR);
        gles1::glFogf(GL_FOG_START, -1.0f);
        gles1::glFogf(GL_FOG_END, 3.0f);
        const GLfloat fog[] = {0.5f, 0.1f, 0.1f, 1};
        gles1::glFogfv(GL_FOG_COLOR, fog);
        gles1::glTexEnvi(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, GL_TRUE);
        gles1::glShadeModel(GL_FLAT);
        gles1::glNormal3f(0.2f, 0.1f, 1.0f);
        gles1::glClearColor(0.1f, 0.2f, 0.3f, 1.0f);
        gles1::glEnableClientState(GL_VERTEX_ARRAY);
        gles1::glVertexPointerWithDataSize(2, GL_FLOAT, 0, kQuad, sizeof(kQuad));
        gles1::glMatrixMode(GL_PROJECTION);  // not in the record
    }
    static Picture frame() {
        gles1::glClear(GL_COLOR_BUFFER_BIT);
        gles1::glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        Picture p(kSize * kSize * 4);
        gles1::glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        return p;
    }

    static inline GLESiface* s_gles = nullptr;
    GlobalNameSpace globalNameSpace;
    uint64_t groups = 0;
    std::vector<std::pair<GLEScmContext*, std::unique_ptr<nimbrel::test::EglTestContext>>>
        contexts;
};

TEST_F(GLEScmSnapshot, LoadedContextRendersTheSameFrame) {
    GLEScmContext* saved = makeContext(nullptr);
    ASSERT_NE(saved, nullptr);
    buildState();
    const Picture before = frame();
    tavoro::base::MemStream stream;
    saved->onSave(&stream);

    GLEScmContext* loaded = makeContext(&stream);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->engine() != nullptr, !kCompat);
    // The engine bounds point sizes by the host's largest, as a new context's does.
    if (!kCompat) {
        EXPECT_GT(loaded->rasterFixedState().pointSizeMax, 1.0f);
    }
    // The record has no matrix mode: a loaded context starts in GL_MODELVIEW.
    EXPECT_EQ(loaded->getMatrixMode(), static_cast<GLenum>(GL_MODELVIEW));
    EXPECT_EQ(loaded->stackDepth(GL_MODELVIEW), 2u);
    EXPECT_EQ(loaded->lightState(0).position[2], saved->lightState(0).position[2]);
    const Picture after = frame();
    int worst = 0;
    for (size_t i = 0; i < before.size(); ++i) worst = std::max(worst, std::abs(before[i] - after[i]));
    EXPECT_LE(worst, 1);
    // Something was drawn, not only cleared.
    EXPECT_NE(before[8 * 4 * kSize + 8 * 4], 26);

    if constexpr (kCompat) {
        // The host's own answers are the record's.
        GLfloat host[16] = {};
        D::glGetFloatv(GL_MODELVIEW_MATRIX, host);
        const GLEScmContext::Matrix top = loaded->modelviewMatrix();
        for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(host[i], top[i]) << i;
        GLint depth = 0;
        D::glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
        EXPECT_EQ(depth, 2);
        // Eye-space light positions reach the host untransformed.
        GLfloat position[4] = {};
        D::glGetLightfv(GL_LIGHT0, GL_POSITION, position);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(position[i], loaded->lightState(0).position[i], 1e-5f) << i;
        }
        GLint mode = 0;
        D::glGetIntegerv(GL_MATRIX_MODE, &mode);
        EXPECT_EQ(mode, GL_MODELVIEW);
        GLint fogMode = 0;
        D::glGetIntegerv(GL_FOG_MODE, &fogMode);
        EXPECT_EQ(fogMode, GL_LINEAR);
        GLint replace = 0;
        D::glGetTexEnviv(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, &replace);
        EXPECT_EQ(replace, GL_TRUE);
    }
}

}  // namespace
