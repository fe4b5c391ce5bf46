/*
 * Makes each render thread's record reachable in two ways: through a thread-local pointer for code
 * on that thread, and through a locked process-wide set for visitors from other threads. The
 * constructor enters the record in both, and the destructor takes it out of both before the parts
 * go. Save and load pass to the GL part, with the process id copied into it before a save and back
 * out after a load.
 */
#include "stream-servers/RenderThreadInfo.h"

#include <unordered_set>

#include "base/Lock.h"
#include "stream-servers/RenderThreadServices.h"

namespace {

thread_local RenderThreadInfo* tCurrentInfo = nullptr;

struct LiveInfos {
    tavoro::base::Lock lock;
    std::unordered_set<RenderThreadInfo*> infos;
};

std::atomic<uint64_t> sLastSerial{0};

LiveInfos& liveInfos() {
    static LiveInfos* live = new LiveInfos();  // outlives every thread, never destroyed
    return *live;
}

}  // namespace

// fetch_add returns the value before the addition, so the first record gets serial 1 and 0 is
// never handed out.
RenderThreadInfo::RenderThreadInfo() : m_serial(sLastSerial.fetch_add(1) + 1) {
    tCurrentInfo = this;
    LiveInfos& live = liveInfos();
    tavoro::base::AutoLock lock(live.lock);
    live.infos.insert(this);
}

// Leaving the set takes the same lock visitAll holds, so a visit under way ends before the parts
// below are destroyed, and later visits no longer meet this record.
RenderThreadInfo::~RenderThreadInfo() {
    tCurrentInfo = nullptr;
    {
        LiveInfos& live = liveInfos();
        tavoro::base::AutoLock lock(live.lock);
        live.infos.erase(this);
    }
    m_vkInfo.reset();
    m_glInfo.reset();
    m_processName.reset();
}

RenderThreadInfo* RenderThreadInfo::get() { return tCurrentInfo; }

void RenderThreadInfo::visitAll(const std::function<void(RenderThreadInfo*)>& callback) {
    LiveInfos& live = liveInfos();
    tavoro::base::AutoLock lock(live.lock);
    for (RenderThreadInfo* info : live.infos) {
        callback(info);
    }
}

void RenderThreadInfo::createGlPart() {
    // The old part must go first: a GL part's constructor is fatal while the thread still has one,
    // and plain assignment would build the new part before destroying the old.
    m_glInfo.reset();
    m_glInfo = cindra::renderThreadServices().createRenderThreadInfoGl();
}

void RenderThreadInfo::save(tavoro::base::Stream* stream) {
    if (m_glInfo) {
        m_glInfo->processId = m_puid.load();
        m_glInfo->onSave(stream);
    }
}

bool RenderThreadInfo::load(tavoro::base::Stream* stream) {
    // Without a GL part save writes nothing, so there is nothing to read here and the stream stays
    // where it is.
    if (!m_glInfo) return true;
    if (!m_glInfo->onLoad(stream)) return false;
    // The process the thread served before the save; what it owns was restored under that id.
    if (m_glInfo->processId) m_puid = m_glInfo->processId;
    return true;
}

void RenderThreadInfo::rebindAfterLoad() {
    if (m_glInfo) {
        m_glInfo->rebindAfterLoad();
    }
}
