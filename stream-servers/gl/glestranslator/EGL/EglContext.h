#pragma once

// An EGL context of the translator: one GLES translator context, one OS context of the
// back-end and the share group of GL names, with the surfaces it is bound to.

#include <cstdint>
#include <memory>

#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESVersion.h"

class EglConfig;
class EglDisplay;
class EglSurface;
class GLEScontext;
class ObjectNameManager;
class ShareGroup;

namespace tavoro::base {
class Stream;
}

class EglContext {
public:
    // Makes the OS context (sharing with the display's global shared context) and attaches or
    // creates the share group. With a stream, the config id and share-group id come from it.
    // The handle stays 0 when the back-end made no OS context.
    EglContext(EglDisplay* display, uint64_t shareGroupId, EglConfig* config,
               GLEScontext* glesCtx, GLESVersion ver, int profileMask,
               ObjectNameManager* manager, tavoro::base::Stream* stream);
    // Deletes the GLES context and the share group's hold with this context's own OS context
    // current (on a temporary pbuffer), then restores the calling thread's OS binding.
    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    unsigned int getHndl() const { return m_hndl; }
    EglConfig* getConfig() const { return m_config; }
    GLEScontext* getGlesContext() const { return m_glesContext; }
    const std::shared_ptr<ShareGroup>& getShareGroup() const { return m_shareGroup; }
    GLESVersion version() const { return m_version; }
    EglOS::Context* nativeType() const { return m_native.get(); }
    int getProfileMask() const { return m_profileMask; }
    EglDisplay* getDisplay() const { return m_dpy; }

    const std::shared_ptr<EglSurface>& read() const { return m_read; }
    const std::shared_ptr<EglSurface>& draw() const { return m_draw; }
    // The context's snapshot record: the GLES context's state, the config id, the share
    // group's id, then the share group itself the first time it is saved in this snapshot.
    void onSave(tavoro::base::Stream* stream);
    void postSave(tavoro::base::Stream* stream);

    void setSurfaces(std::shared_ptr<EglSurface> read, std::shared_ptr<EglSurface> draw);
    bool usingSurface(const std::shared_ptr<EglSurface>& surface) const;

private:
    EglDisplay* m_dpy;
    std::shared_ptr<EglOS::Context> m_native;
    EglConfig* m_config;
    GLEScontext* m_glesContext;
    std::shared_ptr<ShareGroup> m_shareGroup;
    std::shared_ptr<EglSurface> m_read;
    std::shared_ptr<EglSurface> m_draw;
    GLESVersion m_version;
    ObjectNameManager* m_mngr;
    unsigned int m_hndl = 0;
    int m_profileMask = 0;
};
