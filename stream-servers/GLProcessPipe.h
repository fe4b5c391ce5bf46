#pragma once

// The "GLProcessPipe" service: each guest process that opens it gets a 64-bit process id, the
// renderer's per-process resources are created for it, and they are cleaned up when the guest
// closes the pipe (which the guest's kernel does when the process dies).

#include <atomic>
#include <cstdint>
#include <functional>

#include "host-common/TavoroPipe.h"

namespace tavoro::opengl {

class GLProcessPipe final : public TavoroPipe {
public:
    class Service;
    // Open flag of a pipe opened for a virtio-gpu context: the hardware pipe value is the
    // context id, which becomes the process id.
    static constexpr int32_t kVirtioGpuContextFlag = 1;

    // A pipe with a process id no live pipe holds, its process resources created: the id and
    // pending flag saved in `loadStream`, else the context id (the hardware pipe value) for a
    // virtio-gpu context, else the next free id from the counter. Null, with a line, when the
    // id is 0 or a live pipe holds it.
    static GLProcessPipe* open(void* hwPipe, TavoroPipe::Service* service, int32_t openFlags,
                               base::Stream* loadStream);
    ~GLProcessPipe() override;

    void handleGuestClose(int32_t reason) override;
    uint32_t handleGuestPoll() override { return kPipePollIn | kPipePollOut; }
    int handleGuestRecv(TavoroPipeBuffer* buffers, int count) override;
    int handleGuestSend(const TavoroPipeBuffer* buffers, int count,
                        TavoroPipe** pipeSlot) override;
    void handleGuestWakeRequest(uint32_t) override {}
    void saveToStream(base::Stream* stream) override;

    uint64_t id() const { return mId; }

private:
    GLProcessPipe(void* hwPipe, TavoroPipe::Service* service, int32_t openFlags, uint64_t id,
                  bool hasData);

    uint64_t mId = 0;
    std::atomic<bool> mHasData{false};
};

class GLProcessPipe::Service final : public TavoroPipe::Service {
public:
    Service() : TavoroPipe::Service("GLProcessPipe") {}

    TavoroPipe* create(void* hwPipe, const char* args, int32_t openFlags) override;
    // The id counter is restored here, before any pipe is loaded.
    void preLoad(base::Stream* stream) override;
    void preSave(base::Stream* stream) override;
    bool supportsLoad() const override { return true; }
    TavoroPipe* load(void* hwPipe, const char* args, base::Stream* stream) override;
};

void registerGLProcessPipeService();

// Walks of the live process ids, with the id set's lock held for the whole walk.
void forEachGLProcessId(const std::function<void(uint64_t)>& callback);
// As forEachGLProcessId, removing each id after its call.
void drainGLProcessIds(const std::function<void(uint64_t)>& callback);

}  // namespace tavoro::opengl
