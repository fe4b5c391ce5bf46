#include "host-common/PipeSnapshot.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "host-common/CheckedStreamReader.h"

namespace tavoro {
namespace {

constexpr int kBlobCapacity = 512;
// Service names are short words; a longer stored name is corrupt data.
constexpr uint32_t kMaxServiceNameLength = 4096;
// The monitor's remote-control pipe is not a service of this library: its saved entry is skipped
// without a message.
constexpr char kReservedMonitorPipeName[] = "monitor-ctrl";
static_assert(sizeof(kReservedMonitorPipeName) - 1 == 12);

bool readName(base::Stream* stream, std::string* name, const char* what) {
    return base::stream_detail::loadLengthPrefixed(stream, name, kMaxServiceNameLength, what);
}

void writeName(base::Stream* stream, const std::string& name) {
    stream->writeStringWithLength(name.data(), name.size());
}

void saveServiceList(base::Stream* stream, void (TavoroPipe::Service::*save)(base::Stream*)) {
    const int count = pipeServiceCount();
    stream->writeBe16(count);
    for (int i = 0; i < count; ++i) {
        TavoroPipe::Service* service = pipeServiceAt(i);
        writeName(stream, service->name());
        base::MemStream blob(kBlobCapacity);
        if (service->supportsLoad()) {
            (service->*save)(&blob);
        }
        blob.saveTo(stream);
    }
}

bool loadServiceList(base::Stream* stream, void (TavoroPipe::Service::*load)(base::Stream*)) {
    const int registered = pipeServiceCount();
    std::vector<bool> unlisted(size_t(registered), true);
    base::CheckedStreamReader reader(stream);
    uint8_t countBytes[2] = {};
    bool ok = reader.bytes(countBytes, sizeof(countBytes));
    const uint32_t count = ok ? (uint32_t(countBytes[0]) << 8 | countBytes[1]) : 0;
    if (!ok) {
        ERR("Pipe service list cut short before its count");
    }
    int start = 0;
    for (uint32_t entry = 0; ok && entry < count; ++entry) {
        std::string name;
        base::MemStream blob;
        if (!readName(stream, &name, "Pipe service name") || !blob.loadFrom(stream)) {
            ERR("Pipe service list cut short at entry %u of %u", entry, count);
            ok = false;
            break;
        }
        const int index = findPipeServiceIndex(name.c_str(), start);
        start = index >= 0 ? index + 1 : 0;
        if (index < 0) {
            if (name != kReservedMonitorPipeName) {
                std::fprintf(stderr, "ERROR:%s: Could not load pipe %s, service does not exist\n",
                             "forEachServiceFromStream", name.c_str());
                std::fputc('\n', stderr);
            }
            continue;
        }
        TavoroPipe::Service* service = pipeServiceAt(index);
        if (service->supportsLoad()) {
            (service->*load)(&blob);
        }
        unlisted[size_t(index)] = false;
    }
    for (int i = 0; i < registered; ++i) {
        TavoroPipe::Service* service = pipeServiceAt(i);
        if (unlisted[size_t(i)] && service->supportsLoad()) {
            (service->*load)(nullptr);
        }
    }
    return ok;
}

uint32_t pendingWakeFlags(void* hwPipe) {
    return pipeWaker().withPendingLocked([hwPipe](std::vector<PipeWakeCommand>& pending) {
        uint32_t flags = 0;
        for (const PipeWakeCommand& command : pending) {
            if (command.hwPipe == hwPipe) flags |= command.wakeFlags;
        }
        return flags;
    });
}

// Reads a pipe record's service and blob. False when there is nothing to load: a corrupt record
// (force-close set) or an unknown service (force-close left alone).
bool readPipeRecord(base::Stream* stream, TavoroPipe::Service** service, base::MemStream* blob,
                    char* forceClose) {
    bool corrupt = false;
    *service = loadServiceForPipe(stream, &corrupt);
    if (!corrupt && !blob->loadFrom(stream)) {
        ERR("Saved pipe record cut short in its data");
        corrupt = true;
    }
    if (corrupt) {
        *forceClose = 1;
        return false;
    }
    return *service != nullptr;
}

}  // namespace

void pipeServicesPreSave(base::Stream* stream) {
    saveServiceList(stream, &TavoroPipe::Service::preSave);
}

void pipeServicesPostSave(base::Stream* stream) {
    saveServiceList(stream, &TavoroPipe::Service::postSave);
}

bool pipeServicesPreLoad(base::Stream* stream) {
    pipeWaker().withPendingLocked([](std::vector<PipeWakeCommand>& pending) { pending.clear(); });
    pipeWaker().setDeferredMode(true);
    return loadServiceList(stream, &TavoroPipe::Service::preLoad);
}

bool pipeServicesPostLoad(base::Stream* stream) {
    return loadServiceList(stream, &TavoroPipe::Service::postLoad);
}

void savePipeForGuest(TavoroPipe* pipe, base::Stream* stream) {
    TavoroPipe::Service* service = pipe->service();
    const bool named = service != &connectorService();
    stream->writeByte(named ? 1 : 0);
    if (named) {
        writeName(stream, service->name());
    }
    base::MemStream blob(kBlobCapacity);
    blob.writeByte(1);
    writeName(&blob, pipe->args());
    if (service->supportsLoad()) {
        service->saveOnePipe(pipe, &blob);
    }
    blob.writeBe32(pendingWakeFlags(pipe->hwPipe()));
    blob.saveTo(stream);
}

TavoroPipe::Service* loadServiceForPipe(base::Stream* stream, bool* corrupt) {
    base::CheckedStreamReader reader(stream);
    uint8_t named = 0;
    if (!reader.bytes(&named, 1)) {
        ERR("Saved pipe record cut short before its service");
        if (corrupt) *corrupt = true;
        return nullptr;
    }
    if (named == 0) {
        return &connectorService();
    }
    std::string name;
    if (!readName(stream, &name, "Saved pipe service name")) {
        if (corrupt) *corrupt = true;
        return nullptr;
    }
    TavoroPipe::Service* service = findPipeServiceByName(name.c_str());
    if (!service) {
        ERR("Saved pipe names service \"%s\", which is not registered", name.c_str());
    }
    return service;
}

TavoroPipe* loadPipeFromStreamCommon(base::MemStream* stream, void* hwPipe,
                                     TavoroPipe::Service* service, char* forceClose) {
    *forceClose = 0;
    base::CheckedStreamReader reader(stream);
    uint8_t hasArgs = 0;
    std::string args;
    if (!reader.bytes(&hasArgs, 1) ||
        (hasArgs && !stream->readString(&args))) {
        ERR("Saved \"%s\" pipe cut short in its arguments", service->name().c_str());
        *forceClose = 1;
        return nullptr;
    }
    TavoroPipe* pipe = nullptr;
    if (service->supportsLoad()) {
        pipe = service->load(hwPipe, hasArgs ? args.c_str() : nullptr, stream);
    }
    if (!pipe) {
        *forceClose = 1;
    }
    const uint32_t flags = reader.be32();
    if (!reader.ok()) {
        ERR("Saved \"%s\" pipe cut short before its pending wake flags", service->name().c_str());
        if (pipe) {
            pipe->handleGuestClose(0);
        }
        *forceClose = 1;
        return nullptr;
    }
    if (pipe && flags != 0) {
        if (!hwPipe) {
            NIMBREL_FATAL_GENERIC() << "fatal: TavoroPipe [" << service->name()
                                    << "] hwPipe is NULL(flags = 0x" << std::hex << flags << " )";
        }
        queueHostWake(hwPipe, flags);
    }
    return pipe;
}

TavoroPipe* loadPipeForGuest(base::Stream* stream, void* hwPipe, char* forceClose) {
    TavoroPipe::Service* service = nullptr;
    base::MemStream blob;
    if (!readPipeRecord(stream, &service, &blob, forceClose)) {
        return nullptr;
    }
    return loadPipeFromStreamCommon(&blob, hwPipe, service, forceClose);
}

TavoroPipe* loadPipeForGuestOldLayout(base::Stream* stream, void* hwPipe, uint64_t* value,
                                      unsigned char* byte1, unsigned char* byte2,
                                      char* forceClose) {
    TavoroPipe::Service* service = nullptr;
    base::MemStream blob;
    if (!readPipeRecord(stream, &service, &blob, forceClose)) {
        return nullptr;
    }
    base::CheckedStreamReader reader(&blob);
    const uint64_t saved = reader.be64();
    uint8_t bytes[2] = {};
    if (!reader.bytes(bytes, sizeof(bytes))) {
        ERR("Saved \"%s\" pipe (older layout) cut short in its header", service->name().c_str());
        *forceClose = 1;
        return nullptr;
    }
    *value = saved;
    *byte1 = bytes[0];
    *byte2 = bytes[1];
    return loadPipeFromStreamCommon(&blob, hwPipe, service, forceClose);
}

}  // namespace tavoro
