#pragma once

#include <GLES3/gl32.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/Lock.h"
#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"

class GlobalNameSpace;
class TextureData;
struct EglImage;

namespace tavoro::base {
class Stream;
}  // namespace tavoro::base

// The snapshot form of one host texture, shared by everything that shows the same image (the
// texture's record, EGL images made from it, the global name space): its definition, the pixel
// bytes of every face and level, and its parameters. A loaded texture re-creates its host
// texture lazily, under its own lock, the first time anybody needs it; while nothing changes it,
// it is saved again from the bytes it holds, without reading the host back.
class SaveableTexture {
public:
    using Loader = std::function<void(SaveableTexture*)>;

    // From a texture record: its target, sizes, formats, border, storage levels and host name.
    explicit SaveableTexture(const TextureData& texture);
    // For loading: the definition is filled later by the loader.
    SaveableTexture(GlobalNameSpace* globalNameSpace, Loader&& loader);
    SaveableTexture(const SaveableTexture&) = delete;
    SaveableTexture& operator=(const SaveableTexture&) = delete;

    // The lazy restore, then the host texture object (empty while none exists). A copy: the
    // object may be replaced by another thread once the lock is released.
    NamedObjectPtr getGlobalObject();
    // The host texture object's name when it exists, otherwise the recorded one.
    unsigned int getGlobalName() const;

    // Around the saving of textures into one snapshot: `preSave` keeps the host viewport and
    // read-framebuffer binding and binds a framebuffer of its own through which images are
    // read back; `postSave` puts both back and deletes that framebuffer. The calling thread has
    // a host context current.
    static void preSave();
    static void postSave();
    // Writes the texture's snapshot record: its definition (target, sizes, formats, border,
    // storage levels, highest level), the bytes of every face and level (read back from the
    // host unless held from a load and unchanged), then its parameters. The calling thread has
    // the texture's host context current, between preSave and postSave.
    void onSave(tavoro::base::Stream* stream);
    // Reads a snapshot record into this texture (the loader calls it). A record cut short or
    // out of bounds loads nothing: the texture stays unloaded, with a log line.
    void loadFromStream(tavoro::base::Stream* stream);
    // The lazy restore of a loaded texture: under the texture's own lock, the first call runs
    // the loader, re-creates the host texture from the loaded bytes and clears the pending flag;
    // later calls, and calls on a texture that was not loaded, do nothing.
    void restoreIfPending();
    // The lazy restore, then the image's size, formats and texture object from this texture.
    void fillEglImage(EglImage* image);

    void makeDirty() { m_dirty = true; }
    bool isDirty() const { return m_dirty; }
    void setTarget(GLenum target) { m_target = target; }
    GLenum getTarget() const { return m_target; }
    // Raises the highest level in use to `level` (unsigned comparison).
    void setMipmapLevelAtLeast(unsigned int level);
    unsigned int getMaxLevel() const { return m_maxLevel; }
    bool restorePending() const { return m_restorePending; }
    bool isLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    // Set when a loaded texture could not be re-created: it has no image to save.
    bool restoreFailed() const { return m_restoreFailed; }

    // Leaves new bytes uninitialised: level buffers are filled by a read-back or a load.
    template <class T>
    struct UninitializedAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UninitializedAllocator<U>;
        };
        UninitializedAllocator() = default;
        template <class U>
        UninitializedAllocator(const UninitializedAllocator<U>&) {}
        template <class U>
        void construct(U* p) {
            ::new (static_cast<void*>(p)) U;
        }
    };
    using Bytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

    // Per face, one entry per level: the bytes of a loaded texture, kept until it changes.
    struct LevelImage {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t depth = 0;
        Bytes data;
    };

    // Caps on what a loaded record may claim.
    static constexpr uint32_t kMaxLevels = 20;
    static constexpr uint32_t kMaxLoadedParameters = 64;
    static constexpr uint32_t kMaxDimension = 1u << 16;

private:
    // Levels a face holds: the immutable storage's level count, else the highest level + 1.
    uint32_t levelCount() const;
    void saveLevels(tavoro::base::Stream* stream, int face, GLenum faceTarget, bool withDepth,
                    uint32_t levels);
    bool loadLevels(tavoro::base::Stream* stream, int face, bool withDepth, uint32_t levels);
    // Re-creates the host texture from the held data; the caller holds m_lock.
    void restore();

    bool m_restorePending = false;
    mutable tavoro::base::Lock m_lock;
    GLenum m_target = GL_TEXTURE_2D;
    unsigned int m_width = 0;
    unsigned int m_height = 0;
    unsigned int m_depth = 0;
    GLenum m_format = GL_RGBA;
    GLenum m_internalFormat = GL_RGBA;
    GLenum m_type = GL_UNSIGNED_BYTE;
    unsigned int m_border = 0;
    unsigned int m_storageLevels = 0;
    unsigned int m_maxLevel = 0;
    unsigned int m_globalName = 0;
    NamedObjectPtr m_globalTexObj;
    Loader m_loader;
    GlobalNameSpace* m_globalNameSpace = nullptr;
    std::vector<LevelImage> m_levels[6];
    std::unordered_map<GLenum, GLint> m_parameters;
    bool m_dirty = true;
    bool m_restoreFailed = false;
    std::atomic<bool> m_loaded{false};
};
