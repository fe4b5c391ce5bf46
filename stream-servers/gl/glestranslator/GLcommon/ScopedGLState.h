#pragma once

#include <GLES3/gl32.h>

#include <initializer_list>
#include <map>

// Saves selected host GL states when they are pushed and puts all of them back when destroyed,
// on the calling thread's current host context. Used around drawing done behind the guest's
// back (texture copies emulated by drawing a full-screen quad).
class ScopedGLState {
public:
    ScopedGLState() = default;
    ~ScopedGLState();
    ScopedGLState(const ScopedGLState&) = delete;
    ScopedGLState& operator=(const ScopedGLState&) = delete;

    // Saves the current value of one state, replacing an earlier save of the same name.
    void push(GLenum name);
    void pushList(std::initializer_list<GLenum> names);
    // The 16 states a texture copy by drawing touches.
    void pushForTextureEmulation();

private:
    union Value {
        GLint intValues[4];
        GLfloat floatValues[4];
    };
    // Ordered by name: GL_DRAW_FRAMEBUFFER_BINDING (0x8CA6) is restored before
    // GL_READ_FRAMEBUFFER_BINDING (0x8CAA), since restoring the draw binding sets both.
    std::map<GLenum, Value> m_states;
};
