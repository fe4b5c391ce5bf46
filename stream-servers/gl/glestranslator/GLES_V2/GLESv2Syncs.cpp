// Fence syncs: the guest-visible names over host sync objects, and the host-side functions of
// the interface table.
//
// One process-wide table maps names to host syncs. Its lock (a spin lock: every critical
// section is a few instructions) is held only to look a name up, add or remove one: a host
// wait runs on a reference to the host sync taken under the lock, so a long wait on one thread
// never holds up another thread's sync calls. A host sync goes when its name is deleted and no
// thread holds it any more.
//
// Each thread keeps the reference of its last call on a sync (or of the fence it made last)
// until its next call that takes the lock anyway, or its end. A call on that same name then
// needs no lock: the reference keeps the record and the host sync alive, and the record says
// whether its name still stands. So the usual fence, wait, delete on one thread takes the lock
// twice, and a wait on a thread's own fence takes it not at all.
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Syncs.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

std::atomic<int> s_hostFences{-1};         // -1 not asked yet
std::atomic<int> s_hostFencesOverride{-1};  // test hook
// What the sync entries read first: the test hook's value while it is set, else the host's
// once known; -1 before.
std::atomic<int> s_hostFencesAnswer{-1};
bool hostHasFencesAsked();

// Deletes a host sync on the calling thread's context, or queues it for the next sync call
// that has one.
void releaseHostSync(GLsync handle);

// A host sync and the references to it: the table's and one per thread holding it. Records
// come from the table's pool and go back to it; they change only under the table's lock, and
// `handle` and `owner` stay as they are while a reference is held.
struct HostSync {
    GLsync handle = nullptr;
    const ShareGroup* owner = nullptr;
    uint32_t refs = 0;
    // Whether the table still maps the name to this record; read by holders without the lock.
    std::atomic<bool> named{false};
};

class SyncMap;
SyncMap& syncMap();

// The host sync a thread holds a reference to, with its name.
struct HeldSync {
    HostSync* sync = nullptr;
    uint64_t name = 0;
    ~HeldSync();  // the thread ends
};
thread_local HeldSync t_held;

// A lock for critical sections of a few instructions: spins, then yields.
class SpinLock {
public:
    void lock() {
        for (int spins = 0; m_locked.exchange(true, std::memory_order_acquire);) {
            while (m_locked.load(std::memory_order_relaxed)) {
                if (++spins > 64) std::this_thread::yield();
            }
        }
    }
    void unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

// Sync names to their group and host sync: open addressing with linear probing over a
// power-of-two array, name 0 marking a free slot; a deletion moves the rest of its run back.
class SyncNameTable {
public:
    struct Entry {
        uint64_t name = 0;
        const ShareGroup* owner = nullptr;
        HostSync* sync = nullptr;
    };

    SyncNameTable() { resize(64); }

    Entry* find(uint64_t name) {
        if (name == 0) return nullptr;
        for (size_t i = home(name);; i = next(i)) {
            Entry& e = m_slots[i];
            if (e.name == name) return &e;
            if (e.name == 0) return nullptr;
        }
    }
    // False when the name is taken.
    bool insert(const Entry& entry) {
        if ((m_size + 1) * 2 > m_slots.size()) resize(m_slots.size() * 2);
        for (size_t i = home(entry.name);; i = next(i)) {
            Entry& e = m_slots[i];
            if (e.name == entry.name) return false;
            if (e.name == 0) {
                e = entry;
                ++m_size;
                return true;
            }
        }
    }
    void erase(Entry* entry) {
        size_t hole = static_cast<size_t>(entry - m_slots.data());
        for (size_t j = next(hole); m_slots[j].name != 0; j = next(j)) {
            // An entry whose home lies cyclically in (hole, j] stays where it is.
            const size_t h = home(m_slots[j].name);
            const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
            if (!stays) {
                m_slots[hole] = m_slots[j];
                hole = j;
            }
        }
        m_slots[hole] = Entry{};
        --m_size;
    }
    // Takes out every entry of the group; `taken` gets them.
    void eraseOwner(const ShareGroup* owner, std::vector<Entry>* taken) {
        std::vector<Entry> kept;
        for (const Entry& e : m_slots) {
            if (e.name == 0) continue;
            (e.owner == owner ? *taken : kept).push_back(e);
        }
        if (taken->empty()) return;
        resize(m_slots.size(), &kept);
    }
    size_t size() const { return m_size; }

private:
    size_t home(uint64_t name) const {
        return static_cast<size_t>((name * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    size_t next(size_t i) const { return (i + 1) & (m_slots.size() - 1); }
    // A table of `capacity` slots holding `entries`, or the current ones.
    void resize(size_t capacity, std::vector<Entry>* entries = nullptr) {
        std::vector<Entry> old;
        if (!entries) {
            for (const Entry& e : m_slots) {
                if (e.name != 0) old.push_back(e);
            }
            entries = &old;
        }
        m_slots.assign(capacity, Entry{});
        m_shift = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --m_shift;
        m_size = 0;
        for (const Entry& e : *entries) insert(e);
    }

    std::vector<Entry> m_slots;
    size_t m_size = 0;
    unsigned m_shift = 64;
};

class SyncMap {
public:
    SyncMap() { ShareGroup::setDestroyListener(&SyncMap::onShareGroupDestroyed); }

    // 0 when the group already holds its limit of syncs; the caller keeps the host sync then.
    // The calling thread holds the new sync.
    uint64_t add(const ShareGroup* owner, GLsync handle) {
        GLsync released = nullptr;
        uint64_t name = 0;
        {
            std::lock_guard<SpinLock> guard(m_lock);
            size_t& count = countOf(owner);
            if (count >= kMaxSyncsPerShareGroup) return 0;
            HostSync* sync = allocate();
            sync->handle = handle;
            sync->owner = owner;
            sync->refs = 2;  // the table's and the thread's
            sync->named.store(true, std::memory_order_relaxed);
            for (;;) {
                name = m_nextName;
                m_nextName = m_nextName == UINT32_MAX ? 4096 : m_nextName + 1;
                // A name still in use after the counter wrapped is passed over.
                if (m_names.insert({name, owner, sync})) break;
            }
            ++count;
            holdLocked(sync, name, &released);
        }
        if (released) releaseHostSync(released);
        return name;
    }

    // The host sync of the group's name, held by the calling thread until its next call that
    // takes the lock; null when the group has no such name.
    HostSync* hold(const ShareGroup* owner, uint64_t name) {
        HostSync* held = t_held.sync;
        if (held && t_held.name == name && held->named.load(std::memory_order_acquire) &&
            held->owner == owner) {
            return held;
        }
        GLsync released = nullptr;
        {
            std::lock_guard<SpinLock> guard(m_lock);
            SyncNameTable::Entry* e = m_names.find(name);
            if (e && e->owner == owner) {
                held = e->sync;
                ++held->refs;
                holdLocked(held, name, &released);
            } else {
                held = nullptr;
                // What the thread holds stays, unless its name is gone.
                if (t_held.sync && !t_held.sync->named.load(std::memory_order_relaxed)) {
                    holdLocked(nullptr, 0, &released);
                }
            }
        }
        if (released) releaseHostSync(released);
        return held;
    }

    // Takes the name out of the table. False when the group has no such name. The host sync
    // goes now (on the caller's context), or when no other thread holds it any more. The
    // calling thread lets go of what it holds.
    bool remove(const ShareGroup* owner, uint64_t name) {
        GLsync handle = nullptr;
        GLsync released = nullptr;
        {
            std::lock_guard<SpinLock> guard(m_lock);
            SyncNameTable::Entry* e = m_names.find(name);
            if (!e || e->owner != owner) return false;
            HostSync* sync = e->sync;
            m_names.erase(e);
            --countOf(owner);
            sync->named.store(false, std::memory_order_relaxed);
            if (t_held.sync == sync) {  // the usual case: the thread's own fence or wait
                t_held.sync = nullptr;
                t_held.name = 0;
                unref(sync, &handle);
            } else {
                holdLocked(nullptr, 0, &released);
            }
            unref(sync, &handle);
        }
        if (released) releaseHostSync(released);
        if (handle) D::glDeleteSync(handle);
        return true;
    }

    // A thread ends holding `sync`: its last reference queues the host sync (the thread's
    // context may be gone).
    void releaseAtExit(HostSync* sync) {
        GLsync handle = nullptr;
        {
            std::lock_guard<SpinLock> guard(m_lock);
            if (!unref(sync, &handle)) return;
        }
        if (handle != fakeHostSync()) queueOrphan(handle);
    }

    void queueOrphan(GLsync handle) {
        std::lock_guard<std::mutex> guard(m_orphanLock);
        m_orphans.push_back(handle);
        m_hasOrphans.store(true, std::memory_order_release);
    }

    // Deletes the host syncs whose last reference went on a thread without a context.
    void deleteOrphans() {
        if (!m_hasOrphans.load(std::memory_order_acquire)) return;
        std::vector<GLsync> orphans;
        {
            std::lock_guard<std::mutex> guard(m_orphanLock);
            orphans.swap(m_orphans);
            m_hasOrphans.store(false, std::memory_order_release);
        }
        for (GLsync handle : orphans) D::glDeleteSync(handle);
    }

    void setNextName(uint32_t name) {
        std::lock_guard<SpinLock> guard(m_lock);
        m_nextName = name;
    }

    size_t size() {
        std::lock_guard<SpinLock> guard(m_lock);
        return m_names.size();
    }

private:
    static void onShareGroupDestroyed(const ShareGroup* group);

    // Records are never freed: the pool holds at most as many as were ever live at once.
    HostSync* allocate() {
        if (m_free.empty()) return new HostSync();
        HostSync* sync = m_free.back();
        m_free.pop_back();
        return sync;
    }
    // Drops a reference; true (with the host handle, the record back in the pool) for the last.
    bool unref(HostSync* sync, GLsync* handle) {
        if (--sync->refs != 0) return false;
        *handle = sync->handle;
        m_free.push_back(sync);
        return true;
    }
    // The calling thread holds `sync` (a reference already counted), or nothing; the reference
    // it held before is dropped, `released` getting the host sync if that was the last.
    void holdLocked(HostSync* sync, uint64_t name, GLsync* released) {
        if (t_held.sync) unref(t_held.sync, released);
        t_held.sync = sync;
        t_held.name = name;
    }
    // The live-sync count of a group (kept until the group goes); the last group asked is
    // remembered.
    size_t& countOf(const ShareGroup* owner) {
        if (owner != m_lastOwner) {
            m_lastCount = &m_liveCount[owner];
            m_lastOwner = owner;
        }
        return *m_lastCount;
    }
    void dropCount(const ShareGroup* owner) {
        m_liveCount.erase(owner);
        if (owner == m_lastOwner) m_lastOwner = nullptr;
    }

    SpinLock m_lock;
    SyncNameTable m_names;
    std::unordered_map<const ShareGroup*, size_t> m_liveCount;
    const ShareGroup* m_lastOwner = nullptr;
    size_t* m_lastCount = nullptr;
    std::vector<HostSync*> m_free;
    uint32_t m_nextName = 1;
    std::mutex m_orphanLock;
    std::vector<GLsync> m_orphans;
    std::atomic<bool> m_hasOrphans{false};
};

// Made while the library loads, so the entries read one pointer; lives for the process.
SyncMap* const s_syncMap = new SyncMap();
SyncMap& syncMap() { return *s_syncMap; }

HeldSync::~HeldSync() {
    if (sync) syncMap().releaseAtExit(sync);
}

void SyncMap::onShareGroupDestroyed(const ShareGroup* group) {
    SyncMap& self = syncMap();
    std::vector<GLsync> released;
    {
        std::lock_guard<SpinLock> guard(self.m_lock);
        if (self.m_liveCount.count(group) == 0) return;
        self.dropCount(group);
        std::vector<SyncNameTable::Entry> taken;
        self.m_names.eraseOwner(group, &taken);
        for (const SyncNameTable::Entry& e : taken) {
            e.sync->named.store(false, std::memory_order_relaxed);
            GLsync handle = nullptr;
            if (self.unref(e.sync, &handle)) released.push_back(handle);
        }
    }
    // Released after the lock: a release may delete on the host or queue.
    for (GLsync handle : released) releaseHostSync(handle);
}

void releaseHostSync(GLsync handle) {
    if (handle == fakeHostSync()) return;
    EGLiface* iface = eglIface();
    GLEScontext* current = iface && iface->getGLESContext ? iface->getGLESContext() : nullptr;
    if (current && current->entryKind() != GLEScontext::EntryKind::Unusable &&
        hostHasFences()) {
        D::glDeleteSync(handle);
    } else {
        syncMap().queueOrphan(handle);
    }
}

uint64_t nameOf(GLsync sync) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sync)); }

}  // namespace

namespace {

bool hostHasFencesAsked() {
    const int forced = s_hostFencesOverride.load(std::memory_order_relaxed);
    if (forced >= 0) return forced != 0;
    int known = s_hostFences.load(std::memory_order_acquire);
    if (known < 0) {
        // The host's version decides; a resolver may hand out an entry for any name.
        const GLubyte* version = D::glGetString ? D::glGetString(GL_VERSION) : nullptr;
        const bool present =
            GLDispatch::hostGlesVersion(reinterpret_cast<const char*>(version)) >= GLES_3_0 &&
            D::glFenceSync && D::glClientWaitSync && D::glWaitSync && D::glDeleteSync &&
            D::glGetSynciv;
        known = present ? 1 : 0;
        s_hostFences.store(known, std::memory_order_release);
    }
    // A test hook set meanwhile keeps its own answer.
    int unknown = -1;
    s_hostFencesAnswer.compare_exchange_strong(unknown, known, std::memory_order_acq_rel);
    return known != 0;
}

}  // namespace

bool hostHasFences() {
    const int answer = s_hostFencesAnswer.load(std::memory_order_acquire);
    if (answer >= 0) return answer != 0;
    return hostHasFencesAsked();
}

void setNextSyncNameForTesting(uint32_t name) { syncMap().setNextName(name); }
void setHostFencesForTesting(int present) {
    s_hostFencesOverride.store(present);
    s_hostFencesAnswer.store(present >= 0 ? present : s_hostFences.load());
}
size_t liveSyncCountForTesting() { return syncMap().size(); }

// ---- Guest names.

GLsync glFenceSync(GLenum condition, GLbitfield flags) {
    GLES2_CTX_OR_RETURN(nullptr);
    GLES2_ERROR_IF(!hostHasFences(), GL_INVALID_OPERATION, nullptr);
    const ShareGroup* owner = ctx->shareGroup().get();
    GLES2_ERROR_IF(!owner, GL_INVALID_OPERATION, nullptr);
    SyncMap& map = syncMap();
    map.deleteOrphans();
    GLsync host = D::glFenceSync(condition, flags);
    if (!host) return nullptr;  // the host's error stays pending in the host
    const uint64_t name = map.add(owner, host);
    if (name == 0) D::glDeleteSync(host);
    GLES2_ERROR_IF(name == 0, GL_OUT_OF_MEMORY, nullptr);
    return reinterpret_cast<GLsync>(static_cast<uintptr_t>(name));
}

GLenum glClientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout) {
    GLES2_CTX_OR_RETURN(GL_WAIT_FAILED);
    GLES2_ERROR_IF(!hostHasFences(), GL_INVALID_OPERATION, GL_WAIT_FAILED);
    const HostSync* host = syncMap().hold(ctx->shareGroup().get(), nameOf(sync));
    GLES2_ERROR_IF(!host, GL_INVALID_VALUE, GL_WAIT_FAILED);
    return D::glClientWaitSync(host->handle, flags, timeout);
}

void glWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasFences(), GL_INVALID_OPERATION);
    const HostSync* host = syncMap().hold(ctx->shareGroup().get(), nameOf(sync));
    GLES2_ERROR_IF(!host, GL_INVALID_VALUE);
    D::glWaitSync(host->handle, flags, timeout);
}

void glDeleteSync(GLsync sync) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasFences(), GL_INVALID_OPERATION);
    if (!sync) return;
    SyncMap& map = syncMap();
    GLES2_ERROR_IF(!map.remove(ctx->shareGroup().get(), nameOf(sync)), GL_INVALID_VALUE);
    map.deleteOrphans();
}

GLboolean glIsSync(GLsync sync) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    GLES2_ERROR_IF(!hostHasFences(), GL_INVALID_OPERATION, GL_FALSE);
    return syncMap().hold(ctx->shareGroup().get(), nameOf(sync)) ? GL_TRUE : GL_FALSE;
}

void glGetSynciv(GLsync sync, GLenum pname, GLsizei bufSize, GLsizei* length, GLint* values) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasFences(), GL_INVALID_OPERATION);
    const HostSync* host = syncMap().hold(ctx->shareGroup().get(), nameOf(sync));
    GLES2_ERROR_IF(!host, GL_INVALID_VALUE);
    D::glGetSynciv(host->handle, pname, bufSize, length, values);
}

// ---- Host syncs.

GLsync internal_glFenceSync(GLenum condition, GLbitfield flags) {
    GLES2_CTX_OR_RETURN(nullptr);
    if (hostHasFences()) return D::glFenceSync(condition, flags);
    D::glFinish();
    return fakeHostSync();
}

GLenum internal_glClientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout) {
    GLES2_CTX_OR_RETURN(GL_WAIT_FAILED);
    if (!hostHasFences()) return GL_ALREADY_SIGNALED;
    return D::glClientWaitSync(sync, flags, timeout);
}

void internal_glWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout) {
    GLES2_CTX_OR_RETURN();
    if (hostHasFences()) D::glWaitSync(sync, flags, timeout);
}

void internal_glDeleteSync(GLsync sync) {
    GLES2_CTX_OR_RETURN();
    if (hostHasFences()) D::glDeleteSync(sync);
}

void internal_glGetSynciv(GLsync sync, GLenum pname, GLsizei bufSize, GLsizei* length,
                          GLint* values) {
    GLES2_CTX_OR_RETURN();
    if (hostHasFences()) {
        D::glGetSynciv(sync, pname, bufSize, length, values);
        return;
    }
    // Without host syncs every fence is complete. bufSize counts values: one suffices.
    if (bufSize < 1 || !values) return;
    switch (pname) {
        case GL_SYNC_STATUS: values[0] = GL_SIGNALED; break;
        case GL_SYNC_CONDITION: values[0] = GL_SYNC_GPU_COMMANDS_COMPLETE; break;
        case GL_OBJECT_TYPE: values[0] = GL_SYNC_FENCE; break;
        default: return;
    }
    if (length) *length = 1;
}

}  // namespace translator::gles2
