#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/Lock.h"
#include "stream-servers/gl/glestranslator/GLcommon/NameSpace.h"

class GlobalNameSpace;

// The objects that GL contexts created as sharing see together: one name space per object kind,
// a names lock, a restore lock and an object-data spin lock, and the group's part of a
// snapshot. An operation given a type above 9 does nothing and returns 0, false or empty.
// Lock order: names, then object data, then the global name space's lock.
class ShareGroup {
public:
    // With a stream, reads the ten name space records in type order; see loadFailed().
    ShareGroup(GlobalNameSpace* globalNameSpace, uint64_t shareGroupId,
               tavoro::base::Stream* stream = nullptr, const ObjectDataLoader& loader = {});
    ~ShareGroup();
    ShareGroup(const ShareGroup&) = delete;
    ShareGroup& operator=(const ShareGroup&) = delete;

    uint64_t getId() const { return m_shareGroupId; }
    bool needRestore() const { return m_needRestore; }
    // A name space record read at construction was refused.
    bool loadFailed() const { return m_loadFailed; }

    uint64_t genName(NamedObjectType type, uint64_t localName = 0, bool genLocal = false);
    uint64_t genNameByInfo(GenNameInfo info, uint64_t localName = 0, bool genLocal = false);
    uint64_t genShaderOrProgramName(ShaderProgramType shaderType, uint64_t localName = 0,
                                    bool genLocal = false, uint32_t existingGlobal = 0);
    unsigned int getGlobalName(NamedObjectType type, uint64_t localName);
    uint64_t getLocalName(NamedObjectType type, unsigned int globalName);
    NamedObjectPtr getNamedObject(NamedObjectType type, uint64_t localName);
    bool isObject(NamedObjectType type, uint64_t localName);
    void replaceGlobalObject(NamedObjectType type, uint64_t localName, NamedObjectPtr object);
    void setGlobalObject(NamedObjectType type, uint64_t localName, NamedObjectPtr object);
    void deleteName(NamedObjectType type, uint64_t localName);
    // A buffer name being bound: creates it when it was never generated, and marks it bound.
    // `record`, when given, gets the name's record.
    unsigned int ensureObjectOnBind(NamedObjectType type, uint64_t localName,
                                    ObjectDataPtr* record = nullptr);

    // Changes whenever a name of the kind is made, deleted or given another host object or
    // record: a context may keep what it looked up for as long as the count stays as it read it
    // before the lookup. 0 for a type above 9.
    uint64_t generation(NamedObjectType type) const {
        return validType(type) ? m_generation[static_cast<int>(type)].load(std::memory_order_acquire)
                               : 0;
    }

    void setObjectData(NamedObjectType type, uint64_t localName, ObjectDataPtr data);
    // The record without a reference: valid while the name keeps it.
    ObjectData* getObjectData(NamedObjectType type, uint64_t localName);
    ObjectDataPtr getSharedObjectData(NamedObjectType type, uint64_t localName);
    // The caller holds the object-data lock.
    void setObjectDataLocked(NamedObjectType type, uint64_t localName, ObjectDataPtr data);
    ObjectDataPtr& getSharedObjectDataLocked(NamedObjectType type, uint64_t localName);
    void lockObjectData() {
        if (m_objectDataLock.exchange(1, std::memory_order_acquire) != 0) lockObjectDataContended();
    }
    void unlockObjectData() { m_objectDataLock.store(0, std::memory_order_release); }

    void preSave(GlobalNameSpace* globalNameSpace);
    void onSave(tavoro::base::Stream* stream);
    void postSave(tavoro::base::Stream* stream);
    void postLoadRestore();

    // Called at the start of every group's destruction, before its objects go (set once, by the
    // layer that keeps per-group objects outside the name spaces: fence syncs).
    using DestroyListener = void (*)(const ShareGroup* group);
    static void setDestroyListener(DestroyListener listener);

private:
    static constexpr int kTypeCount = static_cast<int>(NamedObjectType::NUM_OBJECT_TYPES);
    static bool validType(NamedObjectType type) { return static_cast<int>(type) < kTypeCount; }
    NameSpace& space(NamedObjectType type) { return *m_nameSpace[static_cast<int>(type)]; }
    // Under the names or object-data lock.
    void changed(NamedObjectType type) {
        m_generation[static_cast<int>(type)].fetch_add(1, std::memory_order_release);
    }
    void lockObjectDataContended();
    void changedAll() {
        for (int i = 0; i < kTypeCount; ++i) changed(static_cast<NamedObjectType>(i));
    }

    tavoro::base::ReadWriteLock m_namesLock;
    tavoro::base::ReadWriteLock m_restoreLock;
    std::unique_ptr<NameSpace> m_nameSpace[kTypeCount];
    std::atomic<uint32_t> m_objectDataLock{0};
    std::atomic<uint64_t> m_generation[kTypeCount] = {};
    const uint64_t m_shareGroupId;
    uint32_t m_saveStage = 2;  // 0 after pre-save, 1 after save, 2 idle
    bool m_needRestore = false;
    bool m_loadFailed = false;
};

// Holds a share group's object-data lock across a host bind of one of its buffer names. A name's
// host object is deleted under that lock, and the host GL, which makes a new object when a name
// is bound, corrupts its own heap when that bind meets another context's deletion of the name:
// the two never overlap. A null group holds nothing.
class HostBindScope {
public:
    explicit HostBindScope(ShareGroup* group) : m_group(group) {
        if (m_group) m_group->lockObjectData();
    }
    ~HostBindScope() {
        if (m_group) m_group->unlockObjectData();
    }
    HostBindScope(const HostBindScope&) = delete;
    HostBindScope& operator=(const HostBindScope&) = delete;

private:
    ShareGroup* m_group;
};

using ShareGroupPtr = std::shared_ptr<ShareGroup>;

// Decides which share group a new context joins: maps a context key (the host context's handle)
// to its share group and hands out share-group ids. An id stays taken while any context is
// registered with it and, after that, as long as its group is still alive.
class ObjectNameManager {
public:
    explicit ObjectNameManager(GlobalNameSpace* globalNameSpace);
    ObjectNameManager(const ObjectNameManager&) = delete;
    ObjectNameManager& operator=(const ObjectNameManager&) = delete;

    // Id 0 picks one. Returns the group now registered for the key.
    ShareGroupPtr createShareGroup(uint64_t contextKey, uint64_t shareGroupId,
                                   tavoro::base::Stream* stream, const ObjectDataLoader& loader);
    // Registers the key with the existing context's group; empty when that key is unknown.
    ShareGroupPtr attachShareGroup(uint64_t contextKey, uint64_t existingContextKey);
    // With a stream the context comes from a snapshot: it joins only a group that the same
    // snapshot loaded, so a group living before the load never takes in a context (and leaves
    // the group record the context's record carries unread).
    ShareGroupPtr attachOrCreateShareGroup(uint64_t contextKey, uint64_t shareGroupId,
                                           tavoro::base::Stream* stream,
                                           const ObjectDataLoader& loader);
    // A snapshot load begins: the groups and ids of earlier loads are no longer its own.
    void beginSnapshotLoad();
    void deleteShareGroup(uint64_t contextKey);
    ShareGroupPtr getShareGroup(uint64_t contextKey);
    // The key of the first registry entry, 0 when none.
    uint64_t getGlobalContext();
    void preSave();

private:
    ShareGroupPtr createShareGroupLocked(uint64_t contextKey, uint64_t shareGroupId,
                                         tavoro::base::Stream* stream,
                                         const ObjectDataLoader& loader);
    ShareGroupPtr attachShareGroupLocked(uint64_t contextKey, uint64_t existingContextKey);
    bool idTaken(uint64_t id);
    uint64_t pickFreshId();

    std::unordered_map<uint64_t, ShareGroupPtr> m_groups;
    tavoro::base::ReadWriteLock m_lock;
    GlobalNameSpace* m_globalNameSpace;
    std::unordered_multiset<uint64_t> m_usedIds;  // one entry per registration
    // Ids of groups no context is registered with any more but that somebody still holds.
    std::unordered_map<uint64_t, std::weak_ptr<ShareGroup>> m_retiredIds;
    // Ids of the current snapshot load that a living group already had, and the id given
    // instead; later contexts of the load asking for the same id join the group made for the
    // first.
    std::unordered_map<uint64_t, uint64_t> m_redirectedIds;
    // Ids of the groups the current snapshot load made from its records.
    std::unordered_set<uint64_t> m_loadedIds;
    uint64_t m_nextId = 1;
};
