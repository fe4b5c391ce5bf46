#include "host-common/TavoroPipe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Log.h"
#include "host-common/CheckedStreamReader.h"

namespace tavoro {
namespace {

struct PipeGlobals {
    std::vector<std::unique_ptr<TavoroPipe::Service>> services;
    ConnectorService connector;
    PipeWaker waker;
};

PipeGlobals& globals() {
    static PipeGlobals* instance = new PipeGlobals();
    return *instance;
}

struct PipeIdLookupEntry {
    PipeIdLookup lookup;
    const char* name;
};

std::vector<PipeIdLookupEntry>& lookups() {
    static auto* list = new std::vector<PipeIdLookupEntry>();
    return *list;
}

const char* serviceName(const TavoroPipe& pipe) {
    return pipe.service() ? pipe.service()->name().c_str() : "<null>";
}

const TavoroHwPipeFuncs& hwPipeFuncs(void* hwPipe) {
    return *static_cast<TavoroHwPipe*>(hwPipe)->funcs;
}

constexpr char kPipePrefix[] = "pipe:";
constexpr size_t kPipePrefixLength = sizeof(kPipePrefix) - 1;
constexpr char kServiceDirectory[] = "svcd:";
constexpr size_t kServiceDirectoryLength = sizeof(kServiceDirectory) - 1;

struct ConnectTarget {
    TavoroPipe::Service* service = nullptr;
    bool hasArgs = false;
    std::string args;
};

// Resolves the text after "pipe:".
ConnectTarget resolveConnectName(const std::string& name) {
    ConnectTarget target;
    const size_t firstColon = name.find(':');
    if (name.compare(0, kServiceDirectoryLength, kServiceDirectory) == 0) {
        const size_t secondColon = name.find(':', firstColon + 1);
        if (secondColon != std::string::npos) {
            target.service = findPipeServiceByName(name.substr(0, secondColon).c_str());
            target.hasArgs = true;
            target.args = name.substr(secondColon + 1);
        } else {
            target.service = findPipeServiceByName(name.c_str());
            target.hasArgs = false;
        }
        if (target.service) {
            return target;
        }
    }
    target.hasArgs = firstColon != std::string::npos;
    target.args = target.hasArgs ? name.substr(firstColon + 1) : std::string();
    target.service = findPipeServiceByName(name.substr(0, firstColon).c_str());
    return target;
}

}  // namespace

PipeWaker& pipeWaker() { return globals().waker; }
ConnectorService& connectorService() { return globals().connector; }

void TavoroPipe::signalWake(uint32_t wakeFlags) {
    if (openFlags() != 0) {
        return;
    }
    if (!mHwPipe) {
        NIMBREL_FATAL_GENERIC() << "TavoroPipe [" << serviceName(*this)
                                << "]: hwPipe is NULL (flags = 0x" << std::hex << wakeFlags
                                << ")";
    }
    queueHostWake(mHwPipe, wakeFlags);
}

void TavoroPipe::closeFromHost() {
    if (openFlags() != 0) {
        return;
    }
    if (!mHwPipe) {
        NIMBREL_FATAL_GENERIC() << "TavoroPipe [" << serviceName(*this) << "]: hwPipe is NULL";
    }
    queueHostClose(mHwPipe);
}

void TavoroPipe::abortPendingOperation() {
    if (openFlags() != 0) {
        return;
    }
    if (!mHwPipe) {
        NIMBREL_FATAL_GENERIC() << "TavoroPipe [" << serviceName(*this) << "]: hwPipe is NULL";
    }
    void* const hwPipe = mHwPipe;
    pipeWaker().withPendingLocked([hwPipe](std::vector<PipeWakeCommand>& pending) {
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [hwPipe](const PipeWakeCommand& command) {
                                         return command.hwPipe == hwPipe;
                                     }),
                      pending.end());
    });
}

void TavoroPipe::initThreading(VmLock* vmLock) {
    PipeWaker::TimerInterface inert;
    inert.create = [](DeviceContextRunner<PipeWakeCommand>*, PipeWaker::TimerBody) {};
    inert.stop = [](DeviceContextRunner<PipeWakeCommand>*) {};
    inert.start = [](DeviceContextRunner<PipeWakeCommand>*, uint64_t) {};
    pipeWaker().init(vmLock, std::move(inert));
}

void PipeWaker::performDeviceOperation(const PipeWakeCommand& command) {
    const TavoroHwPipeFuncs& funcs = hwPipeFuncs(command.hwPipe);
    if (command.wakeFlags & kPipeWakeClosed) {
        funcs.closeFromHost(command.hwPipe);
    } else {
        funcs.signalWake(command.hwPipe, command.wakeFlags);
    }
}

int ConnectorPipe::handleGuestSend(const TavoroPipeBuffer* buffers, int count,
                                   TavoroPipe** pipeSlot) {
    int32_t room = kNameCapacity - mReceived;
    int consumed = 0;
    bool complete = false;
    if (room > 0 && count > 0) {
        for (int i = 0; i < count && !complete && room > 0; ++i) {
            const uint64_t limit = std::min<uint64_t>(buffers[i].size, uint64_t(room));
            int32_t taken = 0;
            while (uint64_t(taken) < limit) {
                const char byte = static_cast<char>(buffers[i].data[taken]);
                mName[mReceived++] = byte;
                ++taken;
                if (byte == '\0') {
                    complete = true;
                    break;
                }
            }
            room -= taken;
            consumed += taken;
        }
    }
    if (!complete) {
        return room > 0 ? consumed : kPipeErrorIo;
    }

    if (std::strncmp(mName, kPipePrefix, kPipePrefixLength) != 0) {
        ERR("Host pipe connect string does not start with \"%s\"", kPipePrefix);
        return kPipeErrorInvalid;
    }
    const ConnectTarget target = resolveConnectName(std::string(mName + kPipePrefixLength));
    if (!target.service) {
        ERR("Host pipe connect string names no registered service: \"%s\"",
            mName + kPipePrefixLength);
        return kPipeErrorInvalid;
    }
    TavoroPipe* pipe = target.service->create(hwPipe(), target.hasArgs ? target.args.c_str() : nullptr,
                                              openFlags());
    if (!pipe) {
        ERR("Host pipe service \"%s\" could not create a pipe", target.service->name().c_str());
        return kPipeErrorInvalid;
    }
    pipe->setOpenFlags(openFlags());
    *pipeSlot = pipe;
    delete this;
    return consumed;
}

void ConnectorPipe::saveToStream(base::Stream* stream) {
    stream->writeBe32(static_cast<uint32_t>(mReceived));
    stream->write(mName, static_cast<size_t>(mReceived));
}

bool ConnectorPipe::loadReceived(base::Stream* stream) {
    base::CheckedStreamReader reader(stream);
    const uint32_t count = reader.be32();
    if (!reader.ok() || count > uint32_t(kNameCapacity) || !reader.bytes(mName, count)) {
        ERR("Saved host pipe connect string is corrupt (%u bytes claimed)", count);
        return false;
    }
    mReceived = static_cast<int32_t>(count);
    return true;
}

TavoroPipe* ConnectorService::create(void* hwPipe, const char*, int32_t) {
    return new ConnectorPipe(hwPipe, this);
}

TavoroPipe* ConnectorService::load(void* hwPipe, const char*, base::Stream* stream) {
    auto pipe = std::make_unique<ConnectorPipe>(hwPipe, this);
    if (!pipe->loadReceived(stream)) {
        return nullptr;
    }
    return pipe.release();
}

void registerPipeService(TavoroPipe::Service* service) {
    globals().services.emplace_back(service);
}

void resetPipeServices() { globals().services.clear(); }

TavoroPipe::Service* findPipeServiceByName(const char* name) {
    for (const auto& service : globals().services) {
        if (service->name() == name) {
            return service.get();
        }
    }
    return nullptr;
}

int findPipeServiceIndex(const char* name, int start) {
    const auto& services = globals().services;
    const int count = static_cast<int>(services.size());
    start = std::clamp(start, 0, count);
    for (int i = start; i < count; ++i) {
        if (services[size_t(i)]->name() == name) return i;
    }
    for (int i = 0; i < start; ++i) {
        if (services[size_t(i)]->name() == name) return i;
    }
    return -1;
}

int pipeServiceCount() { return static_cast<int>(globals().services.size()); }

TavoroPipe::Service* pipeServiceAt(int index) { return globals().services[size_t(index)].get(); }

TavoroPipe* openPipeFromGuest(void* hwPipe) { return openPipeFromGuestWithFlags(hwPipe, 0); }

TavoroPipe* openPipeFromGuestWithFlags(void* hwPipe, int32_t openFlags) {
    TavoroPipe* pipe = connectorService().create(hwPipe, nullptr, 0);
    pipe->setOpenFlags(openFlags);
    return pipe;
}

void closePipeFromGuest(TavoroPipe* pipe, int32_t reason) {
    if (!pipe) {
        return;
    }
    pipe->abortPendingOperation();
    pipe->handleGuestClose(reason);
}

void queueHostClose(void* hwPipe) { queueHostWake(hwPipe, kPipeWakeClosed); }

void queueHostWake(void* hwPipe, uint32_t wakeFlags) {
    pipeWaker().runOrDeferOperation(PipeWakeCommand{hwPipe, wakeFlags});
}

uint32_t hardwarePipeId(void* hwPipe) { return hwPipeFuncs(hwPipe).getPipeId(hwPipe); }

void registerPipeIdLookup(PipeIdLookup lookup, const char* name) {
    lookups().push_back(PipeIdLookupEntry{std::move(lookup), name});
}

}  // namespace tavoro

tavoro::TavoroPipe* tavoro_pipe_lookup_by_id(uint32_t id) {
    tavoro::TavoroPipe* found = nullptr;
    const char* foundBy = nullptr;
    for (const auto& entry : tavoro::lookups()) {
        tavoro::TavoroPipe* pipe = entry.lookup(id);
        if (!pipe) {
            continue;
        }
        if (found) {
            NIMBREL_FATAL_GENERIC() << "Pipe id (" << id
                                    << ") is not unique, at least two pipes are found: `"
                                    << foundBy << "` and `" << entry.name << "`";
        }
        found = pipe;
        foundBy = entry.name;
    }
    return found;
}
