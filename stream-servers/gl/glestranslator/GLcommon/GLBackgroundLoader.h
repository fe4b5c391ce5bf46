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
// while it restores; so the last reference to either may go on the thread itself. A started
// loader therefore keeps itself alive until its thread's very end, and never joins itself.
class GLBackgroundLoader : public tavoro::base::InterruptibleThread,
                           public std::enable_shared_from_this<GLBackgroundLoader> {
public:
    using TextureMap = std::unordered_map<unsigned int, std::shared_ptr<SaveableTexture>>;

    static constexpr int kDelayPerTextureMs = 10;

    GLBackgroundLoader(tavoro::snapshot::ITextureLoaderWPtr textureLoader,
                       const EGLiface* eglIface, const GLESiface* glesIface,
                       TextureMap* textureMap);
    // Waits for the thread (restoring what is left without pauses), unless it runs on it.
    ~GLBackgroundLoader() override;

    // Starts the thread, which holds a reference to this loader until it ends. The loader must
    // be owned by a shared pointer.
    bool startHeld();
    intptr_t main() override;
    void afterMain() override;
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
    std::shared_ptr<GLBackgroundLoader> m_self;  // set from start to the thread's end
};
