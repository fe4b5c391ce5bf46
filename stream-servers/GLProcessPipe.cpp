/*
 * Gives each guest process a 64-bit id over a pipe and ties the process's renderer objects to that
 * pipe's life. Opening a pipe, new or restored, enters its id in a process-wide set of live ids
 * and has the renderer create resources for it. A send from the guest arms one answer, and the
 * next receive delivers the id. Closing cleans up the renderer's objects first and frees the id
 * after that. Snapshots keep the id counter apart from the record of each pipe.
 */
#include "stream-servers/GLProcessPipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/Log.h"
#include "base/MemStream.h"
#include "host-common/CheckedStreamReader.h"
#include "stream-servers/PipeRendererServices.h"

namespace tavoro::opengl {
namespace {

std::atomic<uint64_t> sIdCounter{0};

struct LiveIds {
    std::mutex lock;
    std::unordered_set<uint64_t> ids;
};

LiveIds& liveIds() {
    static auto* instance = new LiveIds();
    return *instance;
}

// Device pipes take ids from the counter; a virtio-gpu context's id moves the counter forward
// (never back), so a device pipe is never handed an id that is still in use.
void raiseCounterTo(uint64_t id) {
    uint64_t current = sIdCounter.load();
    // A failed exchange reloads current, so the loop also ends when another thread has moved past
    // id. Counter 5 and id 9 give 9, and the next device pipe tries 10; id 3 leaves the counter at
    // 5.
    while (current < id && !sIdCounter.compare_exchange_weak(current, id)) {
    }
}

}  // namespace

GLProcessPipe* GLProcessPipe::open(void* hwPipe, TavoroPipe::Service* service, int32_t openFlags,
                                   base::Stream* loadStream) {
    uint64_t savedId = 0;
    bool hasData = false;
    if (loadStream) {
        savedId = loadStream->readBe64();
        hasData = loadStream->readByte() != 0;
    }
    const bool forContext = !loadStream && (openFlags & kVirtioGpuContextFlag);
    LiveIds& live = liveIds();
    // Held to the end of open, so checking and inserting an id are one step, and a walk over the
    // ids cannot see one before the renderer has been told of it.
    std::lock_guard<std::mutex> guard(live.lock);
    uint64_t id = 0;
    if (loadStream) {
        id = savedId;
    } else if (forContext) {
        id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwPipe));
    } else {
        // Past ids a live pipe holds (a restored counter, a wrap), and past 0.
        do {
            id = sIdCounter.fetch_add(1) + 1;
        } while (id == 0 || live.ids.count(id));
    }
    // One process, one id: a second pipe under a live id would have the first close clean up
    // the other process's objects, and 0 names no process at all.
    if (id == 0) {
        ERR("Process pipe refused: 0 names no guest process");
        return nullptr;
    }
    if (!live.ids.insert(id).second) {
        ERR("Process pipe refused: process id %llu belongs to a live process pipe",
            static_cast<unsigned long long>(id));
        return nullptr;
    }
    if (forContext) raiseCounterTo(id);
    auto* pipe = new GLProcessPipe(hwPipe, service, openFlags, id, hasData);
    if (cindra::PipeRendererServices* renderer = cindra::pipeRendererServices()) {
        renderer->createGraphicsProcessResources(id);
    }
    return pipe;
}

GLProcessPipe::GLProcessPipe(void* hwPipe, TavoroPipe::Service* service, int32_t openFlags,
                             uint64_t id, bool hasData)
    : TavoroPipe(hwPipe, service, {}, openFlags), mId(id), mHasData(hasData) {}

GLProcessPipe::~GLProcessPipe() {
    LiveIds& live = liveIds();
    std::lock_guard<std::mutex> guard(live.lock);
    live.ids.erase(mId);
}

void GLProcessPipe::handleGuestClose(int32_t) {
    bool live = false;
    {
        LiveIds& ids = liveIds();
        std::lock_guard<std::mutex> guard(ids.lock);
        live = ids.ids.count(mId) != 0;
    }
    // An id that drainGLProcessIds took out is not cleaned up a second time. Otherwise the id
    // stays in the set until the destructor runs, so no new pipe can take it during the cleanup.
    if (live) {
        if (cindra::PipeRendererServices* renderer = cindra::pipeRendererServices()) {
            renderer->cleanupProcGLObjects(mId);
        }
    }
    delete this;
}

int GLProcessPipe::handleGuestRecv(TavoroPipeBuffer* buffers, int count) {
    if (!mHasData.load()) {
        return 0;
    }
    if (count < 1 || buffers[0].size < sizeof(mId)) {
        ERR("Process pipe receive into a buffer shorter than the %zu-byte id", sizeof(mId));
        return kPipeErrorIo;
    }
    // Cleared only after the size check, so a receive that failed for lack of room can be tried
    // again. After a delivery, receives return 0 until the guest sends again.
    mHasData.store(false);
    std::memcpy(buffers[0].data, &mId, sizeof(mId));
    return static_cast<int>(sizeof(mId));
}

int GLProcessPipe::handleGuestSend(const TavoroPipeBuffer* buffers, int count, TavoroPipe**) {
    mHasData.store(true);
    return count > 0 ? static_cast<int>(std::min<uint64_t>(buffers[0].size, INT32_MAX)) : 0;
}

void GLProcessPipe::saveToStream(base::Stream* stream) {
    stream->writeBe64(mId);
    stream->writeByte(mHasData.load() ? 1 : 0);
}

TavoroPipe* GLProcessPipe::Service::create(void* hwPipe, const char*, int32_t openFlags) {
    return GLProcessPipe::open(hwPipe, this, openFlags, nullptr);
}

void GLProcessPipe::Service::preLoad(base::Stream* stream) {
    if (!stream) {
        return;
    }
    base::CheckedStreamReader reader(stream);
    const uint64_t counter = reader.be64();
    if (!reader.ok()) {
        ERR("Saved process id counter cut short; the counter is kept");
        return;
    }
    // This can move the counter back. With 4 restored while id 5 is live, the next device pipe
    // skips 5 and gets 6.
    sIdCounter.exchange(counter);
}

void GLProcessPipe::Service::preSave(base::Stream* stream) { stream->writeBe64(sIdCounter.load()); }

TavoroPipe* GLProcessPipe::Service::load(void* hwPipe, const char*, base::Stream* stream) {
    // The record is {be64 id, byte has-data}; a short one is corrupt.
    uint8_t record[9];
    base::CheckedStreamReader reader(stream);
    if (!reader.bytes(record, sizeof(record))) {
        ERR("Saved process pipe cut short");
        return nullptr;
    }
    base::MemStream exact{base::MemStream::Buffer(record, record + sizeof(record))};
    return GLProcessPipe::open(hwPipe, this, 0, &exact);
}

void registerGLProcessPipeService() { registerPipeService(new GLProcessPipe::Service()); }

// The callback runs with the set locked, so it must not open or close a process pipe or walk the
// ids again: the mutex is not recursive.
void forEachGLProcessId(const std::function<void(uint64_t)>& callback) {
    LiveIds& live = liveIds();
    std::lock_guard<std::mutex> guard(live.lock);
    for (uint64_t id : live.ids) {
        callback(id);
    }
}

// Each id leaves the set after its callback, under the same lock rule as above. The pipes
// themselves stay open, and their destructors erase an id that is already gone, which does
// nothing.
void drainGLProcessIds(const std::function<void(uint64_t)>& callback) {
    LiveIds& live = liveIds();
    std::lock_guard<std::mutex> guard(live.lock);
    for (auto it = live.ids.begin(); it != live.ids.end();) {
        callback(*it);
        it = live.ids.erase(it);
    }
}

}  // namespace tavoro::opengl
