/*
 * Ties a GLES translator context to an OS context and a share group, and undoes that tie in the
 * right order. The constructor goes from config to OS context to share group and hands out a
 * handle at the very end, so a context whose handle is 0 was not completed and must not be used.
 * The address of the OS context is the key for the share group in the name manager, from attaching
 * to deletion. The destructor borrows the calling thread's OS binding to delete GL objects. Saving
 * writes the ids that the constructor reads back from a stream.
 */
#include "stream-servers/gl/glestranslator/EGL/EglContext.h"

#include <atomic>
#include <utility>

#include "base/Log.h"
#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/EGL/EglConfig.h"
#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"
#include "stream-servers/gl/glestranslator/EGL/EglSurface.h"
#include "stream-servers/gl/glestranslator/EGL/ThreadInfo.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/RecordReader.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

namespace {

// Handles of successfully created contexts: 1, 2, 3...
std::atomic<unsigned int> s_contextCounter{0};

// Looks up the function table for a GLES version; the destructor tests the result and its entries
// for null before calling through it.
const GLESiface* ifaceOf(GLESVersion version) {
    return EglGlobalInfo::getInstance()->getIface(version);
}

}  // namespace

// Each early return below leaves m_hndl at 0, whether the record was short, no config was found,
// or the share group was refused.
EglContext::EglContext(EglDisplay* display, uint64_t shareGroupId, EglConfig* config,
                       GLEScontext* glesCtx, GLESVersion ver, int profileMask,
                       ObjectNameManager* manager, tavoro::base::Stream* stream)
    : m_dpy(display), m_config(config), m_glesContext(glesCtx), m_version(ver),
      m_mngr(manager) {
    // Bit 0 marks a core profile and is added when isCoreProfile() holds: a mask of 0 then becomes
    // 1, and 2 becomes 3.
    m_profileMask = profileMask | (isCoreProfile() ? 1 : 0);
    const bool core = (m_profileMask & 1) != 0;
    setCoreProfile(core);
    if (m_glesContext) m_glesContext->setCoreProfile(core);

    // The reads mirror onSave: a 32-bit config id, then a 64-bit share-group id. GLES state
    // written ahead of them must already have been consumed from the stream.
    if (stream) {
        RecordReader in(stream, "EGL context record");
        const EGLint configId = static_cast<EGLint>(in.be32());
        shareGroupId = in.be64();
        if (!in.ok()) return;  // no context from a record cut short
        // An id this display does not know, such as one saved elsewhere, falls back to the default
        // config.
        m_config = m_dpy->getConfigById(configId);
        if (!m_config) m_config = m_dpy->getDefaultConfig();
    }
    if (!m_config) return;

    EglOS::Context* shared = m_dpy->getGlobalSharedContext();
    m_native = m_dpy->nativeType()->createContext(m_profileMask, m_config->nativeFormat(),
                                                  shared, m_version);
    if (!m_native) return;

    GLEScontext* gles = m_glesContext;
    // The loader captures the GLES pointer, not this object, and yields an empty object when there
    // is no GLES context.
    m_shareGroup = m_mngr->attachOrCreateShareGroup(
        reinterpret_cast<uint64_t>(m_native.get()), shareGroupId, stream,
        [gles](NamedObjectType type, uint64_t localName, tavoro::base::Stream* s) {
            return gles ? gles->loadObject(type, localName, s) : ObjectDataPtr();
        });
    // The manager's entry is removed before m_native is reset, because its key is the address
    // m_native holds.
    if (stream && m_shareGroup && m_shareGroup->loadFailed()) {
        ERR("EGL context record: its share group's record was refused; no context is made");
        m_shareGroup.reset();
        m_mngr->deleteShareGroup(reinterpret_cast<uint64_t>(m_native.get()));
        m_native.reset();
        return;
    }
    // The share group has to be in place before postLoad runs; a context made without a stream
    // does not get it here.
    if (stream && m_glesContext) {
        m_glesContext->setShareGroup(m_shareGroup);
        m_glesContext->postLoad();
    }
    // Counting here means failed attempts use up no number, and the first handle is 1.
    m_hndl = ++s_contextCounter;
}

EglContext::~EglContext() {
    EglOS::Display* os = m_dpy->nativeType();
    // The thread's current context stays bound on the host afterwards. It is restored
    // whether or not it is still in the display's table: a destroyed context that is still
    // current keeps rendering on this thread.
    std::shared_ptr<EglContext> current = getThreadInfo()->eglContext;
    // These copies keep the surfaces alive until they are bound again below.
    std::shared_ptr<EglSurface> currentRead = current ? current->m_read : nullptr;
    std::shared_ptr<EglSurface> currentDraw = current ? current->m_draw : nullptr;

    // This context's GL objects are deleted with its own OS context current.
    std::unique_ptr<EglPbufferSurface> pbuffer;
    bool switched = false;
    if (m_native && m_config) {
        pbuffer = std::make_unique<EglPbufferSurface>(m_dpy, m_config);
        pbuffer->setAttrib(EGL_WIDTH, 1);
        pbuffer->setAttrib(EGL_HEIGHT, 1);
        const EglOS::PbufferInfo info = pbuffer->pbufferInfo();
        pbuffer->setNative(os->createPbufferSurface(m_config->nativeFormat(), &info));
        if (pbuffer->native()) {
            switched = os->makeCurrent(pbuffer->native(), pbuffer->native(), m_native.get());
        }
    }

    // The GLES context, the manager and this object let go of the share group in turn, while the
    // OS context is still current.
    const GLESiface* iface = ifaceOf(m_version);
    if (iface && iface->setShareGroup) iface->setShareGroup(m_glesContext, {});
    if (m_mngr && m_native) m_mngr->deleteShareGroup(reinterpret_cast<uint64_t>(m_native.get()));
    m_shareGroup.reset();
    if (iface && iface->deleteGLESContext) {
        iface->deleteGLESContext(m_glesContext);
    }
    m_glesContext = nullptr;

    // Runs before the temporary pbuffer and m_native are destroyed, so neither is still bound here
    // when it goes.
    if (switched) {
        if (current && current->m_native) {
            os->makeCurrent(currentRead ? currentRead->native() : nullptr,
                            currentDraw ? currentDraw->native() : nullptr,
                            current->m_native.get());
        } else {
            os->makeCurrent(nullptr, nullptr, nullptr);
        }
    }
}

void EglContext::setSurfaces(std::shared_ptr<EglSurface> read, std::shared_ptr<EglSurface> draw) {
    m_read = std::move(read);
    m_draw = std::move(draw);
}

bool EglContext::usingSurface(const std::shared_ptr<EglSurface>& surface) const {
    // The null test matters: an empty pointer would otherwise equal an unset m_read or m_draw.
    return surface && (surface == m_read || surface == m_draw);
}

// A missing config or share group is written as id 0, which keeps the record's layout fixed.
void EglContext::onSave(tavoro::base::Stream* stream) {
    if (m_glesContext) m_glesContext->onSave(stream);
    stream->writeBe32(static_cast<uint32_t>(m_config ? m_config->id() : 0));
    stream->writeBe64(m_shareGroup ? m_shareGroup->getId() : 0);
    if (m_shareGroup) m_shareGroup->onSave(stream);
}

void EglContext::postSave(tavoro::base::Stream* stream) {
    if (m_glesContext) m_glesContext->postSave(stream);
    if (m_shareGroup) m_shareGroup->postSave(stream);
}
