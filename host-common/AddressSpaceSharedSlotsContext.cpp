#include "host-common/AddressSpaceSharedSlotsContext.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "base/Log.h"
#include "host-common/AddressSpaceSettings.h"
#include "host-common/CheckedStreamReader.h"
#include "host-common/HostMemoryContents.h"

namespace tavoro::emulation {

// The blocks of every shared-slot context, and the lock over them and over every context's slot
// table. It lives as long as the process: blocks still held at exit go with the process rather
// than calling a monitor that may already be gone.
class SharedSlotsGlobalState {
public:
    static SharedSlotsGlobalState& get() {
        static auto* state = new SharedSlotsGlobalState;
        return *state;
    }

    // Destroys the empty blocks beyond the first `keep`, in address order.
    void collectEmptyBlocksLocked(int keep) {
        for (auto it = blocks.begin(); it != blocks.end();) {
            if (it->second.isEmpty() && keep-- <= 0) {
                it = blocks.erase(it);
            } else {
                ++it;
            }
        }
    }

    bool loadBlockLocked(tavoro::base::CheckedStreamReader& in,
                         const address_space_device_control_ops* ops,
                         const AddressSpaceHardwareFunctions* hw);

    std::mutex lock;
    std::map<uint64_t, SharedSlotsBlock> blocks;
};

namespace {

uint64_t regionStart(const AddressSpaceHardwareFunctions* hw) {
    return hw && hw->getPhysAddrStart ? hw->getPhysAddrStart() : 0;
}

uint32_t largestBlockSize() {
    return std::max(getAddressSpaceSettings().sharedSlotLimit,
                    AddressSpaceSharedSlotsHostMemoryAllocatorContext::kMinBlockSize);
}

}  // namespace

SharedSlotsBlock& SharedSlotsBlock::operator=(SharedSlotsBlock&& other) noexcept {
    if (this != &other) {
        destroy();
        mOps = other.mOps;
        mHw = other.mHw;
        mGuestAddress = std::exchange(other.mGuestAddress, 0);
        mSavedGuestAddress = std::exchange(other.mSavedGuestAddress, 0);
        mMemory = std::exchange(other.mMemory, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mFreeRanges = std::move(other.mFreeRanges);
        other.mFreeRanges.clear();
    }
    return *this;
}

SharedSlotsBlock SharedSlotsBlock::create(const address_space_device_control_ops* ops,
                                          const AddressSpaceHardwareFunctions* hw,
                                          uint32_t size) {
    SharedSlotsBlock block;
    block.mOps = ops;
    block.mHw = hw;
    block.mSize = size;
    block.mMemory = allocateHostPages(size);
    uint64_t offset = 0;
    if (!hw || !hw->allocSharedHostRegion || hw->allocSharedHostRegion(size, &offset) != 0) {
        ERR("Shared slots: the shared host region has no room for a block of %u bytes", size);
        block.destroy();
        return block;
    }
    block.mGuestAddress = regionStart(hw) + offset;
    if (!ops->addressSpaceMapMemory(block.mGuestAddress, block.mMemory, size)) {
        ERR("Shared slots: a block of %u bytes cannot be mapped at 0x%" PRIx64, size,
            block.mGuestAddress);
        // The mapping there is someone else's: only the region piece goes back.
        if (hw->freeSharedHostRegion) hw->freeSharedHostRegion(offset);
        block.mGuestAddress = 0;
        block.destroy();
        return block;
    }
    block.mFreeRanges.insert({0, size});
    return block;
}

void SharedSlotsBlock::destroy() {
    if (mGuestAddress) {
        if (mOps && mOps->addressSpaceUnmapMemory) {
            mOps->addressSpaceUnmapMemory(mGuestAddress, mMemory, mSize);
        }
        const uint64_t start = regionStart(mHw);
        if (mHw && mHw->freeSharedHostRegion && mGuestAddress >= start) {
            mHw->freeSharedHostRegion(mGuestAddress - start);
        }
    }
    freeHostPages(mMemory);
    mMemory = nullptr;
    mGuestAddress = 0;
    mFreeRanges.clear();
}

uint64_t SharedSlotsBlock::takeSlot(uint32_t size) {
    auto chosen = mFreeRanges.end();
    for (auto it = mFreeRanges.begin(); it != mFreeRanges.end(); ++it) {
        if (it->size < size) continue;
        chosen = it;
        if (it->size == size) break;
    }
    if (chosen == mFreeRanges.end()) return 0;
    const uint32_t offset = chosen->offset;
    if (chosen->size == size) {
        mFreeRanges.erase(chosen);
    } else {
        // The remainder stays between the same neighbours, so it keeps its place in the set.
        chosen->offset += size;
        chosen->size -= size;
    }
    return mGuestAddress + offset;
}

void SharedSlotsBlock::giveBack(uint64_t gpa, uint32_t size) {
    const uint32_t offset = static_cast<uint32_t>(gpa - mGuestAddress);
    auto after = mFreeRanges.lower_bound(FreeRange{offset, 0});
    if (after != mFreeRanges.end() && after->offset == offset) return;  // already free
    const bool joinsAfter =
        after != mFreeRanges.end() && uint64_t(offset) + size == after->offset;
    if (after != mFreeRanges.begin()) {
        auto before = std::prev(after);
        if (uint64_t(before->offset) + before->size == offset) {
            before->size += size;
            if (joinsAfter) {
                before->size += after->size;
                mFreeRanges.erase(after);
            }
            return;
        }
    }
    if (joinsAfter) {
        after->offset = offset;  // still after the range before it
        after->size += size;
        return;
    }
    mFreeRanges.insert(FreeRange{offset, size});
}

bool SharedSlotsBlock::isEmpty() const {
    return mFreeRanges.size() == 1 && mFreeRanges.begin()->offset == 0 &&
           mFreeRanges.begin()->size == mSize;
}

using Context = AddressSpaceSharedSlotsHostMemoryAllocatorContext;

Context::AddressSpaceSharedSlotsHostMemoryAllocatorContext(
    const address_space_device_control_ops* ops, const AddressSpaceHardwareFunctions* hw)
    : mOps(ops), mHw(hw) {}

Context::~AddressSpaceSharedSlotsHostMemoryAllocatorContext() { releaseAllSlots(); }

void Context::handlePing(AddressSpaceDevicePingInfo* info) {
    bool ok = false;
    switch (static_cast<uint32_t>(info->metadata)) {
        case Allocate:
            ok = allocate(info);
            break;
        case Release:
            ok = releaseSlot(info->phys_addr);
            break;
        case Probe:
            ok = true;
            break;
        default:
            break;
    }
    info->metadata = ok ? 0 : kAddressSpacePingFailed;
}

bool Context::allocate(AddressSpaceDevicePingInfo* info) {
    const uint64_t asked = static_cast<uint32_t>(info->size);
    const uint64_t rounded = (asked + kHostPageSize - 1) & ~(kHostPageSize - 1);
    if (rounded == 0 || rounded > getAddressSpaceSettings().sharedSlotLimit) {
        ERR("Shared slots: a slot of %" PRIu64 " bytes is refused", asked);
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(rounded);
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    SharedSlotsBlock* block = nullptr;
    uint64_t gpa = 0;
    for (auto& [address, candidate] : state.blocks) {
        if ((gpa = candidate.takeSlot(size)) != 0) {
            block = &candidate;
            break;
        }
    }
    if (!block) {
        SharedSlotsBlock fresh =
            SharedSlotsBlock::create(mOps, mHw, std::max(size, kMinBlockSize));
        if (!fresh.placed() || (gpa = fresh.takeSlot(size)) == 0) {
            return false;
        }
        const uint64_t address = fresh.guestAddress();
        block = &state.blocks.emplace(address, std::move(fresh)).first->second;
    }
    if (mSpareSlot) {
        mSpareSlot.key() = gpa;
        mSpareSlot.mapped() = Slot{size, block};
        mSlots.insert(std::move(mSpareSlot));
    } else {
        mSlots.emplace(gpa, Slot{size, block});
    }
    const AddressSpaceHardwareFunctions* installed =
        mOps->addressSpaceHardwareFuncs ? mOps->addressSpaceHardwareFuncs() : mHw;
    info->phys_addr = gpa - regionStart(installed);
    info->size = size;
    return true;
}

bool Context::releaseSlot(uint64_t gpa) {
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    auto it = mSlots.find(gpa);
    if (it == mSlots.end()) return false;
    SharedSlotsBlock* block = it->second.block;
    block->giveBack(gpa, it->second.size);
    mSpareSlot = mSlots.extract(it);  // reused by the next allocate
    if (block->isEmpty()) {
        state.collectEmptyBlocksLocked(1);
    }
    return true;
}

void Context::releaseAllSlots() {
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    for (const auto& [gpa, slot] : mSlots) {
        slot.block->giveBack(gpa, slot.size);
    }
    mSlots.clear();
}

void Context::save(tavoro::base::Stream* stream) const {
    std::lock_guard<std::mutex> lock(SharedSlotsGlobalState::get().lock);
    stream->writeBe32(static_cast<uint32_t>(mSlots.size()));
    for (const auto& [gpa, slot] : mSlots) {
        stream->writeBe64(gpa);
        stream->writeBe32(slot.size);
    }
}

bool Context::load(tavoro::base::Stream* stream) {
    releaseAllSlots();
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    tavoro::base::CheckedStreamReader in(stream);
    const uint32_t count = in.be32();
    for (uint32_t i = 0; in.ok() && i < count; ++i) {
        const uint64_t saved = in.be64();
        const uint32_t size = in.be32();
        if (!in.ok()) break;
        SharedSlotsBlock* block = nullptr;
        for (auto& [address, candidate] : state.blocks) {
            const uint64_t start = candidate.savedGuestAddress();
            if (saved >= start && saved - start < candidate.size()) block = &candidate;
        }
        if (saved == 0 || !block) continue;
        const uint64_t offset = saved - block->savedGuestAddress();
        const uint64_t gpa = block->guestAddress() + offset;
        if (size == 0 || size % kHostPageSize != 0 || offset % kHostPageSize != 0 ||
            size > block->size() - offset || mSlots.count(gpa)) {
            ERR("Shared slots load: a slot of %u bytes at 0x%" PRIx64 " cannot be restored", size,
                saved);
            return false;
        }
        mSlots[gpa] = Slot{size, block};
    }
    if (!in.ok()) {
        ERR("Shared slots load: the saved slots are cut short");
        return false;
    }
    return true;
}

void Context::saveSharedBlocks(tavoro::base::Stream* stream) {
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    stream->writeBe32(static_cast<uint32_t>(state.blocks.size()));
    for (const auto& [gpa, block] : state.blocks) {
        stream->writeBe64(gpa);
        stream->writeBe32(block.size());
        stream->write(block.memory(), block.size());
        stream->writeBe32(static_cast<uint32_t>(block.freeRanges().size()));
        for (const SharedSlotsBlock::FreeRange& range : block.freeRanges()) {
            stream->writeBe32(range.offset);
            stream->writeBe32(range.size);
        }
    }
}

bool SharedSlotsGlobalState::loadBlockLocked(tavoro::base::CheckedStreamReader& in,
                                             const address_space_device_control_ops* ops,
                                             const AddressSpaceHardwareFunctions* hw) {
    SharedSlotsBlock block;
    block.mOps = ops;
    block.mHw = hw;
    const uint64_t saved = in.be64();
    const uint32_t size = in.be32();
    if (!in.ok() || saved == 0 || size == 0 || size % kHostPageSize != 0 ||
        size > largestBlockSize() || saved > UINT64_MAX - size) {
        ERR("Shared slots load: a block of %u bytes at 0x%" PRIx64 " cannot be restored", size,
            saved);
        return false;
    }
    for (const auto& [address, other] : blocks) {
        if (saved < other.mSavedGuestAddress + other.mSize && other.mSavedGuestAddress < saved + size) {
            ERR("Shared slots load: saved blocks overlap at 0x%" PRIx64, saved);
            return false;
        }
    }
    block.mSize = size;
    block.mMemory = loadHostPages(in, size, size);
    if (!block.mMemory) {
        ERR("Shared slots load: the contents of a %u-byte block are cut short", size);
        return false;
    }
    // The block goes back to the piece it held, which the guest's slot addresses point into and
    // which no graphics block (restored after it, each at its own saved piece) overlaps. Only
    // where the monitor cannot give that piece back does the block move, its slots with it.
    const uint64_t start = regionStart(hw);
    uint64_t offset = saved - start;
    const bool inPlace = hw && saved >= start && hw->allocSharedHostRegionFixed &&
                         hw->allocSharedHostRegionFixed(size, offset) == 0;
    if (!inPlace &&
        (!hw || !hw->allocSharedHostRegion || hw->allocSharedHostRegion(size, &offset) != 0)) {
        ERR("Shared slots load: the shared host region has no room for a block of %u bytes",
            size);
        return false;
    }
    block.mGuestAddress = start + offset;
    if (block.mGuestAddress == 0 ||
        !ops->addressSpaceMapMemory(block.mGuestAddress, block.mMemory, size)) {
        ERR("Shared slots load: a block of %u bytes cannot be placed at 0x%" PRIx64, size,
            block.mGuestAddress);
        // Only the region piece is given back: nothing was mapped.
        if (block.mGuestAddress >= regionStart(hw) && hw->freeSharedHostRegion) {
            hw->freeSharedHostRegion(block.mGuestAddress - regionStart(hw));
        }
        block.mGuestAddress = 0;
        return false;
    }
    block.mSavedGuestAddress = saved;
    const uint32_t rangeCount = in.be32();
    uint64_t end = 0;
    for (uint32_t i = 0; in.ok() && i < rangeCount; ++i) {
        const uint32_t rangeOffset = in.be32();
        const uint32_t rangeSize = in.be32();
        if (!in.ok()) break;
        // Ranges come in offset order, apart from each other, and inside the block.
        if (rangeSize == 0 || (i > 0 && rangeOffset <= end) || rangeOffset < end ||
            uint64_t(rangeOffset) + rangeSize > size || rangeOffset % kHostPageSize != 0 ||
            rangeSize % kHostPageSize != 0) {
            ERR("Shared slots load: free range {%u, %u} does not fit a %u-byte block", rangeOffset,
                rangeSize, size);
            return false;
        }
        block.mFreeRanges.insert({rangeOffset, rangeSize});
        end = uint64_t(rangeOffset) + rangeSize;
    }
    if (!in.ok()) {
        ERR("Shared slots load: the free ranges of a block are cut short");
        return false;
    }
    const uint64_t address = block.mGuestAddress;
    blocks.emplace(address, std::move(block));
    return true;
}

bool Context::loadSharedBlocks(tavoro::base::Stream* stream,
                               const address_space_device_control_ops* ops,
                               const AddressSpaceHardwareFunctions* hw) {
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    tavoro::base::CheckedStreamReader in(stream);
    const uint32_t count = in.be32();
    if (!in.ok()) {
        ERR("Shared slots load: the block count is missing");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!state.loadBlockLocked(in, ops, hw)) return false;
    }
    return true;
}

void Context::clearSharedBlocks() {
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    state.blocks.clear();
}

std::map<uint64_t, uint32_t> Context::blockSizes() {
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    std::map<uint64_t, uint32_t> sizes;
    for (const auto& [gpa, block] : state.blocks) sizes[gpa] = block.size();
    return sizes;
}

std::set<SharedSlotsBlock::FreeRange> Context::freeRangesOf(uint64_t blockGuestAddress) {
    SharedSlotsGlobalState& state = SharedSlotsGlobalState::get();
    std::lock_guard<std::mutex> lock(state.lock);
    auto it = state.blocks.find(blockGuestAddress);
    return it == state.blocks.end() ? std::set<SharedSlotsBlock::FreeRange>{}
                                    : it->second.freeRanges();
}

std::map<uint64_t, uint32_t> Context::slots() const {
    std::lock_guard<std::mutex> lock(SharedSlotsGlobalState::get().lock);
    std::map<uint64_t, uint32_t> out;
    for (const auto& [gpa, slot] : mSlots) out[gpa] = slot.size;
    return out;
}

}  // namespace tavoro::emulation
