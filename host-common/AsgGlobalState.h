#pragma once

// The process-wide state every address-space-graphics context takes its shared memory from: three
// lists of blocks (ring storages, transfer buffers, the combined blocks of virtio-gpu contexts),
// each carved up by a sub-allocator; the device's control table; and the renderer's consumer
// hooks. Classic blocks are 16 MiB pieces of the monitor's shared host region mapped into guest
// physical memory; virtio-gpu blocks are dedicated, either the caller's memory or host memory
// registered under a host-memory id.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Lock.h"
#include "base/Stream.h"
#include "host-common/AddressSpaceGraphicsTypes.h"
#include "host-common/AddressSpaceService.h"
#include "host-common/SubAllocator.h"

namespace tavoro::emulation::asg {

using ConsumerHandle = void*;

struct AsgConsumerHooks {
    std::function<ConsumerHandle(asg_context, tavoro::base::Stream*, ConsumerCallbacks, uint32_t,
                                 uint32_t, std::optional<std::string>)>
        create;
    std::function<void(ConsumerHandle)> destroy;
    std::function<void(ConsumerHandle)> preSave;
    std::function<void()> globalPreSave;
    std::function<void(ConsumerHandle, tavoro::base::Stream*)> save;
    std::function<void()> globalPostSave;
    std::function<void(ConsumerHandle)> postSave;
    std::function<void(ConsumerHandle)> postLoad;
    std::function<void()> reloadReset;
};

struct AsgBlock {
    char* buffer = nullptr;
    std::unique_ptr<tavoro::base::SubAllocator> subAlloc;
    uint64_t offsetIntoPhys = 0;  // offset in the shared region; 0 for dedicated blocks
    bool isEmpty = true;
    bool usesVirtioGpuHostMemory = false;
    uint64_t dedicatedSize = 0;
    bool dedicated = false;
    uint64_t hostMemoryId = 0;
    bool external = false;
    // Offsets in the block that contexts loaded from a snapshot hold: each allocated piece
    // belongs to one context, so a snapshot cannot hand one piece (or a dedicated block) to two
    // contexts, whose first tear-down would free it under the other.
    std::vector<uint64_t> loadClaims;
};

struct AsgAllocationCreateInfo {
    bool virtioGpu = false;
    bool dedicated = false;
    bool registerFixed = false;
    bool fromLoad = false;
    uint64_t size = 0;
    uint64_t hostMemoryId = 0;  // the fixed id to register with; on return the registered id
    void* externalAddr = nullptr;
};

struct AsgAllocation {
    char* buffer = nullptr;  // null when there is none (also after a failure)
    uint64_t blockIndex = 0;
    uint64_t offsetIntoPhys = 0;
    uint64_t size = 0;
    bool usesVirtioGpuHostMemory = false;
    uint64_t hostMemoryId = 0;
    bool isView = false;
};

enum class AsgBlockKind : uint32_t { Ring = 0, Buffer = 1, Combined = 2 };

class AsgGlobalState {
public:
    static constexpr uint64_t kClassicBlockSize = 16777216;
    static constexpr uint64_t kPageSize = 4096;
    // Caps on what a snapshot may claim.
    static constexpr uint64_t kMaxBlocksPerList = 4096;
    static constexpr uint64_t kMaxDedicatedSize = uint64_t(1) << 32;

    static AsgGlobalState* get();

    void setControlOps(const address_space_device_control_ops* ops);
    const address_space_device_control_ops* controlOps();
    void installConsumerHooks(const AsgConsumerHooks& hooks);
    AsgConsumerHooks consumerHooks();
    uint32_t perContextBufferSize() const { return mPerContextBufferSize; }

    // An allocation with a null buffer, and an error line, when no block could give memory.
    AsgAllocation newAllocation(AsgAllocationCreateInfo& info, std::vector<AsgBlock>& blocks);
    void deleteAllocation(const AsgAllocation& allocation, std::vector<AsgBlock>& blocks);
    // False, with an error line and the block left empty, when memory or a monitor call failed.
    bool fillBlock(AsgBlock& block, AsgAllocationCreateInfo& info);
    void destroyBlock(AsgBlock& block);
    void clear();

    void save(tavoro::base::Stream* stream);
    // False, with an error line and no block left, when the saved blocks are corrupt, cut short
    // or cannot be restored. A block takes memory and its region piece only once its contents
    // have arrived, so the memory a load costs follows the bytes the stream holds.
    bool load(tavoro::base::Stream* stream);
    // Points a restored allocation into its block. False, leaving the buffer null, when the
    // allocation does not lie inside the block it names or does not start on a page.
    bool fillAllocFromLoad(AsgAllocation& allocation, AsgBlockKind kind);
    // Gives back the claim fillAllocFromLoad took, for a context whose load failed after it.
    void dropLoadClaim(const AsgAllocation& allocation, AsgBlockKind kind);

    std::vector<AsgBlock>& blocks(AsgBlockKind kind);

private:
    AsgGlobalState();
    static uint64_t blockSize(const AsgBlock& block) {
        return block.dedicated ? block.dedicatedSize : kClassicBlockSize;
    }
    bool fillBlockLocked(AsgBlock& block, AsgAllocationCreateInfo& info);
    void destroyBlockLocked(AsgBlock& block);
    bool loadBlock(tavoro::base::Stream* stream, AsgBlock& block);

    tavoro::base::Lock mLock;
    const uint32_t mPerContextBufferSize;
    bool mControlOpsSet = false;
    const address_space_device_control_ops* mControlOps = nullptr;
    AsgConsumerHooks mHooks;
    std::vector<AsgBlock> mRingBlocks;
    std::vector<AsgBlock> mBufferBlocks;
    std::vector<AsgBlock> mCombinedBlocks;
};

void asgSetControlOps(const address_space_device_control_ops* ops);
void asgInstallConsumerHooks(const AsgConsumerHooks& hooks);
void asgClearAll();

void asgSaveAllocation(tavoro::base::Stream* stream, const AsgAllocation& allocation);
// Reads the 28-byte form; an allocation that is not a view is then pointed into its block.
// False, with an error line, when the record is cut short or lies outside its block.
bool asgLoadAllocation(tavoro::base::Stream* stream, AsgAllocation& allocation, AsgBlockKind kind);
void asgSaveRingConfig(tavoro::base::Stream* stream, const asg_ring_config& config);
// False, with an error line and `config` unchanged, when the stream ends first.
bool asgLoadRingConfig(tavoro::base::Stream* stream, asg_ring_config& config);

}  // namespace tavoro::emulation::asg
