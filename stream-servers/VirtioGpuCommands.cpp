// virtio-gpu command submission: the control commands that create and wake address-space-graphics
// instances, the GL and Vulkan waits and the compositions that later fences wait for, and their
// export.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "base/Export.h"
#include "base/Log.h"
#include "base/Tracing.h"
#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AddressSpaceService.h"
#include "host-common/AsgGlobalState.h"
#include "stream-servers/VirtioGpuTimelines.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace cindra {

namespace {

using tavoro::emulation::AddressSpaceCreateInfo;
using tavoro::emulation::AddressSpaceDeviceType;
using tavoro::emulation::AddressSpaceDevicePingInfo;
using tavoro::emulation::asg::AddressSpaceGraphicsContext;
using tavoro::emulation::asg::AsgGlobalState;

// The first dword of a record holds one of these codes. submitCmd passes the three 0x1xxx codes to
// addressSpaceProcessCmd and runs the others itself. A new code also needs a length in
// minimumDwords, since checkLength refuses a code whose length is 0.
enum VirtioGpuCommand : uint32_t {
    kCreateAddressSpaceInstance = 0x1001,
    kPingAddressSpaceInstance = 0x1002,
    kAddressSpaceNoop = 0x1003,
    kWaitForGlSync = 0x9000,
    kWaitForVkFence = 0xA000,
    kWaitForVkFenceToo = 0xA001,
    kWaitForVkQsri = 0xA002,
    kCompose = 0xA003,
};

// The dwords a command's record takes, its code included; 0 for an unknown code.
int32_t minimumDwords(uint32_t code) {
    // Lengths are lower bounds: extra dwords are ignored, except after kCompose, where they are
    // the composition itself. A wait with one 64-bit field takes 1 + 2 = 3 dwords, one with two
    // takes 1 + 2 + 2 = 5.
    switch (code) {
        case kCreateAddressSpaceInstance:
        case kPingAddressSpaceInstance:
            return 2;
        case kAddressSpaceNoop:
        case kCompose:
            return 1;
        case kWaitForGlSync:
        case kWaitForVkQsri:
            return 3;
        case kWaitForVkFence:
        case kWaitForVkFenceToo:
            return 5;
        default:
            return 0;
    }
}

// Records are little-endian and their 64-bit fields start at byte 4, so read them bytewise.
uint32_t readU32(const uint8_t* bytes) {
    uint32_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

// Does no bounds check: checkLength must have passed first, so that the eight bytes from offset 4
// or 12 lie inside the buffer. memcpy also allows offsets that are not a multiple of 8.
uint64_t readU64(const uint8_t* bytes) {
    uint64_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

// False, with the error line, when the buffer cannot hold the command's record.
bool checkLength(const uint8_t* bytes, int32_t dwordCount) {
    // Comes before readU32, which needs the first four bytes. It also keeps `dwordCount - 1` from
    // going negative in the composition case.
    if (dwordCount <= 0) {
        ERR("%s: error: not enough dwords (got %d)", "submitCmd", dwordCount);
        return false;
    }
    const uint32_t code = readU32(bytes);
    const int32_t needed = minimumDwords(code);
    if (needed == 0) {
        ERR("%s: error: unknown command 0x%x", "submitCmd", code);
        return false;
    }
    // For example, kWaitForVkFence with 4 dwords has only 16 bytes, and its second field would
    // span bytes 12 to 19.
    if (dwordCount < needed) {
        ERR("%s: error: not enough dwords (got %d)", "submitCmd", dwordCount);
        return false;
    }
    return true;
}

// The bytes an instance's rings and transfer buffer take of its blob.
uint64_t addressSpaceInstanceBytes() {
    return AddressSpaceGraphicsContext::kRingStorageSize +
           AsgGlobalState::get()->perContextBufferSize();
}

// The callback owns a share of the completion, so the task's object outlives submitCmd and lasts
// at least as long as the callback does.
VirtioGpuFenceCallback completer(const std::shared_ptr<VirtioGpuTaskCompletion>& completion) {
    return [completion] { completion->complete(); };
}

}  // namespace

// Returns 0 once work has been handed over, not when it has finished; the end is reported through
// the task put on the timelines. Address-space commands branch off before the timelines and the op
// table are required, so they do not depend on either.
int PipeVirglRenderer::submitCmd(uint32_t ctxId, void* buffer, int32_t dwordCount) {
    if (!buffer) {
        ERR("%s: error: buffer null", "submitCmd");
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (!checkLength(bytes, dwordCount)) {
        return -1;
    }
    const uint32_t code = readU32(bytes);
    if (code == kCreateAddressSpaceInstance || code == kPingAddressSpaceInstance ||
        code == kAddressSpaceNoop) {
        return addressSpaceProcessCmd(ctxId, static_cast<const uint32_t*>(buffer), dwordCount);
    }

    const std::shared_ptr<VirtioGpuTimelines> timelines = this->timelines();
    const VirtioGpuOpTable* ops = mOps;
    if (!timelines || !ops) {
        ERR("%s: error: the renderer is not initialised", "submitCmd");
        return -1;
    }
    // Image waits and compositions go on ring 0 of the submitting context, while the GL and Vulkan
    // fence waits go on the global ring.
    const VirtioGpuRing contextRing = VirtioGpuRingContextSpecific{ctxId, 0};
    // A wait whose object the frame buffer cannot find still calls back (with its own error
    // line); a callback the frame buffer drops completes its task all the same.
    switch (code) {
        case kWaitForGlSync: {
            // The task is enqueued before the wait starts, because the callback may run at once
            // and needs a task to complete. The other waits and the composition keep the same
            // order.
            auto completion = VirtioGpuTaskCompletion::enqueue(timelines, VirtioGpuRingGlobal{},
                                                               "GL fence sync wait");
            ops->asyncWaitForGpuFenceWithCallback(readU64(bytes + 4), completer(completion));
            return 0;
        }
        case kWaitForVkFence:
        case kWaitForVkFenceToo: {
            auto completion = VirtioGpuTaskCompletion::enqueue(timelines, VirtioGpuRingGlobal{},
                                                               "Vulkan fence wait");
            ops->asyncWaitForVkFenceWithCallback(readU64(bytes + 4), readU64(bytes + 12),
                                                 completer(completion));
            return 0;
        }
        case kWaitForVkQsri: {
            auto completion =
                VirtioGpuTaskCompletion::enqueue(timelines, contextRing, "Vulkan image wait");
            ops->asyncWaitForVkQsriWithCallback(readU64(bytes + 4), completer(completion));
            return 0;
        }
        case kCompose: {
            ::ScopedTrace trace("Composing initiating");
            // The payload is what follows the code: 10 dwords give 36 bytes, 1 dword gives 0.
            // Widening before the multiplication keeps large counts exact: 1073741825 dwords give
            // 4294967296 bytes, which the next check refuses before any task is enqueued.
            const uint64_t size = uint64_t(dwordCount - 1) * 4;
            if (size > UINT32_MAX) {
                ERR("%s: error: a composition of %" PRIu64 " bytes", "submitCmd", size);
                return -1;
            }
            // The frame buffer checks the record and keeps its own copy before it returns.
            auto completion =
                VirtioGpuTaskCompletion::enqueue(timelines, contextRing, "composition");
            const uint32_t result = ops->composeWithCallback(
                uint32_t(size), bytes + 4, [completion](std::shared_future<void> waitForGpu) {
                    ::ScopedTrace gpuTrace("Composing GPU");
                    // Blocks the thread that runs the callback until the GPU work is done, so the
                    // task does not complete while the composition is still being drawn.
                    waitForGpu.wait();
                    completion->complete();
                });
            // 0 and 2 call back; 1 (nothing shows the display) and 3 (refused) do not.
            if (result == 1 || result == 3) {
                // Without a callback to come, the task is completed here, so that it holds up no
                // later fence. Result 1 still counts as success and reaches the `return 0` below;
                // only 3 is reported as -1.
                completion->complete();
            }
            if (result == 3) {
                ERR("%s: error: the frame buffer refused a composition of %" PRIu64 " bytes",
                    "submitCmd", size);
                return -1;
            }
            return 0;
        }
        default:
            // No code that checkLength accepts gets here: the address-space codes returned earlier
            // and the other five have their cases.
            return -1;
    }
}

int PipeVirglRenderer::addressSpaceProcessCmd(uint32_t ctxId, const uint32_t* dwords,
                                              int32_t dwordCount) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(dwords);
    // Checks the length again, so this method does not rely on submitCmd having done so; the
    // create and ping cases read the resource id from bytes 4 to 7.
    if (!bytes || !checkLength(bytes, dwordCount)) {
        return -1;
    }
    switch (readU32(bytes)) {
        case kCreateAddressSpaceInstance:
            return createAddressSpaceInstance(ctxId, readU32(bytes + 4));
        case kPingAddressSpaceInstance:
            return pingAddressSpaceInstance(ctxId, readU32(bytes + 4));
        case kAddressSpaceNoop:
            return 0;
        default:
            return -1;
    }
}

// Works in three steps: it checks and copies what it needs under mLock, has the device make the
// instance with the lock released, then takes the lock again to record the handle. What the first
// step found may no longer hold in the third, so it is checked again there.
int PipeVirglRenderer::createAddressSpaceInstance(uint32_t ctxId, uint32_t resId) {
    const address_space_device_control_ops* asOps = mAddressSpaceOps;
    std::string name;
    uint32_t capsetId = 0;
    uint64_t hva = 0;
    uint64_t hvaSize = 0;
    // The instance's share of the blob: its rings stay valid however the resource goes.
    std::shared_ptr<void> memory;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto res = mResources.find(resId);
        if (res == mResources.end()) {
            ERR(" ASG coherent resource %u not found", resId);
            return -1;
        }
        auto ctx = mContexts.find(ctxId);
        if (ctx == mContexts.end()) {
            ERR("ctx id %u not found ", ctxId);
            return -1;
        }
        if (ctx->second.addressSpaceHandles.count(resId)) {
            ERR("ctx id %u has an ASG instance on resource %u already", ctxId, resId);
            return -1;
        }
        const VirtioGpuResourceEntry& entry = res->second;
        const uint64_t needed = addressSpaceInstanceBytes();
        // takeRegisteredBlobMemory leaves hostMemory null, so a blob with a nonzero blob id is
        // refused even when it has an address. The size is rounded down to whole pages, so a
        // partial last page does not count; the mask needs kPageSize to be a power of two.
        if (!entry.hostMemory || !entry.hva ||
            (entry.hvaSize & ~(AsgGlobalState::kPageSize - 1)) < needed) {
            ERR("ASG instance on resource %u refused: it is no blob of the renderer's own memory "
                "of %" PRIu64 " bytes or more (it has %" PRIu64 ")",
                resId, needed, entry.hostMemory ? entry.hvaSize : uint64_t(0));
            return -1;
        }
        name = ctx->second.name + "-" + std::to_string(resId);
        capsetId = ctx->second.capsetId;
        hva = entry.hva;
        hvaSize = entry.hvaSize;
        memory = entry.hostMemory;
    }
    if (!asOps) {
        ERR("ASG instance on resource %u refused: no address-space device", resId);
        return -1;
    }

    // From here on the handle must end up either recorded in the context or released.
    const uint32_t handle = asOps->addressSpaceNewHandle();
    AddressSpaceCreateInfo info;
    info.handle = handle;
    info.type = static_cast<uint32_t>(AddressSpaceDeviceType::VirtioGpuGraphics);
    info.physAddr = 0;
    info.fromSnapshot = false;
    info.createRenderThread = true;
    info.externalAddr = reinterpret_cast<void*>(static_cast<uintptr_t>(hva));
    info.externalAddrSize = hvaSize;
    info.virtioGpuContextId = ctxId;
    info.virtioGpuCapsetId = capsetId;
    // Points into the local `name`, so it is valid only until this method returns.
    info.contextName = name.c_str();
    info.contextNameSize = static_cast<uint32_t>(name.size());
    asOps->addressSpaceNewContextFromInfo(&info);

    {
        std::lock_guard<std::mutex> lock(mLock);
        // The resource may have been removed (or replaced) while the instance was made: its
        // removal released no handle of ours then, so the instance must not outlive this.
        auto res = mResources.find(resId);
        // Comparing the memory catches a resource recreated under the same id. The share held in
        // `memory` keeps the old mapping in place, so a new blob cannot have the same address.
        if (res != mResources.end() && res->second.hostMemory == memory &&
            setContextAddressSpaceHandleLocked(ctxId, resId, handle)) {
            // The context is known to exist, as its handle was just recorded under this same lock,
            // so the index adds no entry.
            mContexts[ctxId].addressSpaceMemory[resId] = std::move(memory);
            return 0;
        }
    }
    ERR("ASG instance %s: its resource or context went away while it was made", name.c_str());
    // Runs without mLock, and `memory` still holds its share, so the instance's rings stay mapped
    // while it is released.
    asOps->addressSpaceReleaseHandle(handle);
    return -1;
}

// Holds mLock from the lookup through the ping, so the handle pinged is still the recorded one.
// The mutex is not recursive, so nothing the ping calls on this thread may take it again.
int PipeVirglRenderer::pingAddressSpaceInstance(uint32_t ctxId, uint32_t resId) {
    std::lock_guard<std::mutex> lock(mLock);
    const std::optional<uint32_t> handle = getAddressSpaceHandleLocked(ctxId, resId);
    if (!handle || !mAddressSpaceOps) {
        return -1;
    }
    AddressSpaceDevicePingInfo ping = {};
    ping.metadata = tavoro::emulation::asg::AsgPingNotifyAvailable;
    mAddressSpaceOps->addressSpacePingWithHostInfo(*handle, &ping);
    return 0;
}

// The caller holds mLock. On failure nothing changes and the new handle stays the caller's to
// release.
bool PipeVirglRenderer::setContextAddressSpaceHandleLocked(uint32_t ctxId, uint32_t resId,
                                                           uint32_t handle) {
    auto ctx = mContexts.find(ctxId);
    if (ctx == mContexts.end()) {
        ERR("ctx id %u not found", ctxId);
        return false;
    }
    // One instance per blob and context: a second would leave the first without an owner.
    if (!ctx->second.addressSpaceHandles.emplace(resId, handle).second) {
        ERR("ctx id %u has an ASG instance on resource %u already", ctxId, resId);
        return false;
    }
    // Keeps the latest handle only: after instances on resources 7 and 9, this is the one for 9,
    // while addressSpaceHandles has both.
    ctx->second.addressSpaceHandle = handle;
    return true;
}

// The caller holds mLock. The handle is looked up by context and then by resource, so an instance
// made by one context is not found through another.
std::optional<uint32_t> PipeVirglRenderer::getAddressSpaceHandleLocked(uint32_t ctxId,
                                                                       uint32_t resId) {
    auto ctx = mContexts.find(ctxId);
    if (ctx == mContexts.end()) {
        ERR("ctx id %u not found ", ctxId);
        return std::nullopt;
    }
    auto handle = ctx->second.addressSpaceHandles.find(resId);
    if (handle == ctx->second.addressSpaceHandles.end()) {
        ERR("ASG context with resource id %u not found ", resId);
        return std::nullopt;
    }
    return handle->second;
}

}  // namespace cindra

// The exported function takes the buffer first and the context second; submitCmd takes them the
// other way round.
extern "C" NIMBREL_EXPORT int stream_renderer_submit_cmd(void* buffer, uint32_t ctx_id,
                                                         int32_t dword_count) {
    VIRTIO_GPU_ENTRY(-1);
    return cindra::PipeVirglRenderer::get()->submitCmd(ctx_id, buffer, dword_count);
}
