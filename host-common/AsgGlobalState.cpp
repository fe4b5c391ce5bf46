#include "host-common/AsgGlobalState.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "host-common/AsgSettings.h"
#include "host-common/CheckedStreamReader.h"

namespace tavoro::emulation::asg {

using tavoro::base::AutoLock;
using tavoro::base::CheckedStreamReader;
using tavoro::base::Stream;
using tavoro::base::SubAllocator;

namespace {

char* allocatePages(uint64_t size) {
    void* memory = nullptr;
    if (size == 0 || posix_memalign(&memory, AsgGlobalState::kPageSize, size) != 0) {
        return nullptr;
    }
    return static_cast<char*>(memory);
}

const AddressSpaceHardwareFunctions* hardwareFuncs(const address_space_device_control_ops* ops) {
    return ops && ops->addressSpaceHardwareFuncs ? ops->addressSpaceHardwareFuncs() : nullptr;
}

}  // namespace

AsgGlobalState::AsgGlobalState() : mPerContextBufferSize(getAsgSettings().perContextBufferSize) {}

AsgGlobalState* AsgGlobalState::get() {
    static AsgGlobalState* state = new AsgGlobalState();
    return state;
}

void AsgGlobalState::setControlOps(const address_space_device_control_ops* ops) {
    AutoLock lock(mLock);
    if (mControlOpsSet) {
        return;
    }
    mControlOps = ops;
    mControlOpsSet = true;
}

const address_space_device_control_ops* AsgGlobalState::controlOps() {
    AutoLock lock(mLock);
    return mControlOps;
}

void AsgGlobalState::installConsumerHooks(const AsgConsumerHooks& hooks) {
    AutoLock lock(mLock);
    mHooks = hooks;
}

AsgConsumerHooks AsgGlobalState::consumerHooks() {
    AutoLock lock(mLock);
    return mHooks;
}

std::vector<AsgBlock>& AsgGlobalState::blocks(AsgBlockKind kind) {
    switch (kind) {
        case AsgBlockKind::Ring:
            return mRingBlocks;
        case AsgBlockKind::Buffer:
            return mBufferBlocks;
        case AsgBlockKind::Combined:
            return mCombinedBlocks;
    }
    NIMBREL_FATAL_GENERIC() << "unknown address-space-graphics block list "
                            << static_cast<uint32_t>(kind);
}

AsgAllocation AsgGlobalState::newAllocation(AsgAllocationCreateInfo& info,
                                            std::vector<AsgBlock>& blocks) {
    AutoLock lock(mLock);
    AsgAllocation result;
    char* memory = nullptr;
    size_t index = 0;
    for (; index < blocks.size() && !memory; ++index) {
        AsgBlock& block = blocks[index];
        if (block.isEmpty && !fillBlockLocked(block, info)) {
            return result;
        }
        memory = static_cast<char*>(block.subAlloc->alloc(info.size));
        if (memory) break;
    }
    if (!memory) {
        blocks.emplace_back();
        index = blocks.size() - 1;
        if (!fillBlockLocked(blocks[index], info)) {
            return result;
        }
        memory = static_cast<char*>(blocks[index].subAlloc->alloc(info.size));
        if (!memory) {
            ERR("Address-space graphics: a new block holds no %" PRIu64 "-byte piece", info.size);
            destroyBlockLocked(blocks[index]);
            return result;
        }
    }
    const AsgBlock& block = blocks[index];
    result.buffer = memory;
    result.blockIndex = index;
    result.offsetIntoPhys = block.offsetIntoPhys + block.subAlloc->offsetOf(memory);
    result.size = info.size;
    result.usesVirtioGpuHostMemory = info.virtioGpu;
    result.hostMemoryId = info.hostMemoryId;
    return result;
}

void AsgGlobalState::deleteAllocation(const AsgAllocation& allocation,
                                      std::vector<AsgBlock>& blocks) {
    if (!allocation.buffer) {
        return;
    }
    AutoLock lock(mLock);
    if (allocation.blockIndex >= blocks.size()) {
        return;
    }
    AsgBlock& block = blocks[allocation.blockIndex];
    if (block.isEmpty) {
        return;
    }
    const uint64_t offset = static_cast<uint64_t>(allocation.buffer - block.buffer);
    std::erase(block.loadClaims, offset);
    if (block.usesVirtioGpuHostMemory) {
        destroyBlockLocked(block);
        return;
    }
    block.subAlloc->free(allocation.buffer);
    if (block.subAlloc->isEmpty()) {
        destroyBlockLocked(block);
    }
}

bool AsgGlobalState::fillBlock(AsgBlock& block, AsgAllocationCreateInfo& info) {
    AutoLock lock(mLock);
    return fillBlockLocked(block, info);
}

bool AsgGlobalState::fillBlockLocked(AsgBlock& block, AsgAllocationCreateInfo& info) {
    if (info.virtioGpu && info.dedicated) {
        char* memory = static_cast<char*>(info.externalAddr);
        const bool external = memory != nullptr;
        if (!external) {
            if (info.size > kMaxDedicatedSize || !(memory = allocatePages(info.size))) {
                ERR("Address-space graphics: no memory for a dedicated block of %" PRIu64
                    " bytes",
                    info.size);
                return false;
            }
            if (!mControlOps || !mControlOps->addressSpaceAddHostMemory) {
                ERR("Address-space graphics: no control table to register host memory");
                std::free(memory);
                return false;
            }
            const AddressSpaceHostMemoryEntry entry{memory, info.size, info.registerFixed,
                                                    info.hostMemoryId, 1};
            const uint64_t id = mControlOps->addressSpaceAddHostMemory(&entry);
            if (id == 0) {
                ERR("Address-space graphics: host memory of %" PRIu64 " bytes not registered",
                    info.size);
                std::free(memory);
                return false;
            }
            info.hostMemoryId = id;
        }
        block.buffer = memory;
        block.subAlloc = std::make_unique<SubAllocator>(memory, info.size, kPageSize);
        block.offsetIntoPhys = 0;
        block.isEmpty = false;
        block.usesVirtioGpuHostMemory = true;
        block.dedicatedSize = info.size;
        block.dedicated = true;
        block.hostMemoryId = info.hostMemoryId;
        block.external = external;
        return true;
    }
    if (info.virtioGpu || info.dedicated) {
        ERR("Address-space graphics: unsupported block request");
        return false;
    }

    const AddressSpaceHardwareFunctions* hw = hardwareFuncs(mControlOps);
    if (!hw || !hw->allocSharedHostRegion || !hw->freeSharedHostRegion || !hw->getPhysAddrStart ||
        !mControlOps->addressSpaceMapMemory) {
        ERR("Address-space graphics: the monitor gives no shared host region");
        return false;
    }
    uint64_t offset = block.offsetIntoPhys;
    const int claimed = info.fromLoad
                            ? (hw->allocSharedHostRegionFixed
                                   ? hw->allocSharedHostRegionFixed(kClassicBlockSize, offset)
                                   : -1)
                            : hw->allocSharedHostRegion(kClassicBlockSize, &offset);
    if (claimed != 0) {
        ERR("Address-space graphics: the monitor refused a %" PRIu64
            "-byte piece of the shared host region",
            kClassicBlockSize);
        return false;
    }
    char* memory = allocatePages(kClassicBlockSize);
    if (!memory) {
        ERR("Address-space graphics: no memory for a %" PRIu64 "-byte block", kClassicBlockSize);
        hw->freeSharedHostRegion(offset);
        return false;
    }
    if (mControlOps->addressSpaceMapMemory(hw->getPhysAddrStart() + offset, memory,
                                           kClassicBlockSize) == 0) {
        ERR("Address-space graphics: mapping a block at region offset 0x%" PRIx64 " failed",
            offset);
        std::free(memory);
        hw->freeSharedHostRegion(offset);
        return false;
    }
    block.buffer = memory;
    block.subAlloc = std::make_unique<SubAllocator>(memory, kClassicBlockSize, kPageSize);
    block.offsetIntoPhys = offset;
    block.isEmpty = false;
    block.usesVirtioGpuHostMemory = false;
    block.dedicatedSize = 0;
    block.dedicated = false;
    block.external = false;
    return true;
}

void AsgGlobalState::destroyBlock(AsgBlock& block) {
    AutoLock lock(mLock);
    destroyBlockLocked(block);
}

void AsgGlobalState::destroyBlockLocked(AsgBlock& block) {
    if (block.isEmpty) {
        return;
    }
    if (block.dedicated && !block.external) {
        if (mControlOps && mControlOps->addressSpaceRemoveHostMemory) {
            mControlOps->addressSpaceRemoveHostMemory(block.hostMemoryId);
        }
    } else if (!block.dedicated && !block.external) {
        const AddressSpaceHardwareFunctions* hw = hardwareFuncs(mControlOps);
        if (hw && mControlOps->addressSpaceUnmapMemory) {
            mControlOps->addressSpaceUnmapMemory(hw->getPhysAddrStart() + block.offsetIntoPhys,
                                                 block.buffer, kClassicBlockSize);
        }
        if (hw && hw->freeSharedHostRegion) {
            hw->freeSharedHostRegion(block.offsetIntoPhys);
        }
    }
    block.subAlloc.reset();
    block.loadClaims.clear();
    if (!block.external) {
        std::free(block.buffer);
    }
    block.buffer = nullptr;
    block.isEmpty = true;
}

void AsgGlobalState::clear() {
    for (auto* list : {&mRingBlocks, &mBufferBlocks, &mCombinedBlocks}) {
        for (AsgBlock& block : *list) {
            destroyBlockLocked(block);
        }
        list->clear();
    }
}

void AsgGlobalState::save(Stream* stream) {
    stream->writeBe64(mRingBlocks.size());
    stream->writeBe64(mBufferBlocks.size());
    stream->writeBe64(mCombinedBlocks.size());
    for (auto* list : {&mRingBlocks, &mBufferBlocks, &mCombinedBlocks}) {
        for (const AsgBlock& block : *list) {
            if (block.isEmpty) {
                stream->writeBe32(0);
                continue;
            }
            stream->writeBe32(1);
            stream->writeBe64(block.offsetIntoPhys);
            stream->writeBe32(block.usesVirtioGpuHostMemory ? 1 : 0);
            stream->writeBe64(block.dedicatedSize);
            stream->writeBe32(block.dedicated ? 1 : 0);
            stream->writeBe64(block.hostMemoryId);
            block.subAlloc->save(stream);
            const uint64_t size = blockSize(block);
            stream->writeBe64(size);
            stream->write(block.buffer, size);
        }
    }
}

bool AsgGlobalState::loadBlock(Stream* stream, AsgBlock& block) {
    CheckedStreamReader in(stream);
    const uint32_t present = in.be32();
    if (in.ok() && present == 0) {
        return true;
    }
    const uint64_t offset = in.be64();
    AsgAllocationCreateInfo info;
    info.virtioGpu = in.be32() != 0;
    info.size = in.be64();
    info.dedicated = in.be32() != 0;
    info.hostMemoryId = in.be64();
    info.registerFixed = true;
    info.fromLoad = true;
    if (!in.ok()) {
        ERR("Address-space graphics load: a block record is cut short");
        return false;
    }
    // A dedicated block comes back under its host-memory id: 0 is no id, and no two blocks share
    // one.
    bool idTaken = false;
    for (const auto* list : {&mRingBlocks, &mBufferBlocks, &mCombinedBlocks}) {
        for (const AsgBlock& other : *list) {
            idTaken |= !other.isEmpty && other.dedicated && other.hostMemoryId == info.hostMemoryId;
        }
    }
    if (info.virtioGpu != info.dedicated ||
        (info.dedicated && (info.size == 0 || info.size > kMaxDedicatedSize ||
                            info.size % kPageSize != 0 || info.hostMemoryId == 0 || idTaken))) {
        ERR("Address-space graphics load: a block of %" PRIu64
            " bytes (virtio-gpu %d, dedicated %d, host-memory id %" PRIu64 ") cannot be restored",
            info.size, info.virtioGpu ? 1 : 0, info.dedicated ? 1 : 0, info.hostMemoryId);
        return false;
    }
    const uint64_t size = info.dedicated ? info.size : kClassicBlockSize;

    // The bookkeeping and the contents come before any memory or region piece is taken, so a
    // block the stream does not carry costs nothing.
    auto subAlloc = std::make_unique<SubAllocator>(nullptr, size, kPageSize);
    if (!subAlloc->load(stream)) {
        ERR("Address-space graphics load: the bookkeeping of a %" PRIu64
            "-byte block cannot be restored",
            size);
        return false;
    }
    // A classic block may store fewer bytes than it holds (the rest is zeros): its memory is a
    // piece of the monitor's shared region, which bounds what a snapshot can claim. A dedicated
    // block gets memory of its own, up to 4 GiB each, so it must carry all of its contents:
    // otherwise a few bytes of snapshot would claim gigabytes.
    const uint64_t stored = in.be64();
    if (!in.ok() || (info.dedicated && stored < size)) {
        ERR("Address-space graphics load: a %" PRIu64 "-byte block stores %" PRIu64
            " bytes of contents",
            size, in.ok() ? stored : 0);
        return false;
    }
    const uint64_t carried = std::min(stored, size);
    std::vector<std::unique_ptr<char[]>> pieces;
    for (uint64_t done = 0; done < carried; done += tavoro::base::kStreamLoadChunk) {
        const size_t piece = static_cast<size_t>(
            std::min<uint64_t>(carried - done, tavoro::base::kStreamLoadChunk));
        pieces.push_back(std::make_unique<char[]>(piece));
        if (!in.bytes(pieces.back().get(), piece)) {
            ERR("Address-space graphics load: block contents cut short after %" PRIu64
                " of %" PRIu64 " bytes",
                done, carried);
            return false;
        }
    }
    // What does not fit the block is skipped, in pieces.
    char scratch[4096];
    for (uint64_t left = stored - carried; left > 0;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, sizeof(scratch)));
        if (!in.bytes(scratch, piece)) {
            ERR("Address-space graphics load: block contents cut short");
            return false;
        }
        left -= piece;
    }

    block.offsetIntoPhys = offset;
    if (!fillBlockLocked(block, info)) {
        return false;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        const uint64_t at = uint64_t(i) * tavoro::base::kStreamLoadChunk;
        std::memcpy(block.buffer + at, pieces[i].get(),
                    static_cast<size_t>(std::min<uint64_t>(carried - at,
                                                           tavoro::base::kStreamLoadChunk)));
        pieces[i].reset();
    }
    std::memset(block.buffer + carried, 0, static_cast<size_t>(size - carried));
    subAlloc->rebaseAfterLoad(block.buffer);
    block.subAlloc = std::move(subAlloc);
    return true;
}

bool AsgGlobalState::load(Stream* stream) {
    clear();
    AsgConsumerHooks hooks = consumerHooks();
    if (hooks.reloadReset) {
        hooks.reloadReset();
    }
    CheckedStreamReader in(stream);
    uint64_t counts[3];
    for (uint64_t& count : counts) {
        count = in.be64();
    }
    for (uint64_t count : counts) {
        if (!in.ok() || count > kMaxBlocksPerList) {
            ERR("Address-space graphics load: %" PRIu64 " blocks in one list (at most %" PRIu64
                ")%s",
                count, kMaxBlocksPerList, in.ok() ? "" : ", cut short");
            return false;
        }
    }
    // Slots are added as their records arrive, never sized from the counts.
    std::vector<AsgBlock>* lists[3] = {&mRingBlocks, &mBufferBlocks, &mCombinedBlocks};
    for (int i = 0; i < 3; ++i) {
        for (uint64_t slot = 0; slot < counts[i]; ++slot) {
            lists[i]->emplace_back();
            if (!loadBlock(stream, lists[i]->back())) {
                clear();
                return false;
            }
        }
    }
    return true;
}

bool AsgGlobalState::fillAllocFromLoad(AsgAllocation& allocation, AsgBlockKind kind) {
    if (static_cast<uint32_t>(kind) > 2) {
        NIMBREL_FATAL_GENERIC() << "unknown address-space-graphics block list "
                                << static_cast<uint32_t>(kind);
    }
    std::vector<AsgBlock>& list = blocks(kind);
    if (allocation.blockIndex >= list.size()) {
        return true;  // left unchanged
    }
    const AsgBlock& block = list[allocation.blockIndex];
    const uint64_t size = block.isEmpty ? 0 : blockSize(block);
    const uint64_t offset = allocation.offsetIntoPhys - block.offsetIntoPhys;
    if (block.isEmpty || allocation.offsetIntoPhys < block.offsetIntoPhys || offset > size ||
        allocation.size > size - offset || offset % kPageSize != 0) {
        ERR("Address-space graphics load: allocation {offset 0x%" PRIx64 ", %" PRIu64
            " bytes} lies outside block %" PRIu64,
            allocation.offsetIntoPhys, allocation.size, allocation.blockIndex);
        allocation.buffer = nullptr;
        return false;
    }
    // A dedicated block is freed whole with its one allocation; a piece of a classic block must
    // be one the saved bookkeeping holds as allocated, at least as large as the allocation.
    const bool claimed =
        block.usesVirtioGpuHostMemory
            ? !block.loadClaims.empty()
            : std::find(block.loadClaims.begin(), block.loadClaims.end(), offset) !=
                  block.loadClaims.end();
    if (claimed || (!block.usesVirtioGpuHostMemory &&
                    block.subAlloc->allocatedSizeAt(offset) < std::max<uint64_t>(allocation.size, 1))) {
        ERR("Address-space graphics load: allocation {offset 0x%" PRIx64 ", %" PRIu64
            " bytes} of block %" PRIu64 " is %s",
            allocation.offsetIntoPhys, allocation.size, allocation.blockIndex,
            claimed ? "already another context's" : "not an allocated piece");
        allocation.buffer = nullptr;
        return false;
    }
    list[allocation.blockIndex].loadClaims.push_back(offset);
    allocation.buffer = block.buffer + offset;
    allocation.usesVirtioGpuHostMemory = block.usesVirtioGpuHostMemory;
    allocation.hostMemoryId = block.hostMemoryId;
    return true;
}

void AsgGlobalState::dropLoadClaim(const AsgAllocation& allocation, AsgBlockKind kind) {
    std::vector<AsgBlock>& list = blocks(kind);
    if (!allocation.buffer || allocation.isView || allocation.blockIndex >= list.size()) return;
    AsgBlock& block = list[allocation.blockIndex];
    if (block.isEmpty) return;
    std::erase(block.loadClaims, static_cast<uint64_t>(allocation.buffer - block.buffer));
}

void asgSetControlOps(const address_space_device_control_ops* ops) {
    AsgGlobalState::get()->setControlOps(ops);
}

void asgInstallConsumerHooks(const AsgConsumerHooks& hooks) {
    AsgGlobalState::get()->installConsumerHooks(hooks);
}

void asgClearAll() { AsgGlobalState::get()->clear(); }

void asgSaveAllocation(Stream* stream, const AsgAllocation& allocation) {
    stream->writeBe64(allocation.blockIndex);
    stream->writeBe64(allocation.offsetIntoPhys);
    stream->writeBe64(allocation.size);
    stream->writeBe32(allocation.isView ? 1 : 0);
}

bool asgLoadAllocation(Stream* stream, AsgAllocation& allocation, AsgBlockKind kind) {
    allocation = AsgAllocation();
    CheckedStreamReader in(stream);
    allocation.blockIndex = in.be64();
    allocation.offsetIntoPhys = in.be64();
    allocation.size = in.be64();
    allocation.isView = in.be32() != 0;
    if (!in.ok()) {
        ERR("Address-space graphics load: an allocation record is cut short");
        allocation = AsgAllocation();
        return false;
    }
    if (allocation.isView) {
        return true;  // derived from the combined allocation by its owner
    }
    if (allocation.size == 0) {
        // An allocation the context never had: it must not come back as a piece of whatever
        // block another context holds at that index.
        allocation = AsgAllocation();
        return true;
    }
    return AsgGlobalState::get()->fillAllocFromLoad(allocation, kind);
}

void asgSaveRingConfig(Stream* stream, const asg_ring_config& config) {
    uint32_t words[7];
    static_assert(sizeof(words) == sizeof(config));
    std::memcpy(words, &config, sizeof(words));
    for (uint32_t word : words) stream->writeBe32(word);
}

bool asgLoadRingConfig(Stream* stream, asg_ring_config& config) {
    CheckedStreamReader in(stream);
    uint32_t words[7];
    for (uint32_t& word : words) word = in.be32();
    if (!in.ok()) {
        ERR("Address-space graphics load: the ring configuration is cut short");
        return false;
    }
    std::memcpy(&config, words, sizeof(words));
    return true;
}

}  // namespace tavoro::emulation::asg
