#pragma once

// Buffers a guest pipe driver placed in guest physical memory for direct access: the pipe each
// belongs to, its guest range and, once needed, the host address where that memory is visible.
// Mapping guest memory into the host is left to a subclass that the embedding host installs.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/Stream.h"

namespace tavoro {

class DmaMap {
public:
    struct Buffer {
        void* pipe = nullptr;  // the hardware pipe
        uint64_t guestAddress = 0;
        uint64_t size = 0;
        std::optional<void*> hostAddress;
    };

    virtual ~DmaMap() = default;

    void addBuffer(void* pipe, uint64_t guestAddress, uint64_t size);
    void removeBuffer(uint64_t guestAddress);
    // The buffer's host address, mapped on demand; null, with an error line, for an address
    // without a buffer or a buffer the subclass could not map.
    void* getHostAddr(uint64_t guestAddress);
    // Unmaps every buffer; the next getHostAddr maps it again.
    void dropHostMappings();
    void clearAll();
    void* pipeForAddress(uint64_t guestAddress);

    void save(tavoro::base::Stream* stream) const;
    // False, with the map left empty, when the saved records are cut short.
    bool load(tavoro::base::Stream* stream);

    // The process-wide map; set returns the one installed before.
    static DmaMap* set(DmaMap* map);
    static DmaMap* get();

protected:
    virtual void mapBufferLocked(Buffer& buffer);
    virtual void unmapBufferLocked(Buffer& buffer);
    virtual void* mapGuestMemory(uint64_t guestAddress, uint64_t size) = 0;
    virtual void unmapHostMemory(void* hostAddress, uint64_t size) = 0;

private:
    std::unordered_map<uint64_t, Buffer> mBuffers;
    mutable std::shared_mutex mLock;
};

// The DMA operations, each on the installed map; without one, lookups answer the address-space
// device's pointer or null and the others do nothing.
struct DmaMapOps {
    void (*dmaAddBuffer)(void* pipe, uint64_t guestAddress, uint64_t size);
    void (*dmaRemoveBuffer)(uint64_t guestAddress);
    void* (*dmaGetHostAddr)(uint64_t guestAddress);
    void (*dmaInvalidateHostMappings)();
    void (*dmaUnlock)(uint64_t guestAddress);
    void (*dmaResetHostMappings)();
    void (*dmaSave)(tavoro::base::Stream* stream);
    // False when the saved records cannot be restored (or no map is installed).
    bool (*dmaLoad)(tavoro::base::Stream* stream);
};

const DmaMapOps* dmaMapOps();

}  // namespace tavoro
