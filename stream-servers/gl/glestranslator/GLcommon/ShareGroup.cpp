/*
 * Implements the objects shared between GL contexts, and the registry that decides which contexts
 * share. Group operations check the kind, take the locks they need and forward to that kind's name
 * space; those that may alter a name or a record also raise the kind's generation count, which
 * tells contexts to drop cached lookups. A snapshot passes through pre-save, save and post-save
 * stages, and a loaded group needs one restore pass before its host objects are usable. The
 * registry maps context keys to groups under its own lock and keeps ids unique among living
 * groups, including while a snapshot is being loaded.
 */
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

#include <cstdio>

#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"

using tavoro::base::AutoWriteLock;
using tavoro::base::Stream;

namespace {

// Holds a share group's object-data lock for the scope.
class ObjectDataScope {
public:
    // The lock is not recursive: taking it twice on one thread spins forever. Code already inside
    // such a scope calls the name space directly or uses the Locked methods.
    explicit ObjectDataScope(ShareGroup* group) : m_group(group) { m_group->lockObjectData(); }
    ~ObjectDataScope() { m_group->unlockObjectData(); }

private:
    ShareGroup* m_group;
};

void warnUnhandledType(NamedObjectType type) {
    fprintf(stderr, "%s: Warning: Unhandled object type 0x%x\n", "ensureObjectOnBind",
            static_cast<unsigned>(type));
}

}  // namespace

ShareGroup::ShareGroup(GlobalNameSpace* globalNameSpace, uint64_t shareGroupId, Stream* stream,
                       const ObjectDataLoader& loader)
    : m_shareGroupId(shareGroupId) {
    ObjectDataScope lock(this);
    for (int i = 0; i < kTypeCount; ++i) {
        // After one record is refused, the remaining name spaces are built without the stream and
        // read nothing from it. If type 3 fails, types 4 to 9 get a null stream.
        m_nameSpace[i] = std::make_unique<NameSpace>(static_cast<NamedObjectType>(i),
                                                     globalNameSpace, m_loadFailed ? nullptr : stream,
                                                     loader);
        m_loadFailed = m_loadFailed || m_nameSpace[i]->loadFailed();
    }
    if (stream) {
        m_needRestore = true;
        // Runs only after the name spaces of all kinds exist, since a record may look up one of
        // another kind. It asks the name space directly, because getSharedObjectData would wait
        // for the lock this constructor holds.
        const ObjectDataLookup lookup = [this](NamedObjectType type, uint64_t localName) {
            return validType(type) ? space(type).getSharedObjectData(localName) : nullptr;
        };
        for (auto& ns : m_nameSpace) ns->postLoad(lookup);
    }
}

namespace {
// One listener for the whole process; setting another replaces it, and null turns the call off.
std::atomic<ShareGroup::DestroyListener> s_destroyListener{nullptr};
}  // namespace

void ShareGroup::setDestroyListener(DestroyListener listener) { s_destroyListener.store(listener); }

ShareGroup::~ShareGroup() {
    // Called before either lock is taken, so the listener can still query the group without
    // blocking on itself.
    if (DestroyListener listener = s_destroyListener.load()) listener(this);
    AutoWriteLock names(m_namesLock);
    ObjectDataScope lock(this);
    for (auto& ns : m_nameSpace) ns.reset();
}

uint64_t ShareGroup::genName(NamedObjectType type, uint64_t localName, bool genLocal) {
    return genNameByInfo(GenNameInfo(type), localName, genLocal);
}

uint64_t ShareGroup::genNameByInfo(GenNameInfo info, uint64_t localName, bool genLocal) {
    if (!validType(info.m_type)) return 0;
    AutoWriteLock names(m_namesLock);
    // The count is raised while the lock is held. A context that reads the new count and then
    // looks the name up has to wait for this lock, so it can't file the old result under the new
    // count. It goes up even if the call ends up changing nothing, which costs only a fresh
    // lookup.
    changed(info.m_type);
    return space(info.m_type).genName(info, localName, genLocal);
}

uint64_t ShareGroup::genShaderOrProgramName(ShaderProgramType shaderType, uint64_t localName,
                                            bool genLocal, uint32_t existingGlobal) {
    return genNameByInfo(GenNameInfo(shaderType, existingGlobal), localName, genLocal);
}

// Lookups take the write side of the names lock too, so they exclude each other as well as
// changes.
unsigned int ShareGroup::getGlobalName(NamedObjectType type, uint64_t localName) {
    if (!validType(type)) return 0;
    AutoWriteLock names(m_namesLock);
    return space(type).getGlobalName(localName);
}

uint64_t ShareGroup::getLocalName(NamedObjectType type, unsigned int globalName) {
    if (!validType(type)) return 0;
    AutoWriteLock names(m_namesLock);
    return space(type).getLocalName(globalName);
}

NamedObjectPtr ShareGroup::getNamedObject(NamedObjectType type, uint64_t localName) {
    if (!validType(type)) return nullptr;
    AutoWriteLock names(m_namesLock);
    return space(type).getNamedObject(localName);
}

bool ShareGroup::isObject(NamedObjectType type, uint64_t localName) {
    if (!validType(type)) return false;
    AutoWriteLock names(m_namesLock);
    return space(type).isObject(localName);
}

void ShareGroup::replaceGlobalObject(NamedObjectType type, uint64_t localName,
                                     NamedObjectPtr object) {
    if (!validType(type)) return;
    AutoWriteLock names(m_namesLock);
    ObjectDataScope lock(this);  // the old host object may go: never during a host bind
    changed(type);
    space(type).replaceGlobalObject(localName, std::move(object));
}

void ShareGroup::setGlobalObject(NamedObjectType type, uint64_t localName, NamedObjectPtr object) {
    if (!validType(type)) return;
    AutoWriteLock names(m_namesLock);
    ObjectDataScope lock(this);  // the old host object may go: never during a host bind
    changed(type);
    space(type).setGlobalObject(localName, std::move(object));
}

void ShareGroup::deleteName(NamedObjectType type, uint64_t localName) {
    if (!validType(type)) return;
    AutoWriteLock names(m_namesLock);
    ObjectDataScope lock(this);
    changed(type);
    space(type).deleteName(localName);
}

// Both locks stay held from the lookup to the end, so two contexts binding the same new name can't
// both create it. A name already known is only marked bound on its first bind; an unknown one is
// generated and, for a buffer, given a fresh record. An invalid kind returns 0 and leaves `record`
// untouched.
unsigned int ShareGroup::ensureObjectOnBind(NamedObjectType type, uint64_t localName,
                                            ObjectDataPtr* record) {
    // Callers pass buffers only; any other kind below 10 is handled with a warning.
    if (!validType(type)) return 0;
    AutoWriteLock names(m_namesLock);
    ObjectDataScope lock(this);
    NameSpace& ns = space(type);
    bool found = false;
    unsigned int globalName = ns.getGlobalName(localName, &found);
    if (found) {
        ObjectDataPtr data;
        // The record is fetched only if the caller wants it or this is the first bind. Later binds
        // without `record` skip the lookup.
        if (record || !ns.wasBound(localName)) data = ns.getSharedObjectData(localName);
        if (!ns.wasBound(localName)) {
            if (data) {
                // The kind of the name doesn't prove the class of the record, so the record's own
                // type is checked before the cast.
                if (type == NamedObjectType::VERTEXBUFFER &&
                    data->getDataType() == BUFFER_DATA) {
                    static_cast<GLESbuffer*>(data.get())->setEverBound();
                } else {
                    warnUnhandledType(type);
                }
            }
            // The generation stays as it was on this path: the name, its host object and its
            // record are the same as before.
            ns.markBound(localName);
        }
        // Becomes empty when the name exists but has no record yet, so callers have to allow for
        // null.
        if (record) *record = std::move(data);
        return globalName;
    }
    changed(type);
    ns.genName(GenNameInfo(type), localName, false);
    if (type == NamedObjectType::VERTEXBUFFER) {
        auto buffer = std::make_shared<GLESbuffer>();
        buffer->setEverBound();
        // Copied before the pointer is moved into the name space on the next line.
        if (record) *record = buffer;
        ns.setObjectData(localName, std::move(buffer));
    } else {
        warnUnhandledType(type);
    }
    ns.markBound(localName);
    return ns.getGlobalName(localName);
}

void ShareGroup::setObjectData(NamedObjectType type, uint64_t localName, ObjectDataPtr data) {
    ObjectDataScope lock(this);
    setObjectDataLocked(type, localName, std::move(data));
}

ObjectData* ShareGroup::getObjectData(NamedObjectType type, uint64_t localName) {
    if (!validType(type)) return nullptr;
    ObjectDataScope lock(this);
    return space(type).findObjectData(localName);
}

ObjectDataPtr ShareGroup::getSharedObjectData(NamedObjectType type, uint64_t localName) {
    if (!validType(type)) return nullptr;
    ObjectDataScope lock(this);
    return space(type).getSharedObjectData(localName);
}

// Does the work of setObjectData for callers that already hold the object-data lock, for example
// to make several changes in one step.
void ShareGroup::setObjectDataLocked(NamedObjectType type, uint64_t localName,
                                     ObjectDataPtr data) {
    if (!validType(type)) return;
    changed(type);
    space(type).setObjectData(localName, std::move(data));
}

ObjectDataPtr& ShareGroup::getSharedObjectDataLocked(NamedObjectType type, uint64_t localName) {
    static ObjectDataPtr s_none;
    if (!validType(type)) {
        // A kind no name space holds: a scratch slot, emptied on every such call.
        s_none.reset();
        return s_none;
    }
    // Raised up front because a write through the returned reference can't be noticed here. The
    // reference is to be used only while the caller still holds the lock.
    changed(type);  // the caller may put another record in the slot
    return space(type).objectDataSlot(localName);
}

void ShareGroup::lockObjectDataContended() {
    // Each exchange that returns 1 means another thread holds the lock; the one that returns 0 has
    // taken it. Acquire pairs with the release store in unlockObjectData, making the holder's
    // writes visible. Waiters neither sleep nor yield, so sections under this lock should be
    // short.
    while (m_objectDataLock.exchange(1, std::memory_order_acquire) != 0) {
    }
}

void ShareGroup::preSave(GlobalNameSpace* globalNameSpace) {
    ObjectDataScope lock(this);
    // The registry calls this once per registered context, so a group with three contexts gets
    // three calls, and only the first does the work. The stage goes from 2 to 0 here, to 1 in
    // onSave and back to 2 in postSave.
    if (m_saveStage == 0) return;
    m_saveStage = 0;
    space(NamedObjectType::TEXTURE).preSave(globalNameSpace);
}

void ShareGroup::onSave(Stream* stream) {
    ObjectDataScope lock(this);
    // Contexts of one group may each ask for the save; the group's name spaces are written to the
    // stream once, by the first.
    if (m_saveStage == 1) return;
    m_saveStage = 1;
    for (auto& ns : m_nameSpace) ns->onSave(stream);
}

void ShareGroup::postSave(Stream*) {
    ObjectDataScope lock(this);
    // Back to idle, which lets the next snapshot pass the checks in preSave and onSave.
    m_saveStage = 2;
    // An image-backed renderbuffer may be drawn into after the save: its image goes stale.
    for (const auto& [name, data] : space(NamedObjectType::RENDERBUFFER)) {
        if (data && data->getDataType() == RENDERBUFFER_DATA) {
            static_cast<RenderbufferData*>(data.get())->makeTextureDirty();
        }
    }
}

void ShareGroup::postLoadRestore() {
    // A separate lock keeps a second context waiting until the restore is complete, after which it
    // finds the flag cleared and returns. The names lock must not be held here, since the lookup
    // below takes it through getGlobalName for each name.
    AutoWriteLock restore(m_restoreLock);
    if (!m_needRestore) return;
    const GlobalNameLookup lookup = [this](NamedObjectType type, uint64_t localName) {
        return static_cast<int>(getGlobalName(type, localName));
    };
    for (auto& ns : m_nameSpace) ns->postLoadRestore(lookup);
    // Lookups cached before the restore may name host objects that have since been replaced.
    changedAll();
    m_needRestore = false;
}

ObjectNameManager::ObjectNameManager(GlobalNameSpace* globalNameSpace)
    : m_globalNameSpace(globalNameSpace) {}

// Also tidies up: a retired id whose group has died is erased when asked about and counts as free
// from then on. The caller holds m_lock.
bool ObjectNameManager::idTaken(uint64_t id) {
    if (m_usedIds.count(id)) return true;
    auto it = m_retiredIds.find(id);
    if (it == m_retiredIds.end()) return false;
    if (!it->second.expired()) return true;
    m_retiredIds.erase(it);
    return false;
}

ShareGroupPtr ObjectNameManager::createShareGroupLocked(uint64_t contextKey,
                                                        uint64_t shareGroupId, Stream* stream,
                                                        const ObjectDataLoader& loader) {
    ShareGroupPtr& entry = m_groups[contextKey];
    // A key that is already registered keeps its group; the requested id and the stream are then
    // ignored.
    if (entry) return entry;
    if (shareGroupId == 0) {
        shareGroupId = pickFreshId();
    } else if (idTaken(shareGroupId)) {
        // A group that is still alive has this id: two groups must never share one.
        const uint64_t fresh = pickFreshId();
        fprintf(stderr, "%s: share group id %llu is taken by a living group; using %llu\n",
                "ObjectNameManager::createShareGroup",
                static_cast<unsigned long long>(shareGroupId),
                static_cast<unsigned long long>(fresh));
        // Recorded for snapshot loads only. If a living group has id 5 and the loaded one gets 9
        // instead, 5 maps to 9, and later contexts of the load that ask for 5 find the new group.
        if (stream) m_redirectedIds[shareGroupId] = fresh;
        shareGroupId = fresh;
    } else {
        // The id is free, so the group gets the one it asked for. An older redirect for it would
        // send later contexts to a different group.
        m_redirectedIds.erase(shareGroupId);
    }
    m_usedIds.insert(shareGroupId);
    if (stream) m_loadedIds.insert(shareGroupId);
    entry = std::make_shared<ShareGroup>(m_globalNameSpace, shareGroupId, stream, loader);
    return entry;
}

uint64_t ObjectNameManager::pickFreshId() {
    uint64_t candidate = m_nextId;
    // Skips 0, which means "pick one" to callers and is also what the counter wraps to. Starting
    // from 1 with ids 1 and 2 taken, this returns 3 and leaves m_nextId at 4. The id is not
    // reserved here: the caller adds it to m_usedIds under the same lock.
    while (candidate == 0 || idTaken(candidate)) {
        ++candidate;
        m_nextId = candidate;
    }
    m_nextId = candidate + 1;
    return candidate;
}

ShareGroupPtr ObjectNameManager::createShareGroup(uint64_t contextKey, uint64_t shareGroupId,
                                                  Stream* stream, const ObjectDataLoader& loader) {
    AutoWriteLock lock(m_lock);
    return createShareGroupLocked(contextKey, shareGroupId, stream, loader);
}

ShareGroupPtr ObjectNameManager::attachShareGroupLocked(uint64_t contextKey,
                                                        uint64_t existingContextKey) {
    auto existing = m_groups.find(existingContextKey);
    if (existing == m_groups.end()) return nullptr;
    ShareGroupPtr group = existing->second;
    auto [it, inserted] = m_groups.emplace(contextKey, group);
    // Counted only for a new registration, because deleteShareGroup removes one count per key.
    // Attaching the same key twice must not leave a count behind.
    if (inserted) m_usedIds.insert(group->getId());
    return group;
}

ShareGroupPtr ObjectNameManager::attachShareGroup(uint64_t contextKey,
                                                  uint64_t existingContextKey) {
    AutoWriteLock lock(m_lock);
    return attachShareGroupLocked(contextKey, existingContextKey);
}

// Example: a group with id 5 is alive and a snapshot context asks for 5. Since 5 isn't in
// m_loadedIds, the context can't join; a group is created from the stream under a fresh id, say 9,
// and 5 is redirected to 9. The snapshot's next context asking for 5 then looks for 9, which is in
// m_loadedIds, and joins it. Without a stream, the first context would have joined group 5
// directly.
ShareGroupPtr ObjectNameManager::attachOrCreateShareGroup(uint64_t contextKey,
                                                          uint64_t shareGroupId, Stream* stream,
                                                          const ObjectDataLoader& loader) {
    AutoWriteLock lock(m_lock);
    if (shareGroupId != 0) {
        // Only a snapshot's ids are redirected: any other names a living group itself.
        uint64_t wanted = shareGroupId;
        if (stream) {
            const auto redirected = m_redirectedIds.find(shareGroupId);
            if (redirected != m_redirectedIds.end()) wanted = redirected->second;
        }
        // A snapshot's context joins only a group of its own snapshot. A group living before
        // the load was not in it: the context's record carries its own group, to be read.
        const bool mayJoin = !stream || m_loadedIds.count(wanted) != 0;
        for (const auto& [key, group] : m_groups) {
            if (mayJoin && group && group->getId() == wanted) {
                // Returns at once, because the attach inserts into m_groups and may invalidate the
                // iterators of this loop.
                return attachShareGroupLocked(contextKey, key);
            }
        }
    }
    // Passes the id originally asked for, not the redirected one. If the redirected group is gone,
    // the creation decides afresh whether that id is free and updates the redirect to match.
    return createShareGroupLocked(contextKey, shareGroupId, stream, loader);
}

// Belongs before the first context of a load. Only the load's bookkeeping is dropped: registered
// groups and the ids they occupy stay.
void ObjectNameManager::beginSnapshotLoad() {
    AutoWriteLock lock(m_lock);
    m_redirectedIds.clear();
    m_loadedIds.clear();
}

void ObjectNameManager::deleteShareGroup(uint64_t contextKey) {
    AutoWriteLock lock(m_lock);
    auto it = m_groups.find(contextKey);
    if (it == m_groups.end()) return;
    // A weak reference, so that after the entry is erased it shows whether anyone else still holds
    // the group.
    std::weak_ptr<ShareGroup> group = it->second;
    const uint64_t id = it->second ? it->second->getId() : 0;
    // Only this registration's entry goes: other contexts of the group keep the id taken.
    auto used = m_usedIds.find(id);
    // Erased by iterator, since erasing by value would drop the counts of the other contexts too.
    // With two contexts on id 4, the first deletion leaves one count and the id stays taken; the
    // second leaves none, and the id is retired if the group is still held.
    if (used != m_usedIds.end()) m_usedIds.erase(used);
    // May destroy the group while m_lock is held, so the destroy listener must not call back into
    // this registry.
    m_groups.erase(it);
    // A group someone still holds keeps its id until it dies.
    if (!group.expired() && !m_usedIds.count(id)) m_retiredIds[id] = group;
}

// The returned pointer keeps the group alive even if the key is deleted right afterwards.
ShareGroupPtr ObjectNameManager::getShareGroup(uint64_t contextKey) {
    AutoWriteLock lock(m_lock);
    auto it = m_groups.find(contextKey);
    return it == m_groups.end() ? nullptr : it->second;
}

uint64_t ObjectNameManager::getGlobalContext() {
    AutoWriteLock lock(m_lock);
    // The map is unordered, so this is some registered key, not necessarily the oldest, and it may
    // differ after later registrations.
    return m_groups.empty() ? 0 : m_groups.begin()->first;
}

void ObjectNameManager::preSave() {
    AutoWriteLock lock(m_lock);
    for (auto& [key, group] : m_groups) {
        // Takes the group's object-data lock while m_lock is held; code holding an object-data
        // lock must therefore not call into the registry.
        if (group) group->preSave(m_globalNameSpace);
    }
}
