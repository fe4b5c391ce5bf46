#pragma once

// The "refcount" service: each pipe holds one color buffer handle and releases one reference of
// it through a callback when it goes away, so a guest-side reference keeps a host color buffer
// alive.

#include <cstdint>
#include <functional>

#include "host-common/TavoroPipe.h"

namespace tavoro::emulation {

using RefcountLastRefCallback = std::function<void(uint32_t handle)>;

class RefcountPipe final : public TavoroPipe {
public:
    class Service;

    RefcountPipe(void* hwPipe, TavoroPipe::Service* service, uint32_t handle = 0)
        : TavoroPipe(hwPipe, service), mHandle(handle) {}
    // Calls the last-reference callback with the handle (0 when none was sent).
    ~RefcountPipe() override;

    void handleGuestClose(int32_t) override { delete this; }
    uint32_t handleGuestPoll() override { return kPipePollOut; }
    int handleGuestRecv(TavoroPipeBuffer*, int) override { return kPipeErrorIo; }
    // Exactly 4 bytes in total set the handle; anything else changes nothing.
    int handleGuestSend(const TavoroPipeBuffer* buffers, int count,
                        TavoroPipe** pipeSlot) override;
    void handleGuestWakeRequest(uint32_t) override {}
    void saveToStream(base::Stream* stream) override { stream->writeBe32(mHandle); }

    uint32_t handle() const { return mHandle; }

private:
    uint32_t mHandle;
};

class RefcountPipe::Service final : public TavoroPipe::Service {
public:
    Service() : TavoroPipe::Service("refcount") {}
    TavoroPipe* create(void* hwPipe, const char* args, int32_t openFlags) override;
    bool supportsLoad() const override { return true; }
    TavoroPipe* load(void* hwPipe, const char* args, base::Stream* stream) override;
};

// Installed once at start-up, before pipes exist.
void setRefcountLastRefCallback(RefcountLastRefCallback callback);
void registerRefcountPipeService();

}  // namespace tavoro::emulation
