#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/Thread.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureSnapshotIo.h"

class SaveableTexture;
struct EGLiface;
struct GLESiface;

// After a snapshot load, restores every loaded texture of a global name space on an auxiliary
// host context that shares objects with the guest's contexts, pausing between textures. A
// texture a render thread needs first is restored there instead (each one once, under its own
// lock).
//
// The monitor's texture loader holds the loader thread, and the thread holds the texture loader
// while it restores; so the monitor's loader may go on the thread itself, where it cannot wait
// for it. The global name space therefore holds a started loader until it has joined its thread,
// and a loader never joins itself.
class GLBackgroundLoader : public tavoro::base::InterruptibleThread {
public:
    using TextureMap = std::unordered_map<unsigned int, std::shared_ptr<SaveableTexture>>;

    static constexpr int kDelayPerTextureMs = 10;

    GLBackgroundLoader(tavoro::snapshot::ITextureLoaderWPtr textureLoader,
                       const EGLiface* eglIface, const GLESiface* glesIface,
                       TextureMap* textureMap);
    // Waits for the thread (restoring what is left without pauses), unless it runs on it.
    ~GLBackgroundLoader() override;

    intptr_t main() override;
    // Restores the remaining textures without pauses and waits for the thread to end. On the
    // loader's own thread it returns false at once.
    bool wait(intptr_t* exitStatus = nullptr) override;
    // The thread stops before the next texture.
    void interrupt() override;
    // The owning name space goes away: after this the loader no longer touches its map. Call
    // after interrupt and wait.
    void detachTextureMap();

private:
    std::atomic<int> m_delayMs{kDelayPerTextureMs};
    std::atomic<bool> m_interrupted{false};
    tavoro::snapshot::ITextureLoaderWPtr m_textureLoader;
    const EGLiface* m_eglIface;
    const GLESiface* m_glesIface;
    std::mutex m_mapLock;  // guards the pointer, not the map
    TextureMap* m_textureMap;
};
