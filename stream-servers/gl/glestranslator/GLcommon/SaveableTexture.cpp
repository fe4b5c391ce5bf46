#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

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
