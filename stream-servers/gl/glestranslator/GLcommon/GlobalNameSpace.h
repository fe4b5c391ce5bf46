#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "base/Lock.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureSnapshotIo.h"

class GLBackgroundLoader;
class SaveableTexture;
class TextureData;
struct EglImage;
struct EGLiface;
struct GLESiface;

namespace tavoro::base {
class Stream;
}  // namespace tavoro::base

using SaveableTexturePtr = std::shared_ptr<SaveableTexture>;

// One per EGL display: where textures reachable from several places (texture names of any share
// group, EGL images, saved images) meet. Its lock serialises the creation and deletion of every
// host object of the display; its saved-texture map gathers the textures of a snapshot once each
// and hands loaded textures back to the name spaces that refer to them.
class GlobalNameSpace {
public:
    using SaveFunction = std::function<void(SaveableTexture*, tavoro::base::Stream*)>;
    using CreateFunction = std::function<SaveableTexture*(
        GlobalNameSpace*, std::function<void(SaveableTexture*)>)>;

    // Upper bound on the textures a loaded record may list.
    static constexpr uint32_t kMaxLoadedTextures = 1u << 20;

    GlobalNameSpace() = default;
    // Stops a background loader still restoring this name space's textures, and waits for it.
    ~GlobalNameSpace();
    GlobalNameSpace(const GlobalNameSpace&) = delete;
    GlobalNameSpace& operator=(const GlobalNameSpace&) = delete;

    // The map entry for a global texture name, created empty when absent. No lock.
    SaveableTexturePtr& getSaveableTexture(unsigned int globalTextureName);
    // Under the global lock: records the texture's global name and SaveableTexture for saving,
    // unless the name is 0 or already recorded (the first entry stays).
    void preSaveAddTexture(TextureData* texture);
    // The same for an EGL image's texture. False, with a log line and nothing recorded, for an
    // image without a texture object (a native or imported image).
    bool preSaveAddEglImage(const EglImage* image);

    // Writes the list of recorded texture names and hands each texture to the saver, then
    // forgets them.
    void onSave(tavoro::base::Stream* stream, const tavoro::snapshot::ITextureSaverPtr& saver,
                const SaveFunction& save);
    // Reads the list back, creating one lazily loaded texture per name, and prepares the
    // background loader. False, with a log line and nothing loaded, when the texture data
    // cannot be opened or the list is cut short or too long.
    bool onLoad(tavoro::base::Stream* stream, const tavoro::snapshot::ITextureLoaderWPtr& loader,
                const CreateFunction& create);
    // Starts the background loader prepared by the last load, if any.
    void postLoad();

    // The interface tables the background loader works with; set before each load.
    void setIfaces(const EGLiface* eglIface, const GLESiface* glesIface) {
        m_eglIface = eglIface;
        m_glesIface = glesIface;
    }

    // Taken around every host object creation and deletion; nothing else is taken under it.
    void lockGlobal() { m_lock.lockWrite(); }
    void unlockGlobal() { m_lock.unlockWrite(); }

    size_t savedTextureCount() const { return m_textureMap.size(); }

    // A loader still walking the map finishes first (without pauses): the map changes now.
    // The loader takes the display's lock as it ends, so a display caller waits for it before
    // taking that lock.
    void finishBackgroundLoader();

private:
    void addSaved(unsigned int name, const SaveableTexturePtr& texture);

    tavoro::base::ReadWriteLock m_lock;
    std::unordered_map<unsigned int, SaveableTexturePtr> m_textureMap;
    std::shared_ptr<GLBackgroundLoader> m_backgroundLoader;  // until postLoad
    // From postLoad until its thread is joined: the next load or save, or this name space's end.
    std::shared_ptr<GLBackgroundLoader> m_runningLoader;
    const EGLiface* m_eglIface = nullptr;
    const GLESiface* m_glesIface = nullptr;
};
