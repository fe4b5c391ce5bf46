#include "stream-servers/RefcountPipe.h"

#include <cstring>
#include <exception>

#include "base/Log.h"
#include "host-common/CheckedStreamReader.h"

namespace tavoro::emulation {
namespace {

RefcountLastRefCallback& lastRefCallback() {
    static auto* callback = new RefcountLastRefCallback();
    return *callback;
}

}  // namespace

void setRefcountLastRefCallback(RefcountLastRefCallback callback) {
    lastRefCallback() = std::move(callback);
}

RefcountPipe::~RefcountPipe() {
    if (!lastRefCallback()) {
        return;
    }
    RefcountLastRefCallback callback = lastRefCallback();
    try {
        callback(mHandle);
    } catch (const std::exception& e) {
        NIMBREL_FATAL_GENERIC() << "refcount pipe release of handle " << mHandle
                                << " threw: " << e.what();
    } catch (...) {
        NIMBREL_FATAL_GENERIC() << "refcount pipe release of handle " << mHandle << " threw";
    }
}

int RefcountPipe::handleGuestSend(const TavoroPipeBuffer* buffers, int count, TavoroPipe**) {
    uint8_t value[sizeof(mHandle)] = {};
    uint64_t taken = 0;
    for (int i = 0; i < count; ++i) {
        if (buffers[i].size > sizeof(value) - taken) {
            break;
        }
        // An empty buffer may have no memory behind it.
        if (buffers[i].size == 0) continue;
        std::memcpy(value + taken, buffers[i].data, size_t(buffers[i].size));
        taken += buffers[i].size;
    }
    if (taken == sizeof(value)) {
        std::memcpy(&mHandle, value, sizeof(mHandle));
    }
    return static_cast<int>(taken);
}

TavoroPipe* RefcountPipe::Service::create(void* hwPipe, const char*, int32_t) {
    return new RefcountPipe(hwPipe, this);
}

TavoroPipe* RefcountPipe::Service::load(void* hwPipe, const char*, base::Stream* stream) {
    base::CheckedStreamReader reader(stream);
    const uint32_t handle = reader.be32();
    if (!reader.ok()) {
        ERR("Saved refcount pipe cut short");
        return nullptr;
    }
    return new RefcountPipe(hwPipe, this, handle);
}

void registerRefcountPipeService() { registerPipeService(new RefcountPipe::Service()); }

}  // namespace tavoro::emulation
