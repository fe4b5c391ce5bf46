#pragma once

#include <GLES3/gl32.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/Lock.h"
#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"

class GlobalNameSpace;
class TextureData;

namespace tavoro::base {
class Stream;
}  // namespace tavoro::base

// The snapshot form of one host texture, shared by everything that shows the same image (the
// texture's record, EGL images made from it, the global name space). This holds its definition
// and the lazy-restore frame; the image bytes, their save and the host re-creation come with
// the texture snapshot.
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
    // storage levels, highest level); a target without saved images ends the record there.
    void onSave(tavoro::base::Stream* stream);
    // The lazy restore of a loaded texture: under the texture's own lock, the first call runs
    // the loader and clears the pending flag; later calls, and calls on a texture that was not
    // loaded, do nothing.
    void restoreIfPending();

    void makeDirty() { m_dirty = true; }
    bool isDirty() const { return m_dirty; }
    void setTarget(GLenum target) { m_target = target; }
    GLenum getTarget() const { return m_target; }
    // Raises the highest level in use to `level` (unsigned comparison).
    void setMipmapLevelAtLeast(unsigned int level);
    unsigned int getMaxLevel() const { return m_maxLevel; }
    bool restorePending() const { return m_restorePending; }

private:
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
    bool m_dirty = true;
    std::atomic<bool> m_loaded{false};
};
