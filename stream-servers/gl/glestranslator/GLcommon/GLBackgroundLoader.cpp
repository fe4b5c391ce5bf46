#include "stream-servers/gl/glestranslator/GLcommon/GLBackgroundLoader.h"

#include <cstdio>

#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

namespace {

// The auxiliary context and surface of every loader run: made by the first, bound again by the
// later ones.
void* s_context = nullptr;
void* s_surface = nullptr;

// The loader whose thread is the calling thread, if any.
thread_local const GLBackgroundLoader* t_runningLoader = nullptr;

}  // namespace

GLBackgroundLoader::GLBackgroundLoader(tavoro::snapshot::ITextureLoaderWPtr textureLoader,
                                       const EGLiface* eglIface, const GLESiface* glesIface,
                                       TextureMap* textureMap)
    : InterruptibleThread(tavoro::base::kThreadFlagMaskSignals),
      m_textureLoader(std::move(textureLoader)), m_eglIface(eglIface), m_glesIface(glesIface),
      m_textureMap(textureMap) {}

GLBackgroundLoader::~GLBackgroundLoader() {
    // The name space joins a started loader before it lets it go, so the last reference goes on
    // another thread; a thread cannot wait for itself in any case.
    if (t_runningLoader == this) return;
    wait();
    std::lock_guard<std::mutex> guard(m_mapLock);
    if (m_textureMap) m_textureMap->clear();
}

intptr_t GLBackgroundLoader::main() {
    t_runningLoader = this;
    if (!m_eglIface || !m_glesIface) return 0;
    bool bound = false;
    if (s_context && m_eglIface->bindAuxiliaryContext) {
        bound = m_eglIface->bindAuxiliaryContext(s_context, s_surface);
        if (!bound) {
            printf("GLBackgroundLoader::%s auxiliary context gone, create a new one\n", "main");
        }
    }
    if (!bound) {
        if (!m_eglIface->createAndBindAuxiliaryContext ||
            !m_eglIface->createAndBindAuxiliaryContext(&s_context, &s_surface)) {
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_mapLock);
        if (m_textureMap) {
            for (auto& [name, texture] : *m_textureMap) {
                if (m_interrupted.load(std::memory_order_acquire)) break;
                tavoro::snapshot::ITextureLoaderPtr loader = m_textureLoader.lock();
                if (!loader) break;
                if (texture && m_glesIface->restoreTexture) {
                    m_glesIface->restoreTexture(texture.get());
                    loader.reset();
                    const int delay = m_delayMs.load(std::memory_order_acquire);
                    if (delay > 0) tavoro::base::sleepMs(static_cast<uint64_t>(delay));
                }
            }
            m_textureMap->clear();
        }
    }
    if (m_eglIface->unbindAuxiliaryContext) m_eglIface->unbindAuxiliaryContext();
    return 0;
}

bool GLBackgroundLoader::wait(intptr_t* exitStatus) {
    if (t_runningLoader == this) return false;  // a thread cannot wait for itself
    m_delayMs.store(0, std::memory_order_release);
    return InterruptibleThread::wait(exitStatus);
}

void GLBackgroundLoader::interrupt() { m_interrupted.store(true, std::memory_order_release); }

void GLBackgroundLoader::detachTextureMap() {
    std::lock_guard<std::mutex> guard(m_mapLock);
    m_textureMap = nullptr;
}
