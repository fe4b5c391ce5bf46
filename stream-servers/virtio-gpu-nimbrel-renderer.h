// The virtio-gpu renderer object behind the monitor's stream_renderer_* exports: the tables of
// resources (guest buffers and images named by 32-bit ids), of contexts (one host pipe each)
// and of the attachments between them, the blobs, the control commands and the fence
// timelines. It reaches the frame buffer only through the renderer's VirtioGpuOpTable and host
// pipes only through its pipe operation table.
//
// Locks, in the order they may nest: a context's pipe channel lock (held for a whole pipe
// transfer, and by context destruction before it closes the pipe), the object lock (taken for
// table work only, never across a host wait), the timelines' lock, the frame buffer's locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/HealthWatchdog.h"
#include "host-common/HostmemIdRegistry.h"
#include "stream-servers/VirtioGpuOps.h"
#include "stream-servers/include/nimbrel/virtio_gpu.h"

struct address_space_device_control_ops;
class VirtioGpuTimelines;

namespace tavoro {
class TavoroPipe;
struct TavoroPipeBuffer;
namespace base {
class SharedMemory;
}
}  // namespace tavoro

namespace cindra {

// The read-pixels function of the renderer: (pixel buffer, byte count, display index).
using VirtioGpuReadPixelsFn = void (*)(void* pixels, uint32_t bytes, uint32_t displayId);

// ---- The pipe operation table ----------------------------------------------------------------

// A host pipe as the pipe framework hands it out.
using VirtioGpuHostPipe = tavoro::TavoroPipe;

// The fixed table through which the object reaches the host pipe framework; 19 entries. The
// object uses entries 1, 2, 10 and 11. Receive and send return bytes moved, or a negative code:
// -2 means nothing can be moved yet and the call may be repeated. Send may replace the pipe by
// storing a new one through its first argument.
struct VirtioGpuPipeOps {
    VirtioGpuHostPipe* (*guestOpen)(void* hwPipe);
    VirtioGpuHostPipe* (*guestOpenWithFlags)(void* hwPipe, uint32_t flags);
    void (*guestClose)(VirtioGpuHostPipe* pipe, int32_t reason);
    void (*guestPreLoad)(void* stream);
    void (*guestPostLoad)(void* stream);
    void (*guestPreSave)(void* stream);
    void (*guestPostSave)(void* stream);
    VirtioGpuHostPipe* (*guestLoad)(void* stream, void* hwPipe, char* forceClose);
    void (*guestSave)(VirtioGpuHostPipe* pipe, void* stream);
    uint32_t (*guestPoll)(VirtioGpuHostPipe* pipe);
    int (*guestRecv)(VirtioGpuHostPipe* pipe, tavoro::TavoroPipeBuffer* buffers, int count);
    int (*guestSend)(VirtioGpuHostPipe** pipe, const tavoro::TavoroPipeBuffer* buffers, int count);
    void (*guestWakeOn)(VirtioGpuHostPipe* pipe, uint32_t flags);
    void (*dmaAddBuffer)(void* pipe, uint64_t paddr, uint64_t size);
    void (*dmaRemoveBuffer)(uint64_t paddr);
    void (*dmaInvalidateHostMappings)();
    void (*dmaResetHostMappings)();
    void (*dmaSaveMappings)(void* stream);
    void (*dmaLoadMappings)(void* stream);
};
static_assert(sizeof(VirtioGpuPipeOps) == 19 * sizeof(void*), "19 entries");

// The table over the host pipe framework.
const VirtioGpuPipeOps* virtioGpuPipeOps();

// ---- The virgl format table ------------------------------------------------------------------

struct VirglFormatInfo {
    uint32_t virglFormat;
    uint32_t glInternalFormat;  // create, read and update
    uint32_t glType;            // read and update
    uint32_t frameworkFormat;   // the frame buffer's FrameworkFormat
    uint32_t bytesPerPixel;     // 0 for the YUV formats
    bool yuv;
    uint32_t drmFourcc;  // 0: none
};

// The format's row, or null for a format outside the table (GL_RGBA, framework format 0 and no
// bytes per pixel then).
const VirglFormatInfo* virglFormatInfo(uint32_t virglFormat);
// The GL internal format and framework format a color buffer of the format is created with.
uint32_t virglFormatToGl(uint32_t virglFormat);
uint32_t virglFormatToFramework(uint32_t virglFormat);
uint32_t virglFormatToGlType(uint32_t virglFormat);

// ---- Records ---------------------------------------------------------------------------------

enum class VirtioGpuResourceKind : uint32_t {
    PIPE = 0,
    BUFFER = 1,
    COLOR_BUFFER = 2,
    // None of the three: a blob, whose bytes never pass through a host object.
    BLOB = 3,
};

// The host shadow of a resource's guest memory, zero-filled. Shared: a pipe transfer keeps the
// copy it works on alive while it waits outside the object lock.
struct VirtioGpuLinearCopy {
    // Null when `size` bytes cannot be had.
    static std::shared_ptr<VirtioGpuLinearCopy> create(uint64_t size);
    ~VirtioGpuLinearCopy();
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
};

// A context's host pipe and the lock a pipe transfer holds while it talks to it. Context
// destruction ends the channel (a transfer waiting for its pipe gives up), then takes the lock,
// closes the pipe and leaves `pipe` null; resources attached to the context share the channel,
// so a pipe that replaces itself is seen by all of them.
struct VirtioGpuPipeChannel {
    std::mutex lock;
    VirtioGpuHostPipe* pipe = nullptr;  // guarded by `lock`

    // From now on a transfer that waits for the pipe to move bytes gives up; wakes the one
    // waiting.
    void end();
    bool ended() const { return mEnded.load(std::memory_order_acquire); }
    // Waits up to `pause` between two tries of a pipe that cannot move bytes yet; false once the
    // channel has ended.
    bool pauseBeforeRetry(std::chrono::microseconds pause);

private:
    std::atomic<bool> mEnded{false};
    std::mutex mWaitLock;
    std::condition_variable mWake;
};

struct VirtioGpuResourceEntry {
    VirtioGpuResourceCreateArgs args = {};
    // The entry's own copy of the guest iovecs.
    std::vector<VirtioGpuIovec> iovs;
    // Null when there are no iovecs or their lengths add up to 0.
    std::shared_ptr<VirtioGpuLinearCopy> linear;
    // The pipe channel of the context the resource was last attached to; null when none.
    std::shared_ptr<VirtioGpuPipeChannel> hostPipe;
    uint32_t ctxId = 0;
    // Blob data.
    uint64_t hva = 0;
    uint64_t hvaSize = 0;
    uint64_t blobId = 0;
    uint32_t blobMem = 0;
    uint32_t blobFlags = 0;
    uint32_t caching = 0;
    VirtioGpuResourceKind kind = VirtioGpuResourceKind::BLOB;
    std::shared_ptr<tavoro::base::SharedMemory> sharedMemory;
    // True when `hva` is an allocation of this entry with 4096-byte alignment.
    bool hvaOwned = false;
    // The blob's host memory (the aligned allocation or the shared mapping), shared with the
    // address-space-graphics instances created on it; its deleter frees what the entry owns.
    std::shared_ptr<void> hostMemory;
    std::shared_ptr<HostmemIdRegistry::DescriptorInfo> descriptor;
    // A share of the pages of the host range a blob stands for, where their producer gave the
    // range an owner: they stay mapped while the blob lives.
    std::shared_ptr<void> registeredMemory;
};

struct VirtioGpuContextEntry {
    std::string name;
    // Passed on as the capset id.
    uint32_t capsetId = 0;
    uint32_t ctxId = 0;
    std::shared_ptr<VirtioGpuPipeChannel> hostPipe;
    // The last address-space handle created for the context.
    std::optional<uint32_t> addressSpaceHandle;
    // Resource id -> address-space handle of the instance created on it.
    std::unordered_map<uint32_t, uint32_t> addressSpaceHandles;
    // Resource id -> the share of the blob memory its instance holds.
    std::unordered_map<uint32_t, std::shared_ptr<void>> addressSpaceMemory;
};

// ---- Guest memory --------------------------------------------------------------------------

// Checks a monitor's iovec array (a count of 0 or more, an array when the count is not 0, an
// address for every iovec with bytes) and sums its lengths in 64 bits; nullopt, logged with
// `who`, when refused.
std::optional<uint64_t> virtioGpuIovecTotal(const char* who, const VirtioGpuIovec* iov,
                                            int32_t numIovs);

// ---- iovec synchronisation -------------------------------------------------------------------

enum class VirtioGpuSyncDirection : uint32_t {
    ToHost = 0,   // guest memory -> linear copy
    ToGuest = 1,  // linear copy -> guest memory
};

// What a transfer box covers of a resource's linear copy.
struct VirtioGpuTransferStretch {
    uint64_t start = 0;
    uint64_t length = 0;
};

// Checks the box against the resource (in 64 bits) and gives the stretch of the linear copy it
// covers; nullopt, with the refusal logged, when the box or the format is refused or the stretch
// does not fit a linear copy of `linearSize` bytes.
std::optional<VirtioGpuTransferStretch> virtioGpuTransferStretch(
    const VirtioGpuResourceCreateArgs& args, const VirtioGpuBox& box, uint64_t linearSize);
// The bytes a whole image of the format takes in the linear layout; nullopt for a format outside
// the table or a size past 64 bits.
std::optional<uint64_t> virglFormatImageSize(uint32_t format, uint32_t width, uint32_t height);

// Copies the box between the iovecs and the linear copy. 0; 22 when refused (nothing copied,
// except the bytes before the end of the iovecs when they end first).
int sync_iov(const VirtioGpuResourceCreateArgs& args, const VirtioGpuIovec* iovs, uint32_t numIovs,
             VirtioGpuLinearCopy* linear, const VirtioGpuBox& box, VirtioGpuSyncDirection dir);

// ---- The object ------------------------------------------------------------------------------

class PipeVirglRenderer {
public:
    // The process-wide object, created on first use and never destroyed.
    static PipeVirglRenderer* get();

    PipeVirglRenderer();
    PipeVirglRenderer(const PipeVirglRenderer&) = delete;
    PipeVirglRenderer& operator=(const PipeVirglRenderer&) = delete;

    // ---- resources and contexts ----

    // Stores the monitor's cookie and fence callback and the renderer's operation table,
    // read-pixels function and address-space control table (none of the three may be null: that
    // ends the process), creates the timelines and starts serving the exports. 0.
    int init(void* cookie, uint32_t flags, StreamRendererFenceCallback fenceCallback,
             const VirtioGpuOpTable* ops, VirtioGpuReadPixelsFn readPixels,
             const address_space_device_control_ops* addressSpaceOps);

    // Serving state: exports refuse to run unless the object is running.
    bool running() const { return mState.load(std::memory_order_acquire) == State::Running; }
    // An export's body: false (and nothing held) when the object is not running, so the export
    // returns its error at once; a true enterExport is paired with one leaveExport.
    bool enterExport();
    void leaveExport();
    // Stops serving: later exports return their errors without touching the frame buffer, pipe
    // transfers waiting for their pipes give up, and this waits until the exports in flight have
    // left. Tear-down calls it before the renderer
    // goes away.
    void stopServing();
    // Ends every guest connection of every context, as tear-down must while the renderer still
    // runs: each address-space-graphics instance is released (its consumer told to exit and
    // joined; the blob memory it uses is let go only after that), then each context's pipe is
    // closed. The context entries themselves stay.
    void endGuestConnections();

    // 0; 22 for refused arguments or an id in use (the live entry stays), 12 when the memory
    // for the linear copy cannot be had.
    int createResource(const VirtioGpuResourceCreateArgs& args, const VirtioGpuIovec* iov,
                       int32_t numIovs);
    void unrefResource(uint32_t resId);
    // 0; 2 for an unknown id; 22 for refused iovecs. Replaces the resource's iovecs.
    int attachIov(uint32_t resId, const VirtioGpuIovec* iov, int32_t numIovs);
    void detachIov(uint32_t resId, VirtioGpuIovec** iov, int32_t* numIovs);
    int getResourceInfo(uint32_t resId, VirtioGpuResourceInfo* info);
    // 0; -1 when the id is in use or the pipe cannot be opened.
    int createContext(uint32_t ctxId, uint32_t nlen, const char* name, uint32_t contextInit);
    void destroyContext(uint32_t ctxId);
    void attachResource(uint32_t ctxId, uint32_t resId);
    void detachResource(uint32_t ctxId, uint32_t resId);

    // ---- transfers ----

    int transferReadIov(uint32_t resId, const VirtioGpuBox* box, const VirtioGpuIovec* iov,
                        int32_t numIovs);
    int transferWriteIov(uint32_t resId, const VirtioGpuBox* box, const VirtioGpuIovec* iov,
                         int32_t numIovs);
    void flushResourceAndReadback(uint32_t resId, uint32_t displayId, void* pixels,
                                  uint32_t maxBytes);
    // Replaces the pipe operation table (tests); null restores the fixed table.
    void setPipeOps(const VirtioGpuPipeOps* ops);

    // ---- blobs ----

    int createBlob(uint32_t ctxId, uint32_t resId, const VirtioGpuBlobCreateArgs& args);
    int exportBlob(uint32_t resId, VirtioGpuExportHandle* handle);
    int resourceMap(uint32_t resId, void** hvaOut, uint64_t* sizeOut);
    int resourceUnmap(uint32_t resId);
    int resourceMapInfo(uint32_t resId, uint32_t* mapInfo);
    int vulkanInfo(uint32_t resId, VirtioGpuVulkanInfo* info);

    // ---- commands ----

    int submitCmd(uint32_t ctxId, void* buffer, int32_t dwordCount);
    // Commands 0x1001 to 0x1003; 0 handled, -1 refused.
    int addressSpaceProcessCmd(uint32_t ctxId, const uint32_t* dwords, int32_t dwordCount);

    // ---- fences ----

    // The ring named by the record (its context ring when flag 2 is set, else the global one).
    int createFence(const VirtioGpuFenceRecord& fence);

    // ---- window and exports ----

    bool getVulkanSupportedGpus(VulkanGpuId* gpus, uint64_t* count);
    int getBestVulkanGpu(const VulkanGpuId* gpus, uint64_t count);
    int platformImportResource(uint32_t resId, uint32_t resType, uint64_t resource);
    int platformResourceInfo(uint32_t resId, int* width, int* height, int* internalFormat);

    // Accessors for the thin exports.
    const VirtioGpuOpTable* ops() const { return mOps; }
    VirtioGpuReadPixelsFn readPixelsFn() const { return mReadPixels; }

private:
    enum class State { NotInitialised, Running, TornDown };

    // ---- resources and contexts ----
    // The host object of a colour buffer resource; false when the frame buffer refused it.
    bool createResourceColorBuffer(const VirtioGpuResourceCreateArgs& args);
    void destroyHostObject(const VirtioGpuResourceEntry& entry, uint32_t resId);
    void detachResourceLocked(uint32_t ctxId, uint32_t resId);
    const VirtioGpuPipeOps* pipeOpsLocked();
    const VirtioGpuPipeOps* pipeOps() {
        std::lock_guard<std::mutex> lock(mLock);
        return pipeOpsLocked();
    }

    // ---- transfers ----
    // The pipe steps run without the object lock and with the channel's lock held.
    int handleTransferReadPipe(VirtioGpuPipeChannel* channel, VirtioGpuLinearCopy* linear,
                               const VirtioGpuTransferStretch& stretch);
    int handleTransferWritePipe(uint32_t ctxId, VirtioGpuPipeChannel* channel,
                                VirtioGpuLinearCopy* linear,
                                const VirtioGpuTransferStretch& stretch);
    int handleTransferReadBuffer(uint32_t resId, const VirtioGpuResourceEntry& entry);
    int handleTransferWriteBuffer(uint32_t resId, const VirtioGpuResourceEntry& entry);
    int handleTransferReadColorBuffer(uint32_t resId, const VirtioGpuResourceEntry& entry);
    int handleTransferWriteColorBuffer(uint32_t resId, const VirtioGpuResourceEntry& entry);
    int transferIov(const char* who, uint32_t resId, const VirtioGpuBox* box,
                    const VirtioGpuIovec* iov, int32_t numIovs, VirtioGpuSyncDirection dir);
    // A pipe transfer of the resource's box: the pipe I/O outside the object lock.
    int pipeTransfer(uint32_t resId, const VirtioGpuBox& box, const VirtioGpuIovec* iov,
                     int32_t numIovs, VirtioGpuSyncDirection dir);
    // Called with the channel lock and the object lock held: the context's pipe replaced
    // itself.
    void resetPipeLocked(uint32_t ctxId, VirtioGpuPipeChannel* channel, VirtioGpuHostPipe* newPipe);

    // ---- commands ----
    // 0; -1, with an error line, when refused.
    int createAddressSpaceInstance(uint32_t ctxId, uint32_t resId);
    int pingAddressSpaceInstance(uint32_t ctxId, uint32_t resId);
    // False when the context is gone or already has an instance on the resource.
    bool setContextAddressSpaceHandleLocked(uint32_t ctxId, uint32_t resId, uint32_t handle);
    std::optional<uint32_t> getAddressSpaceHandleLocked(uint32_t ctxId, uint32_t resId);

    // ---- fences ----
    // The timelines, taken under the object lock; null before init.
    std::shared_ptr<VirtioGpuTimelines> timelines();

    // Members, in the order of the data model.
    std::mutex mLock;
    void* mCookie = nullptr;
    StreamRendererFenceCallback mFenceCallback = nullptr;
    const VirtioGpuOpTable* mOps = nullptr;
    VirtioGpuReadPixelsFn mReadPixels = nullptr;
    const address_space_device_control_ops* mAddressSpaceOps = nullptr;
    const VirtioGpuPipeOps* mPipeOps = nullptr;
    std::unordered_map<uint32_t, VirtioGpuContextEntry> mContexts;
    std::unordered_map<uint32_t, VirtioGpuResourceEntry> mResources;
    std::unordered_map<uint32_t, std::vector<uint32_t>> mContextResources;
    std::unordered_map<uint32_t, std::vector<uint32_t>> mResourceContexts;
    // Shared with the completion callbacks that are still pending.
    std::shared_ptr<::VirtioGpuTimelines> mTimelines;

    // Serving state and the exports in flight: each serving thread counts its own in a slot the
    // object lists (a stop reads them all), and a thread that has lost its thread-locals counts
    // in the shared count.
    struct ExportSlot;
    ExportSlot* threadExportSlot();
    ExportSlot* registerThreadExportSlot();
    uint32_t exportsInFlight();
    const uint64_t mSerial;
    std::atomic<State> mState{State::NotInitialised};
    std::atomic<uint32_t> mSharedInFlight{0};
    std::mutex mSlotsLock;
    std::vector<std::shared_ptr<ExportSlot>> mSlots;
    std::mutex mInFlightLock;
    std::condition_variable mInFlightDone;
    const VirtioGpuPipeOps* mPipeOpsOverride = nullptr;
};

// An export's scope: a watch of the frame buffer's health monitor ("Virtio Nimbrel
// entrypoint", 5000 ms; an export called inside another on the same thread is watched as part of
// it) and, unless `requireRunning` is false, the object's serving check.
class VirtioGpuEntryScope {
public:
    VirtioGpuEntryScope(const char* function, int line, bool requireRunning = true);
    ~VirtioGpuEntryScope();
    VirtioGpuEntryScope(const VirtioGpuEntryScope&) = delete;
    VirtioGpuEntryScope& operator=(const VirtioGpuEntryScope&) = delete;

    // False when the export must return its error at once.
    bool running() const { return mEntered; }

private:
    HealthWatch mWatch;
    bool mRequired = false;
    bool mEntered = false;
};

}  // namespace cindra

// Opens the export's scope; returns `...` (nothing for a void export) when the object does not
// serve.
#define VIRTIO_GPU_ENTRY(...)                                               \
    ::cindra::VirtioGpuEntryScope virtioGpuEntryScope_(__func__, __LINE__); \
    if (!virtioGpuEntryScope_.running()) return __VA_ARGS__
