/*
 * Renders the triangle scene in one call and hands back pixels, renderer name and error text as a
 * SceneResult. renderTriangleScene() takes the shared display, makes its own pbuffer and GLES 3
 * context, and runs draw() while that context is current. draw() builds the program with
 * compile(), draws, then reads back and flips the frame. Errors travel as strings: a non-empty one
 * skips the drawing or readback that would follow, but the cleanup still runs. The display and
 * config are kept across calls; surface, context and program are not.
 */
#include "tools/demo/TriangleScene.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <algorithm>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

namespace egl = translator::egl;
namespace gles2 = translator::gles2;

namespace nimbrel::demo {
namespace {

// An empty `error` is the sign that `display` and `config` can be used; with text in it,
// renderTriangleScene() stops before it touches them.
struct Display {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    std::string error;
};

// The translator's display lives as long as the process: initialise it once.
const Display& display() {
    // A function-local static is initialised once even when threads race here. A failure is stored
    // too, so later calls report the same error and don't try again.
    static const Display d = [] {
        Display r;
        egl::eglSelectOsEglBackend(1, 1);  // the host's EGL, without a window system
        r.display = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (r.display == EGL_NO_DISPLAY || !egl::eglInitialize(r.display, nullptr, nullptr)) {
            r.error = "eglInitialize failed";
            return r;
        }
        // Offer the GLES versions the host can make, as the renderer does at start-up.
        egl::eglSetMaxGLESVersion(egl::eglGetMaxGLESVersion(r.display));
        const EGLint attribs[] = {
            EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
            EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE,
        };
        EGLint count = 0;
        // eglChooseConfig can succeed with no match at all, hence the test on `count` besides the
        // return value.
        if (!egl::eglChooseConfig(r.display, attribs, &r.config, 1, &count) || count < 1) {
            r.error = "eglChooseConfig found no RGBA8888 pbuffer config";
        }
        return r;
    }();
    return d;
}

// Returns the shader even when compilation fails, so the caller deletes it either way. `error` is
// written only on failure and replaces earlier text: if both shaders fail, the fragment shader's
// log is the one reported.
GLuint compile(GLenum type, const char* source, std::string* error) {
    const GLuint shader = gles2::glCreateShader(type);
    gles2::glShaderSource(shader, 1, &source, nullptr);
    gles2::glCompileShader(shader);
    GLint ok = GL_FALSE;
    gles2::glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[512] = {};
        gles2::glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        *error = std::string("shader compile failed: ") + log;
    }
    return shader;
}

// Draws into the current context; returns an error text or "".
std::string draw(SceneResult* result) {
    std::string error;
    const GLuint vs = compile(GL_VERTEX_SHADER, kSceneVertexShader, &error);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, kSceneFragmentShader, &error);
    const GLuint program = gles2::glCreateProgram();
    gles2::glAttachShader(program, vs);
    gles2::glAttachShader(program, fs);
    gles2::glLinkProgram(program);
    // Deleted now, freed with the program.
    gles2::glDeleteShader(vs);
    gles2::glDeleteShader(fs);
    GLint linked = GL_FALSE;
    gles2::glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (error.empty() && linked != GL_TRUE) error = "program link failed";

    if (error.empty()) {
        gles2::glUseProgram(program);
        gles2::glViewport(0, 0, kSceneSize, kSceneSize);
        gles2::glClearColor(0, 0, 1, 1);
        gles2::glClear(GL_COLOR_BUFFER_BIT);
        gles2::glEnableVertexAttribArray(0);
        gles2::glEnableVertexAttribArray(1);
        // Stride 0 means tightly packed: three vertices of four floats make 48 bytes of colour,
        // and of two floats 24 bytes of position.
        gles2::glVertexAttribPointerWithDataSize(0, 4, GL_FLOAT, GL_FALSE, 0, kSceneColors,
                                                 sizeof(kSceneColors));
        gles2::glVertexAttribPointerWithDataSize(1, 2, GL_FLOAT, GL_FALSE, 0, kScenePositions,
                                                 sizeof(kScenePositions));
        gles2::glDrawArrays(GL_TRIANGLES, 0, 3);
        const GLenum glError = gles2::glGetError();
        if (glError != GL_NO_ERROR) error = "draw failed with GL error " + std::to_string(glError);
    }
    if (error.empty()) {
        std::vector<uint8_t> bottomUp(static_cast<size_t>(kSceneSize) * kSceneSize * 4);
        gles2::glReadPixelsWithDataSize(0, 0, kSceneSize, kSceneSize, GL_RGBA, GL_UNSIGNED_BYTE,
                                        bottomUp.data(), static_cast<GLsizei>(bottomUp.size()));
        const size_t row = static_cast<size_t>(kSceneSize) * 4;
        result->pixels.resize(bottomUp.size());
        for (size_t y = 0; y < static_cast<size_t>(kSceneSize); ++y) {
            // GL returns the bottom row first, while SceneResult wants the top one first. Output
            // row 0 thus comes from row 63, at byte 63 * 256 = 16128.
            std::copy_n(bottomUp.data() + (kSceneSize - 1 - y) * row, row,
                        result->pixels.data() + y * row);
        }
        const GLubyte* renderer = gles2::glGetString(GL_RENDERER);
        if (renderer) result->renderer = reinterpret_cast<const char*>(renderer);
    }
    gles2::glUseProgram(0);
    gles2::glDeleteProgram(program);
    return error;
}

}  // namespace

SceneResult renderTriangleScene() {
    SceneResult result;
    const Display& d = display();
    if (!d.error.empty()) {
        result.error = d.error;
        return result;
    }
    const EGLint surfaceAttribs[] = {EGL_WIDTH, kSceneSize, EGL_HEIGHT, kSceneSize, EGL_NONE};
    EGLSurface surface = egl::eglCreatePbufferSurface(d.display, d.config, surfaceAttribs);
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext context = egl::eglCreateContext(d.display, d.config, EGL_NO_CONTEXT, contextAttribs);
    if (surface == EGL_NO_SURFACE) {
        result.error = "eglCreatePbufferSurface failed";
    } else if (context == EGL_NO_CONTEXT) {
        result.error = "eglCreateContext (GLES 3) failed";
    } else if (!egl::eglMakeCurrent(d.display, surface, surface, context)) {
        result.error = "eglMakeCurrent failed";
    } else {
        result.error = draw(&result);
        // EGL puts off destroying a context or surface that is still current, so both are released
        // first.
        egl::eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    // Surface and context are created before either is checked, so one may exist without the
    // other.
    if (context != EGL_NO_CONTEXT) egl::eglDestroyContext(d.display, context);
    if (surface != EGL_NO_SURFACE) egl::eglDestroySurface(d.display, surface);
    return result;
}

}  // namespace nimbrel::demo
