#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"

#include <cstdio>

#include "base/Log.h"
#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLBackgroundLoader.h"
#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

GlobalNameSpace::~GlobalNameSpace() {
    if (m_runningLoader) {
        m_runningLoader->interrupt();
        m_runningLoader->wait();
        m_runningLoader->detachTextureMap();
        m_runningLoader.reset();
    }
    m_backgroundLoader.reset();
    m_textureMap.clear();
}

SaveableTexturePtr& GlobalNameSpace::getSaveableTexture(unsigned int globalTextureName) {
    return m_textureMap[globalTextureName];
}

void GlobalNameSpace::finishBackgroundLoader() {
    if (m_backgroundLoader) return;  // prepared by a load, not started yet
    if (m_runningLoader) {
        m_runningLoader->wait();
        // Done with this map: its later release must not empty the map again.
        m_runningLoader->detachTextureMap();
        m_runningLoader.reset();
    }
}

void GlobalNameSpace::addSaved(unsigned int name, const SaveableTexturePtr& texture) {
    finishBackgroundLoader();
    tavoro::base::AutoWriteLock lock(m_lock);
    if (name != 0 && m_textureMap.find(name) == m_textureMap.end()) {
        m_textureMap.emplace(name, texture);
    }
}

void GlobalNameSpace::preSaveAddTexture(TextureData* texture) {
    addSaved(texture->getGlobalName(), texture->getSaveableTextureRef());
}

bool GlobalNameSpace::preSaveAddEglImage(const EglImage* image) {
    if (!image->globalTexObj) {
        ERR("EGL image %u has no texture object (a native or imported image); it is not saved",
            image->handle);
        return false;
    }
    addSaved(image->globalTexObj->getGlobalName(), image->saveableTexture);
    return true;
}

void GlobalNameSpace::onSave(tavoro::base::Stream* stream,
                             const tavoro::snapshot::ITextureSaverPtr& saver,
                             const SaveFunction& save) {
    finishBackgroundLoader();
    stream->writeBe32(static_cast<uint32_t>(m_textureMap.size()));
    for (const auto& [name, texture] : m_textureMap) {
        stream->writeBe32(name);
        if (!saver) continue;
        SaveableTexture* saved = texture.get();
        saver->storeTexture(name, [saved, &save](tavoro::base::Stream* out,
                                                 tavoro::snapshot::ITextureSaver::Buffer*) {
            if (saved && save) save(saved, out);
        });
    }
    m_textureMap.clear();
}

bool GlobalNameSpace::onLoad(tavoro::base::Stream* stream,
                             const tavoro::snapshot::ITextureLoaderWPtr& loader,
                             const CreateFunction& create) {
    m_backgroundLoader.reset();
    finishBackgroundLoader();
    tavoro::snapshot::ITextureLoaderPtr textureLoader = loader.lock();
    if (!textureLoader || !textureLoader->open()) {
        fprintf(stderr, "Error: texture file unsupported version or corrupted.\n");
        return false;
    }
    uint8_t raw[4];
    if (stream->read(raw, 4) != 4) {
        ERR("Saved texture list cut short");
        return false;
    }
    const uint32_t count = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) |
                           (uint32_t{raw[2]} << 8) | raw[3];
    if (count > kMaxLoadedTextures) {
        ERR("Saved texture list claims %u textures, more than %u", count, kMaxLoadedTextures);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (stream->read(raw, 4) != 4) {
            ERR("Saved texture list cut short at texture %u of %u", i, count);
            return false;
        }
        const uint32_t name = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) |
                              (uint32_t{raw[2]} << 8) | raw[3];
        tavoro::snapshot::ITextureLoaderWPtr weak = loader;
        SaveableTexturePtr texture(create(this, [weak, name](SaveableTexture* target) {
            tavoro::snapshot::ITextureLoaderPtr held = weak.lock();
            if (!held) return;
            held->readTexture(name, [target](tavoro::base::Stream* in) {
                target->loadFromStream(in);
            });
        }));
        m_textureMap.emplace(name, std::move(texture));  // a repeated name keeps the first
    }
    auto background =
        std::make_shared<GLBackgroundLoader>(loader, m_eglIface, m_glesIface, &m_textureMap);
    m_backgroundLoader = background;
    textureLoader->adoptLoaderThread(background);
    return true;
}

void GlobalNameSpace::postLoad() {
    if (!m_backgroundLoader) return;
    if (m_backgroundLoader->start()) m_runningLoader = m_backgroundLoader;
    m_backgroundLoader.reset();
}
