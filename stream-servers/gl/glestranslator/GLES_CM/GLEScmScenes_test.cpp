// GLES 1.x scenes drawn through the translator (the fixed-function engine on a host without the
// fixed-function API) and, in the same test, by Mesa's own GLES-CM 1.1 context; the two
// pictures must match. Also the draw and upload checks on guest-sized data.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmHostKind_test.h"

namespace gles1 = translator::gles1;
using D = GLDispatch;
using nimbrel::test::GlContextKind;

namespace {

// The pixel positions read through `at`, the sample points and the point-size sums assume this
// size. With the viewport on the full window, one pixel is 2 / 32 = 0.0625 of clip space, and clip
// x maps to (x + 1) * 16.
constexpr int kSize = 32;

using gles1_host_test::kGles;

// The calls a scene makes, once through the translator and once on Mesa's GLES 1.1.
struct Api {
    void (*viewport)(GLint, GLint, GLsizei, GLsizei);
    void (*clearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
    void (*clear)(GLbitfield);
    void (*matrixMode)(GLenum);
    void (*loadIdentity)();
    void (*orthof)(GLfloat, GLfloat, GLfloat, GLfloat, GLfloat, GLfloat);
    void (*frustumf)(GLfloat, GLfloat, GLfloat, GLfloat, GLfloat, GLfloat);
    void (*translatef)(GLfloat, GLfloat, GLfloat);
    void (*rotatef)(GLfloat, GLfloat, GLfloat, GLfloat);
    void (*pushMatrix)();
    void (*popMatrix)();
    void (*enableClientState)(GLenum);
    void (*disableClientState)(GLenum);
    // In this and the other array entries the last argument is the size in bytes of the client
    // data behind the pointer. The translator's side needs it to bound its reads; Mesa's side
    // drops it. With a buffer bound the pointer is an offset and scenes pass 0.
    void (*vertexPointer)(GLint, GLenum, GLsizei, const void*, GLsizei);
    void (*colorPointer)(GLint, GLenum, GLsizei, const void*, GLsizei);
    void (*normalPointer)(GLenum, GLsizei, const void*, GLsizei);
    void (*texCoordPointer)(GLint, GLenum, GLsizei, const void*, GLsizei);
    void (*pointSizePointer)(GLenum, GLsizei, const void*, GLsizei);
    void (*drawArrays)(GLenum, GLint, GLsizei);
    // The last argument is the byte size of the client index array, or 0 when the indices come
    // from a bound element buffer.
    void (*drawElements)(GLenum, GLsizei, GLenum, const void*, GLsizei);
    void (*enable)(GLenum);
    void (*disable)(GLenum);
    void (*color4f)(GLfloat, GLfloat, GLfloat, GLfloat);
    void (*normal3f)(GLfloat, GLfloat, GLfloat);
    void (*lightfv)(GLenum, GLenum, const GLfloat*);
    void (*lightf)(GLenum, GLenum, GLfloat);
    void (*materialfv)(GLenum, GLenum, const GLfloat*);
    void (*fogf)(GLenum, GLfloat);
    void (*fogfv)(GLenum, const GLfloat*);
    void (*shadeModel)(GLenum);
    void (*alphaFunc)(GLenum, GLfloat);
    void (*genTextures)(GLsizei, GLuint*);
    void (*bindTexture)(GLenum, GLuint);
    void (*texImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum,
                       const void*);
    void (*texParameteri)(GLenum, GLenum, GLint);
    void (*texParameteriv)(GLenum, GLenum, const GLint*);
    void (*texEnvi)(GLenum, GLenum, GLint);
    void (*texEnvfv)(GLenum, GLenum, const GLfloat*);
    void (*activeTexture)(GLenum);
    void (*clientActiveTexture)(GLenum);
    void (*drawTexf)(GLfloat, GLfloat, GLfloat, GLfloat, GLfloat);
    void (*pointSize)(GLfloat);
    void (*genBuffers)(GLsizei, GLuint*);
    void (*bindBuffer)(GLenum, GLuint);
    void (*bufferData)(GLenum, GLsizeiptr, const void*, GLenum);
    void (*texGeni)(GLenum, GLenum, GLint);
    void (*clipPlanef)(GLenum, const GLfloat*);
    void (*lightModelf)(GLenum, GLfloat);
    void (*pointParameterfv)(GLenum, const GLfloat*);
    void (*pointParameterf)(GLenum, GLfloat);
    void (*logicOp)(GLenum);
    void (*blendFunc)(GLenum, GLenum);
};

// Value-initialised, so an entry added to Api but not assigned here stays null and crashes the
// first scene that calls it. Any new entry has to be filled in both this table and mesaApi.
Api oursApi() {
    Api a{};
    a.viewport = gles1::glViewport;
    a.clearColor = gles1::glClearColor;
    a.clear = gles1::glClear;
    a.matrixMode = gles1::glMatrixMode;
    a.loadIdentity = gles1::glLoadIdentity;
    a.orthof = gles1::glOrthof;
    a.frustumf = gles1::glFrustumf;
    a.translatef = gles1::glTranslatef;
    a.rotatef = gles1::glRotatef;
    a.pushMatrix = gles1::glPushMatrix;
    a.popMatrix = gles1::glPopMatrix;
    a.enableClientState = gles1::glEnableClientState;
    a.disableClientState = gles1::glDisableClientState;
    // The sized forms let a draw be checked against the data that came with it. A recorded size of
    // 0 makes a client-memory draw fail with GL_INVALID_OPERATION, as
    // DrawsReadOnlyTheDataTheyCameWith shows.
    a.vertexPointer = gles1::glVertexPointerWithDataSize;
    a.colorPointer = gles1::glColorPointerWithDataSize;
    a.normalPointer = gles1::glNormalPointerWithDataSize;
    a.texCoordPointer = gles1::glTexCoordPointerWithDataSize;
    a.pointSizePointer = gles1::glPointSizePointerOESWithDataSize;
    a.drawArrays = gles1::glDrawArrays;
    a.drawElements = gles1::glDrawElementsWithDataSize;
    a.enable = gles1::glEnable;
    a.disable = gles1::glDisable;
    a.color4f = gles1::glColor4f;
    a.normal3f = gles1::glNormal3f;
    a.lightfv = gles1::glLightfv;
    a.lightf = gles1::glLightf;
    a.materialfv = gles1::glMaterialfv;
    a.fogf = gles1::glFogf;
    a.fogfv = gles1::glFogfv;
    a.shadeModel = gles1::glShadeModel;
    a.alphaFunc = gles1::glAlphaFunc;
    a.genTextures = gles1::glGenTextures;
    a.bindTexture = gles1::glBindTexture;
    a.texImage2D = gles1::glTexImage2D;
    a.texParameteri = gles1::glTexParameteri;
    a.texParameteriv = gles1::glTexParameteriv;
    a.texEnvi = gles1::glTexEnvi;
    a.texEnvfv = gles1::glTexEnvfv;
    a.activeTexture = gles1::glActiveTexture;
    a.clientActiveTexture = gles1::glClientActiveTexture;
    a.drawTexf = gles1::glDrawTexfOES;
    a.pointSize = gles1::glPointSize;
    a.genBuffers = gles1::glGenBuffers;
    a.bindBuffer = gles1::glBindBuffer;
    a.bufferData = gles1::glBufferData;
    a.texGeni = gles1::glTexGeniOES;
    a.clipPlanef = gles1::glClipPlanef;
    a.lightModelf = gles1::glLightModelf;
    a.pointParameterfv = gles1::glPointParameterfv;
    a.pointParameterf = gles1::glPointParameterf;
    a.logicOp = gles1::glLogicOp;
    a.blendFunc = gles1::glBlendFunc;
    return a;
}

// Looks an extension entry point up by name through EGL. The cast is unchecked, so Fn must match
// the signature of the function named.
template <class Fn>
Fn mesaProc(const char* name) {
    return reinterpret_cast<Fn>(eglGetProcAddress(name));
}

// Fills the same table from the linked GLES 1.1 library. Where the signatures are equal the
// function goes in directly. Where Api carries an extra size, or the function is an extension, a
// captureless lambda stands in, since that still converts to the plain function pointer Api holds.
Api mesaApi() {
    Api a{};
    a.viewport = glViewport;
    a.clearColor = glClearColor;
    a.clear = glClear;
    a.matrixMode = glMatrixMode;
    a.loadIdentity = glLoadIdentity;
    a.orthof = glOrthof;
    a.frustumf = glFrustumf;
    a.translatef = glTranslatef;
    a.rotatef = glRotatef;
    a.pushMatrix = glPushMatrix;
    a.popMatrix = glPopMatrix;
    a.enableClientState = glEnableClientState;
    a.disableClientState = glDisableClientState;
    // Takes the sized signature and discards the size, as plain GLES 1.1 has no such argument. The
    // other array lambdas below do the same.
    a.vertexPointer = [](GLint s, GLenum t, GLsizei st, const void* p, GLsizei) {
        glVertexPointer(s, t, st, p);
    };
    a.colorPointer = [](GLint s, GLenum t, GLsizei st, const void* p, GLsizei) {
        glColorPointer(s, t, st, p);
    };
    a.normalPointer = [](GLenum t, GLsizei st, const void* p, GLsizei) {
        glNormalPointer(t, st, p);
    };
    a.texCoordPointer = [](GLint s, GLenum t, GLsizei st, const void* p, GLsizei) {
        glTexCoordPointer(s, t, st, p);
    };
    a.pointSizePointer = [](GLenum t, GLsizei st, const void* p, GLsizei) {
        // The static is set on the first call and reused afterwards, so the lookup happens once
        // per process and not once per test.
        static auto fn = mesaProc<void (*)(GLenum, GLsizei, const void*)>("glPointSizePointerOES");
        fn(t, st, p);
    };
    a.drawArrays = glDrawArrays;
    a.drawElements = [](GLenum m, GLsizei c, GLenum t, const void* i, GLsizei) {
        glDrawElements(m, c, t, i);
    };
    a.enable = glEnable;
    a.disable = glDisable;
    a.color4f = glColor4f;
    a.normal3f = glNormal3f;
    a.lightfv = glLightfv;
    a.lightf = glLightf;
    a.materialfv = glMaterialfv;
    a.fogf = glFogf;
    a.fogfv = glFogfv;
    a.shadeModel = glShadeModel;
    a.alphaFunc = glAlphaFunc;
    a.genTextures = glGenTextures;
    a.bindTexture = glBindTexture;
    a.texImage2D = glTexImage2D;
    a.texParameteri = glTexParameteri;
    a.texParameteriv = glTexParameteriv;
    a.texEnvi = glTexEnvi;
    a.texEnvfv = glTexEnvfv;
    a.activeTexture = glActiveTexture;
    a.clientActiveTexture = glClientActiveTexture;
    a.drawTexf = [](GLfloat x, GLfloat y, GLfloat z, GLfloat w, GLfloat h) {
        static auto fn = mesaProc<PFNGLDRAWTEXFOESPROC>("glDrawTexfOES");
        fn(x, y, z, w, h);
    };
    a.pointSize = glPointSize;
    a.genBuffers = glGenBuffers;
    a.bindBuffer = glBindBuffer;
    a.bufferData = glBufferData;
    a.texGeni = [](GLenum c, GLenum p, GLint v) {
        static auto fn = mesaProc<PFNGLTEXGENIOESPROC>("glTexGeniOES");
        fn(c, p, v);
    };
    a.clipPlanef = glClipPlanef;
    a.lightModelf = glLightModelf;
    a.pointParameterfv = glPointParameterfv;
    a.pointParameterf = glPointParameterf;
    a.logicOp = glLogicOp;
    a.blendFunc = glBlendFunc;
    return a;
}

using Picture = std::vector<uint8_t>;
using Scene = void (*)(const Api&);

// Fixture holding two contexts for the length of one test: the translator's on its host, from the
// base class, and Mesa's in `reference`. A Scene is played in each and the pictures compared, and
// the translator's one is kept in `last` for pixel checks through `at`. State a scene leaves
// behind, such as enabled lighting or a fog colour, is still there for the next scene of the same
// test, in both contexts alike.
class GLEScmScenes : public gles1_host_test::OwnHostContextTest<kSize, kSize> {
protected:
    void SetUp() override {
        // Mesa's context is fresh for every test, as the translator's is.
        std::string error;
        // The reference surface has the same size as the host's, so pixel i of one picture faces
        // pixel i of the other.
        reference = nimbrel::test::EglTestContext::create(GlContextKind::Gles1, kSize, kSize,
                                                          &error);
        ASSERT_NE(reference, nullptr) << error;
        OwnHostContextTest::SetUp();
        // An engine exists exactly when GLES 1.x calls are not forwarded to a fixed function of
        // the host's own. Tests that look inside the engine skip themselves when it is null.
        ASSERT_EQ(ctx->engine() != nullptr, !ctx->forwardsToHost());
    }
    // Undoes SetUp in reverse: the translator's side goes first, then Mesa's context.
    void TearDown() override {
        OwnHostContextTest::TearDown();
        reference.reset();
    }

    // Plays the scene through the translator and returns the picture as RGBA bytes, bottom row
    // first, 32 * 32 * 4 = 4096 in all. It does not touch `last`; a caller that wants to use `at`
    // has to store the result there itself.
    Picture ours(Scene scene) {
        EXPECT_TRUE(host->makeCurrent());
        scene(oursApi());
        // Asked of the translator once, after the whole scene, so it tells that some call failed
        // but not which. The check is not fatal and the picture is still read.
        EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        Picture p(kSize * kSize * 4);
        // Read straight from the host, past the translator, so the picture is what the host's
        // framebuffer really holds.
        D::glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        return p;
    }
    // The same steps on Mesa's context, with Mesa's own error state and read-back.
    Picture mesa(Scene scene) {
        EXPECT_TRUE(reference->makeCurrent());
        scene(mesaApi());
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        Picture p(kSize * kSize * 4);
        glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        // Hands the thread back to the host context. Without it the translator calls and host
        // reads a test makes next would land on Mesa's context.
        EXPECT_TRUE(host->makeCurrent());
        return p;
    }
    // The two pictures agree within `tolerance` per channel, but for `allowed` pixels (by
    // default a few edge pixels).
    void expectSame(Scene scene, int tolerance = 10, int allowed = kSize * kSize / 50) {
        // The default for `allowed` is 32 * 32 / 50 = 20 pixels. Each side plays the scene once,
        // so a scene must draw the same thing every time it is called.
        const Picture expected = mesa(scene);
        const Picture actual = ours(scene);
        int differing = 0, worst = 0;
        for (size_t i = 0; i < expected.size(); i += 4) {
            int d = 0;
            // The bytes are promoted to int before the subtraction, so 10 - 250 is -240 and the
            // difference 240; nothing wraps. The pixel's worst channel stands for the whole pixel.
            for (int k = 0; k < 4; ++k) d = std::max(d, std::abs(expected[i + k] - actual[i + k]));
            // A pixel counts once however many of its channels are off, and a difference of
            // exactly `tolerance` still passes.
            if (d > tolerance) ++differing;
            worst = std::max(worst, d);
        }
        EXPECT_LE(differing, allowed) << "worst channel difference " << worst;
        // Optional dump, switched on by the environment, which prints both pictures side by side
        // on stderr, Mesa's on the left.
        if (getenv("NIMBREL_DUMP_ROWS")) {
            auto code = [](const uint8_t* p) {
                // One digit per pixel from '0' to '7': red above 100 adds 1, green 2, blue 4.
                // Yellow (255, 255, 0) prints as '3', white as '7' and the usual clear colour of
                // about 26 as '0'.
                return static_cast<char>('0' + (p[0] > 100) + 2 * (p[1] > 100) + 4 * (p[2] > 100));
            };
            // Row 0 is the bottom of the window, so the dump shows the picture upside down.
            for (int y = 0; y < kSize; ++y) {
                std::string a, b;
                for (int x = 0; x < kSize; ++x) {
                    a += code(&expected[(y * kSize + x) * 4]);
                    b += code(&actual[(y * kSize + x) * 4]);
                }
                fprintf(stderr, "%s  %s\n", a.c_str(), b.c_str());
            }
        }
        // The second dump prints numbers, and only for a comparison that has failed.
        if (getenv("NIMBREL_DUMP") && differing > allowed) {
            int listed = 0;
            // Stops after 24 differing pixels to keep the log short; the grid below it still shows
            // the rest of the picture coarsely.
            for (size_t i = 0; i < expected.size() && listed < 24; i += 4) {
                int d = 0;
                for (int k = 0; k < 4; ++k) d = std::max(d, std::abs(expected[i + k] - actual[i + k]));
                if (d <= tolerance) continue;
                ++listed;
                // i is a byte offset, so i / 4 is the pixel number: 2116 / 4 = 529, which is x =
                // 529 % 32 = 17 and y = 529 / 32 = 16.
                fprintf(stderr, "differs (%zu,%zu) mesa %d %d %d %d ours %d %d %d %d\n",
                        i / 4 % kSize, i / 4 / kSize, expected[i], expected[i + 1],
                        expected[i + 2], expected[i + 3], actual[i], actual[i + 1],
                        actual[i + 2], actual[i + 3]);
            }
            // Samples at 2, 8, 14, 20 and 26 both ways, 25 pixels in all, whether they differ or
            // not.
            for (int y = 2; y < kSize; y += 6) {
                for (int x = 2; x < kSize; x += 6) {
                    const size_t i = (y * kSize + x) * 4;
                    fprintf(stderr, "(%d,%d) mesa %d %d %d %d ours %d %d %d %d\n", x, y,
                            expected[i], expected[i + 1], expected[i + 2], expected[i + 3],
                            actual[i], actual[i + 1], actual[i + 2], actual[i + 3]);
                }
            }
        }
        // Something was drawn: the scene is not the clear colour alone.
        bool drawn = false;
        // Looks for one pixel of Mesa's picture unlike its bottom-left pixel. Two blank pictures
        // would otherwise agree and the test would prove nothing. A scene therefore must not cover
        // the window in a single colour.
        for (size_t i = 4; i < expected.size() && !drawn; i += 4) {
            drawn = std::memcmp(&expected[i], &expected[0], 4) != 0;
        }
        EXPECT_TRUE(drawn);
        // Kept even if the comparison failed, as the checks above are not fatal. It replaces the
        // picture of the scene before.
        last = actual;
    }
    // Points at the four RGBA bytes of a pixel of `last`, with y counted from the bottom: at(16,
    // 12) starts at byte (12 * 32 + 16) * 4 = 1600. `last` must have been filled first, and the
    // pointer is good until `last` is assigned again. Coordinates are not checked.
    const uint8_t* at(int x, int y) const { return &last[(y * kSize + x) * 4]; }

    std::unique_ptr<nimbrel::test::EglTestContext> reference;
    // The translator's latest compared picture, written by expectSame. A test that calls `ours` by
    // itself has to assign it before using `at`.
    Picture last;
};

// Common start of a scene. It resets the viewport, the clear colour and the projection and
// modelview matrices, and nothing else: enables, arrays, lights and texture state of an earlier
// scene in the test live on. It ends in GL_MODELVIEW mode, which the scenes rely on when they
// translate or rotate.
void frame(const Api& gl) {
    gl.viewport(0, 0, kSize, kSize);
    gl.clearColor(0.1f, 0.1f, 0.1f, 1.0f);
    gl.clear(GL_COLOR_BUFFER_BIT);
    gl.matrixMode(GL_PROJECTION);
    gl.loadIdentity();
    // x and y reach clip space unchanged, and eye z from -10 to 10 is visible. Scenes can thus
    // move geometry along z for fog, reflection or point attenuation without changing its outline.
    gl.orthof(-1, 1, -1, 1, -10, 10);
    gl.matrixMode(GL_MODELVIEW);
    gl.loadIdentity();
}

// Two counter-clockwise triangles sharing a diagonal. Clip -0.8 to 0.8 is window 3.2 to 28.8, so
// the quad covers pixels 3 to 28 both ways and leaves a border in the clear colour.
const GLfloat kQuad[] = {-0.8f, -0.8f, 0.8f, -0.8f, 0.8f, 0.8f, -0.8f, -0.8f, 0.8f, 0.8f, -0.8f, 0.8f};
// One pair per vertex of kQuad, in the same order, with (0, 0) at the bottom left.
const GLfloat kQuadUv[] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};

// Draws with whatever colour, normal, texture and light state the caller has set. The vertex array
// stays enabled and keeps pointing at kQuad, which is safe to leave since kQuad has static
// lifetime.
void drawQuad(const Api& gl) {
    gl.enableClientState(GL_VERTEX_ARRAY);
    gl.vertexPointer(2, GL_FLOAT, 0, kQuad, sizeof(kQuad));
    gl.drawArrays(GL_TRIANGLES, 0, 6);
}

TEST_F(GLEScmScenes, ColourArrayTriangle) {
    expectSame([](const Api& gl) {
        frame(gl);
        static const GLfloat v[] = {-0.9f, -0.9f, 0.9f, -0.9f, 0.0f, 0.9f};
        static const GLubyte c[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255};
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.enableClientState(GL_COLOR_ARRAY);
        gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
        // Stride 0 means tightly packed, here 4 bytes a vertex and 12 in all. Unsigned bytes are
        // normalised, 255 becoming 1.0.
        gl.colorPointer(4, GL_UNSIGNED_BYTE, 0, c, sizeof(c));
        gl.drawArrays(GL_TRIANGLES, 0, 3);
    });
}

TEST_F(GLEScmScenes, FixedVerticesFromTheFourthOn) {
    expectSame([](const Api& gl) {
        frame(gl);
        // GLfixed is 16.16, so 65536 stands for 1.0.
        const GLfixed one = 65536;
        static const GLfixed v[] = {-one, -one, 0, -one, 0, 0,   // never drawn
                                    0, -one, one, -one, one, one};
        gl.color4f(0.2f, 0.8f, 0.4f, 1);
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.vertexPointer(2, GL_FIXED, 0, v, sizeof(v));
        // Starts at vertex 3, so the triangle is (0, -1), (1, -1), (1, 1) in the right half. A
        // translator that converted the fixed values but lost the start would fill part of the
        // left half instead.
        gl.drawArrays(GL_TRIANGLES, 3, 3);
    });
    EXPECT_NEAR(at(4, 20)[1], 26, 1);  // left half: the clear colour
    // Pixel (28, 10) is about (0.78, -0.34) in clip space, inside the triangle, where green is 0.8
    // * 255 = 204.
    EXPECT_GT(at(28, 10)[1], 150);
}

TEST_F(GLEScmScenes, IndexedFromClientMemoryAndFromBuffers) {
    expectSame([](const Api& gl) {
        frame(gl);
        // Vertex 1, at (9, 9), lies far off screen and no index names it. Reading the vertices in
        // array order would pull the triangle out of shape.
        static const GLfloat v[] = {-0.9f, -0.9f, 9, 9, 0.9f, -0.9f, 0.0f, 0.9f};
        static const GLubyte indices[] = {0, 2, 3};
        gl.color4f(1, 0.5f, 0, 1);
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
        gl.drawElements(GL_TRIANGLES, 3, GL_UNSIGNED_BYTE, indices, sizeof(indices));
    });
    expectSame([](const Api& gl) {
        frame(gl);
        static const GLfloat v[] = {-0.9f, -0.9f, 0, 0, 1, 1, 0.9f, -0.9f, 0, 1, 0, 1,
                                    0.0f, 0.9f, 1, 0, 0, 1};
        // The three leading sevens name no vertex of the buffer. They are there to be skipped by
        // the byte offset given to the draw.
        static const GLushort indices[] = {7, 7, 7, 0, 1, 2};
        GLuint buffers[2];
        gl.genBuffers(2, buffers);
        gl.bindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        gl.bufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STATIC_DRAW);
        gl.bindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        gl.bufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.enableClientState(GL_COLOR_ARRAY);
        // Each vertex is 2 floats of position and 4 of colour, 24 bytes, with the colour starting
        // at byte 8. Since a buffer is bound, null means offset 0.
        gl.vertexPointer(2, GL_FLOAT, 24, nullptr, 0);
        gl.colorPointer(4, GL_FLOAT, 24, reinterpret_cast<const void*>(8), 0);
        // Offset 6 passes over three 2-byte indices, so the draw reads 0, 1, 2.
        gl.drawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, reinterpret_cast<const void*>(6), 0);
        // With the buffers left bound, client pointers given later in this context would be taken
        // as offsets into them.
        gl.bindBuffer(GL_ARRAY_BUFFER, 0);
        gl.bindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    });
}

// Indices naming three of 201 vertices, with a colour array: the named vertices alone reach the
// host, in index order.
TEST_F(GLEScmScenes, SparseIndicesDrawTheVerticesTheyName) {
    expectSame([](const Api& gl) {
        frame(gl);
        static GLfloat v[201 * 2];
        static GLubyte c[201 * 4];
        for (int i = 0; i < 201; ++i) {
            v[2 * i] = 5.0f;  // off screen unless named
            v[2 * i + 1] = 5.0f;
            for (int k = 0; k < 4; ++k) c[4 * i + k] = 255;
        }
        const GLfloat named[3][2] = {{-0.9f, -0.9f}, {0.9f, -0.9f}, {0.0f, 0.9f}};
        const GLubyte colours[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
        // Deliberately out of ascending order. Drawn sorted, as 7, 120, 200, the triangle would
        // end on vertex 200 and come out red under flat shading.
        const int at[3] = {200, 7, 120};
        for (int i = 0; i < 3; ++i) {
            v[2 * at[i]] = named[i][0];
            v[2 * at[i] + 1] = named[i][1];
            for (int k = 0; k < 4; ++k) c[4 * at[i] + k] = colours[i][k];
        }
        static const GLushort indices[] = {200, 7, 120};
        // Makes the index order visible, as the whole triangle then takes the colour of a single
        // vertex.
        gl.shadeModel(GL_FLAT);
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.enableClientState(GL_COLOR_ARRAY);
        gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
        gl.colorPointer(4, GL_UNSIGNED_BYTE, 0, c, sizeof(c));
        gl.drawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, indices, sizeof(indices));
    });
    // Flat shading takes the last vertex's colour: blue.
    EXPECT_EQ(at(16, 12)[2], 255);
    EXPECT_EQ(at(16, 12)[0], 0);
}

TEST_F(GLEScmScenes, DirectionalPositionalAndSpotLights) {
    expectSame([](const Api& gl) {
        frame(gl);
        // w = 0 makes this a direction and not a place. Its length is 1 (0.36 + 0.64), so the dot
        // product with the normal (0, 0, 1) is 0.8.
        const GLfloat direction[] = {0.6f, 0.0f, 0.8f, 0.0f};
        const GLfloat red[] = {1, 0.2f, 0.2f, 1};
        gl.enable(GL_LIGHTING);
        gl.enable(GL_LIGHT0);
        gl.lightfv(GL_LIGHT0, GL_POSITION, direction);
        gl.materialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, red);
        gl.normal3f(0, 0, 1);
        drawQuad(gl);
    });
    // N.L = 0.8 of a red diffuse material, plus the scene ambient 0.2 x 0.2.
    EXPECT_NEAR(at(16, 16)[0], std::lround(255 * (0.8 * 1.0 + 0.04)), 3);
    // Runs in the same two contexts, with lighting still on from the scene above. This scene sets
    // the light's position and the material's diffuse colour again before it draws.
    expectSame([](const Api& gl) {
        frame(gl);
        // w = 1 places the light 1.5 in front of the plane z = 0 that the grid lies in.
        const GLfloat position[] = {0.0f, 0.0f, 1.5f, 1.0f};
        const GLfloat down[] = {0, 0, -1};
        const GLfloat white[] = {1, 1, 1, 1};
        const GLfloat specular[] = {0.5f, 0.5f, 0.5f, 1};
        gl.enable(GL_LIGHTING);
        gl.enable(GL_LIGHT0);
        gl.lightfv(GL_LIGHT0, GL_POSITION, position);
        gl.lightfv(GL_LIGHT0, GL_SPOT_DIRECTION, down);
        // The cone meets the grid in a circle of radius 1.5 * tan(30 degrees) = 0.87. The corners,
        // 1.41 from the centre, stay outside it.
        gl.lightf(GL_LIGHT0, GL_SPOT_CUTOFF, 30.0f);
        gl.lightf(GL_LIGHT0, GL_SPOT_EXPONENT, 2.0f);
        // The constant factor keeps its default of 1, so at the centre the light is scaled by 1 /
        // (1 + 0.3 * 1.5) = 0.69.
        gl.lightf(GL_LIGHT0, GL_LINEAR_ATTENUATION, 0.3f);
        gl.materialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, white);
        gl.materialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
        gl.normal3f(0, 0, 1);
        // Tessellated, so that per-vertex lighting has vertices inside the spot.
        static GLfloat grid[8 * 8 * 6 * 2];
        int n = 0;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                // Cells are 0.25 wide and start at -1, so eight of them span the window from -1 to
                // 1.
                const GLfloat x0 = -1 + x * 0.25f, y0 = -1 + y * 0.25f, x1 = x0 + 0.25f, y1 = y0 + 0.25f;
                const GLfloat quad[] = {x0, y0, x1, y0, x1, y1, x0, y0, x1, y1, x0, y1};
                for (GLfloat f : quad) grid[n++] = f;
            }
        }
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.vertexPointer(2, GL_FLOAT, 0, grid, sizeof(grid));
        gl.drawArrays(GL_TRIANGLES, 0, 8 * 8 * 6);
    });
}

TEST_F(GLEScmScenes, LinearAndExpFog) {
    expectSame([](const Api& gl) {
        frame(gl);
        const GLfloat fogColor[] = {0, 0, 1, 1};
        gl.enable(GL_FOG);
        gl.fogf(GL_FOG_MODE, GL_LINEAR);
        gl.fogf(GL_FOG_START, 0);
        gl.fogf(GL_FOG_END, 10);
        gl.fogfv(GL_FOG_COLOR, fogColor);
        gl.color4f(1, 0, 0, 1);
        // Puts the quad at eye distance 5, the value the fog factor is worked out from.
        gl.translatef(0, 0, -5);
        drawQuad(gl);
    });
    // f = (10 - 5) / 10 = 0.5: half the red, half the fog's blue.
    EXPECT_NEAR(at(16, 16)[0], 128, 3);
    EXPECT_NEAR(at(16, 16)[2], 128, 3);
    expectSame([](const Api& gl) {
        frame(gl);
        gl.enable(GL_FOG);
        // The fog colour is still the blue of the scene before. At distance 3 the factor is
        // exp(-0.2 * 3) = 0.55, which turns yellow into about (140, 140, 115).
        gl.fogf(GL_FOG_MODE, GL_EXP);
        gl.fogf(GL_FOG_DENSITY, 0.2f);
        gl.color4f(1, 1, 0, 1);
        gl.translatef(0, 0, -3);
        drawQuad(gl);
    });
}

// A 2x2 texture: red, green / blue, white, with the given alpha.
GLuint checker(const Api& gl, GLubyte alpha) {
    // Row 0 of the texels is t = 0, so on the quad red and green are at the bottom, blue and white
    // above them. The texture stays bound to whichever unit is active at the call.
    GLuint t = 0;
    gl.genTextures(1, &t);
    gl.bindTexture(GL_TEXTURE_2D, t);
    const GLubyte texels[] = {255, 0, 0, alpha, 0, 255, 0, alpha, 0, 0, 255, alpha,
                              255, 255, 255, alpha};
    gl.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    // The default minifying filter samples mipmaps. With level 0 alone the texture would be
    // incomplete and the unit would behave as if texturing were off.
    gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return t;
}

GLuint grey(const Api& gl, GLenum format) {
    GLuint t = 0;
    gl.genTextures(1, &t);
    gl.bindTexture(GL_TEXTURE_2D, t);
    // Eight bytes serve each format used here under the default unpack alignment of 4. For
    // one-byte texels a row is 2 bytes padded to 4, so bytes 0, 1 and 4, 5 are read and the
    // columns are 96 and 160. For GL_LUMINANCE_ALPHA a row is 4 bytes and each texel has luminance
    // 96 and alpha 160.
    const GLubyte texels[] = {96, 160, 96, 160, 96, 160, 96, 160};
    // GLES 1.1 wants the internal format equal to the external one, hence the same argument twice.
    gl.texImage2D(GL_TEXTURE_2D, 0, format, 2, 2, 0, format, GL_UNSIGNED_BYTE, texels);
    gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    return t;
}

// Draws one quad with the checker on unit 0 and the grey texture on unit 1, the second environment
// working on the result of the first. mode0 and mode1 are the environment modes of the two units,
// format1 the format of the second texture.
void twoUnits(const Api& gl, GLint mode0, GLint mode1, GLenum format1) {
    frame(gl);
    gl.color4f(0.8f, 0.6f, 0.4f, 0.5f);
    gl.activeTexture(GL_TEXTURE0);
    checker(gl, 128);
    gl.enable(GL_TEXTURE_2D);
    gl.texEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, mode0);
    gl.activeTexture(GL_TEXTURE1);
    grey(gl, format1);
    gl.enable(GL_TEXTURE_2D);
    gl.texEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, mode1);
    const GLfloat envColor[] = {0.1f, 0.9f, 0.3f, 1};
    // Applies to unit 1, the active one. GL_BLEND uses this colour; GL_ADD and GL_MODULATE take no
    // notice of it.
    gl.texEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, envColor);
    for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE1}) {
        // Texture coordinate arrays are chosen by the client unit, which is separate from the unit
        // glActiveTexture selects. Both units need their own pointer, here to the same
        // coordinates.
        gl.clientActiveTexture(unit);
        gl.enableClientState(GL_TEXTURE_COORD_ARRAY);
        gl.texCoordPointer(2, GL_FLOAT, 0, kQuadUv, sizeof(kQuadUv));
    }
    drawQuad(gl);
    // Unit 0 comes last so that both the active and the client unit end at 0, where the
    // single-texture scenes that follow in a test expect them.
    for (GLenum unit : {GL_TEXTURE1, GL_TEXTURE0}) {
        gl.activeTexture(unit);
        gl.disable(GL_TEXTURE_2D);
        gl.clientActiveTexture(unit);
        gl.disableClientState(GL_TEXTURE_COORD_ARRAY);
    }
}

TEST_F(GLEScmScenes, TwoUnitEnvironments) {
    // In the red texel, where unit 1 reads 96: modulation gives (0.8, 0, 0), and adding 96 / 255 =
    // 0.38 gives (1, 0.38, 0.38) after clamping.
    expectSame([](const Api& gl) { twoUnits(gl, GL_MODULATE, GL_ADD, GL_LUMINANCE); });
    // The decal mixes the checker over the current colour by its alpha of 128, about half and
    // half, and leaves the incoming alpha alone.
    expectSame([](const Api& gl) { twoUnits(gl, GL_DECAL, GL_BLEND, GL_LUMINANCE); });
    // An alpha texture has no colour, so modulating by it keeps unit 0's colour and scales alpha:
    // 128 * 96 / 255 = 48 where it reads 96.
    expectSame([](const Api& gl) { twoUnits(gl, GL_REPLACE, GL_MODULATE, GL_ALPHA); });
    expectSame([](const Api& gl) { twoUnits(gl, GL_MODULATE, GL_BLEND, GL_LUMINANCE_ALPHA); });
}

TEST_F(GLEScmScenes, CombineInterpolateAndDot3) {
    // No combine function is chosen here, so the defaults apply: the texture modulated with the
    // previous unit's result.
    expectSame([](const Api& gl) {
        twoUnits(gl, GL_MODULATE, GL_COMBINE, GL_LUMINANCE);
    });
    expectSame([](const Api& gl) {
        frame(gl);
        gl.color4f(0.8f, 0.2f, 0.6f, 1);
        checker(gl, 255);
        gl.enable(GL_TEXTURE_2D);
        gl.texEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
        // Gives arg0 * arg2 + arg1 * (1 - arg2). With arg2 = 0.25 the red texel becomes 0.25 * (1,
        // 0, 0) + 0.75 * (0.8, 0.2, 0.6) = (0.85, 0.15, 0.45), or about (217, 38, 115).
        gl.texEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_INTERPOLATE);
        gl.texEnvi(GL_TEXTURE_ENV, GL_SRC0_RGB, GL_TEXTURE);
        gl.texEnvi(GL_TEXTURE_ENV, GL_SRC1_RGB, GL_PRIMARY_COLOR);
        gl.texEnvi(GL_TEXTURE_ENV, GL_SRC2_RGB, GL_CONSTANT);
        // Takes the weight from the alpha of the constant colour. Its RGB is zero, so reading the
        // colour instead would leave the primary colour untouched by the texture.
        gl.texEnvi(GL_TEXTURE_ENV, GL_OPERAND2_RGB, GL_SRC_ALPHA);
        gl.texEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_REPLACE);
        gl.texEnvi(GL_TEXTURE_ENV, GL_SRC0_ALPHA, GL_PRIMARY_COLOR);
        const GLfloat constant[] = {0, 0, 0, 0.25f};
        gl.texEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, constant);
        gl.enableClientState(GL_TEXTURE_COORD_ARRAY);
        gl.texCoordPointer(2, GL_FLOAT, 0, kQuadUv, sizeof(kQuadUv));
        drawQuad(gl);
        gl.disableClientState(GL_TEXTURE_COORD_ARRAY);
        gl.disable(GL_TEXTURE_2D);
    });
    expectSame([](const Api& gl) {
        frame(gl);
        gl.color4f(0.5f, 0.5f, 1.0f, 1);
        checker(gl, 255);
        gl.enable(GL_TEXTURE_2D);
        gl.texEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
        // The result is 4 * sum of (a - 0.5) * (b - 0.5). The primary colour (0.5, 0.5, 1) cancels
        // red and green, leaving 2 * (texture blue - 0.5): blue and white texels give 1, red and
        // green give -1, clamped to 0. The alpha combiner is still the one set in the scene above.
        gl.texEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_DOT3_RGB);
        gl.texEnvi(GL_TEXTURE_ENV, GL_SRC0_RGB, GL_TEXTURE);
        gl.texEnvi(GL_TEXTURE_ENV, GL_SRC1_RGB, GL_PRIMARY_COLOR);
        gl.enableClientState(GL_TEXTURE_COORD_ARRAY);
        gl.texCoordPointer(2, GL_FLOAT, 0, kQuadUv, sizeof(kQuadUv));
        drawQuad(gl);
        gl.disableClientState(GL_TEXTURE_COORD_ARRAY);
        gl.disable(GL_TEXTURE_2D);
    });
}

TEST_F(GLEScmScenes, MatrixStackFlatShadingAndAlphaTest) {
    expectSame([](const Api& gl) {
        frame(gl);
        static const GLfloat v[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
        static const GLfloat c[] = {1, 0, 0, 1, 0, 1, 0, 0.2f, 0, 0, 1, 1};
        gl.shadeModel(GL_FLAT);
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.enableClientState(GL_COLOR_ARRAY);
        gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
        gl.colorPointer(4, GL_FLOAT, 0, c, sizeof(c));
        // Saves the identity modelview. The second triangle is placed after the pop, so if the
        // stack failed to restore it, the triangle would be turned and shifted by the first one's
        // transform.
        gl.pushMatrix();
        gl.translatef(-0.4f, 0.4f, 0);
        gl.rotatef(90, 0, 0, 1);
        gl.drawArrays(GL_TRIANGLES, 0, 3);
        gl.popMatrix();
        gl.shadeModel(GL_SMOOTH);
        gl.enable(GL_ALPHA_TEST);
        // Alpha falls from 1 to 0.2 towards the green vertex. It is 1 - 0.8 * g for green weight
        // g, so the test passes where g is below 0.5 and cuts off that corner.
        gl.alphaFunc(GL_GREATER, 0.6f);
        gl.translatef(0.4f, -0.4f, 0);
        gl.drawArrays(GL_TRIANGLES, 0, 3);
        gl.disable(GL_ALPHA_TEST);
    });
}

TEST_F(GLEScmScenes, PointSpritesWithSizeArray) {
    expectSame([](const Api& gl) {
        frame(gl);
        checker(gl, 255);
        gl.enable(GL_TEXTURE_2D);
        gl.enable(GL_POINT_SPRITE_OES);
        // Across each point the texture coordinates are generated and not taken from the vertex, t
        // running downwards, so the checker's red and green row shows at the top.
        gl.texEnvi(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, GL_TRUE);
        static const GLfloat v[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
        static const GLfloat sizes[] = {4, 8, 12};
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.enableClientState(GL_POINT_SIZE_ARRAY_OES);
        gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
        // While this array is enabled it overrides glPointSize, one float per vertex: 4, 8 and 12
        // pixels.
        gl.pointSizePointer(GL_FLOAT, 0, sizes, sizeof(sizes));
        gl.drawArrays(GL_POINTS, 0, 3);
        gl.disableClientState(GL_POINT_SIZE_ARRAY_OES);
        gl.texEnvi(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, GL_FALSE);
        gl.disable(GL_POINT_SPRITE_OES);
        gl.disable(GL_TEXTURE_2D);
    });
}

TEST_F(GLEScmScenes, DrawTextureWithCrop) {
    expectSame([](const Api& gl) {
        frame(gl);
        checker(gl, 255);
        const GLint crop[] = {1, 0, 1, 2};  // the right column: green over white
        gl.texParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
        gl.enable(GL_TEXTURE_2D);
        // Works in window coordinates, past the matrices: x from 4 to 23 and y from 4 to 27. The
        // crop's two texel rows split the height at y = 16.
        gl.drawTexf(4, 4, 0, 20, 24);
        gl.disable(GL_TEXTURE_2D);
    });
    // Row 8 is in the lower half of the rectangle, which shows texel row 0 of the crop: green.
    EXPECT_EQ(at(10, 8)[1], 255);
    EXPECT_EQ(at(10, 8)[0], 0);
}

// A cube map of 1x1 faces, +x red, -x green, +y blue, -y yellow, +z cyan, -z magenta, sampled
// with generated coordinates.
void cubeOfColours(const Api& gl) {
        GLuint cube = 0;
        gl.genTextures(1, &cube);
        gl.bindTexture(GL_TEXTURE_CUBE_MAP_OES, cube);
        const GLubyte faces[6][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255},
                                     {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}};
        for (int f = 0; f < 6; ++f) {
            // Adding f relies on the six face enums being consecutive in the order +x, -x, +y, -y,
            // +z, -z, the order of `faces`.
            gl.texImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X_OES + f, 0, GL_RGBA, 1, 1, 0, GL_RGBA,
                          GL_UNSIGNED_BYTE, faces[f]);
        }
        // The faces have one level each, so a filter that needs mipmaps would leave the cube map
        // incomplete.
        gl.texParameteri(GL_TEXTURE_CUBE_MAP_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.texParameteri(GL_TEXTURE_CUBE_MAP_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // Cube mapping and coordinate generation are left on for the caller, which still has to
        // choose the generation mode.
        gl.enable(GL_TEXTURE_CUBE_MAP_OES);
        gl.enable(GL_TEXTURE_GEN_STR_OES);
}

TEST_F(GLEScmScenes, CubeMapReflection) {
    expectSame([](const Api& gl) {
        frame(gl);
        cubeOfColours(gl);
        gl.texGeni(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_REFLECTION_MAP_OES);
        static const GLfloat v[] = {-0.8f, -0.8f, 0.8f, -0.8f, 0.0f, 0.8f};
        static const GLfloat n[] = {-0.5f, -0.5f, 0.7f, 0.5f, -0.5f, 0.7f, 0.0f, 0.6f, 0.8f};
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.enableClientState(GL_NORMAL_ARRAY);
        gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
        gl.normalPointer(GL_FLOAT, 0, n, sizeof(n));
        // Reflection needs a view vector from the eye to the vertex, and this puts the triangle 2
        // in front of the eye. At the top vertex u = (0, 0.37, -0.93) and n = (0, 0.6, 0.8), so u
        // - 2 * n * (n.u) = (0, 1.0, -0.1), which reads the +y face, blue.
        gl.translatef(0, 0, -2);
        gl.drawArrays(GL_TRIANGLES, 0, 3);
        gl.disableClientState(GL_NORMAL_ARRAY);
        gl.disable(GL_TEXTURE_GEN_STR_OES);
        gl.disable(GL_TEXTURE_CUBE_MAP_OES);
    }, 40);
}

TEST_F(GLEScmScenes, ClipPlaneAndTwoSidedLighting) {
    expectSame([](const Api& gl) {
        frame(gl);
        // The plane is given under a translation: it keeps the eye-space place it had then.
        gl.pushMatrix();
        gl.translatef(0.25f, 0, 0);
        const GLfloat plane[] = {-1, 0, 0, 0};  // keeps x < 0.25 in eye space
        // The plane is transformed by the modelview current at this call, so the pop that follows
        // does not move it. Eye x = 0.25 is window x = 1.25 * 16 = 20, and columns from 20 on are
        // cut.
        gl.clipPlanef(GL_CLIP_PLANE0, plane);
        gl.popMatrix();
        gl.enable(GL_CLIP_PLANE0);
        // Lit from the front: a back face under two-sided lighting turns its normal away and
        // keeps the ambient term only, a front face is lit.
        const GLfloat red[] = {1, 0, 0, 1};
        gl.enable(GL_LIGHTING);
        gl.enable(GL_LIGHT0);
        // Light 0 keeps its default direction (0, 0, 1). The front triangle gets full diffuse red
        // plus ambient 0.2 * 0.2 = 0.04, about (255, 10, 10). The back one gets the ambient alone,
        // about (10, 10, 10), which is still distinct from the clear colour of 26.
        gl.lightModelf(GL_LIGHT_MODEL_TWO_SIDE, 1);
        gl.materialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, red);
        gl.normal3f(0, 0, 1);
        static const GLfloat faces[] = {-0.9f, -0.9f, -0.9f, 0.9f, 0.9f, -0.9f,   // back
                                        0.9f, 0.9f, -0.9f, 0.9f, 0.9f, -0.9f};    // front
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.vertexPointer(2, GL_FLOAT, 0, faces, sizeof(faces));
        gl.drawArrays(GL_TRIANGLES, 0, 6);
        gl.disable(GL_CLIP_PLANE0);
    });
}

// Normal-map generation looks the cube map up along the eye-space normal: a normal leaning to
// +x under a modelview that turns +x into -y reads the -y face.
TEST_F(GLEScmScenes, NormalMapFollowsTheEyeNormal) {
    // Drawn by the translator alone, with the expected face worked out by hand. As `ours` does not
    // fill `last`, the pixel is read from the host below.
    ours([](const Api& gl) {
        frame(gl);
        cubeOfColours(gl);
        gl.texGeni(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_NORMAL_MAP_OES);
        // Turns the normal (1, 0.2, 0.3) into (0.2, -1, 0.3). The largest component is then -y,
        // whose face is yellow.
        gl.rotatef(-90, 0, 0, 1);
        gl.normal3f(1.0f, 0.2f, 0.3f);
        drawQuad(gl);
    });
    uint8_t pixel[4] = {};
    D::glReadPixels(16, 16, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(std::vector<int>(pixel, pixel + 4), (std::vector<int>{255, 255, 0, 255}));
}

TEST_F(GLEScmScenes, AttenuatedPoints) {
    expectSame([](const Api& gl) {
        frame(gl);
        const GLfloat attenuation[] = {0.0f, 0.5f, 0.0f};
        // The size is 16 / sqrt(0.5 * d). Eye depths 8, 5 and 1 give about 8, 10.1 and 22.6, and
        // the maximum set below cuts the last two to 10.
        gl.pointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation);
        gl.pointParameterf(GL_POINT_SIZE_MAX, 10.0f);  // even sizes: both point rules agree
        gl.pointSize(16);
        gl.color4f(1, 1, 0, 1);
        static const GLfloat v[] = {-0.5f, 0.0f, 1.0f, 0.0f, 0.0f, 4.0f, 0.5f, 0.0f, 8.0f};
        gl.translatef(0, 0, -9);
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.vertexPointer(3, GL_FLOAT, 0, v, sizeof(v));
        gl.drawArrays(GL_POINTS, 0, 3);
    });
}

// Points of derived sizes just off whole pixels, at places off the pixel grid, as points and
// as sprites: without point smoothing a point's size is rounded to a whole number of pixels
// (at least one).
bool g_sprites = false;

TEST_F(GLEScmScenes, AttenuatedPointsOfFractionalSizes) {
    for (bool sprites : {false, true}) {
        SCOPED_TRACE(sprites ? "sprites" : "points");
        // A Scene is a plain function pointer, so its lambda cannot capture the loop variable; the
        // value travels through a file-level variable. The other parameterised tests below do the
        // same.
        g_sprites = sprites;
        expectSame([](const Api& gl) {
            frame(gl);
            // Each size times 1 / sqrt(2.3416) = 0.6535: 20 gives 13.07, 10 gives 6.535, 14.5
            // gives 9.476, 1 gives 0.65, 7.6 gives 4.97.
            const GLfloat attenuation[] = {2.3416f, 0.0f, 0.0f};
            gl.pointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation);
            gl.pointParameterf(GL_POINT_SIZE_MAX, 64.0f);
            if (g_sprites) gl.enable(GL_POINT_SPRITE_OES);
            gl.color4f(1, 1, 0, 1);
            static const GLfloat v[] = {-0.47f, 0.43f, 0.52f, 0.55f, -0.53f, -0.56f,
                                        0.45f, -0.41f, 0.03f, -0.02f};
            static const GLfloat sizes[] = {20.0f, 10.0f, 14.5f, 1.0f, 7.6f};
            gl.enableClientState(GL_VERTEX_ARRAY);
            gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
            // The point size is current state and not an array here, so each point takes a draw of
            // its own.
            for (int i = 0; i < 5; ++i) {
                gl.pointSize(sizes[i]);
                gl.drawArrays(GL_POINTS, i, 1);
            }
            gl.disable(GL_POINT_SPRITE_OES);
        }, 2, 0);
        // 13.07 covers 13 pixels of the row through its centre.
        int covered = 0;
        // The first point is centred at window (8.48, 22.88) and covers x from 2 to 14. Stopping
        // at the middle of the row keeps out the second point, near x = 24, which crosses the same
        // row.
        for (int x = 0; x < kSize / 2; ++x) covered += at(x, 22)[0] > 128;
        EXPECT_EQ(covered, 13);
    }
}

// Attenuated points of odd and even widths with centres on whole and half window coordinates:
// an odd width is centred on floor(x) + 1/2, an even one on floor(x + 1/2), so that no pixel
// centre lies on a point's edge.
struct PlacedPoint {
    float x, y;  // window coordinates of the vertex
    int width;   // the derived size
};
// The points lie far enough apart for their squares not to overlap, so the expected mask is simply
// their union.
const PlacedPoint kPlacedPoints[] = {
    {8.0f, 8.0f, 5}, {24.5f, 8.5f, 7}, {8.0f, 24.0f, 4}, {24.5f, 24.5f, 6}, {16.0f, 16.5f, 3},
};

TEST_F(GLEScmScenes, PointCentresFollowTheWidthParity) {
    expectSame([](const Api& gl) {
        frame(gl);
        // Each size is halved by the attenuation at eye distance 0.
        const GLfloat attenuation[] = {4.0f, 0.0f, 0.0f};
        gl.pointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation);
        gl.pointParameterf(GL_POINT_SIZE_MAX, 64.0f);
        gl.color4f(1, 1, 0, 1);
        static GLfloat v[2 * std::size(kPlacedPoints)];
        for (size_t i = 0; i < std::size(kPlacedPoints); ++i) {
            // Undoes the viewport mapping: window 8 becomes 8 / 16 - 1 = -0.5.
            v[2 * i] = kPlacedPoints[i].x / (kSize / 2) - 1.0f;
            v[2 * i + 1] = kPlacedPoints[i].y / (kSize / 2) - 1.0f;
        }
        gl.enableClientState(GL_VERTEX_ARRAY);
        gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
        for (size_t i = 0; i < std::size(kPlacedPoints); ++i) {
            // Twice the wanted width, to make up for the halving by 1 / sqrt(4).
            gl.pointSize(2.0f * kPlacedPoints[i].width);
            gl.drawArrays(GL_POINTS, static_cast<GLint>(i), 1);
        }
    }, 2, 0);
    // A mask worked out from the rule alone, so the translator's picture is checked against the
    // rule as well as against Mesa.
    std::vector<char> wanted(kSize * kSize, 0);
    for (const PlacedPoint& p : kPlacedPoints) {
        // First pixel covered along one axis. Width 5 at 8.0: centre 8.5, minus 2.5, is 6,
        // covering 6 to 10. Width 6 at 24.5: centre 25, minus 3, is 22, covering 22 to 27.
        auto first = [&](float c) {
            const float centre = p.width % 2 ? std::floor(c) + 0.5f : std::floor(c + 0.5f);
            return static_cast<int>(centre - p.width / 2.0f);
        };
        for (int y = first(p.y); y < first(p.y) + p.width; ++y) {
            for (int x = first(p.x); x < first(p.x) + p.width; ++x) wanted[y * kSize + x] = 1;
        }
    }
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Red is 255 in a point and about 26 in the background, so 128 tells them apart.
            // Pixels outside the points are checked too, which catches a point that is too wide.
            EXPECT_EQ(at(x, y)[0] > 128, wanted[y * kSize + x] != 0) << x << "," << y;
        }
    }
}

// The alpha test compares in the framebuffer's precision: alpha running from 90 to 115 across
// the triangle against a reference of 0.4 (102 of 255).
GLenum g_alphaFunc = GL_ALWAYS;

TEST_F(GLEScmScenes, AlphaTestAtItsThreshold) {
    for (GLenum func : {GL_GEQUAL, GL_LESS, GL_EQUAL, GL_NOTEQUAL, GL_GREATER, GL_LEQUAL}) {
        SCOPED_TRACE(func);
        g_alphaFunc = func;
        expectSame([](const Api& gl) {
            frame(gl);
            static const GLfloat v[] = {-0.9f, -0.9f, 0.9f, -0.9f, -0.9f, 0.9f, 0.9f, 0.9f};
            // Vertices 1 and 2, the edge shared by the strip's two triangles, both hold alpha 102.
            // GL_EQUAL therefore passes in a band along that diagonal, where alpha rounds to 102,
            // and GL_NOTEQUAL leaves the same band out.
            static const GLubyte c[] = {255, 255, 255, 90,  255, 255, 255, 102,
                                        255, 255, 255, 102, 255, 255, 255, 115};
            gl.enableClientState(GL_VERTEX_ARRAY);
            gl.enableClientState(GL_COLOR_ARRAY);
            gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
            gl.colorPointer(4, GL_UNSIGNED_BYTE, 0, c, sizeof(c));
            gl.enable(GL_ALPHA_TEST);
            gl.alphaFunc(g_alphaFunc, 0.4f);
            static const GLubyte strip[] = {0, 1, 2, 3};
            gl.drawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_BYTE, strip, sizeof(strip));
        }, 2, 0);
    }
}

// Clears to (0.2, 0.6, 0.2, 1) and draws a triangle in the current colour through the logic op.
void logicOpTriangle(const Api& gl, GLenum op) {
    // The clear in `frame` is overwritten by the second clear below. Colour logic op is left
    // enabled and the vertex array set to `v`, so a caller can repeat the draw and has to turn the
    // op off itself.
    frame(gl);
    gl.clearColor(0.2f, 0.6f, 0.2f, 1.0f);
    gl.clear(GL_COLOR_BUFFER_BIT);
    gl.enable(GL_COLOR_LOGIC_OP);
    gl.logicOp(op);
    static const GLfloat v[] = {-0.9f, -0.9f, 0.9f, -0.9f, 0.0f, 0.9f};
    gl.enableClientState(GL_VERTEX_ARRAY);
    gl.vertexPointer(2, GL_FLOAT, 0, v, sizeof(v));
    gl.drawArrays(GL_TRIANGLES, 0, 3);
}

// Every logic op, from a source whose bits meet the destination's in all four pairings;
// blending, which the logic op replaces, is on, and blends the next draw, made with the logic
// op off.
GLenum g_logicOp = GL_COPY;

TEST_F(GLEScmScenes, SixteenLogicOps) {
    // The sixteen op enums are consecutive from GL_CLEAR to GL_SET, so counting through them
    // visits every op.
    for (GLenum op = GL_CLEAR; op <= GL_SET; ++op) {
        SCOPED_TRACE(op);
        g_logicOp = op;
        expectSame([](const Api& gl) {
            gl.enable(GL_BLEND);
            // Adds source to destination. Were blending to take part in the logic op draw, the
            // triangle would differ from Mesa's.
            gl.blendFunc(GL_ONE, GL_ONE);
            // Given in 255ths so that the source bytes are known exactly. Red is 230 over a
            // destination of 51: AND gives 34 and XOR gives 213.
            gl.color4f(230 / 255.0f, 75 / 255.0f, 140 / 255.0f, 166 / 255.0f);
            logicOpTriangle(gl, g_logicOp);
            // With the op off, blending must work again without being enabled anew. Blue added to
            // the clear colour (51, 153, 51, 255) gives the (51, 153, 255, 255) checked below.
            gl.disable(GL_COLOR_LOGIC_OP);
            static const GLfloat corner[] = {0.5f, 0.5f, 1.0f, 0.5f, 1.0f, 1.0f};
            gl.color4f(0, 0, 1, 1);
            gl.vertexPointer(2, GL_FLOAT, 0, corner, sizeof(corner));
            gl.drawArrays(GL_TRIANGLES, 0, 3);
            gl.disable(GL_BLEND);
        }, 2, 0);
        EXPECT_EQ(std::vector<int>(at(30, 28), at(30, 28) + 4),
                  (std::vector<int>{51, 153, 255, 255}));
    }
}

// White XORed over the clear colour flips its bits.
TEST_F(GLEScmScenes, WhiteXorOverTheClearColour) {
    // No colour is set, so the current colour is the default white: 255 ^ 51 = 204, 255 ^ 153 =
    // 102, and alpha 255 ^ 255 = 0.
    expectSame([](const Api& gl) { logicOpTriangle(gl, GL_XOR); }, 2, 0);
    EXPECT_EQ(std::vector<int>(at(16, 8), at(16, 8) + 4), (std::vector<int>{204, 102, 204, 0}));
}

// The logic op costs a draw nothing while it is off: no colour-buffer query and no blending
// turned off; with it on, only a GLES host does that work (a desktop host applies it itself).
int g_bitsQueries = 0, g_blendOffs = 0;
// The host's real entry points. The counting hooks cannot capture, so they forward through these,
// which must be set before the hooks are installed.
void (*g_hostGetIntegerv)(GLenum, GLint*) = nullptr;
void (*g_hostDisable)(GLenum) = nullptr;

TEST_F(GLEScmScenes, LogicOpCostsNothingWhileOff) {
    if (!ctx->engine()) GTEST_SKIP() << "the host draws with its own fixed function";
    g_hostGetIntegerv = D::glGetIntegerv;
    g_hostDisable = D::glDisable;
    // Replaces the entry in the shared dispatch table, so it counts every host query until the
    // real function is put back.
    D::glGetIntegerv = [](GLenum pname, GLint* v) {
        // The range test relies on the red, green, blue and alpha bits enums being consecutive. A
        // full look at the colour buffer's depth counts 4.
        if (pname >= GL_RED_BITS && pname <= GL_ALPHA_BITS) ++g_bitsQueries;
        g_hostGetIntegerv(pname, v);
    };
    D::glDisable = [](GLenum cap) {
        if (cap == GL_BLEND) ++g_blendOffs;
        g_hostDisable(cap);
    };
    const Api gl = oursApi();
    // Blending has to be on for there to be anything to turn off during the logic op draw.
    gl.enable(GL_BLEND);
    logicOpTriangle(gl, GL_XOR);
    const int onQueries = g_bitsQueries, onBlendOffs = g_blendOffs;
    gl.disable(GL_COLOR_LOGIC_OP);
    // Cleared after the logic op is disabled, so that the counts cover the second draw alone.
    g_bitsQueries = g_blendOffs = 0;
    gl.drawArrays(GL_TRIANGLES, 0, 3);
    const int offQueries = g_bitsQueries, offBlendOffs = g_blendOffs;
    // The real functions go back before the expectations, so nothing checked after this, and no
    // later test, runs through the hooks.
    D::glGetIntegerv = g_hostGetIntegerv;
    D::glDisable = g_hostDisable;
    EXPECT_EQ(offQueries, 0);
    EXPECT_EQ(offBlendOffs, 0);
    EXPECT_EQ(onQueries, kGles ? 4 : 0);
    EXPECT_EQ(onBlendOffs, kGles ? 1 : 0);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A GLES host that cannot read the colour buffer in a shader draws a logic op as GL_COPY
// (blending still off), and says so once.
TEST_F(GLEScmScenes, LogicOpWithoutColourBufferReadsDrawsAsCopy) {
    if (!kGles) GTEST_SKIP() << "a desktop host applies the logic op itself";
    // A reference to the shared capabilities and not a copy: the change below is seen by the
    // translator, and is undone once the scene has been drawn.
    GLSupport& caps = GLEScmContext::gles1Caps();
    const bool saved = caps.shaderFramebufferFetch;
    caps.shaderFramebufferFetch = false;
    testing::internal::CaptureStderr();
    // Stored in `last` by hand so that `at` reads this picture. The blend function keeps the
    // destination, so if blending were still on, the triangle would not show at all. As a copy it
    // shows the current colour, (0.8, 0.4, 0.2, 0.6) * 255 = (204, 102, 51, 153).
    last = ours([](const Api& gl) {
        gl.enable(GL_BLEND);
        gl.blendFunc(GL_ZERO, GL_ONE);
        gl.color4f(0.8f, 0.4f, 0.2f, 0.6f);
        logicOpTriangle(gl, GL_XOR);
        // A second draw in the same state, to show that the message is not repeated.
        gl.drawArrays(GL_TRIANGLES, 0, 3);
    });
    const std::string log = testing::internal::GetCapturedStderr();
    caps.shaderFramebufferFetch = saved;
    EXPECT_EQ(std::vector<int>(at(16, 8), at(16, 8) + 4), (std::vector<int>{204, 102, 51, 153}));
    size_t lines = 0;
    // Counts occurrences; stepping one past each match keeps the search from finding it again.
    // Inside this loop the local name hides the fixture's `at`.
    for (size_t at = 0; (at = log.find("logic ops draw as GL_COPY", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
}

// ---- Guest data that does not hold what a call reads is refused before the host sees it.

GLenum drawError(const std::function<void()>& draw) {
    // Messages from refused calls are captured and thrown away to keep the test log readable.
    // Reading the error also clears it, so each case starts clean, provided none was pending
    // before the first.
    testing::internal::CaptureStderr();
    draw();
    testing::internal::GetCapturedStderr();
    return gles1::glGetError();
}

TEST_F(GLEScmScenes, DrawsReadOnlyTheDataTheyCameWith) {
    // Three vertices of 8 bytes, 24 in all, the size the cases below are measured against.
    static const GLfloat v[6] = {-1, -1, 1, -1, 0, 1};
    gles1::glEnableClientState(GL_VERTEX_ARRAY);
    struct Case {
        const char* what;
        GLsizei dataSize;
        std::function<void()> draw;
        GLenum error;
    };
    // Index 200 would need 201 * 8 = 1608 bytes of vertices.
    const GLubyte far[] = {0, 1, 200};
    // The limits are tight: 23 bytes cut the last vertex by one byte, and starting at vertex 1
    // needs 32 bytes. In the huge case first + count is 4294967294, more than a 32-bit int holds,
    // so the check must not wrap to a small number. A negative first is a bad value and not a lack
    // of data, hence the other error.
    const Case cases[] = {
        {"fits", sizeof(v), [] { gles1::glDrawArrays(GL_TRIANGLES, 0, 3); }, GL_NO_ERROR},
        {"plain pointer form", 0, [] { gles1::glDrawArrays(GL_TRIANGLES, 0, 3); },
         GL_INVALID_OPERATION},
        {"short data", sizeof(v) - 1, [] { gles1::glDrawArrays(GL_TRIANGLES, 0, 3); },
         GL_INVALID_OPERATION},
        {"first past the end", sizeof(v), [] { gles1::glDrawArrays(GL_TRIANGLES, 1, 3); },
         GL_INVALID_OPERATION},
        {"huge count", sizeof(v), [] { gles1::glDrawArrays(GL_TRIANGLES, INT_MAX, INT_MAX); },
         GL_INVALID_OPERATION},
        {"negative first", sizeof(v), [] { gles1::glDrawArrays(GL_TRIANGLES, -3, 3); },
         GL_INVALID_VALUE},
        {"index past the data", sizeof(v),
         [&] { gles1::glDrawElementsWithDataSize(GL_TRIANGLES, 3, GL_UNSIGNED_BYTE, far, 3); },
         GL_INVALID_OPERATION},
        {"indices past their size", sizeof(v),
         [&] { gles1::glDrawElementsWithDataSize(GL_TRIANGLES, 3, GL_UNSIGNED_BYTE, far, 2); },
         GL_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        // Each case states its own data size, so the pointer is set again with the same address
        // and a new size.
        gles1::glVertexPointerWithDataSize(2, GL_FLOAT, 0, v, c.dataSize);
        EXPECT_EQ(drawError(c.draw), c.error) << c.what;
    }
    // An element buffer's indices must lie inside it, after the offset.
    GLuint ebo = 0;
    gles1::glGenBuffers(1, &ebo);
    gles1::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    const GLushort indices[] = {0, 1, 2};
    gles1::glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    gles1::glVertexPointerWithDataSize(2, GL_FLOAT, 0, v, sizeof(v));
    EXPECT_EQ(drawError([] {
                  gles1::glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr);
              }),
              static_cast<GLenum>(GL_NO_ERROR));
    // Offset 2 leaves 4 of the buffer's 6 bytes, while three 2-byte indices need 6.
    EXPECT_EQ(drawError([] {
                  gles1::glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT,
                                        reinterpret_cast<const void*>(2));
              }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    gles1::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

TEST_F(GLEScmScenes, ArrayAndDrawArgumentChecks) {
    // Backing for the pointer calls; its contents do not matter, as those calls are refused on
    // their arguments.
    const GLfloat p[8] = {};
    // One call per rule. Where two arguments are wrong, as with colour size 3 and type GL_SHORT,
    // the size decides the error. The last case depends on no vertex array having been enabled in
    // this test: drawing without one is no error and draws nothing.
    struct Case {
        const char* what;
        std::function<void()> call;
        GLenum error;
    } cases[] = {
        {"colour size 3", [&] { gles1::glColorPointer(3, GL_FLOAT, 0, p); }, GL_INVALID_VALUE},
        {"colour type", [&] { gles1::glColorPointer(4, GL_SHORT, 0, p); }, GL_INVALID_ENUM},
        {"size before type", [&] { gles1::glColorPointer(3, GL_SHORT, 0, p); }, GL_INVALID_VALUE},
        {"vertex type", [&] { gles1::glVertexPointer(2, GL_UNSIGNED_BYTE, 0, p); },
         GL_INVALID_ENUM},
        {"vertex size", [&] { gles1::glVertexPointer(1, GL_FLOAT, 0, p); }, GL_INVALID_VALUE},
        {"point size type", [&] { gles1::glPointSizePointerOES(GL_SHORT, 0, p); },
         GL_INVALID_ENUM},
        {"point size stride", [&] { gles1::glPointSizePointerOES(GL_FLOAT, -4, p); },
         GL_INVALID_VALUE},
        {"normal stride", [&] { gles1::glNormalPointer(GL_FLOAT, -1, p); }, GL_INVALID_VALUE},
        {"draw mode", [] { gles1::glDrawArrays(7, 0, 3); }, GL_INVALID_ENUM},
        {"draw count", [] { gles1::glDrawArrays(GL_TRIANGLES, 0, -1); }, GL_INVALID_VALUE},
        {"element type", [&] { gles1::glDrawElements(GL_TRIANGLES, 3, GL_FLOAT, p); },
         GL_INVALID_ENUM},
        {"draw texture width", [] { gles1::glDrawTexiOES(0, 0, 0, 0, 10); }, GL_INVALID_VALUE},
        {"matrix palette mode", [] { gles1::glMatrixMode(GL_MATRIX_PALETTE_OES); },
         GL_INVALID_ENUM},
        {"matrix palette", [] { gles1::glCurrentPaletteMatrixOES(0); }, GL_INVALID_OPERATION},
        {"draw without vertices", [] { gles1::glDrawArrays(GL_TRIANGLES, 0, 3); }, GL_NO_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(drawError(c.call), c.error) << c.what;
    testing::internal::CaptureStderr();
    gles1::glDrawTexiOES(0, 0, 0, 10, -1);
    // The message names the call without its type suffix, though it was made through the integer
    // form.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(":glDrawTexOES:"), std::string::npos);
    // Takes the error of the refused call off the context.
    gles1::glGetError();
}

TEST_F(GLEScmScenes, ConstantAttributesUploadNothing) {
    if (!ctx->engine()) GTEST_SKIP() << "the host draws the guest's arrays itself";
    static const GLfloat v[] = {-1, -1, 1, -1, 0, 1};
    gles1::glEnableClientState(GL_VERTEX_ARRAY);
    // 24 bytes of vertices; with the 12 bytes of indices below, the engine should count 36 for the
    // draw.
    gles1::glVertexPointerWithDataSize(2, GL_FLOAT, 0, v, sizeof(v));
    static const GLuint indices[] = {0, 1, 2};
    gles1::glDrawElementsWithDataSize(GL_TRIANGLES, 3, GL_UNSIGNED_INT, indices, sizeof(indices));
    // The vertices and the indices only: colour, normal and coordinates are constants.
    EXPECT_EQ(ctx->engine()->lastUploadBytes(), sizeof(v) + sizeof(indices));
}

// ---- State set between two draws reaches the second one: the engine sends a uniform only when
// its value changed, so a change it missed would draw the first draw's value again.

// A lit, fogged quad textured under GL_BLEND, with the current colour as material.
void litTexturedQuad(const Api& gl) {
    // Sets everything up but does not draw, leaving the position and coordinate arrays ready for
    // the caller's draws of 6 vertices.
    const GLfloat direction[] = {0.3f, 0.3f, 1.0f, 0.0f};
    const GLfloat envColor[] = {0.2f, 0.9f, 0.4f, 1};
    gl.enable(GL_LIGHTING);
    gl.enable(GL_LIGHT0);
    // Ties the ambient and diffuse material to the current colour, so that a later glColor4f
    // changes the lit result.
    gl.enable(GL_COLOR_MATERIAL);
    // Given while the modelview is still the identity `frame` left, before the translation below.
    gl.lightfv(GL_LIGHT0, GL_POSITION, direction);
    gl.normal3f(0, 0, 1);
    gl.color4f(0.9f, 0.8f, 0.7f, 1);
    checker(gl, 255);
    gl.enable(GL_TEXTURE_2D);
    gl.texEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_BLEND);
    gl.texEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, envColor);
    gl.enable(GL_FOG);
    gl.fogf(GL_FOG_MODE, GL_LINEAR);
    gl.fogf(GL_FOG_START, 0.0f);
    gl.fogf(GL_FOG_END, 20.0f);
    // At eye distance 5 the linear fog factor is (20 - 5) / 20 = 0.75, so light, texture and fog
    // all show in the result.
    gl.translatef(0, 0, -5);
    gl.enableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.texCoordPointer(2, GL_FLOAT, 0, kQuadUv, sizeof(kQuadUv));
    gl.enableClientState(GL_VERTEX_ARRAY);
    gl.vertexPointer(2, GL_FLOAT, 0, kQuad, sizeof(kQuad));
}

// The change the running case makes between its two draws, passed to the captureless scene.
void (*g_change)(const Api&) = nullptr;

TEST_F(GLEScmScenes, StateChangedBetweenDrawsReachesTheNextDraw) {
    struct Case {
        const char* what;
        void (*change)(const Api&);
    };
    // Each entry alters one kind of state that feeds the shader, and the second draw must show it.
    // Changes that switch the matrix mode put it back to GL_MODELVIEW, which the next `frame` does
    // as well.
    const Case cases[] = {
        {"light colour",
         [](const Api& gl) {
             const GLfloat blue[] = {0.2f, 0.3f, 1, 1};
             gl.lightfv(GL_LIGHT0, GL_DIFFUSE, blue);
         }},
        {"light position",
         [](const Api& gl) {
             const GLfloat grazing[] = {1, 0, 0.2f, 0};
             gl.lightfv(GL_LIGHT0, GL_POSITION, grazing);
         }},
        {"light made positional",
         [](const Api& gl) {
             // Set under the translation by -5, so the light stands at eye z = -4, 1 in front of
             // the quad.
             const GLfloat near[] = {0.5f, 0.5f, 1.0f, 1};
             gl.lightfv(GL_LIGHT0, GL_POSITION, near);
             gl.lightf(GL_LIGHT0, GL_SPOT_CUTOFF, 40.0f);
         }},
        {"modelview matrix", [](const Api& gl) { gl.translatef(0.5f, 0.3f, 0); }},
        {"projection matrix",
         [](const Api& gl) {
             gl.matrixMode(GL_PROJECTION);
             gl.loadIdentity();
             gl.orthof(-2, 2, -2, 2, -10, 10);
             gl.matrixMode(GL_MODELVIEW);
         }},
        {"texture matrix",
         [](const Api& gl) {
             gl.matrixMode(GL_TEXTURE);
             // Moves s by half the texture, which swaps the checker's two columns.
             gl.translatef(0.5f, 0, 0);
             gl.matrixMode(GL_MODELVIEW);
         }},
        {"texture environment colour",
         [](const Api& gl) {
             const GLfloat magenta[] = {1, 0.1f, 0.8f, 1};
             gl.texEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, magenta);
         }},
        {"fog colour",
         [](const Api& gl) {
             const GLfloat fog[] = {0.9f, 0.1f, 0.1f, 1};
             // With the end at 8 the factor at distance 5 drops from 0.75 to (8 - 5) / 8 = 0.375,
             // so the new fog colour shows strongly.
             gl.fogf(GL_FOG_END, 8.0f);
             gl.fogfv(GL_FOG_COLOR, fog);
         }},
        {"current colour", [](const Api& gl) { gl.color4f(0.3f, 0.9f, 0.2f, 1); }},
        // A draw from a colour array between two with the same current colour.
        {"colour array between",
         [](const Api& gl) {
             static const GLubyte colours[6 * 4] = {0,   0, 255, 255, 0, 0,   255, 255,
                                                    0,   0, 255, 255, 0, 0,   255, 255,
                                                    0,   0, 255, 255, 0, 0,   255, 255};
             gl.enableClientState(GL_COLOR_ARRAY);
             gl.colorPointer(4, GL_UNSIGNED_BYTE, 0, colours, sizeof(colours));
             gl.drawArrays(GL_TRIANGLES, 0, 6);
             gl.disableClientState(GL_COLOR_ARRAY);
         }},
    };
    // The cases share both contexts. What `frame` and litTexturedQuad do not set again, such as
    // the light colour of the first case or the texture matrix, carries over into later cases, on
    // both sides alike.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_change = c.change;
        expectSame([](const Api& gl) {
            frame(gl);
            litTexturedQuad(gl);
            gl.drawArrays(GL_TRIANGLES, 0, 6);
            g_change(gl);
            // The second draw covers the first one's pixels at least.
            gl.drawArrays(GL_TRIANGLES, 0, 6);
        });
    }
}

// A draw that repeats the last one sends no uniform and, on a GLES host, copies no array or
// index: the host reads the guest's own; a change sends its uniform alone.
TEST_F(GLEScmScenes, RepeatedDrawsSendOnlyWhatChanged) {
    if (!ctx->engine()) GTEST_SKIP() << "the host draws with its own fixed function";
    const Api gl = oursApi();
    frame(gl);
    litTexturedQuad(gl);
    static const GLushort indices[] = {0, 1, 2, 3, 4, 5};
    // Repeats one and the same draw and returns how many uniforms the engine sent for it.
    auto draw = [&] {
        gl.drawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, indices, sizeof(indices));
        return ctx->engine()->lastUniformUploads();
    };
    // The first draw must send some, or the zero expected from the second would mean nothing.
    EXPECT_GT(draw(), 0);
    EXPECT_EQ(draw(), 0);
    if (kGles) {
        EXPECT_EQ(ctx->engine()->lastCopiedBytes(), 0u);
    } else {
        // A core profile has no client arrays: vertices, coordinates and indices are copied.
        EXPECT_EQ(ctx->engine()->lastCopiedBytes(), sizeof(kQuad) + sizeof(kQuadUv) + sizeof(indices));
    }
    // Counts the guest data the draw used, copied or not: 48 bytes of vertices, 48 of coordinates
    // and 12 of indices, 108 in all.
    EXPECT_EQ(ctx->engine()->lastUploadBytes(), sizeof(kQuad) + sizeof(kQuadUv) + sizeof(indices));
    const GLfloat blue[] = {0.2f, 0.3f, 1, 1};
    gl.lightfv(GL_LIGHT0, GL_DIFFUSE, blue);
    // One light colour changed, so exactly one uniform goes out.
    EXPECT_EQ(draw(), 1);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScmScenes, TextureUploadsAreBounded) {
    GLuint t = 0;
    gles1::glGenTextures(1, &t);
    gles1::glBindTexture(GL_TEXTURE_2D, t);
    // Exactly one 2 x 2 RGBA image of 4 bytes a texel. The case with 15 bytes is short by one.
    const GLubyte texels[16] = {};
    struct Case {
        GLint level;
        GLsizei width, height, dataSize;
        GLenum error;
    } cases[] = {
        {0, 2, 2, 16, GL_NO_ERROR},       {0, 2, 2, 15, GL_INVALID_OPERATION},
        {31, 1, 1, 16, GL_INVALID_VALUE}, {-1, 1, 1, 16, GL_INVALID_VALUE},
        {0, -1, 1, 16, GL_INVALID_VALUE}, {0, 1, 1 << 20, 16, GL_INVALID_VALUE},
        // A level whose size stands for a level 0 past the maximum texture size.
        {14, 64, 1, 16, GL_INVALID_VALUE},
    };
    // The last case is 64 wide at level 14, which implies a level 0 of 64 * 2^14 = 1048576. The
    // small width alone would pass, so the check has to take the level into account.
    for (const Case& c : cases) {
        EXPECT_EQ(drawError([&] {
                      gles1::glTexImage2DWithDataSize(GL_TEXTURE_2D, c.level, GL_RGBA, c.width,
                                                      c.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                      texels, c.dataSize);
                  }),
                  c.error)
            << c.level << " " << c.width << "x" << c.height;
    }
    // Paletted levels: INT_MIN asks for more levels than any image has.
    GLubyte paletted[16 * 3 + 8] = {};
    // For paletted formats a level of -n stands for n + 1 levels. INT_MIN cannot be negated in an
    // int, so it has to be refused before the count is worked out.
    EXPECT_EQ(drawError([&] {
                  gles1::glCompressedTexImage2D(GL_TEXTURE_2D, INT_MIN, GL_PALETTE4_RGB8_OES, 4,
                                                4, 0, sizeof(paletted), paletted);
              }),
              static_cast<GLenum>(GL_INVALID_VALUE));
    // A paletted sub-image above level 0 holds one image of its own size.
    gles1::glCompressedTexImage2D(GL_TEXTURE_2D, -2, GL_PALETTE4_RGB8_OES, 4, 4, 0,
                                  sizeof(paletted), paletted);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // 48 bytes of palette, then 2 x 2 texels at 4 bits each, 2 bytes: 50 in all.
    EXPECT_EQ(drawError([&] {
                  gles1::glCompressedTexSubImage2D(GL_TEXTURE_2D, 1, 0, 0, 2, 2,
                                                   GL_PALETTE4_RGB8_OES, 16 * 3 + 2, paletted);
              }),
              static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScmScenes, TextureAndBufferNameRecords) {
    // A negative count is refused, so the one-element array is not written past.
    EXPECT_EQ(drawError([] {
                  GLuint b[1];
                  gles1::glGenBuffers(-1, b);
              }),
              static_cast<GLenum>(GL_INVALID_VALUE));
    GLuint t = 0;
    gles1::glGenTextures(1, &t);
    gles1::glBindTexture(GL_TEXTURE_2D, t);
    // The first bind made the name a 2D texture for good. Binding it to another target is an error
    // and must leave the cube map binding at 0, as checked next.
    EXPECT_EQ(drawError([&] { gles1::glBindTexture(GL_TEXTURE_CUBE_MAP_OES, t); }),
              static_cast<GLenum>(GL_INVALID_OPERATION));
    GLint bound = 0;
    gles1::glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP_OES, &bound);
    EXPECT_EQ(bound, 0);
    // Mipmap generation asked for before any image records no level, and runs after each
    // upload once there is one.
    gles1::glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
    // The group keeps its records under the local name, so the guest's name has to be translated
    // first.
    const uint64_t key = ctx->getTextureLocalName(GL_TEXTURE_2D, t);
    auto* rec = static_cast<TextureData*>(group->getObjectData(NamedObjectType::TEXTURE, key));
    // Fatal, because the record is dereferenced from here on.
    ASSERT_NE(rec, nullptr);
    // A compatibility host generates the levels itself; elsewhere the translator does.
    const bool hostGenerates = ctx->forwardsToHost();
    EXPECT_EQ(rec->autoMipmap, !hostGenerates);
    EXPECT_EQ(rec->getSaveableTextureRef()->getMaxLevel(), 0u);
    // The longer side decides the level count: 64 x 32 halves down through 32, 16, 8, 4 and 2 to 1
    // x 1 at level 6.
    const std::vector<GLubyte> texels(64 * 32 * 4, 200);
    gles1::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        texels.data());
    EXPECT_EQ(rec->getSaveableTextureRef()->getMaxLevel(), hostGenerates ? 0u : 6u);
    // Level 6 (1x1) holds the generated average either way.
    GLint width = 0;
    // Level sizes are queried on desktop hosts only. The 2D texture is still the bound one, since
    // the cube map bind failed.
    if (!kGles) {
        D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 6, GL_TEXTURE_WIDTH, &width);
        EXPECT_EQ(width, 1);
    }
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// With mipmap generation asked for, each upload is followed by exactly one host generation.
int g_mipmapCalls = 0;
// The saved host functions, called by the counting hooks. Both the plain and the EXT name are
// hooked, so a generation is counted whichever one the translator calls.
void (*g_hostGenerateMipmap)(GLenum) = nullptr;
void (*g_hostGenerateMipmapEXT)(GLenum) = nullptr;

TEST_F(GLEScmScenes, OneHostMipmapGenerationPerUpload) {
    g_hostGenerateMipmap = D::glGenerateMipmap;
    g_hostGenerateMipmapEXT = D::glGenerateMipmapEXT;
    D::glGenerateMipmap = [](GLenum t) { ++g_mipmapCalls, g_hostGenerateMipmap(t); };
    D::glGenerateMipmapEXT = [](GLenum t) { ++g_mipmapCalls, g_hostGenerateMipmapEXT(t); };
    GLuint t = 0;
    gles1::glGenTextures(1, &t);
    gles1::glBindTexture(GL_TEXTURE_2D, t);
    gles1::glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
    const std::vector<GLubyte> texels(8 * 8 * 4, 90);
    // Anything generated by the parameter call itself is left out of the count.
    g_mipmapCalls = 0;
    gles1::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        texels.data());
    const int afterImage = g_mipmapCalls;
    gles1::glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    // Only the calls made since the first upload, so each upload is judged by itself.
    const int afterSubImage = g_mipmapCalls - afterImage;
    // The dispatch table outlives this test, so the host's functions are put back before the
    // checks.
    D::glGenerateMipmap = g_hostGenerateMipmap;
    D::glGenerateMipmapEXT = g_hostGenerateMipmapEXT;
    // A compatibility host with GL_SGIS_generate_mipmap generates them itself.
    const int expected = ctx->forwardsToHost() ? 0 : 1;
    EXPECT_EQ(afterImage, expected);
    EXPECT_EQ(afterSubImage, expected);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A cube map asking for mipmaps gets them once its faces are all there, with no error on the way.
TEST_F(GLEScmScenes, CubeMapMipmapsAfterTheLastFace) {
    GLuint t = 0;
    gles1::glGenTextures(1, &t);
    gles1::glBindTexture(GL_TEXTURE_CUBE_MAP_OES, t);
    gles1::glTexParameteri(GL_TEXTURE_CUBE_MAP_OES, GL_GENERATE_MIPMAP, GL_TRUE);
    const GLubyte texels[2 * 2 * 4] = {};
    for (int f = 0; f < 6; ++f) {
        gles1::glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X_OES + f, 0, GL_RGBA, 2, 2, 0, GL_RGBA,
                            GL_UNSIGNED_BYTE, texels);
        // Checked after every face: generating from a cube map that lacks faces is a
        // GL_INVALID_OPERATION on the host, and it must not reach the guest.
        EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << f;
    }
    if (!kGles) {
        GLint width = 0;
        // Level 1 of a 2 x 2 face is 1 x 1. Without generation the level would not exist and its
        // width would be 0.
        D::glGetTexLevelParameteriv(GL_TEXTURE_CUBE_MAP_POSITIVE_Y, 1, GL_TEXTURE_WIDTH, &width);
        EXPECT_EQ(width, 1);
    }
}

// A decoded ETC1 image reaches the host on every host kind, level 0 at its own size.
TEST_F(GLEScmScenes, Etc1ImagesAreDecodedAndUploaded) {
    GLuint t = 0;
    gles1::glGenTextures(1, &t);
    gles1::glBindTexture(GL_TEXTURE_2D, t);
    // ETC1 packs 4 x 4 texels in 8 bytes, so one block is the whole image.
    const GLubyte block[8] = {0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    gles1::glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES, 4, 4, 0, sizeof(block),
                                  block);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const uint64_t key = ctx->getTextureLocalName(GL_TEXTURE_2D, t);
    auto* rec = static_cast<TextureData*>(group->getObjectData(NamedObjectType::TEXTURE, key));
    ASSERT_NE(rec, nullptr);
    // The record goes on describing the guest's image, compressed and in its own format, although
    // the host was given decoded texels.
    EXPECT_EQ(rec->width, 4u);
    EXPECT_TRUE(rec->isCompressed);
    EXPECT_EQ(rec->compressedFormat, static_cast<GLenum>(GL_ETC1_RGB8_OES));
    if (!kGles) {
        GLint width = 0;
        D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        EXPECT_EQ(width, 4);
    }
}

TEST_F(GLEScmScenes, FixedEnvironmentValues) {
    // An enum parameter passes through the fixed-point form as it is. Scaled by 1 / 65536 it would
    // no longer name a mode.
    gles1::glTexEnvx(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // A numeric parameter is converted: 131072 / 65536 = 2.0.
    gles1::glTexEnvx(GL_TEXTURE_ENV, GL_RGB_SCALE, 2 * 65536);
    const GLfixed color[] = {65536, 32768, 0, 65536};
    gles1::glTexEnvxv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, color);
    GLfloat value[4] = {};
    gles1::glGetTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, value);
    EXPECT_EQ(value[0], static_cast<GLfloat>(GL_MODULATE));
    gles1::glGetTexEnvfv(GL_TEXTURE_ENV, GL_RGB_SCALE, value);
    EXPECT_EQ(value[0], 2.0f);
    gles1::glGetTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, value);
    EXPECT_EQ(std::vector<GLfloat>(value, value + 4), (std::vector<GLfloat>{1, 0.5f, 0, 1}));
    GLuint t = 0;
    gles1::glGenTextures(1, &t);
    gles1::glBindTexture(GL_TEXTURE_2D, t);
    // In 16.16 these are 1, 2, 1.5 and 1. The crop rectangle holds integers, and the 1.5 is
    // expected back as 1.
    const GLfixed crop[] = {65536, 131072, 98304, 65536};
    gles1::glTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    GLint rect[4] = {};
    gles1::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, rect);
    EXPECT_EQ(std::vector<GLint>(rect, rect + 4), (std::vector<GLint>{1, 2, 1, 1}));
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
