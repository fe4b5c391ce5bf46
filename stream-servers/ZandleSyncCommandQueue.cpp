#include "stream-servers/ZandleSyncCommandQueue.h"

#include <utility>
#include <vector>

#include "base/Log.h"
#include "host-common/CheckedStreamReader.h"

namespace tavoro {

ZandleSyncCommandQueue& ZandleSyncCommandQueue::get() {
    static ZandleSyncCommandQueue* const sQueue = new ZandleSyncCommandQueue();
    return *sQueue;
}

void ZandleSyncCommandQueue::initThreading(VmLock* vmLock) {
    TimerInterface inert;
    inert.create = [](DeviceContextRunner*, TimerBody) {};
    inert.stop = [](DeviceContextRunner*) {};
    inert.start = [](DeviceContextRunner*, uint64_t) {};
    get().init(vmLock, std::move(inert));
}

ZandleSyncCommandQueue* ZandleSyncCommandQueue::setDeviceCallback(DeviceCallback callback) {
    ZandleSyncCommandQueue& queue = get();
    std::lock_guard<std::mutex> guard(queue.mCallbackLock);
    queue.mDeviceCallback = std::move(callback);
    return &queue;
}

void ZandleSyncCommandQueue::queueWakeCommand(uint32_t code, uint64_t handle, uint32_t timeArg,
                                              uint64_t hostCmdHandle) {
    get().runOrDeferOperation(ZandleSyncWakeInfo{handle, hostCmdHandle, code, timeArg});
}

void ZandleSyncCommandQueue::performDeviceOperation(const ZandleSyncWakeInfo& info) {
    DeviceCallback callback;
    {
        std::lock_guard<std::mutex> guard(mCallbackLock);
        callback = mDeviceCallback;
    }
    if (callback) callback(info.code, info.handle, info.timeArg, info.hostCmdHandle);
}

void ZandleSyncCommandQueue::save(base::Stream* stream) {
    get().withPendingLocked([stream](const std::vector<ZandleSyncWakeInfo>& pending) {
        stream->writeBe32(static_cast<uint32_t>(pending.size()));
        for (const ZandleSyncWakeInfo& info : pending) {
            stream->writeBe64(info.handle);
            stream->writeBe64(info.hostCmdHandle);
            stream->writeBe32(info.code);
            stream->writeBe32(info.timeArg);
        }
    });
}

bool ZandleSyncCommandQueue::load(base::Stream* stream) {
    ZandleSyncCommandQueue& queue = get();
    queue.withPendingLocked([](std::vector<ZandleSyncWakeInfo>& pending) { pending.clear(); });

    // Every entry is read before any is delivered, so a bad section delivers nothing; storage
    // grows with the entries that arrived, not with the stored count.
    base::CheckedStreamReader in(stream);
    const uint32_t count = in.be32();
    if (!in.ok() || count > kMaxLoadedEntries) {
        ERR("sync command queue: bad pending count %u in the saved section", count);
        return false;
    }
    std::vector<ZandleSyncWakeInfo> loaded;
    for (uint32_t i = 0; i < count; ++i) {
        ZandleSyncWakeInfo info;
        info.handle = in.be64();
        info.hostCmdHandle = in.be64();
        info.code = in.be32();
        info.timeArg = in.be32();
        if (!in.ok()) {
            ERR("sync command queue: saved section cut short at entry %u of %u", i, count);
            return false;
        }
        loaded.push_back(info);
    }
    for (const ZandleSyncWakeInfo& info : loaded) queue.runOrDeferOperation(info);
    return true;
}

}  // namespace tavoro
