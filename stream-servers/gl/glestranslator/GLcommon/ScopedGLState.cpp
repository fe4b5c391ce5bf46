/*
 * Records host GL state by name and writes it back when the object goes out of scope. Each push
 * reads one state into a map entry, with the name deciding which query is used and which union
 * member holds the result; the destructor walks the map and picks the matching setter from the
 * same name. The two classifiers at the top are shared by several names, so saving and restoring
 * must agree on them. A name that neither side knows causes a warning on stderr at both ends and
 * changes no GL state.
 */
#include "stream-servers/gl/glestranslator/GLcommon/ScopedGLState.h"

#include <cstdio>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

namespace {

bool isCapability(GLenum name) {
    switch (name) {
        case GL_CULL_FACE:
        case GL_DEPTH_TEST:
        case GL_STENCIL_TEST:
        case GL_BLEND:
        case GL_SCISSOR_TEST:
        case GL_POLYGON_OFFSET_FILL:
        case GL_SAMPLE_ALPHA_TO_COVERAGE:
        case GL_SAMPLE_COVERAGE:
        case GL_RASTERIZER_DISCARD: return true;
        default: return false;
    }
}

// These names are read as a single integer, the bound object's name, into intValues[0]. A name
// added here also needs its own case in the destructor's switch; without one it is saved but ends
// in the warning.
bool isBinding(GLenum name) {
    switch (name) {
        case GL_TEXTURE_BINDING_2D:
        case GL_TEXTURE_BINDING_CUBE_MAP:
        case GL_VERTEX_ARRAY_BINDING:
        case GL_ARRAY_BUFFER_BINDING:
        case GL_CURRENT_PROGRAM:
        case GL_DRAW_FRAMEBUFFER_BINDING:
        case GL_READ_FRAMEBUFFER_BINDING: return true;
        default: return false;
    }
}

void warnUnsupported(const char* where, GLenum name) {
    fprintf(stderr,
            "%s: ScopedGLState doesn't support 0x%x yet, it's mainly for texture emulation by "
            "drawing fullscreen quads.\n",
            where, name);
}

}  // namespace

void ScopedGLState::push(GLenum name) {
    Value& value = m_states[name];
    // Zeroes the slot first, so a second push of the same name starts clean. An unsupported name
    // keeps this zeroed entry, which is why the destructor warns about it again.
    value = Value{};
    if (isCapability(name)) {
        value.intValues[0] = GLDispatch::glIsEnabled(name) ? 1 : 0;
    } else if (name == GL_DEPTH_RANGE) {
        GLDispatch::glGetFloatv(name, value.floatValues);
    } else if (name == GL_VIEWPORT || name == GL_COLOR_WRITEMASK || isBinding(name)) {
        GLDispatch::glGetIntegerv(name, value.intValues);
    } else {
        warnUnsupported("push", name);
    }
}

void ScopedGLState::pushList(std::initializer_list<GLenum> names) {
    for (GLenum name : names) push(name);
}

// The array buffer, cube map and stencil test states are not in this list; a caller that changes
// them pushes them itself. The 2D texture binding belongs to the active texture unit, so the same
// unit must be active again at destruction.
void ScopedGLState::pushForTextureEmulation() {
    pushList({GL_DRAW_FRAMEBUFFER_BINDING, GL_READ_FRAMEBUFFER_BINDING, GL_VERTEX_ARRAY_BINDING,
              GL_CURRENT_PROGRAM, GL_VIEWPORT, GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_BLEND,
              GL_DEPTH_RANGE, GL_COLOR_WRITEMASK, GL_SAMPLE_ALPHA_TO_COVERAGE, GL_SAMPLE_COVERAGE,
              GL_CULL_FACE, GL_POLYGON_OFFSET_FILL, GL_RASTERIZER_DISCARD,
              GL_TEXTURE_BINDING_2D});
}

ScopedGLState::~ScopedGLState() {
    for (const auto& [name, value] : m_states) {
        const GLint* v = value.intValues;
        if (isCapability(name)) {
            if (v[0]) {
                GLDispatch::glEnable(name);
            } else {
                GLDispatch::glDisable(name);
            }
            continue;
        }
        switch (name) {
            case GL_DEPTH_RANGE:
                setHostDepthRange(value.floatValues[0], value.floatValues[1]);
                break;
            case GL_VIEWPORT: GLDispatch::glViewport(v[0], v[1], v[2], v[3]); break;
            case GL_COLOR_WRITEMASK:
                GLDispatch::glColorMask(static_cast<GLboolean>(v[0] & 0xFF),
                                        static_cast<GLboolean>(v[1] & 0xFF),
                                        static_cast<GLboolean>(v[2] & 0xFF),
                                        static_cast<GLboolean>(v[3] & 0xFF));
                break;
            case GL_TEXTURE_BINDING_2D: GLDispatch::glBindTexture(GL_TEXTURE_2D, v[0]); break;
            case GL_TEXTURE_BINDING_CUBE_MAP:
                GLDispatch::glBindTexture(GL_TEXTURE_CUBE_MAP, v[0]);
                break;
            case GL_VERTEX_ARRAY_BINDING: GLDispatch::glBindVertexArray(v[0]); break;
            case GL_ARRAY_BUFFER_BINDING: GLDispatch::glBindBuffer(GL_ARRAY_BUFFER, v[0]); break;
            case GL_CURRENT_PROGRAM: GLDispatch::glUseProgram(v[0]); break;
            case GL_DRAW_FRAMEBUFFER_BINDING:
                // Sets both targets, and the read binding's own entry then corrects the second.
                // With draw 5 and read 7 saved, this case binds 5 to both and the later one binds
                // 7 for reading. Pushing the draw binding alone leaves the read target on 5, so
                // push the pair when the read binding matters.
                GLDispatch::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, v[0]);
                GLDispatch::glBindFramebuffer(GL_READ_FRAMEBUFFER, v[0]);
                break;
            case GL_READ_FRAMEBUFFER_BINDING:
                GLDispatch::glBindFramebuffer(GL_READ_FRAMEBUFFER, v[0]);
                break;
            default: warnUnsupported("~ScopedGLState", name); break;
        }
    }
}
