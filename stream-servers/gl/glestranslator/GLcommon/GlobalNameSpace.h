#pragma once

#include <memory>
#include <unordered_map>

#include "base/Lock.h"

class SaveableTexture;
class TextureData;

using SaveableTexturePtr = std::shared_ptr<SaveableTexture>;

// One per EGL display: where textures reachable from several places (texture names of any share
// group, EGL images, saved images) meet. Its lock serialises the creation and deletion of every
// host object of the display; its saved-texture map gathers the textures of a snapshot once each
// and hands loaded textures back to the name spaces that refer to them.
class GlobalNameSpace {
public:
    GlobalNameSpace() = default;
    GlobalNameSpace(const GlobalNameSpace&) = delete;
    GlobalNameSpace& operator=(const GlobalNameSpace&) = delete;

    // The map entry for a global texture name, created empty when absent. No lock.
    SaveableTexturePtr& getSaveableTexture(unsigned int globalTextureName);
    // Under the global lock: records the texture's global name and SaveableTexture for saving,
    // unless the name is 0 or already recorded (the first entry stays).
    void preSaveAddTexture(TextureData* texture);

    // Taken around every host object creation and deletion; nothing else is taken under it.
    void lockGlobal() { m_lock.lockWrite(); }
    void unlockGlobal() { m_lock.unlockWrite(); }

    size_t savedTextureCount() const { return m_textureMap.size(); }

private:
    tavoro::base::ReadWriteLock m_lock;
    std::unordered_map<unsigned int, SaveableTexturePtr> m_textureMap;
};
