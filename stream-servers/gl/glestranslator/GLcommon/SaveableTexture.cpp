#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"

#include <cstdio>
#include <mutex>

#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

using D = GLDispatch;

namespace {

// The framebuffer through which a snapshot reads texture images back, with the host state it
// displaced; one for the process, between preSave and postSave.
struct TextureReadbackState {
    int glesMajorVersion = 2;
    GLenum framebufferTarget = GL_FRAMEBUFFER;
    GLint savedViewport[4] = {};
    GLuint framebuffer = 0;
    GLuint previousFramebuffer = 0;
};

std::mutex& readbackLock() {
    static std::mutex lock;
    return lock;
}

TextureReadbackState& readbackState() {
    static TextureReadbackState state;
    return state;
}

bool savesImages(GLenum target) {
    return target == GL_TEXTURE_2D || target == GL_TEXTURE_3D || target == GL_TEXTURE_CUBE_MAP ||
           target == GL_TEXTURE_2D_ARRAY;
}

}  // namespace

SaveableTexture::SaveableTexture(const TextureData& texture)
    : m_target(texture.target), m_width(texture.width), m_height(texture.height),
      m_depth(texture.depth), m_format(texture.format), m_internalFormat(texture.internalFormat),
      m_type(texture.type), m_border(texture.border), m_storageLevels(texture.storageLevels),
      m_globalName(texture.getGlobalName()) {}

SaveableTexture::SaveableTexture(GlobalNameSpace* globalNameSpace, Loader&& loader)
    : m_restorePending(true), m_loader(std::move(loader)), m_globalNameSpace(globalNameSpace),
      m_dirty(false) {}

NamedObjectPtr SaveableTexture::getGlobalObject() {
    tavoro::base::AutoLock lock(m_lock);
    // Re-creating the host texture from loaded bytes comes with the texture snapshot; until
    // then a pending texture stays without a host object.
    return m_globalTexObj;
}

unsigned int SaveableTexture::getGlobalName() const {
    tavoro::base::AutoLock lock(m_lock);
    return m_globalTexObj ? m_globalTexObj->getGlobalName() : m_globalName;
}

void SaveableTexture::setMipmapLevelAtLeast(unsigned int level) {
    if (level > m_maxLevel) m_maxLevel = level;
}

void SaveableTexture::preSave() {
    std::lock_guard<std::mutex> guard(readbackLock());
    TextureReadbackState& state = readbackState();
    state.glesMajorVersion = GLEScontext::dispatcher().getGLESVersion() >= GLES_3_0 ? 3 : 2;
    state.framebufferTarget = state.glesMajorVersion >= 3 ? GL_READ_FRAMEBUFFER : GL_FRAMEBUFFER;
    D::glGetIntegerv(GL_VIEWPORT, state.savedViewport);
    D::glGenFramebuffers(1, &state.framebuffer);
    GLint previous = 0;
    D::glGetIntegerv(state.glesMajorVersion >= 3 ? GL_READ_FRAMEBUFFER_BINDING
                                                 : GL_FRAMEBUFFER_BINDING,
                     &previous);
    state.previousFramebuffer = static_cast<GLuint>(previous);
    D::glBindFramebuffer(state.framebufferTarget, state.framebuffer);
}

void SaveableTexture::postSave() {
    std::lock_guard<std::mutex> guard(readbackLock());
    TextureReadbackState& state = readbackState();
    if (state.framebuffer == 0) return;
    D::glBindFramebuffer(state.framebufferTarget, state.previousFramebuffer);
    D::glDeleteFramebuffers(1, &state.framebuffer);
    D::glViewport(state.savedViewport[0], state.savedViewport[1], state.savedViewport[2],
                  state.savedViewport[3]);
    state = TextureReadbackState();
}

void SaveableTexture::onSave(tavoro::base::Stream* stream) {
    for (uint32_t value : {m_target, m_width, m_height, m_depth, m_format, m_internalFormat,
                           m_type, m_border, m_storageLevels, m_maxLevel}) {
        stream->writeBe32(value);
    }
    if (m_target == 0) return;
    if (!savesImages(m_target)) {
        fprintf(stderr, "Warning: texture target 0x%x not supported\n", m_target);
        return;
    }
    // The level images and parameters follow the definition once textures save their images.
}

void SaveableTexture::restoreIfPending() {
    tavoro::base::AutoLock lock(m_lock);
    if (!m_restorePending) return;
    // Re-creating the host texture from the loaded bytes comes with the texture snapshot; the
    // loader fetches them.
    if (m_loader) m_loader(this);
    m_restorePending = false;
}
