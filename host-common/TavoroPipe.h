#pragma once

// Host pipes: a byte channel between one guest connection (the monitor's hardware pipe) and one
// host-side object. Every guest pipe starts as a connector that collects the connect string
// "pipe:<service>[:<args>]" and then hands the connection to the named service's pipe.
// Notifications from the host (data ready, room to write, closed) reach the monitor through the
// waker, which touches the monitor's pipe device only on a thread that holds the VM lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/Stream.h"
#include "host-common/DeviceContextRunner.h"
#include "host-common/VmLock.h"

namespace tavoro {

// Wake flags.
inline constexpr uint32_t kPipeWakeClosed = 1;
inline constexpr uint32_t kPipeWakeRead = 2;
inline constexpr uint32_t kPipeWakeWrite = 4;
inline constexpr uint32_t kPipeWakeUnlockDma = 8;
// Poll bits.
inline constexpr uint32_t kPipePollIn = 1;
inline constexpr uint32_t kPipePollOut = 2;
inline constexpr uint32_t kPipePollHup = 4;
// Results: >= 0 is a byte count.
inline constexpr int kPipeErrorInvalid = -1;
inline constexpr int kPipeErrorAgain = -2;
inline constexpr int kPipeErrorIo = -4;

// The monitor's hardware pipe: its first pointer-sized word points at this table. On the
// virtio-gpu road (open flags nonzero) the hardware pipe is a context id and is never used as a
// pointer.
struct TavoroHwPipeFuncs {
    void (*closeFromHost)(void* hwPipe);
    void (*signalWake)(void* hwPipe, uint32_t wakeFlags);
    uint32_t (*getPipeId)(void* hwPipe);
};
struct TavoroHwPipe {
    const TavoroHwPipeFuncs* funcs;
};

// One element of a guest scatter-gather list.
struct TavoroPipeBuffer {
    uint8_t* data;
    uint64_t size;
};

class TavoroPipe {
public:
    class Service;

    TavoroPipe(void* hwPipe, Service* service, std::string args = {}, int32_t openFlags = 0)
        : mHwPipe(hwPipe), mService(service), mArgs(std::move(args)), mOpenFlags(openFlags) {}
    TavoroPipe(const TavoroPipe&) = delete;
    TavoroPipe& operator=(const TavoroPipe&) = delete;
    virtual ~TavoroPipe() = default;

    // The guest closed the pipe; the pipe releases itself as its class requires.
    virtual void handleGuestClose(int32_t reason) = 0;
    virtual uint32_t handleGuestPoll() = 0;
    virtual int handleGuestRecv(TavoroPipeBuffer* buffers, int count) = 0;
    // `pipeSlot` is the caller's pointer to this pipe, through which a pipe may replace itself.
    virtual int handleGuestSend(const TavoroPipeBuffer* buffers, int count,
                                TavoroPipe** pipeSlot) = 0;
    virtual void handleGuestWakeRequest(uint32_t wakeFlags) = 0;
    virtual void saveToStream(base::Stream* stream) { (void)stream; }

    // Host notifications; nothing for a pipe with nonzero open flags.
    void signalWake(uint32_t wakeFlags);
    void closeFromHost();
    // Drops the notifications still queued for this pipe's hardware pipe.
    void abortPendingOperation();

    // Installs the VM lock with the library's own timer, which never fires: queued notifications
    // then wait for a monitor timer installed through pipeWaker().init.
    static void initThreading(VmLock* vmLock);

    void* hwPipe() const { return mHwPipe; }
    Service* service() const { return mService; }
    const std::string& args() const { return mArgs; }
    int32_t openFlags() const { return mOpenFlags.load(std::memory_order_relaxed); }
    void setOpenFlags(int32_t flags) { mOpenFlags.store(flags, std::memory_order_relaxed); }

private:
    void* const mHwPipe;
    Service* const mService;
    const std::string mArgs;
    // Read by host threads that notify while the owner sets it.
    std::atomic<int32_t> mOpenFlags;
};

// A named pipe service.
class TavoroPipe::Service {
public:
    explicit Service(std::string name) : mName(std::move(name)) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    virtual ~Service() = default;

    // `args` is null when the connect string had no ':' after the name.
    virtual TavoroPipe* create(void* hwPipe, const char* args, int32_t openFlags) = 0;
    virtual void preLoad(base::Stream* stream) { (void)stream; }
    virtual void postLoad(base::Stream* stream) { (void)stream; }
    virtual void preSave(base::Stream* stream) { (void)stream; }
    virtual void postSave(base::Stream* stream) { (void)stream; }
    virtual void saveOnePipe(TavoroPipe* pipe, base::Stream* stream) { pipe->saveToStream(stream); }
    virtual bool supportsLoad() const { return false; }
    // Restores a pipe from what its saveToStream wrote; it must read exactly that.
    virtual TavoroPipe* load(void* hwPipe, const char* args, base::Stream* stream) {
        (void)hwPipe, (void)args, (void)stream;
        return nullptr;
    }

    const std::string& name() const { return mName; }

private:
    const std::string mName;
};

// A guest pipe until its connect string has arrived.
class ConnectorPipe final : public TavoroPipe {
public:
    static constexpr int32_t kNameCapacity = 128;

    ConnectorPipe(void* hwPipe, Service* service) : TavoroPipe(hwPipe, service) {}

    // A guest that closes before connecting leaves nothing behind.
    void handleGuestClose(int32_t) override { delete this; }
    uint32_t handleGuestPoll() override { return kPipePollOut; }
    int handleGuestRecv(TavoroPipeBuffer*, int) override { return kPipeErrorIo; }
    int handleGuestSend(const TavoroPipeBuffer* buffers, int count,
                        TavoroPipe** pipeSlot) override;
    void handleGuestWakeRequest(uint32_t) override {}
    void saveToStream(base::Stream* stream) override;

    // Restores a half-received connect string: {be32 count <= 128, count bytes}.
    bool loadReceived(base::Stream* stream);
    int32_t received() const { return mReceived; }
    const char* nameBuffer() const { return mName; }

private:
    char mName[kNameCapacity] = {};
    int32_t mReceived = 0;
};

// The service of pipes still connecting; never in the service list.
class ConnectorService final : public TavoroPipe::Service {
public:
    ConnectorService() : Service("<connector>") {}
    TavoroPipe* create(void* hwPipe, const char* args, int32_t openFlags) override;
    bool supportsLoad() const override { return true; }
    TavoroPipe* load(void* hwPipe, const char* args, base::Stream* stream) override;
};

struct PipeWakeCommand {
    void* hwPipe;
    uint32_t wakeFlags;
};

// Delivers host notifications to hardware pipes: flag 1 as close from host, others as a wake.
class PipeWaker final : public DeviceContextRunner<PipeWakeCommand> {
protected:
    void performDeviceOperation(const PipeWakeCommand& command) override;
};

// The framework's waker, for monitors that install a real timer (init) and for tests.
PipeWaker& pipeWaker();
ConnectorService& connectorService();

// Service list; registration happens at start-up, before any guest connects.
void registerPipeService(TavoroPipe::Service* service);  // takes ownership
void resetPipeServices();
TavoroPipe::Service* findPipeServiceByName(const char* name);
// Index of the service named `name`, searching from `start` to the end, then from the front; -1.
int findPipeServiceIndex(const char* name, int start);
int pipeServiceCount();
TavoroPipe::Service* pipeServiceAt(int index);

TavoroPipe* openPipeFromGuest(void* hwPipe);
TavoroPipe* openPipeFromGuestWithFlags(void* hwPipe, int32_t openFlags);
void closePipeFromGuest(TavoroPipe* pipe, int32_t reason);

void queueHostClose(void* hwPipe);
void queueHostWake(void* hwPipe, uint32_t wakeFlags);
uint32_t hardwarePipeId(void* hwPipe);

using PipeIdLookup = std::function<TavoroPipe*(uint32_t id)>;
// `name` is not copied: it must outlive the registration (a string literal).
void registerPipeIdLookup(PipeIdLookup lookup, const char* name);

}  // namespace tavoro

// The pipe a registered lookup knows by `id`, or null. Two lookups claiming one id end the process.
tavoro::TavoroPipe* tavoro_pipe_lookup_by_id(uint32_t id);
