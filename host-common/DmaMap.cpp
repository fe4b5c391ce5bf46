#include "host-common/DmaMap.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/Log.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/CheckedStreamReader.h"
#include "host-common/TavoroPipe.h"

namespace tavoro {
namespace {

std::atomic<DmaMap*> sDmaMap{nullptr};

}  // namespace

void DmaMap::mapBufferLocked(Buffer& buffer) {
    buffer.hostAddress = mapGuestMemory(buffer.guestAddress, buffer.size);
}

void DmaMap::unmapBufferLocked(Buffer& buffer) {
    if (!buffer.hostAddress) return;
    unmapHostMemory(*buffer.hostAddress, buffer.size);
    buffer.hostAddress.reset();
}

void DmaMap::addBuffer(void* pipe, uint64_t guestAddress, uint64_t size) {
    std::unique_lock<std::shared_mutex> lock(mLock);
    Buffer buffer{pipe, guestAddress, size, std::nullopt};
    mapBufferLocked(buffer);
    auto [it, inserted] = mBuffers.try_emplace(guestAddress);
    if (!inserted) unmapBufferLocked(it->second);
    it->second = buffer;
}

void DmaMap::removeBuffer(uint64_t guestAddress) {
    std::unique_lock<std::shared_mutex> lock(mLock);
    auto it = mBuffers.find(guestAddress);
    if (it == mBuffers.end()) {
        std::fprintf(stderr, "DmaMap: ERROR: %s: guest addr 0x%llx not alloced!\n",
                     "removeBuffer", static_cast<unsigned long long>(guestAddress));
        return;
    }
    unmapBufferLocked(it->second);
    mBuffers.erase(it);
}

void* DmaMap::getHostAddr(uint64_t guestAddress) {
    const auto missing = [guestAddress] {
        std::fprintf(stderr, "DmaMap: ERROR: %s: guest paddr 0x%llx not alloced!\n",
                     "getHostAddr", static_cast<unsigned long long>(guestAddress));
        return nullptr;
    };
    {
        std::shared_lock<std::shared_mutex> lock(mLock);
        auto it = mBuffers.find(guestAddress);
        if (it == mBuffers.end()) return missing();
        if (it->second.hostAddress) return *it->second.hostAddress;
    }
    std::unique_lock<std::shared_mutex> lock(mLock);
    auto it = mBuffers.find(guestAddress);
    if (it == mBuffers.end()) return missing();
    if (!it->second.hostAddress) mapBufferLocked(it->second);
    if (!it->second.hostAddress) {
        ERR("DmaMap: the buffer at guest address 0x%llx could not be mapped",
            static_cast<unsigned long long>(guestAddress));
        return nullptr;
    }
    return *it->second.hostAddress;
}

void DmaMap::dropHostMappings() {
    std::unique_lock<std::shared_mutex> lock(mLock);
    for (auto& [address, buffer] : mBuffers) unmapBufferLocked(buffer);
}

void DmaMap::clearAll() {
    std::unique_lock<std::shared_mutex> lock(mLock);
    for (auto& [address, buffer] : mBuffers) unmapBufferLocked(buffer);
    mBuffers.clear();
}

void* DmaMap::pipeForAddress(uint64_t guestAddress) {
    std::shared_lock<std::shared_mutex> lock(mLock);
    auto it = mBuffers.find(guestAddress);
    return it == mBuffers.end() ? nullptr : it->second.pipe;
}

void DmaMap::save(tavoro::base::Stream* stream) const {
    stream->writeBe32(static_cast<uint32_t>(mBuffers.size()));
    for (const auto& [key, buffer] : mBuffers) {
        stream->writeBe64(key);
        stream->writeBe32(buffer.pipe ? hardwarePipeId(buffer.pipe) : 0);
        stream->writeBe64(buffer.guestAddress);
        stream->writeBe64(buffer.size);
    }
}

bool DmaMap::load(tavoro::base::Stream* stream) {
    mBuffers.clear();
    tavoro::base::CheckedStreamReader in(stream);
    const int32_t count = static_cast<int32_t>(in.be32());
    for (int32_t i = 0; in.ok() && i < count; ++i) {
        const uint64_t key = in.be64();
        const uint32_t pipeId = in.be32();
        Buffer buffer;
        buffer.guestAddress = in.be64();
        buffer.size = in.be64();
        if (!in.ok()) break;
        TavoroPipe* pipe = tavoro_pipe_lookup_by_id(pipeId);
        buffer.pipe = pipe ? pipe->hwPipe() : nullptr;
        mBuffers[key] = buffer;
    }
    if (!in.ok()) {
        ERR("DmaMap: the saved buffers are cut short");
        mBuffers.clear();
        return false;
    }
    return true;
}

DmaMap* DmaMap::set(DmaMap* map) { return sDmaMap.exchange(map); }

DmaMap* DmaMap::get() { return sDmaMap.load(); }

const DmaMapOps* dmaMapOps() {
    static const DmaMapOps ops = {
        [](void* pipe, uint64_t guestAddress, uint64_t size) {
            if (DmaMap* map = DmaMap::get()) map->addBuffer(pipe, guestAddress, size);
        },
        [](uint64_t guestAddress) {
            if (DmaMap* map = DmaMap::get()) map->removeBuffer(guestAddress);
        },
        [](uint64_t guestAddress) -> void* {
            if (void* host = addressSpaceDeviceOps()->addressSpaceHostPointerFor(guestAddress)) {
                return host;
            }
            DmaMap* map = DmaMap::get();
            return map ? map->getHostAddr(guestAddress) : nullptr;
        },
        [] {
            if (DmaMap* map = DmaMap::get()) map->dropHostMappings();
        },
        [](uint64_t guestAddress) {
            DmaMap* map = DmaMap::get();
            if (void* pipe = map ? map->pipeForAddress(guestAddress) : nullptr) {
                queueHostWake(pipe, kPipeWakeUnlockDma);
            }
        },
        [] {
            if (DmaMap* map = DmaMap::get()) map->clearAll();
        },
        [](tavoro::base::Stream* stream) {
            if (DmaMap* map = DmaMap::get()) map->save(stream);
        },
        [](tavoro::base::Stream* stream) {
            DmaMap* map = DmaMap::get();
            return map && map->load(stream);
        },
    };
    return &ops;
}

}  // namespace tavoro
