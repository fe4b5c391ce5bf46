#pragma once

// Every GL colour buffer's downscaler and rotator: a box-filtered, gamma-correct copy for posts
// into a viewport at most half the buffer's size, and draws into an offscreen texture of a
// requested size and quarter-turn orientation for scaled reads. All GL work runs in the context
// current on the calling thread, through the GLES 2/3 dispatch table.

#include <GLES2/gl2.h>

#include <initializer_list>
#include <memory>

namespace nimbrel {

// A shader compiled from zero-terminated source strings, or 0 (with a log line).
GLuint compileResizeShader(GLenum shaderType, std::initializer_list<const char*> sources);

class TextureResize {
public:
    TextureResize(GLuint width, GLuint height);
    ~TextureResize();
    TextureResize(const TextureResize&) = delete;
    TextureResize& operator=(const TextureResize&) = delete;

    // The texture to post into the current viewport: a downscaled copy when the viewport is at
    // most half the buffer's size (matching orientations), else `texture` itself.
    GLuint update(GLuint texture);
    // The factor update() downscales by for a viewport of that size; 1 when it draws the texture
    // itself. Needs no GL context.
    unsigned int downscaleFactor(GLint viewportWidth, GLint viewportHeight) const;
    // `texture` drawn into a width x height texture turned by `rotation` quarter turns.
    GLuint update(GLuint texture, int width, int height, int rotation);

    GLuint getFactor() const { return m_factor; }
    // The pixel type of the pass textures (GL_FLOAT, GL_HALF_FLOAT_OES or GL_UNSIGNED_BYTE).
    GLenum getPassType() const { return m_passType; }

    class GenericResizer {
    public:
        GenericResizer();
        ~GenericResizer();
        GenericResizer(const GenericResizer&) = delete;
        GenericResizer& operator=(const GenericResizer&) = delete;
        GLuint draw(GLuint texture, int width, int height, int rotation);

    private:
        GLuint m_program = 0;
        GLuint m_vertexBuffer = 0;
        GLuint m_indexBuffer = 0;
        GLint m_texSamplerLocation = -1;
        GLint m_positionLocation = -1;
        GLint m_inCoordLocation = -1;
        GLuint m_frameBuffer = 0;
        GLuint m_texture = 0;
        int m_width = 0;
        int m_height = 0;
    };

private:
    struct ResizePass {
        GLuint texture = 0;
        GLuint framebuffer = 0;
        GLuint program = 0;
        GLint positionLocation = -1;
        GLint inputUniformLocation = -1;
    };

    void setupFramebuffers(unsigned int factor);
    bool allocatePassTextures(unsigned int factor);
    void buildPassProgram(ResizePass& pass, const char* factorDefine, const char* dirDefine,
                          GLuint width, GLuint height);
    void resize(GLuint texture);

    GLuint m_width;
    GLuint m_height;
    GLuint m_factor = 1;
    ResizePass m_horizontalPass;
    ResizePass m_verticalPass;
    GLuint m_vertexBuffer = 0;
    GLenum m_passType = GL_UNSIGNED_BYTE;
    GLenum m_passFilter = GL_LINEAR;
    std::unique_ptr<GenericResizer> m_genericResizer;
};

}  // namespace nimbrel
