// Transfers between guest memory and the host objects behind virtio-gpu resources: the box
// arithmetic and the iovec synchronisation, pipe, buffer and color buffer transfers, and flush
// and readback, with their exports.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "base/Export.h"
#include "base/Log.h"
#include "base/MemoryCopy.h"
#include "host-common/TavoroPipe.h"
#include "stream-servers/VirtioGpuTimelines.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace cindra {
namespace {

// Only logs; the caller still has to return its own failure. The ## drops the comma when a message
// has no arguments.
#define SYNC_IOV_REFUSE(fmt, ...) ERR("virtio-zandle-pipe fatal error: " fmt, ##__VA_ARGS__)

// Results of a transfer other than 0: the request or the host object's update was refused, the
// pipe failed or closed midway, or the resource has no pipe to talk to.
constexpr int kTransferInvalid = 22;
constexpr int kTransferPipeFailed = 5;
constexpr int kTransferNoPipe = -1;

// Waits between tries of a pipe that cannot move bytes yet grow from the first to the last.
constexpr std::chrono::microseconds kPipeRetryFirstWait{50};
constexpr std::chrono::microseconds kPipeRetryLastWait{10000};

// The builtin reports overflow as true, hence the negation. On false, out holds the wrapped value
// and must not be used as a size.
bool checkedMul(uint64_t a, uint64_t b, uint64_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}
bool checkedAdd(uint64_t a, uint64_t b, uint64_t* out) {
    return !__builtin_add_overflow(a, b, out);
}

// Paces the tries of a pipe that answers -2: the pause between two tries grows from the first
// wait to the last and starts again once bytes move. There is no deadline: a reply may take as
// long as the guest's command does; the wait ends when the channel does.
class PipeRetry {
public:
    void progress() { mWait = kPipeRetryFirstWait; }
    // False once the channel has ended.
    bool pauseBeforeRetry(VirtioGpuPipeChannel* channel) {
        if (!channel->pauseBeforeRetry(mWait)) return false;
        // The pauses run 50, 100, 200 and so on up to 6400 microseconds; the next doubling, 12800,
        // is cut to 10000 and stays there until progress() resets it.
        mWait = std::min(mWait * 2, kPipeRetryLastWait);
        return true;
    }

private:
    std::chrono::microseconds mWait = kPipeRetryFirstWait;
};

}  // namespace

void VirtioGpuPipeChannel::end() {
    {
        // The flag is atomic, yet it is set under the lock the waiter uses. Otherwise the store
        // and the wake could fall between the waiter's check and its sleep, and the waiter would
        // sit out its full pause.
        std::lock_guard<std::mutex> lock(mWaitLock);
        mEnded.store(true, std::memory_order_release);
    }
    mWake.notify_all();
}

bool VirtioGpuPipeChannel::pauseBeforeRetry(std::chrono::microseconds pause) {
    std::unique_lock<std::mutex> lock(mWaitLock);
    // wait_for returns the predicate's value, so the result is false when the channel has ended
    // and true after a full pause. A channel that ended earlier returns at once.
    return !mWake.wait_for(lock, pause, [this] { return ended(); });
}

// Gives the bytes of a whole image with no box involved. An empty result means either an unknown
// format or a size that does not fit 64 bits.
std::optional<uint64_t> virglFormatImageSize(uint32_t format, uint32_t width, uint32_t height) {
    const VirglFormatInfo* info = virglFormatInfo(format);
    if (!info) return std::nullopt;
    const uint64_t w = width;
    const uint64_t h = height;
    // Each factor fits 33 bits, so every product below is checked only once it could wrap.
    uint64_t size = 0;
    uint64_t chroma = 0;
    switch (format) {
        case 163: {  // YV12: the luma stride rounded up to 32, chroma planes of half of it
            // For 100x50 the stride becomes 128, luma takes 128 * 50 = 6400 bytes and the two
            // chroma planes 64 * 50 = 3200, together 9600. An odd height rounds down to whole
            // chroma rows: 51 rows give 25 per plane.
            const uint64_t stride = (w + 31) & ~uint64_t{31};
            if (!checkedMul(stride, h, &size) || !checkedMul(stride / 2, (h / 2) * 2, &chroma) ||
                !checkedAdd(size, chroma, &size)) {
                return std::nullopt;
            }
            return size;
        }
        case 166:  // NV12
        case 314:  // P010: NV12 with 16-bit samples
            // 100x50 gives 5000 bytes of luma plus 100 * 25 of chroma, 7500 in all, and 15000 for
            // format 314. The unchecked product can't wrap, as both its factors fit 32 bits.
            if (!checkedMul(w, h, &size) || !checkedAdd(size, w * (h / 2), &size) ||
                (format == 314 && !checkedMul(size, 2, &size))) {
                return std::nullopt;
            }
            return size;
        default:
            // Two 32-bit dimensions can't overflow w * h in 64 bits, so the multiplication by the
            // pixel size is the one to check.
            if (!checkedMul(w * h, info->bytesPerPixel, &size)) return std::nullopt;
            return size;
    }
}

std::optional<VirtioGpuTransferStretch> virtioGpuTransferStretch(
    const VirtioGpuResourceCreateArgs& args, const VirtioGpuBox& box, uint64_t linearSize) {
    const uint64_t W = args.width;
    const uint64_t H = args.height;
    // A box starting exactly at the edge passes here; as it can't be empty, the width or height
    // check further down refuses it.
    if (box.x > W || box.y > H) {
        SYNC_IOV_REFUSE("Box out of range of resource");
        return std::nullopt;
    }
    // Must come before the length is computed: box.h - 1 would wrap for a height of 0.
    if (box.w == 0 || box.h == 0) {
        SYNC_IOV_REFUSE("Empty transfer");
        return std::nullopt;
    }
    // Widened to 64 bits first, because a 32-bit sum could wrap and make a huge box look small.
    if (uint64_t{box.x} + box.w > W) {
        SYNC_IOV_REFUSE("Box overflows resource width");
        return std::nullopt;
    }
    if (uint64_t{box.y} + box.h > H) {
        SYNC_IOV_REFUSE("Box overflows resource height");
        return std::nullopt;
    }
    const VirglFormatInfo* info = virglFormatInfo(args.format);
    if (!info) {
        SYNC_IOV_REFUSE("Unknown virgl format 0x%x", args.format);
        return std::nullopt;
    }
    VirtioGpuTransferStretch stretch;
    if (info->yuv) {
        // The box does not place a YUV transfer: it always moves the whole image.
        const auto size = virglFormatImageSize(args.format, args.width, args.height);
        if (!size) {
            SYNC_IOV_REFUSE("image size of %ux%u overflows", args.width, args.height);
            return std::nullopt;
        }
        stretch.length = *size;
    } else {
        // With x + width <= W and y + height <= H both fit 64 bits before the multiplication.
        const uint64_t b = info->bytesPerPixel;
        // The stretch runs from the first pixel of the box to its last. With 4 bytes per pixel, W
        // = 100 and a 20x3 box at (10, 2), start is 4 * (10 + 200) = 840 and length 4 * (20 + 200)
        // = 880. It includes the bytes between the box's rows, so those are moved as well.
        const bool fits = checkedMul(b, box.x + W * box.y, &stretch.start) &&
                          checkedMul(b, box.w + W * (box.h - 1), &stretch.length);
        if (!fits) {
            SYNC_IOV_REFUSE("box of %ux%u overflows", box.w, box.h);
            return std::nullopt;
        }
    }
    uint64_t end = 0;
    // This bound is what lets later code index the linear copy by start and length without
    // checking again. The comparison is reached only if the sum did not wrap.
    if (!checkedAdd(stretch.start, stretch.length, &end) || end > linearSize) {
        SYNC_IOV_REFUSE(
            "start + length overflows! linearSize %llu start %llu length %llu "
            "(wanted %llu)",
            static_cast<unsigned long long>(linearSize),
            static_cast<unsigned long long>(stretch.start),
            static_cast<unsigned long long>(stretch.length),
            static_cast<unsigned long long>(stretch.start + stretch.length));
        return std::nullopt;
    }
    return stretch;
}

int sync_iov(const VirtioGpuResourceCreateArgs& args, const VirtioGpuIovec* iovs, uint32_t numIovs,
             VirtioGpuLinearCopy* linear, const VirtioGpuBox& box, VirtioGpuSyncDirection dir) {
    if (dir != VirtioGpuSyncDirection::ToHost && dir != VirtioGpuSyncDirection::ToGuest) {
        SYNC_IOV_REFUSE("Invalid sync dir %u", static_cast<uint32_t>(dir));
        return kTransferInvalid;
    }
    // A missing linear copy counts as size 0, which no stretch of positive length fits, so the
    // loop below does not dereference a null linear.
    const auto stretch = virtioGpuTransferStretch(args, box, linear ? linear->size : 0);
    if (!stretch) return kTransferInvalid;
    const uint64_t start = stretch->start;
    const uint64_t end = start + stretch->length;
    uint64_t copied = 0;
    uint64_t iovStart = 0;
    // The iovecs are taken as laid end to end over the whole image, not over the box. For a
    // stretch of 840 to 1720 and iovecs of 500 and 2000 bytes, the first is passed over; the
    // second covers 500 to 2500 and moves 880 bytes from its own offset 340.
    for (uint32_t i = 0; i < numIovs && copied < stretch->length; ++i) {
        uint64_t iovEnd = 0;
        // An iovec whose end wraps reaches beyond any stretch, so capping it at end loses nothing.
        if (!checkedAdd(iovStart, iovs[i].length, &iovEnd)) iovEnd = end;
        const uint64_t lo = std::max(start, iovStart);
        const uint64_t hi = std::min(end, iovEnd);
        // False for an iovec wholly before the stretch; its length still moves iovStart on.
        if (lo < hi) {
            uint8_t* guest = reinterpret_cast<uint8_t*>(iovs[i].address) + (lo - iovStart);
            uint8_t* host = linear->bytes + lo;
            if (dir == VirtioGpuSyncDirection::ToGuest) {
                tavoro::base::copyBytes(guest, host, hi - lo);
            } else {
                tavoro::base::copyBytes(host, guest, hi - lo);
            }
            copied += hi - lo;
        }
        iovStart = iovEnd;
    }
    // The iovecs ran out before the stretch did. Bytes copied up to here stay copied, so a failed
    // call may have changed part of the destination.
    if (copied < stretch->length) {
        SYNC_IOV_REFUSE("write request overflowed numIovs");
        return kTransferInvalid;
    }
    return 0;
}

namespace {

// The copy of a transfer: through the caller's iovecs when it gave some, else the resource's.
int syncEntryIov(const VirtioGpuResourceEntry& entry, const VirtioGpuIovec* iov, int32_t numIovs,
                 VirtioGpuLinearCopy* linear, const VirtioGpuBox& box, VirtioGpuSyncDirection dir) {
    // Zero or a negative count selects the resource's own iovecs, so the cast sees positive values
    // only.
    if (numIovs > 0)
        return sync_iov(entry.args, iov, static_cast<uint32_t>(numIovs), linear, box, dir);
    return sync_iov(entry.args, entry.iovs.data(), static_cast<uint32_t>(entry.iovs.size()), linear,
                    box, dir);
}

// A buffer resource of width times height bytes must fit its linear copy.
bool bufferFits(const char* who, uint32_t resId, const VirtioGpuResourceEntry& entry,
                uint64_t* size) {
    *size = uint64_t{entry.args.width} * entry.args.height;
    // The size is worked out in 64 bits, so large dimensions can't wrap to a small value that
    // would pass. No linear copy counts as not fitting.
    if (entry.linear && entry.linear->size >= *size) return true;
    ERR("%s: buffer %u of %llu bytes does not fit its linear copy", who, resId,
        static_cast<unsigned long long>(*size));
    return false;
}

}  // namespace

// ---- Per-kind steps ----

int PipeVirglRenderer::handleTransferReadBuffer(uint32_t resId,
                                                const VirtioGpuResourceEntry& entry) {
    uint64_t size = 0;
    if (!bufferFits("transferReadIov", resId, entry, &size)) return kTransferInvalid;
    // Reads the whole buffer into the linear copy; the box comes into play afterwards, when
    // transferIov copies that part to the guest.
    mOps->readBuffer(resId, 0, size, entry.linear->bytes);
    return 0;
}

int PipeVirglRenderer::handleTransferWriteBuffer(uint32_t resId,
                                                 const VirtioGpuResourceEntry& entry) {
    uint64_t size = 0;
    if (!bufferFits("transferWriteIov", resId, entry, &size)) return kTransferInvalid;
    // Sends the whole buffer, not just the box. Bytes outside the freshly copied stretch go up as
    // the linear copy last held them.
    if (!mOps->updateBuffer(resId, 0, size, entry.linear->bytes)) {
        ERR("%s: the frame buffer refused the update of buffer %u", "transferWriteIov", resId);
        return kTransferInvalid;
    }
    return 0;
}

namespace {

// The whole image of a color buffer resource must fit its linear copy.
bool colorBufferFits(const char* who, uint32_t resId, const VirtioGpuResourceEntry& entry,
                     uint64_t* imageSize) {
    const VirtioGpuResourceCreateArgs& args = entry.args;
    const auto size = virglFormatImageSize(args.format, args.width, args.height);
    if (!size) {
        ERR("virtio-zandle-pipe fatal error: Unknown virgl format 0x%x", args.format);
        return false;
    }
    // The check is against the whole image even for a small box, because the color buffer calls
    // read or write the full width and height.
    if (!entry.linear || entry.linear->size < *size) {
        ERR("%s: color buffer %u needs %llu bytes, its linear copy holds %llu", who, resId,
            static_cast<unsigned long long>(*size),
            static_cast<unsigned long long>(entry.linear ? entry.linear->size : 0));
        return false;
    }
    *imageSize = *size;
    return true;
}

}  // namespace

int PipeVirglRenderer::handleTransferReadColorBuffer(uint32_t resId,
                                                     const VirtioGpuResourceEntry& entry) {
    uint64_t imageSize = 0;
    if (!colorBufferFits("transferReadIov", resId, entry, &imageSize)) return kTransferInvalid;
    const VirtioGpuResourceCreateArgs& args = entry.args;
    const int w = static_cast<int>(args.width);
    const int h = static_cast<int>(args.height);
    // The format lookup can't be null here: colorBufferFits has already refused unknown formats.
    if (virglFormatInfo(args.format)->yuv) {
        // The YUV call takes a 32-bit size, and the cast would cut a larger one short.
        if (imageSize > std::numeric_limits<uint32_t>::max()) return kTransferInvalid;
        mOps->readColorBufferYUV(resId, 0, 0, w, h, entry.linear->bytes,
                                 static_cast<uint32_t>(imageSize));
    } else {
        mOps->readColorBuffer(resId, 0, 0, w, h, virglFormatToGl(args.format),
                              virglFormatToGlType(args.format), entry.linear->bytes, imageSize);
    }
    return 0;
}

int PipeVirglRenderer::handleTransferWriteColorBuffer(uint32_t resId,
                                                      const VirtioGpuResourceEntry& entry) {
    uint64_t imageSize = 0;
    if (!colorBufferFits("transferWriteIov", resId, entry, &imageSize)) return kTransferInvalid;
    const VirtioGpuResourceCreateArgs& args = entry.args;
    // Unlike the read, there is no separate YUV branch: the whole image goes through this call for
    // every format.
    if (!mOps->updateColorBuffer(resId, 0, 0, static_cast<int>(args.width),
                                 static_cast<int>(args.height), virglFormatToGl(args.format),
                                 virglFormatToGlType(args.format), entry.linear->bytes,
                                 imageSize)) {
        ERR("%s: the frame buffer refused the update of color buffer %u", "transferWriteIov",
            resId);
        return kTransferInvalid;
    }
    return 0;
}

namespace {

// Moves `length` bytes through `step` (one receive or send of the bytes left after `moved`),
// trying again while the pipe answers -2 until the channel ends. 0, or 5 when the pipe fails or
// the channel ends first.
template <class Step>
int movePipeBytes(const char* who, VirtioGpuPipeChannel* channel, uint64_t length, Step&& step) {
    PipeRetry retry;
    uint64_t moved = 0;
    // A length of 0 succeeds without touching the pipe.
    while (moved < length) {
        const int result = step(moved);
        if (result > 0) {
            // The cap keeps moved from passing length, so the remainder handed to the next step
            // can't wrap. With 880 bytes to move and a first result of 500, the next step starts
            // at 500 with 380 left.
            moved += std::min<uint64_t>(static_cast<uint64_t>(result), length - moved);
            retry.progress();
        } else if (result == tavoro::kPipeErrorAgain) {
            if (!retry.pauseBeforeRetry(channel)) {
                ERR("%s: the context's pipe closed while the transfer waited (%llu of %llu bytes "
                    "moved)",
                    who, static_cast<unsigned long long>(moved),
                    static_cast<unsigned long long>(length));
                return kTransferPipeFailed;
            }
        } else {
            // A result of 0 ends up here too: it is neither progress nor a request to try again.
            return kTransferPipeFailed;
        }
    }
    return 0;
}

}  // namespace

int PipeVirglRenderer::handleTransferReadPipe(VirtioGpuPipeChannel* channel,
                                              VirtioGpuLinearCopy* linear,
                                              const VirtioGpuTransferStretch& stretch) {
    const VirtioGpuPipeOps* ops = pipeOps();
    return movePipeBytes("transferReadIov", channel, stretch.length, [&](uint64_t received) {
        // Aims at what is still missing. For start 840, length 880 and 500 bytes received, the
        // next receive writes at offset 1340 and takes at most 380 bytes.
        tavoro::TavoroPipeBuffer buffer{linear->bytes + stretch.start + received,
                                        stretch.length - received};
        return ops->guestRecv(channel->pipe, &buffer, 1);
    });
}

int PipeVirglRenderer::handleTransferWritePipe(uint32_t ctxId, VirtioGpuPipeChannel* channel,
                                               VirtioGpuLinearCopy* linear,
                                               const VirtioGpuTransferStretch& stretch) {
    const VirtioGpuPipeOps* ops = pipeOps();
    return movePipeBytes("transferWriteIov", channel, stretch.length, [&](uint64_t sent) {
        const tavoro::TavoroPipeBuffer buffer{linear->bytes + stretch.start + sent,
                                              stretch.length - sent};
        VirtioGpuHostPipe* pipe = channel->pipe;
        const int result = ops->guestSend(&pipe, &buffer, 1);
        // The send gets the address of a local pointer and may replace the pipe through it. The
        // new one has to be recorded before the next try, which reads channel->pipe again.
        if (pipe != channel->pipe) {
            // Taken while pipeTransfer holds the channel's lock, so the order is channel lock,
            // then mLock. Code that holds mLock must release it before locking a channel, or two
            // threads can deadlock.
            std::lock_guard<std::mutex> lock(mLock);
            resetPipeLocked(ctxId, channel, pipe);
        }
        return result;
    });
}

void PipeVirglRenderer::resetPipeLocked(uint32_t ctxId, VirtioGpuPipeChannel* channel,
                                        VirtioGpuHostPipe* newPipe) {
    // Every resource attached to the context shares the channel, so they all talk to the new
    // pipe from now on.
    channel->pipe = newPipe;
    auto context = mContexts.find(ctxId);
    // The channel already has its new pipe at this point; only the resources' links are left
    // untouched.
    if (context == mContexts.end()) {
        ERR("fatal: pipe id %u not found", ctxId);
        return;
    }
    auto listed = mContextResources.find(ctxId);
    if (listed == mContextResources.end()) return;
    for (uint32_t resId : listed->second) {
        auto resource = mResources.find(resId);
        if (resource == mResources.end()) {
            ERR("res id %u entry not found", resId);
            continue;
        }
        // Points the resource at its context's channel again; a listed id without an entry is
        // skipped, and the rest are still updated.
        resource->second.hostPipe = context->second.hostPipe;
    }
}

int PipeVirglRenderer::pipeTransfer(uint32_t resId, const VirtioGpuBox& box,
                                    const VirtioGpuIovec* iov, int32_t numIovs,
                                    VirtioGpuSyncDirection dir) {
    std::shared_ptr<VirtioGpuPipeChannel> channel;
    std::shared_ptr<VirtioGpuLinearCopy> linear;
    VirtioGpuTransferStretch stretch;
    uint32_t ctxId = 0;
    {
        // Everything needed later is copied out under the lock. The shared pointers keep the
        // channel and the linear copy alive if the resource is removed while the pipe is busy.
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mResources.find(resId);
        if (it == mResources.end()) return kTransferInvalid;
        VirtioGpuResourceEntry& entry = it->second;
        const auto checked =
            virtioGpuTransferStretch(entry.args, box, entry.linear ? entry.linear->size : 0);
        if (!checked) return kTransferInvalid;
        stretch = *checked;
        if (dir == VirtioGpuSyncDirection::ToHost) {
            // On a write the guest's bytes reach the linear copy before anything is sent, because
            // the pipe send reads from there.
            const int synced = syncEntryIov(entry, iov, numIovs, entry.linear.get(), box, dir);
            if (synced != 0) return synced;
        }
        channel = entry.hostPipe;
        linear = entry.linear;
        ctxId = entry.ctxId;
    }
    if (!channel) return kTransferNoPipe;
    {
        // Only this context waits for its pipe; the object lock is free meanwhile.
        std::lock_guard<std::mutex> pipeLock(channel->lock);
        // Tested under the channel's lock, as another transfer on the same context may have had it
        // until now.
        if (!channel->pipe) return kTransferNoPipe;
        const int result =
            dir == VirtioGpuSyncDirection::ToHost
                ? handleTransferWritePipe(ctxId, channel.get(), linear.get(), stretch)
                : handleTransferReadPipe(channel.get(), linear.get(), stretch);
        // A write is finished once its bytes are sent. A read goes on to copy the answer to the
        // guest, after the channel lock is gone so that mLock is not taken inside it here.
        if (result != 0 || dir == VirtioGpuSyncDirection::ToHost) return result;
    }
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    // The id may have been removed or reused during the wait. Comparing linear copies detects
    // both, and since this function still owns the old one, a new copy can't share its address.
    if (it == mResources.end() || it->second.linear != linear) {
        ERR("%s: resource %u changed while its pipe answered", "transferReadIov", resId);
        return kTransferInvalid;
    }
    return syncEntryIov(it->second, iov, numIovs, linear.get(), box, dir);
}

// ---- Transfers ----

namespace {

bool refusedTransferArgs(const char* who, const VirtioGpuBox* box, const VirtioGpuIovec* iov,
                         int32_t numIovs) {
    if (!box) {
        ERR("%s: no box", who);
        return true;
    }
    // The box is tested first, so callers may dereference it once this returns false.
    return !virtioGpuIovecTotal(who, iov, numIovs);
}

}  // namespace

int PipeVirglRenderer::transferReadIov(uint32_t resId, const VirtioGpuBox* box,
                                       const VirtioGpuIovec* iov, int32_t numIovs) {
    return transferIov("transferReadIov", resId, box, iov, numIovs,
                       VirtioGpuSyncDirection::ToGuest);
}

int PipeVirglRenderer::transferWriteIov(uint32_t resId, const VirtioGpuBox* box,
                                        const VirtioGpuIovec* iov, int32_t numIovs) {
    return transferIov("transferWriteIov", resId, box, iov, numIovs,
                       VirtioGpuSyncDirection::ToHost);
}

int PipeVirglRenderer::transferIov(const char* who, uint32_t resId, const VirtioGpuBox* box,
                                   const VirtioGpuIovec* iov, int32_t numIovs,
                                   VirtioGpuSyncDirection dir) {
    if (refusedTransferArgs(who, box, iov, numIovs)) return kTransferInvalid;
    // Held through the host calls for buffers and color buffers, which keeps entry valid; a pipe
    // transfer gives it up early.
    std::unique_lock<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    if (it == mResources.end()) return kTransferInvalid;
    VirtioGpuResourceEntry& entry = it->second;
    if (entry.kind == VirtioGpuResourceKind::PIPE) {
        // pipeTransfer locks mLock itself and may wait long for the guest, so the lock has to go
        // first. The entry reference must not be used after this.
        lock.unlock();
        return pipeTransfer(resId, *box, iov, numIovs, dir);
    }
    if (dir == VirtioGpuSyncDirection::ToHost) {
        // A write goes from guest to linear copy to host object. The copy step checks the box
        // itself, so a refused box leaves the host object alone.
        const int synced = syncEntryIov(entry, iov, numIovs, entry.linear.get(), *box, dir);
        if (synced != 0) return synced;
        if (entry.kind == VirtioGpuResourceKind::COLOR_BUFFER) {
            return handleTransferWriteColorBuffer(resId, entry);
        }
        if (entry.kind == VirtioGpuResourceKind::BUFFER) {
            return handleTransferWriteBuffer(resId, entry);
        }
        // A resource of another kind has no host object to update here; its linear copy is the
        // destination.
        return 0;
    }
    // The box is checked before the host object is read.
    if (!virtioGpuTransferStretch(entry.args, *box, entry.linear ? entry.linear->size : 0)) {
        return kTransferInvalid;
    }
    int result = 0;
    if (entry.kind == VirtioGpuResourceKind::COLOR_BUFFER) {
        result = handleTransferReadColorBuffer(resId, entry);
    } else if (entry.kind == VirtioGpuResourceKind::BUFFER) {
        result = handleTransferReadBuffer(resId, entry);
    }
    if (result != 0) return result;
    // Other kinds arrive with result still 0 and give the guest what the linear copy already
    // holds.
    return syncEntryIov(entry, iov, numIovs, entry.linear.get(), *box, dir);
}

void PipeVirglRenderer::flushResourceAndReadback(uint32_t resId, uint32_t displayId, void* pixels,
                                                 uint32_t maxBytes) {
    std::shared_ptr<VirtioGpuTimelines> timelines;
    bool colorBuffer = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        timelines = mTimelines;
        auto it = mResources.find(resId);
        colorBuffer =
            it != mResources.end() && it->second.kind == VirtioGpuResourceKind::COLOR_BUFFER;
    }
    // Queued before the post, so that a fence created on the global ring from now on waits for
    // this frame. mLock is free by now, which matters because completing the task can run fence
    // callbacks that call the exports again.
    const VirtioGpuTimelines::TaskId taskId = timelines->enqueueTask(VirtioGpuRingGlobal{});
    if (colorBuffer) {
        // The callback owns a share of the timelines, so they outlive the post. It completes the
        // task after the GPU wait, not when the post is merely accepted.
        mOps->asyncPostColorBuffer(resId, displayId,
                                   [timelines, taskId](std::shared_future<void> waitForGpu) {
                                       waitForGpu.wait();
                                       timelines->notifyTaskCompletion(taskId);
                                   });
    } else {
        // Nothing to show; later fences on the global ring must not wait for it.
        ERR("%s: resource %u is not a color buffer", "flushResourceAndReadback", resId);
        timelines->notifyTaskCompletion(taskId);
    }
    // Runs for any resource kind when a pixel pointer is given, and does not wait here for the
    // task queued above.
    if (pixels) mReadPixels(pixels, maxBytes, 0);
}

}  // namespace cindra

// ---- Exports ----

using cindra::PipeVirglRenderer;

extern "C" {

// The unnamed parameters are ignored: the handle, box and iovecs alone decide the transfer. An
// iovec count of 0 uses the resource's own iovecs.
NIMBREL_EXPORT int stream_renderer_transfer_read_iov(uint32_t handle, uint32_t, uint32_t, uint32_t,
                                                     uint32_t, VirtioGpuBox* box, uint64_t,
                                                     VirtioGpuIovec* iov, int32_t iovec_cnt) {
    VIRTIO_GPU_ENTRY(22);
    return PipeVirglRenderer::get()->transferReadIov(handle, box, iov, iovec_cnt);
}

// Ignores the same parameters as the read and moves the bytes the other way, from guest to host.
NIMBREL_EXPORT int stream_renderer_transfer_write_iov(uint32_t handle, uint32_t, uint32_t, uint32_t,
                                                      uint32_t, VirtioGpuBox* box, uint64_t,
                                                      VirtioGpuIovec* iovec, int32_t iovec_cnt) {
    VIRTIO_GPU_ENTRY(22);
    return PipeVirglRenderer::get()->transferWriteIov(handle, box, iovec, iovec_cnt);
}

// Passes the display index on; the four unnamed values have no effect, so the flush is not limited
// to a part of the resource.
NIMBREL_EXPORT void stream_renderer_flush_resource_and_readback_2(uint32_t res_handle,
                                                                  uint32_t display_index, uint32_t,
                                                                  uint32_t, uint32_t, uint32_t,
                                                                  void* pixels,
                                                                  uint32_t max_bytes) {
    VIRTIO_GPU_ENTRY();
    PipeVirglRenderer::get()->flushResourceAndReadback(res_handle, display_index, pixels,
                                                       max_bytes);
}

// The same flush with the display fixed at 0; a null pixels skips the readback in both forms.
NIMBREL_EXPORT void stream_renderer_flush_resource_and_readback(uint32_t res_handle, uint32_t,
                                                                uint32_t, uint32_t, uint32_t,
                                                                void* pixels, uint32_t max_bytes) {
    VIRTIO_GPU_ENTRY();
    PipeVirglRenderer::get()->flushResourceAndReadback(res_handle, 0, pixels, max_bytes);
}

}  // extern "C"
