#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/HybridNameTable.h"
#include "stream-servers/gl/glestranslator/GLcommon/NamedObject.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"

class GlobalNameSpace;

// Builds a record from the stream for (kind, local name); empty, or a record whose loadFailed()
// is true, when the stream holds no acceptable record.
using ObjectDataLoader =
    std::function<ObjectDataPtr(NamedObjectType, uint64_t, tavoro::base::Stream*)>;

// For one object kind: the map from the guest's local names to shared NamedObjects, the reverse
// map from host names to local names, the translator's record of each object, and their
// snapshot. No lock: the owner (share group or context) serialises the calls.
class NameSpace {
public:
    // Largest entry count a loaded name space record may claim.
    static constexpr uint32_t kMaxLoadedEntries = 1u << 24;

    // With a stream, reads the name space record; see loadFailed().
    NameSpace(NamedObjectType type, GlobalNameSpace* globalNameSpace,
              tavoro::base::Stream* stream = nullptr, const ObjectDataLoader& loader = {});
    ~NameSpace();
    NameSpace(const NameSpace&) = delete;
    NameSpace& operator=(const NameSpace&) = delete;

    // With `genLocal`, the next free local name (from 1, skipping names that hold objects) is
    // taken; otherwise `localName`. The name gets a new host object; returns the local name.
    uint64_t genName(GenNameInfo info, uint64_t localName, bool genLocal);
    // 0 (and found false) when the name is absent or holds no object.
    unsigned int getGlobalName(uint64_t localName, bool* found = nullptr) const;
    uint64_t getLocalName(unsigned int globalName) const;
    NamedObjectPtr getNamedObject(uint64_t localName) const;
    bool isObject(uint64_t localName) const;
    void setGlobalObject(uint64_t localName, NamedObjectPtr object);
    // As setGlobalObject, only when the name already holds an object.
    void replaceGlobalObject(uint64_t localName, NamedObjectPtr object);
    void deleteName(uint64_t localName);

    void setObjectData(uint64_t localName, ObjectDataPtr data);
    ObjectDataPtr getSharedObjectData(uint64_t localName) const;
    // The stored record without taking a reference (null when absent).
    ObjectData* findObjectData(uint64_t localName) const {
        auto it = m_objectData.find(localName);
        return it == m_objectData.end() ? nullptr : it->second.get();
    }
    // The stored pointer itself, inserted empty when absent.
    ObjectDataPtr& objectDataSlot(uint64_t localName) { return m_objectData[localName]; }
    void markBound(uint64_t localName) { m_bound.set(localName, true); }
    bool wasBound(uint64_t localName) const {
        const bool* flag = m_bound.find(localName);
        return flag && *flag;
    }

    using ObjectDataMap = std::unordered_map<uint64_t, ObjectDataPtr>;
    ObjectDataMap::const_iterator begin() const { return m_objectData.begin(); }
    ObjectDataMap::const_iterator end() const { return m_objectData.end(); }

    void onSave(tavoro::base::Stream* stream) const;
    void postLoad(const ObjectDataLookup& lookup);
    void preSave(GlobalNameSpace* globalNameSpace);
    void touchTextures();
    void postLoadRestore(const GlobalNameLookup& lookup);

    NamedObjectType type() const { return m_type; }
    // The loaded record was refused; what was read before the fault is kept.
    bool loadFailed() const { return m_loadFailed; }
    const HybridNameTable<NamedObjectPtr>& namesTable() const { return m_names; }

private:
    void load(tavoro::base::Stream* stream, const ObjectDataLoader& loader);

    uint64_t m_nextName = 0;
    HybridNameTable<NamedObjectPtr> m_names;
    ObjectDataMap m_objectData;
    HybridNameTable<bool> m_bound;
    HybridNameTable<uint64_t> m_reverse;
    NamedObjectType m_type;
    GlobalNameSpace* m_globalNameSpace;
    bool m_loadFailed = false;
};
