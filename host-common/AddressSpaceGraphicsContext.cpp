/*
 * Gives one guest connection its ring storage and transfer buffer, and runs the consumer that
 * reads them. Construction either reserves and initialises this memory or, for a snapshot, leaves
 * that to load. Pings then hand out offsets, create the consumer and queue wake-ups. The consumer
 * waits in waitForGuestData on a message channel, which destruction and the snapshot hooks also
 * use to steer it. Memory comes from the block lists of AsgGlobalState, so that state has to be
 * loaded before a context is. Null buffers mark a context without memory, whose pings fail.
 */
#include "host-common/AddressSpaceGraphicsContext.h"

#include <cinttypes>

#include "base/Log.h"
#include "host-common/AsgSettings.h"
#include "host-common/CheckedStreamReader.h"

namespace tavoro::emulation::asg {

using tavoro::base::Stream;

namespace {

// Selects the bits below a page boundary, which holds only while the page size is a power of two.
constexpr uint64_t kPageMask = AsgGlobalState::kPageSize - 1;

// The reply goes into the field that carried the ping code, so handlePing copies the code out
// before it calls this.
void answer(AddressSpaceDevicePingInfo* info, uint64_t metadata) { info->metadata = metadata; }

// Sets all seven words, so nothing from an earlier user of the memory survives. The constructor
// keeps a copy of the result, and the restore ping writes that copy back.
void writeInitialConfig(asg_ring_config* config, uint32_t bufferSize) {
    config->buffer_size = bufferSize;
    config->flush_interval = getAsgSettings().flushInterval;
    config->host_consumed_pos = 0;
    config->guest_write_pos = 0;
    config->transfer_mode = kAsgTransferModeDescriptors;
    config->transfer_size = 0;
    config->in_error = 0;
}

}  // namespace

// The hooks are copied here, so hooks installed later do not reach this context. A failed
// allocation does not throw: the object lives on without memory, and its owner learns of it
// through hasMemory or the failing pings.
AddressSpaceGraphicsContext::AddressSpaceGraphicsContext(const AddressSpaceCreateInfo& create)
    : mConsumerInterface(AsgGlobalState::get()->consumerHooks()),
      mIsVirtio(create.type == static_cast<uint32_t>(AddressSpaceDeviceType::VirtioGpuGraphics)),
      mBufferSize(AsgGlobalState::get()->perContextBufferSize()) {
    // The callback captures this, so the consumer must be done with it before the context goes;
    // the destructor therefore destroys the consumer first.
    mConsumerCallbacks.onUnavailableRead = [this] { return waitForGuestData(); };
    mConsumerCallbacks.getHostPointer = [](uint64_t gpa) -> char* {
        const address_space_device_control_ops* ops = AsgGlobalState::get()->controlOps();
        return ops && ops->addressSpaceHostPointerFor
                   ? static_cast<char*>(ops->addressSpaceHostPointerFor(gpa))
                   : nullptr;
    };
    if (create.fromSnapshot) {
        return;  // load fills the rest
    }
    if (!allocate(create)) {
        // In the classic case one of the two pieces may have been obtained although the other
        // failed. Releasing returns it and clears the records, which makes hasMemory false.
        releaseAllocations();
        return;
    }
    initRingsAndContext();
    writeInitialConfig(mHostContext.ring_config, mBufferSize);
    // This copy stays in host memory, out of the guest's reach, so a restore ping can undo
    // whatever the guest did to the shared one.
    mSavedConfig = *mHostContext.ring_config;

    if (create.createRenderThread) {
        std::optional<std::string> name;
        if (create.contextName && create.contextNameSize > 0) {
            name.emplace(create.contextName, create.contextNameSize);
        }
        // The result can be ignored: after a failure mCurrentConsumer is still null, and the next
        // version ping tries to create a consumer again.
        createConsumer(nullptr, create.virtioGpuContextId, create.virtioGpuCapsetId,
                       std::move(name));
    }
}

AddressSpaceGraphicsContext::~AddressSpaceGraphicsContext() {
    if (mCurrentConsumer) {
        // Set before anything else because waitForGuestData stops its polling phase once this is
        // nonzero and goes straight to the channel, where the exit command or the stopped channel
        // ends it.
        mExiting.store(1);
        shared_ring_store_release(mHostContext.host_state, kAsgHostStateExit);
        // Never block here: when the channel is full (wake-ups nobody took), stopping it makes
        // the consumer's next wait answer exit all the same.
        if (!mConsumerMessages.trySend(AsgConsumerExit)) {
            mConsumerMessages.stop();
        }
        if (mConsumerInterface.destroy) {
            mConsumerInterface.destroy(mCurrentConsumer);
        }
        mCurrentConsumer = nullptr;
    }
    // Comes last, since the consumer may use the rings and the buffer until its destroy hook has
    // returned.
    releaseAllocations();
}

// A virtio context gets one dedicated block with the rings in front and the buffer behind them; a
// classic one gets two separate pieces from shared blocks. On false, some pieces may already be
// held, and the caller has to release them.
bool AddressSpaceGraphicsContext::allocate(const AddressSpaceCreateInfo& create) {
    AsgGlobalState* state = AsgGlobalState::get();
    // The 64-bit constant makes this a 64-bit sum, so it cannot wrap. A buffer of 1048576 bytes
    // needs 1048576 + 12288 = 1060864.
    const uint64_t needed = mBufferSize + kRingStorageSize;
    if (mIsVirtio) {
        AsgAllocationCreateInfo info;
        info.virtioGpu = true;
        info.dedicated = true;
        info.size = needed;
        if (create.externalAddr) {
            // The block is whole pages of the caller's memory, which must hold the ring storage
            // and the transfer buffer.
            const uint64_t usable = create.externalAddrSize & ~kPageMask;
            // Compared after rounding down: with 4096-byte pages, 1064000 bytes leave 259 whole
            // pages, 1060864 bytes, which just fit a 1 MiB buffer and the rings.
            if (usable < needed) {
                ERR("Address-space graphics: external memory of %" PRIu64
                    " bytes cannot hold %" PRIu64 " bytes of rings and transfer buffer",
                    create.externalAddrSize, needed);
                return false;
            }
            // The block covers every whole page of the caller's memory, even beyond what is
            // needed; the views cut from it keep their fixed sizes.
            info.size = usable;
            info.externalAddr = create.externalAddr;
        }
        mCombinedAllocation = state->newAllocation(info, state->blocks(AsgBlockKind::Combined));
        if (!mCombinedAllocation.buffer) {
            return false;
        }
        deriveViewsOfCombined();
        return true;
    }
    AsgAllocationCreateInfo ringInfo;
    ringInfo.size = kRingStorageSize;
    mRingAllocation = state->newAllocation(ringInfo, state->blocks(AsgBlockKind::Ring));
    AsgAllocationCreateInfo bufferInfo;
    bufferInfo.size = mBufferSize;
    mBufferAllocation = state->newAllocation(bufferInfo, state->blocks(AsgBlockKind::Buffer));
    return hasMemory();
}

// Both views point into the combined block, the buffer 12288 bytes after its start. isView tells
// releaseAllocations that the memory belongs to the combined allocation and must not be freed a
// second time.
void AddressSpaceGraphicsContext::deriveViewsOfCombined() {
    mRingAllocation = mCombinedAllocation;
    mRingAllocation.size = kRingStorageSize;
    mRingAllocation.isView = true;
    mBufferAllocation = mCombinedAllocation;
    mBufferAllocation.buffer = mCombinedAllocation.buffer + kRingStorageSize;
    mBufferAllocation.size = mBufferSize;
    mBufferAllocation.isView = true;
}

// Needs both allocations in place. It fills mHostContext with addresses of this process, so load
// has to run it again instead of restoring pointers. Both large-transfer rings get the whole
// transfer buffer as their view.
void AddressSpaceGraphicsContext::initRingsAndContext() {
    auto* storage = reinterpret_cast<asg_ring_storage*>(mRingAllocation.buffer);
    uint8_t* buffer = reinterpret_cast<uint8_t*>(mBufferAllocation.buffer);
    shared_ring_init(&storage->to_host);
    mHostContext.to_host = &storage->to_host;
    mHostContext.buffer = buffer;
    mHostContext.host_state = &storage->to_host.state;
    mHostContext.ring_config = &storage->ring_config;
    mHostContext.to_host_large_xfer.ring = &storage->to_host_large_xfer;
    shared_ring_init_with_view(&storage->to_host_large_xfer, &mHostContext.to_host_large_xfer.view,
                               buffer, mBufferSize);
    mHostContext.from_host_large_xfer.ring = &storage->from_host_large_xfer;
    shared_ring_init_with_view(&storage->from_host_large_xfer,
                               &mHostContext.from_host_large_xfer.view, buffer, mBufferSize);
    mHostContext.buffer_size = mBufferSize;
    mHostContext.host_exiting = &mExiting;
}

// Views are skipped because the combined allocation frees their memory. deleteAllocation also
// receives empty records: the combined one of a classic context, and all three when the destructor
// follows a failed construction.
void AddressSpaceGraphicsContext::releaseAllocations() {
    AsgGlobalState* state = AsgGlobalState::get();
    if (!mBufferAllocation.isView) {
        state->deleteAllocation(mBufferAllocation, state->blocks(AsgBlockKind::Buffer));
    }
    if (!mRingAllocation.isView) {
        state->deleteAllocation(mRingAllocation, state->blocks(AsgBlockKind::Ring));
    }
    state->deleteAllocation(mCombinedAllocation, state->blocks(AsgBlockKind::Combined));
    mBufferAllocation = AsgAllocation();
    mRingAllocation = AsgAllocation();
    mCombinedAllocation = AsgAllocation();
}

// mHostContext is handed over by value, so initRingsAndContext must have filled it before.
// loadStream is null for a fresh consumer; on load it stands at the consumer's own saved data.
bool AddressSpaceGraphicsContext::createConsumer(Stream* loadStream, uint32_t contextId,
                                                 uint32_t capsetId,
                                                 std::optional<std::string> name) {
    if (!mConsumerInterface.create) {
        ERR("Address-space graphics: no renderer to consume the rings");
        return false;
    }
    mCurrentConsumer = mConsumerInterface.create(mHostContext, loadStream, mConsumerCallbacks,
                                                 contextId, capsetId, std::move(name));
    if (!mCurrentConsumer) {
        ERR("Address-space graphics: the renderer created no consumer");
        return false;
    }
    return true;
}

void AddressSpaceGraphicsContext::handlePing(AddressSpaceDevicePingInfo* info) {
    const uint32_t code = static_cast<uint32_t>(info->metadata);
    // Tested before the memory check, so an unknown code leaves the request untouched even in a
    // context without memory.
    if (code > AsgPingRestoreConfig) {
        return;
    }
    if (!hasMemory()) {
        answer(info, kAddressSpacePingFailed);
        return;
    }
    switch (code) {
        case AsgPingGetRing:
            info->metadata = mRingAllocation.offsetIntoPhys;
            info->size = mRingAllocation.size;
            break;
        case AsgPingGetBuffer:
            info->metadata = mBufferAllocation.offsetIntoPhys;
            info->size = mBufferAllocation.size;
            break;
        case AsgPingSetVersion: {
            const uint32_t asked = static_cast<uint32_t>(info->size);
            // The version can only go down: it starts at 1, so asking for 5 gives 1, asking for 0
            // gives 0, and asking for 1 after that still gives 0.
            mVersion = asked < mVersion ? asked : mVersion;
            info->size = mVersion;
            // One consumer per context: a second one would read the same rings.
            if (!mCurrentConsumer && !createConsumer(nullptr, 0, 0, std::nullopt)) {
                answer(info, kAddressSpacePingFailed);
            } else if (mIsVirtio) {
                info->metadata = mCombinedAllocation.hostMemoryId;
            }
            break;
        }
        case AsgPingNotifyAvailable:
            // A wake-up that finds the channel full is dropped, which costs nothing: four commands
            // already wait there and will get the consumer going. The guest is answered 0 either
            // way.
            mConsumerMessages.trySend(AsgConsumerWakeup);
            answer(info, 0);
            break;
        case AsgPingRestoreConfig:
            *mHostContext.ring_config = mSavedConfig;
            answer(info, 0);
            break;
    }
}

// Runs on the consumer's thread whenever it finds nothing to read. Calls one to seven yield and
// return 0; the eighth resets the count and blocks on the channel until a command decides the
// result.
int AddressSpaceGraphicsContext::waitForGuestData() {
    const uint32_t count = mUnavailableReadCount.fetch_add(1) + 1;
    shared_ring_yield();
    if (mExiting.load() == 0 && count < 8) {
        return 0;
    }
    mUnavailableReadCount.store(0);
    for (;;) {
        // Stored before each receive, also after a sleep command, so that the guest sees a notify
        // is needed while the consumer is blocked.
        shared_ring_store_release(mHostContext.host_state, kAsgHostStateNeedNotify);
        int command = 0;
        if (!mConsumerMessages.receive(&command)) {
            command = AsgConsumerExit;  // the channel was stopped by destruction
        }
        switch (command) {
            case AsgConsumerWakeup:
                shared_ring_store_release(mHostContext.host_state, kAsgHostStateCanConsume);
                return 1;
            case AsgConsumerSleep:
                continue;
            case AsgConsumerExit:
                shared_ring_store_release(mHostContext.host_state, kAsgHostStateExit);
                return -1;
            case AsgConsumerPausePreSnapshot:
                return -2;
            case AsgConsumerResumePostSnapshot:
                return -3;
            default:
                return 1;
        }
    }
}

void AddressSpaceGraphicsContext::preSave() const {
    if (mCurrentConsumer) {
        if (mConsumerInterface.preSave) mConsumerInterface.preSave(mCurrentConsumer);
        // Uses send where the notify ping uses trySend, because a pause must not be lost when
        // wake-ups fill the channel. postSave mirrors the order: resume first, then the hook.
        mConsumerMessages.send(AsgConsumerPausePreSnapshot);
    }
}

void AddressSpaceGraphicsContext::postSave() const {
    if (mCurrentConsumer) {
        mConsumerMessages.send(AsgConsumerResumePostSnapshot);
        if (mConsumerInterface.postSave) mConsumerInterface.postSave(mCurrentConsumer);
    }
}

// Field order and widths must match load. The ring config written is the host's saved copy, not
// the live one in shared memory, and the consumer's data comes last because its length is its own
// affair.
void AddressSpaceGraphicsContext::save(Stream* stream) const {
    stream->writeBe32(mIsVirtio ? 1 : 0);
    stream->writeBe32(mVersion);
    stream->writeBe32(mExiting.load());
    stream->writeBe32(mUnavailableReadCount.load());
    asgSaveAllocation(stream, mRingAllocation);
    asgSaveAllocation(stream, mBufferAllocation);
    asgSaveAllocation(stream, mCombinedAllocation);
    asgSaveRingConfig(stream, mSavedConfig);
    const bool hasConsumer = mCurrentConsumer != nullptr;
    stream->writeBe32(hasConsumer ? 1 : 0);
    if (hasConsumer && mConsumerInterface.save) {
        mConsumerInterface.save(mCurrentConsumer, stream);
    }
}

// Reads in the order of save. Members are set only once the four header words have arrived, and
// each allocation is loaded only if the one before it succeeded.
bool AddressSpaceGraphicsContext::load(Stream* stream) {
    tavoro::base::CheckedStreamReader in(stream);
    const bool isVirtio = in.be32() != 0;
    const uint32_t version = in.be32();
    const uint32_t exiting = in.be32();
    const uint32_t unavailableReads = in.be32();
    bool ok = in.ok();
    if (ok) {
        mIsVirtio = isVirtio;
        mVersion = version;
        mExiting.store(exiting);
        mUnavailableReadCount.store(unavailableReads);
        ok = asgLoadAllocation(stream, mRingAllocation, AsgBlockKind::Ring);
        ok = ok && asgLoadAllocation(stream, mBufferAllocation, AsgBlockKind::Buffer);
        ok = ok && asgLoadAllocation(stream, mCombinedAllocation, AsgBlockKind::Combined);
    }
    // A context whose memory could not be had at creation has none of the three: it comes back
    // as it was, answering every ping with a failure.
    const bool noMemory = ok && !mRingAllocation.isView && !mBufferAllocation.isView &&
                          mRingAllocation.size == 0 && mBufferAllocation.size == 0 &&
                          mCombinedAllocation.size == 0;
    // Whatever the two view records held, they are rebuilt from the combined allocation, once that
    // is known to hold rings and buffer.
    if (ok && !noMemory && mIsVirtio) {
        if (mCombinedAllocation.buffer &&
            mCombinedAllocation.size >= kRingStorageSize + mBufferSize) {
            deriveViewsOfCombined();
        } else {
            ok = false;
        }
    }
    ok = ok && (noMemory || (hasMemory() && mRingAllocation.size >= kRingStorageSize &&
                             mBufferAllocation.size >= mBufferSize));
    ok = ok && asgLoadRingConfig(stream, mSavedConfig);
    const uint32_t hasConsumerWord = in.be32();
    const bool hasConsumer = hasConsumerWord != 0;
    // Without memory there are no rings to consume.
    if (!ok || !in.ok() || (noMemory && hasConsumer)) {
        ERR("Address-space graphics load: the context record is cut short or its memory does "
            "not lie in its blocks");
        AsgGlobalState* state = AsgGlobalState::get();
        // Gives back the pieces claimed so far, so that another context can still load them.
        // Clearing the records afterwards keeps this destructor from freeing pieces it does not
        // own.
        state->dropLoadClaim(mRingAllocation, AsgBlockKind::Ring);
        state->dropLoadClaim(mBufferAllocation, AsgBlockKind::Buffer);
        state->dropLoadClaim(mCombinedAllocation, AsgBlockKind::Combined);
        mRingAllocation = AsgAllocation();
        mBufferAllocation = AsgAllocation();
        mCombinedAllocation = AsgAllocation();
        return false;
    }
    if (noMemory) {
        return true;
    }
    initRingsAndContext();
    // Buffer size and flush interval come from the current settings, not from the snapshot.
    mHostContext.ring_config->buffer_size = mBufferSize;
    mHostContext.ring_config->flush_interval = getAsgSettings().flushInterval;
    if (hasConsumer && createConsumer(stream, 0, 0, std::nullopt) &&
        mConsumerInterface.postLoad) {
        mConsumerInterface.postLoad(mCurrentConsumer);
    }
    return true;
}

}  // namespace tavoro::emulation::asg
