#pragma once

// What a Vulkan snapshot keeps to rebuild the guest's objects by replay: one API record per
// recorded command (its opcode, a copy of its parameter bytes, the guest handles it created), a
// tree of the guest handles still alive (per handle, the records that made it and the handles
// recorded under it), and per handle the latest record that changed it after its creation.
// Handles are guest-visible (boxed) 64-bit values; a tree slot is named by the low 32 bits.
//
// The recorder serialises every call; save and load run while no recorder does.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace tavoro::base {
class Stream;
}

namespace zandle_vk {

// Limits on what a loaded snapshot may make the reconstruction hold.
// Each of the two saved buffers (handles, packets) holds at most this many bytes.
inline constexpr uint32_t kMaxSnapshotBufferBytes = uint32_t{1} << 30;

// A table of records named by 64-bit handles: bits 0-31 the slot, 32-47 its generation, 48-63
// a type tag. A removed record's slot goes to the front of the free chain with its generation
// stepped (0xFFFF is followed by 1, never 0), so stale handles never resolve again.
template <typename T>
class GenerationalTable {
public:
    // The new record's handle, 0 when the type tag is 0 or the table is full.
    uint64_t add(const T& item, uint16_t type);
    // The record a handle names, null when stale or foreign (the type tag is not compared).
    T* get(uint64_t handle);
    const T* get(uint64_t handle) const;
    // False, changing nothing, for a handle that does not resolve.
    bool remove(uint64_t handle);
    // Every handle handed out before stops resolving; the next add takes slot 0 again.
    void clear();
    uint64_t liveCount() const { return mLive; }
    size_t slotCount() const { return mSlots.size(); }
    // f(handle, item) for every live record, in slot order.
    template <typename F>
    void forEachLive(F&& f) const {
        for (const Slot& s : mSlots) {
            if (s.live) f(s.handle, s.item);
        }
    }

private:
    struct Slot {
        uint64_t handle = 0;
        uint64_t nextFree = 0;
        uint64_t generation = 0;
        bool live = false;
        T item{};
    };
    std::vector<Slot> mSlots;
    uint64_t mFirstFree = 0;
    uint64_t mLive = 0;
};

// A table of per-handle data keyed by the low 32 bits of the handle; it keeps the full value
// last stored, which exact lookups compare. It holds only the slots in use, so a handle value
// that names no object of the registry (a snapshot's, a failed create's) costs one entry.
template <typename T>
class HandleIndexedTable {
public:
    // Stores a fresh copy of `item` for the handle.
    void add(uint64_t handle, const T& item);
    // The slot's item when it is live, whatever handle shares its low 32 bits.
    T* get(uint64_t handle);
    // The item only when the slot is live and holds exactly this handle.
    T* getExact(uint64_t handle);
    // Marks the slot not live when it holds exactly this handle.
    bool markRemoved(uint64_t handle);
    void clear() { mSlots.clear(); }
    size_t slotCount() const { return mSlots.size(); }
    // f(handle, item) for every live slot, in index order.
    template <typename F>
    void forEachLive(F&& f) {
        std::vector<uint32_t> indices;
        indices.reserve(mSlots.size());
        for (const auto& entry : mSlots) {
            if (entry.second.live) indices.push_back(entry.first);
        }
        std::sort(indices.begin(), indices.end());
        for (uint32_t i : indices) {
            Slot& s = mSlots[i];
            f(s.handle, s.item);
        }
    }

private:
    struct Slot {
        bool live = false;
        uint64_t handle = 0;
        T item{};
    };
    std::unordered_map<uint32_t, Slot> mSlots;
};

class VkReconstruction {
public:
    struct ApiInfo {
        uint32_t opcode = 0;
        // A copy of the parameter bytes; may be longer than the valid part.
        std::vector<uint8_t> trace;
        size_t traceBytes = 0;
        // The guest handles the command created, in the order it boxed them.
        std::vector<uint64_t> createdHandles;
        // Recording order: records are saved, and so replayed, in the order they were made.
        uint64_t sequence = 0;
        // How many live handles still name this record: a record shared by several handles
        // (the sets of one allocation) stays while any of them lives.
        uint32_t liveRefs = 0;
        // A modification record (it follows every creation when saved).
        bool modification = false;
        // The parameters start with the packet's sequence number.
        bool carriesSequence = false;
        // How a replay destroys what the record recreates but the guest had destroyed: the
        // destroying command (0: none), the device and the pool it names (0: none).
        uint32_t freeOpcode = 0;
        uint64_t freeDevice = 0;
        uint64_t freePool = 0;
    };
    struct HandleReconstruction {
        std::vector<uint64_t> apiRefs;
        std::vector<uint64_t> childHandles;
    };
    struct HandleModification {
        std::vector<uint64_t> apiRefs;
        uint32_t order = 0;
    };

    VkReconstruction() = default;
    ~VkReconstruction();
    VkReconstruction(const VkReconstruction&) = delete;
    VkReconstruction& operator=(const VkReconstruction&) = delete;

    // An empty record (type tag 1), 0 when the table is full.
    uint64_t createApiInfo();
    void destroyApiInfo(uint64_t apiHandle);
    ApiInfo* getApiInfo(uint64_t apiHandle);
    // Keeps a copy of `bytes` as the record's parameters; the buffer only grows.
    void setApiTrace(uint64_t apiHandle, uint32_t opcode, const uint8_t* bytes, size_t count);

    // Handle arrays: a null array, or a count of 0, makes each of these do nothing.
    // Adds each handle with no records and no children; a live handle added again keeps its own,
    // one that takes the slot of another live handle replaces it.
    void addHandles(const uint64_t* handles, uint32_t count);
    // Records the handles under the parent when the parent is alive; else they have none.
    void addHandleDependency(const uint64_t* handles, uint32_t count, uint64_t parent);
    // Appends the record to every listed live handle's records.
    void forEachHandleAddApi(const uint64_t* handles, uint32_t count, uint64_t apiHandle);
    void setCreatedHandlesForApi(uint64_t apiHandle, const uint64_t* handles, uint32_t count);
    // Makes the record each handle's one modification, replacing any earlier one.
    void forEachHandleAddModifyApi(const uint64_t* handles, uint32_t count, uint64_t apiHandle);
    // Drops each handle's hold on its records (a record goes when no live handle names it)
    // and its modification.
    void forEachHandleDeleteApi(const uint64_t* handles, uint32_t count);
    // Removes the handles and, depth first, every handle recorded under them; a child whose
    // slot now holds another handle is not followed.
    void removeHandles(const uint64_t* handles, uint32_t count);

    // The records a save writes, in that order: the creating records that a live handle still
    // names, in recording order, then the modifications of live handles in recording order.
    std::vector<uint64_t> orderedSavedApis();
    // The handles a record created that are no longer alive: a replay recreates them with the
    // record and must destroy them right after it.
    std::vector<uint64_t> deadCreatedHandles(uint64_t apiHandle);

    // The two saved buffers: the created handles (u64, host order) and the packets.
    struct Saved {
        std::vector<uint8_t> handles;
        std::vector<uint8_t> packets;
    };
    // Called after each written record with the handles it created that are gone; appends
    // packets (opcode, length, parameters) that destroy them to `packets`.
    using DeadHandlePackets =
        std::function<void(const ApiInfo& record, const std::vector<uint64_t>& dead,
                           std::vector<uint8_t>& packets)>;
    Saved saveBuffers(const DeadHandlePackets& deadHandlePackets = {});
    // Writes the two buffers, each as a big-endian u32 length and its bytes.
    void save(tavoro::base::Stream* stream, const DeadHandlePackets& deadHandlePackets = {});

    // Reads and checks the two buffers of a save: each length within the stream's remaining
    // bytes (when the stream knows them) and kMaxSnapshotBufferBytes, the handle buffer a
    // multiple of 8, every packet at least 8 bytes and inside the buffer. On success returns
    // the combined buffer a snapshot-load decoder takes (L1 in host order, the handles, the
    // packets); on failure returns false with a line and leaves `combined` empty.
    static bool readSaved(tavoro::base::Stream* stream, std::vector<uint8_t>* combined);
    // The same checks on buffers already in memory.
    static bool checkSaved(const std::vector<uint8_t>& handles,
                           const std::vector<uint8_t>& packets);

    // Forgets every record, handle and modification (a load starts from here).
    void clear();

    size_t liveApiCount() const { return mApiTrace.liveCount(); }
    // The table that hands out the API records' handles (its live total and its slots).
    const GenerationalTable<ApiInfo>& apiRecords() const { return mApiTrace; }
    // Whether the handle is alive in the tree (exactly this value).
    bool hasHandle(uint64_t handle) { return mHandleReconstructions.getExact(handle) != nullptr; }
    // The handles recorded under a live handle (empty when it is not alive).
    std::vector<uint64_t> childrenOf(uint64_t handle);

    // A diagnostic dump of every record and handle to the standard error stream.
    void dump();

private:
    void releaseApiRef(uint64_t apiHandle);
    void removeOne(uint64_t handle);

    GenerationalTable<ApiInfo> mApiTrace;
    HandleIndexedTable<HandleReconstruction> mHandleReconstructions;
    HandleIndexedTable<HandleModification> mHandleModifications;
    uint64_t mNextSequence = 1;
};

namespace reconstruction_detail {
inline constexpr uint64_t kMaxApiSlots = uint64_t{1} << 32;
inline uint64_t slotOf(uint64_t handle) { return handle & 0xFFFFFFFFull; }
// Generations run 0 (a slot's first use), 1, ..., 0xFFFF, then 1 again: never 0 after a removal.
inline uint64_t nextGeneration(uint64_t generation) {
    const uint64_t next = generation + 1;
    return (next & 0xFFFF) == 0 ? 1 : next;
}
}  // namespace reconstruction_detail

// --- GenerationalTable ----------------------------------------------------------------------

template <typename T>
inline uint64_t GenerationalTable<T>::add(const T& item, uint16_t type) {
    if (type == 0 || mLive >= reconstruction_detail::kMaxApiSlots || mFirstFree + 1 > reconstruction_detail::kMaxApiSlots) return 0;
    if (mFirstFree >= mSlots.size()) {
        const uint64_t grown = std::min<uint64_t>(2 * (mFirstFree + 1), reconstruction_detail::kMaxApiSlots);
        const size_t old = mSlots.size();
        mSlots.resize(grown);
        for (size_t i = old; i < mSlots.size(); ++i) {
            mSlots[i].handle = i | (uint64_t{type} << 48);
            mSlots[i].nextFree = i + 1;
        }
    }
    const uint64_t index = mFirstFree;
    Slot& s = mSlots[index];
    s.item = item;
    s.live = true;
    s.handle = index | (s.generation << 32) | (uint64_t{type} << 48);
    mFirstFree = s.nextFree;
    ++mLive;
    return s.handle;
}

template <typename T>
inline T* GenerationalTable<T>::get(uint64_t handle) {
    return const_cast<T*>(static_cast<const GenerationalTable*>(this)->get(handle));
}

template <typename T>
inline const T* GenerationalTable<T>::get(uint64_t handle) const {
    const uint64_t index = reconstruction_detail::slotOf(handle);
    if (index >= mSlots.size()) return nullptr;
    const Slot& s = mSlots[index];
    if (!s.live || s.generation != ((handle >> 32) & 0xFFFF)) return nullptr;
    return &s.item;
}

template <typename T>
inline bool GenerationalTable<T>::remove(uint64_t handle) {
    if (!get(handle)) return false;
    const uint64_t index = reconstruction_detail::slotOf(handle);
    Slot& s = mSlots[index];
    s.item = T{};
    s.live = false;
    s.generation = reconstruction_detail::nextGeneration(s.generation);
    s.nextFree = mFirstFree;
    mFirstFree = index;
    --mLive;
    return true;
}

template <typename T>
inline void GenerationalTable<T>::clear() {
    for (size_t i = 0; i < mSlots.size(); ++i) {
        Slot& s = mSlots[i];
        s.handle = i | (uint64_t{1} << 48);
        s.nextFree = i + 1;
        s.generation = reconstruction_detail::nextGeneration(s.generation);
        s.live = false;
    }
    mFirstFree = 0;
    mLive = 0;
}

// --- HandleIndexedTable ---------------------------------------------------------------------

template <typename T>
inline void HandleIndexedTable<T>::add(uint64_t handle, const T& item) {
    Slot& s = mSlots[static_cast<uint32_t>(handle)];
    s.live = true;
    s.handle = handle;
    s.item = item;
}

template <typename T>
inline T* HandleIndexedTable<T>::get(uint64_t handle) {
    auto it = mSlots.find(static_cast<uint32_t>(handle));
    return it != mSlots.end() && it->second.live ? &it->second.item : nullptr;
}

template <typename T>
inline T* HandleIndexedTable<T>::getExact(uint64_t handle) {
    auto it = mSlots.find(static_cast<uint32_t>(handle));
    if (it == mSlots.end() || !it->second.live || it->second.handle != handle) return nullptr;
    return &it->second.item;
}

template <typename T>
inline bool HandleIndexedTable<T>::markRemoved(uint64_t handle) {
    auto it = mSlots.find(static_cast<uint32_t>(handle));
    if (it == mSlots.end() || !it->second.live || it->second.handle != handle) return false;
    // Slots hold nothing once removed: a removed handle's lists go with it.
    mSlots.erase(it);
    return true;
}

}  // namespace zandle_vk
