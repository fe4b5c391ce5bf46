#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

SaveableTexturePtr& GlobalNameSpace::getSaveableTexture(unsigned int globalTextureName) {
    return m_textureMap[globalTextureName];
}

void GlobalNameSpace::preSaveAddTexture(TextureData* texture) {
    tavoro::base::AutoWriteLock lock(m_lock);
    const unsigned int name = texture->getGlobalName();
    if (name != 0 && m_textureMap.find(name) == m_textureMap.end()) {
        m_textureMap.emplace(name, texture->getSaveableTextureRef());
    }
}
