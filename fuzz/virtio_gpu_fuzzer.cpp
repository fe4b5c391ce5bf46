// The virtio-gpu renderer object under a monitor's call sequences: resources, contexts,
// attachments, iovecs, transfers with any box, flushes, blobs and their mapping, command buffers
// and fences, all with fuzzed arguments. The frame buffer behind the operation table is the
// tests' byte-array double; host pipes take every byte sent and answer every read at once; the
// waits, compositions and posts complete at once. Each input gets an object of its own and gives
// back everything it made.
//
// What the target checks beyond "no crash": a resource it created describes itself
// (resource_get_info) with the arguments it was created with; a read transfer that follows an
// accepted write of the same box gives back the bytes written and writes nothing of guest memory
// outside the box.
//
// Input: a configuration byte (bit 0: external blobs), then a sequence of operations, each an
// opcode byte and its arguments, little-endian, in the order the operation reads them. A handle
// or context selector byte picks one of 8 small ids, or with 0xFF reads a raw u32. A blob id
// selector byte is 0 (the blob's own memory), 0xFF (a raw u64), or picks one of the host memory
// ids the input registered (itself when there are none). At most 64 operations; guest memory up
// to 64 KiB per iovec, blobs up to 1 MiB and 16 KiB (an address-space-graphics instance needs
// 12 KiB of rings and a 1 MiB transfer buffer), registered host memory up to 64 KiB.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "host-common/HostmemIdRegistry.h"
#include "tests/support/FakeVirtioGpuHost.h"

namespace {

using cindra::PipeVirglRenderer;

constexpr int kMaxOps = 64;
constexpr uint32_t kMaxIovecBytes = 64 << 10;
constexpr uint64_t kMaxBlobBytes = (1 << 20) + (16 << 10);
constexpr uint32_t kMaxHostMemoryBytes = 64 << 10;

[[noreturn]] void fail(const char* what, uint32_t resId) {
    std::fprintf(stderr, "virtio_gpu_fuzzer: resource %u: %s\n", resId, what);
    std::abort();
}

// Reads little-endian values from the front of the input; zeros once it is used up.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool empty() const { return mAt >= mSize; }
    uint8_t u8() { return mAt < mSize ? mData[mAt++] : 0; }
    uint16_t u16() { return uint16_t(u8() | (uint16_t(u8()) << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
    uint64_t u64() { return uint64_t(u32()) | (uint64_t(u32()) << 32); }
    uint32_t id() {
        const uint8_t sel = u8();
        return sel == 0xFF ? u32() : 1 + sel % 8;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

// A host pipe that takes everything and answers every read with as many 0xA5 bytes as asked.
class SinkPipe final : public tavoro::TavoroPipe {
public:
    SinkPipe() : TavoroPipe(nullptr, nullptr, {}, 1) {}
    void handleGuestClose(int32_t) override {}
    uint32_t handleGuestPoll() override { return 0; }
    int handleGuestRecv(tavoro::TavoroPipeBuffer* buffers, int count) override {
        if (count < 1 || buffers[0].size == 0) return tavoro::kPipeErrorIo;
        const size_t n = std::min<size_t>(buffers[0].size, 4096);
        std::memset(buffers[0].data, 0xA5, n);
        return int(n);
    }
    int handleGuestSend(const tavoro::TavoroPipeBuffer* buffers, int count,
                        tavoro::TavoroPipe**) override {
        uint64_t total = 0;
        for (int i = 0; i < count; ++i) total += buffers[i].size;
        return int(std::min<uint64_t>(total, 1 << 30));
    }
    void handleGuestWakeRequest(uint32_t) override {}
};

const cindra::VirtioGpuPipeOps* sinkPipeOps() {
    static const cindra::VirtioGpuPipeOps ops = [] {
        cindra::VirtioGpuPipeOps t = *cindra::virtioGpuPipeOps();
        t.guestOpenWithFlags = [](void*, uint32_t) -> cindra::VirtioGpuHostPipe* {
            return new SinkPipe;
        };
        t.guestClose = [](cindra::VirtioGpuHostPipe* pipe, int32_t) {
            delete static_cast<SinkPipe*>(pipe);
        };
        return t;
    }();
    return &ops;
}

const cindra::VirtioGpuOpTable* fuzzOps() {
    static const cindra::VirtioGpuOpTable ops = [] {
        cindra::VirtioGpuOpTable t = *nimbrel::testing::fakeVirtioGpuOps();
        t.asyncWaitForGpuFenceWithCallback = [](uint64_t, cindra::VirtioGpuFenceCallback done) {
            done();
        };
        t.asyncWaitForVkFenceWithCallback = [](uint64_t, uint64_t,
                                               cindra::VirtioGpuFenceCallback done) { done(); };
        t.asyncWaitForVkQsriWithCallback = [](uint64_t, cindra::VirtioGpuFenceCallback done) {
            done();
        };
        t.composeWithCallback = [](uint32_t, const void*,
                                   cindra::VirtioGpuPostCallback done) -> uint32_t {
            std::promise<void> ready;
            ready.set_value();
            done(ready.get_future().share());
            return 0;
        };
        t.getColorBufferInfo = [](uint32_t, int* w, int* h, int* format) {
            *w = *h = 1;
            *format = 0x1908;
            return 0;
        };
        t.platformImportResource = [](uint32_t, uint32_t, uint64_t) { return false; };
        return t;
    }();
    return &ops;
}

const address_space_device_control_ops* fuzzAddressSpaceOps() {
    static const address_space_device_control_ops ops = [] {
        address_space_device_control_ops t = *nimbrel::testing::fakeAddressSpaceOps();
        t.addressSpaceNewHandle = [] {
            static uint32_t next = 0;
            return ++next;
        };
        t.addressSpaceNewContextFromInfo = [](const tavoro::emulation::AddressSpaceCreateInfo*) {};
        t.addressSpacePingWithHostInfo = [](uint32_t,
                                            tavoro::emulation::AddressSpaceDevicePingInfo*) {};
        return t;
    }();
    return &ops;
}

void onFence(void*, const VirtioGpuFenceRecord*) {}

const uint32_t kFormats[] = {1, 2, 7, 8, 48, 64, 65, 67, 94, 134, 163, 166, 314, 3, 0};

// Guest memory for one input: every iovec's bytes live until the input ends.
struct GuestMemory {
    std::deque<std::vector<uint8_t>> blocks;
    std::vector<VirtioGpuIovec> iovecs(Reader& in) {
        std::vector<VirtioGpuIovec> out(in.u8() % 5);
        for (VirtioGpuIovec& iov : out) iov = block(in.u16() % (kMaxIovecBytes + 1));
        return out;
    }
    VirtioGpuIovec block(size_t size, uint8_t fill = 0) {
        blocks.emplace_back(size, fill);
        return {reinterpret_cast<uint64_t>(blocks.back().data()), blocks.back().size()};
    }
};

// The bytes of `iov` as one sequence.
std::vector<uint8_t> gather(const std::vector<VirtioGpuIovec>& iov) {
    std::vector<uint8_t> out;
    for (const VirtioGpuIovec& v : iov) {
        const auto* p = reinterpret_cast<const uint8_t*>(v.address);
        out.insert(out.end(), p, p + v.length);
    }
    return out;
}

// Host memory registered for blobs: a range of the input's memory, or with external blobs a
// shared-memory descriptor. The registry forgets both when the input ends.
uint64_t registerHostMemory(Reader& in, bool external, GuestMemory& memory) {
    const uint32_t size = 1 + in.u16() % kMaxHostMemoryBytes;
    const uint32_t caching = in.u8() % 4;
    HostmemIdRegistry& registry = HostmemIdRegistry::get();
    if (external) {
        const int fd = memfd_create("virtio_gpu_fuzzer", MFD_CLOEXEC);
        if (fd < 0) return 0;
        if (ftruncate(fd, size) != 0) {
            close(fd);
            return 0;
        }
        return registry.addDescriptorInfo(HostmemIdRegistry::Descriptor::own(fd),
                                          HostmemIdRegistry::kHandleTypeSharedMemory, caching,
                                          std::nullopt);
    }
    const VirtioGpuIovec range = memory.block(size);
    HostmemIdRegistry::Registration registration{};
    registration.hva = reinterpret_cast<void*>(range.address);
    registration.size = range.length;
    registration.caching = caching;
    return registry.add(registration);
}

// What resource_get_info says of a resource this input created must be what it was created
// with; a format without a layout is refused, never described wrongly.
void checkResourceInfo(PipeVirglRenderer& renderer, const VirtioGpuResourceCreateArgs& args) {
    VirtioGpuResourceInfo info;
    const int rc = renderer.getResourceInfo(args.handle, &info);
    if (rc == 2) fail("a created resource is unknown to resource_get_info", args.handle);
    if (rc != 0) return;
    if (info.handle != args.handle || info.virgl_format != args.format ||
        info.width != args.width || info.height != args.height || info.depth != args.depth ||
        info.flags != args.flags) {
        fail("resource_get_info differs from the create arguments", args.handle);
    }
}

// A write of `box` from `written` that the renderer accepted, then a read of the same box into
// iovecs of the same lengths holding other bytes: the box's stretch comes back as written and
// nothing else of the read iovecs changes.
void checkRoundTrip(PipeVirglRenderer& renderer, const VirtioGpuResourceCreateArgs& args,
                    const VirtioGpuBox& box, const std::vector<VirtioGpuIovec>& written,
                    GuestMemory& memory) {
    std::vector<VirtioGpuIovec> read;
    for (const VirtioGpuIovec& v : written) {
        read.push_back(memory.block(v.length));
        const auto* from = reinterpret_cast<const uint8_t*>(v.address);
        auto* to = reinterpret_cast<uint8_t*>(read.back().address);
        for (uint64_t i = 0; i < v.length; ++i) to[i] = uint8_t(~from[i]);
    }
    const std::vector<uint8_t> before = gather(read);
    if (renderer.transferReadIov(args.handle, &box, read.data(), int32_t(read.size())) != 0) {
        fail("a read of a box just written is refused", args.handle);
    }
    const auto stretch = cindra::virtioGpuTransferStretch(args, box, UINT64_MAX);
    if (!stretch) fail("an accepted box has no stretch", args.handle);
    const std::vector<uint8_t> source = gather(written), after = gather(read);
    for (uint64_t i = 0; i < after.size(); ++i) {
        const bool inside = i >= stretch->start && i - stretch->start < stretch->length;
        if (after[i] != (inside ? source[i] : before[i])) {
            fail(inside ? "a read gives back other bytes than were written"
                        : "a read writes guest memory outside its box",
                 args.handle);
        }
    }
}

VirtioGpuBox readBox(Reader& in) {
    // Mostly small boxes; a flag byte gives the raw 32-bit values.
    const uint8_t raw = in.u8();
    VirtioGpuBox box{};
    uint32_t* fields[] = {&box.x, &box.y, &box.z, &box.w, &box.h, &box.d};
    for (uint32_t* f : fields) *f = (raw & 1) ? in.u32() : in.u8();
    return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const bool external = in.u8() & 1;
    tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::ExternalBlob, external);
    auto renderer = std::make_unique<PipeVirglRenderer>();
    renderer->setPipeOps(sinkPipeOps());
    const uint32_t flags = STREAM_RENDERER_FLAGS_ASYNC_FENCES;
    if (renderer->init(nullptr, flags, &onFence, fuzzOps(), nimbrel::testing::fakeReadPixels,
                       fuzzAddressSpaceOps()) != 0) {
        abort();
    }
    GuestMemory memory;
    std::vector<uint32_t> resources, contexts;
    std::vector<uint64_t> hostMemoryIds;
    // The live resources this input created with createResource, by handle.
    std::map<uint32_t, VirtioGpuResourceCreateArgs> created;

    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        switch (in.u8() % 20) {
            case 0: {  // create a resource
                VirtioGpuResourceCreateArgs args{};
                args.handle = in.id();
                args.target = in.u8() % 3;
                const uint8_t format = in.u8();
                args.format = format < 0x80 ? kFormats[format % std::size(kFormats)] : in.u32();
                args.bind = in.u32();
                args.width = in.u16();
                args.height = in.u16();
                args.depth = 1;
                // Host objects stay small: the double keeps their bytes.
                if (uint64_t(args.width) * args.height > (1 << 18)) args.height = 1;
                std::vector<VirtioGpuIovec> iov = memory.iovecs(in);
                if (renderer->createResource(args, iov.data(), int32_t(iov.size())) == 0) {
                    created[args.handle] = args;
                    checkResourceInfo(*renderer, args);
                }
                resources.push_back(args.handle);
                break;
            }
            case 1: {
                const uint32_t id = in.id();
                renderer->unrefResource(id);
                created.erase(id);
                break;
            }
            case 2: {
                const uint32_t id = in.id();
                std::vector<VirtioGpuIovec> iov = memory.iovecs(in);
                renderer->attachIov(id, iov.data(), int32_t(iov.size()));
                break;
            }
            case 3: {
                VirtioGpuIovec* iov = nullptr;
                int32_t count = 0;
                renderer->detachIov(in.id(), &iov, &count);
                break;
            }
            case 4: {
                const uint32_t id = in.id();
                if (auto it = created.find(id); it != created.end()) {
                    checkResourceInfo(*renderer, it->second);
                } else {
                    VirtioGpuResourceInfo info;
                    renderer->getResourceInfo(id, &info);
                }
                break;
            }
            case 5: {
                const uint32_t ctx = in.id();
                char name[16] = {};
                const uint32_t length = in.u8() % sizeof(name);
                for (uint32_t i = 0; i < length; ++i) name[i] = char(in.u8());
                if (renderer->createContext(ctx, length, name, in.u32()) == 0) {
                    contexts.push_back(ctx);
                }
                break;
            }
            case 6:
                renderer->destroyContext(in.id());
                break;
            case 7: {
                const uint32_t ctx = in.id();
                renderer->attachResource(ctx, in.id());
                break;
            }
            case 8: {
                const uint32_t ctx = in.id();
                renderer->detachResource(ctx, in.id());
                break;
            }
            case 9:
            case 10: {
                const bool read = in.u8() & 1;
                const uint32_t id = in.id();
                const VirtioGpuBox box = readBox(in);
                std::vector<VirtioGpuIovec> iov = memory.iovecs(in);
                const VirtioGpuIovec* given = iov.empty() ? nullptr : iov.data();
                if (read) {
                    renderer->transferReadIov(id, &box, given, int32_t(iov.size()));
                } else {
                    renderer->transferWriteIov(id, &box, given, int32_t(iov.size()));
                }
                break;
            }
            case 11: {
                std::vector<uint8_t> pixels(in.u16() % 4097);
                const uint32_t id = in.id();
                const uint32_t display = in.u8() % 3;
                renderer->flushResourceAndReadback(id, display,
                                                   pixels.empty() ? nullptr : pixels.data(),
                                                   uint32_t(pixels.size()));
                break;
            }
            case 12: {
                const uint32_t ctx = in.id();
                const uint32_t id = in.id();
                VirtioGpuBlobCreateArgs args{};
                args.blob_mem = in.u8();
                args.blob_flags = in.u8();
                const uint8_t blob = in.u8();
                args.blob_id = blob == 0      ? 0
                               : blob == 0xFF ? in.u64()
                               : hostMemoryIds.empty()
                                   ? blob
                                   : hostMemoryIds[blob % hostMemoryIds.size()];
                args.size = in.u32() % (kMaxBlobBytes + 1);
                if (renderer->createBlob(ctx, id, args) == 0) resources.push_back(id);
                break;
            }
            case 13: {
                VirtioGpuExportHandle handle{-1, 0};
                if (renderer->exportBlob(in.id(), &handle) == 0 && handle.os_handle >= 0) {
                    close(int(handle.os_handle));
                }
                break;
            }
            case 14: {
                const uint32_t id = in.id();
                void* hva = nullptr;
                uint64_t mapped = 0;
                if (renderer->resourceMap(id, &hva, &mapped) == 0 && hva && mapped) {
                    // The whole range is the monitor's.
                    static_cast<volatile uint8_t*>(hva)[mapped - 1] = 1;
                    static_cast<volatile uint8_t*>(hva)[0] = 1;
                }
                renderer->resourceUnmap(id);
                break;
            }
            case 15: {
                uint32_t info = 0;
                renderer->resourceMapInfo(in.id(), &info);
                VirtioGpuVulkanInfo vk;
                renderer->vulkanInfo(in.id(), &vk);
                break;
            }
            case 16: {
                const uint32_t ctx = in.id();
                // A command buffer of the claimed length: its words are the input's.
                const int32_t claimed = int32_t(in.u8() % 24) - 2;
                std::vector<uint32_t> words(std::max(claimed, 0));
                const uint8_t code = in.u8();
                static const uint32_t kCodes[] = {0x1001, 0x1002, 0x1003, 0x9000, 0xA000,
                                                  0xA001, 0xA002, 0xA003, 0xA004};
                for (uint32_t& w : words) w = in.u32();
                if (!words.empty() && code < 0x80) words[0] = kCodes[code % std::size(kCodes)];
                renderer->submitCmd(ctx, words.empty() ? nullptr : words.data(), claimed);
                break;
            }
            case 17: {
                VirtioGpuFenceRecord fence{};
                fence.flags = in.u8();
                fence.fence_id = in.u64();
                fence.ctx_id = in.id();
                fence.ring_idx = in.u8();
                renderer->createFence(fence);
                break;
            }
            case 18:
                if (const uint64_t id = registerHostMemory(in, external, memory)) {
                    hostMemoryIds.push_back(id);
                }
                break;
            case 19: {  // a write and a read of one box, with the bytes compared
                const uint32_t id = in.id();
                const VirtioGpuBox box = readBox(in);
                std::vector<VirtioGpuIovec> iov = memory.iovecs(in);
                const uint8_t seed = in.u8();
                for (VirtioGpuIovec& v : iov) {
                    auto* p = reinterpret_cast<uint8_t*>(v.address);
                    for (uint64_t i = 0; i < v.length; ++i) p[i] = uint8_t(seed + i * 131);
                }
                auto it = created.find(id);
                if (renderer->transferWriteIov(id, &box, iov.empty() ? nullptr : iov.data(),
                                               int32_t(iov.size())) == 0 &&
                    it != created.end() && it->second.target != 0 && !iov.empty()) {
                    checkRoundTrip(*renderer, it->second, box, iov, memory);
                }
                break;
            }
        }
        // Posts complete between calls, as the frame buffer's post thread would.
        auto& host = nimbrel::testing::FakeVirtioGpuHost::get();
        std::vector<std::function<void()>> posts;
        {
            std::lock_guard<std::mutex> l(host.lock);
            posts.swap(host.pendingPosts);
        }
        for (auto& post : posts) post();
        host.takeCalls();
    }

    for (uint32_t id : resources) renderer->unrefResource(id);
    for (uint32_t ctx : contexts) renderer->destroyContext(ctx);
    renderer->stopServing();
    auto& host = nimbrel::testing::FakeVirtioGpuHost::get();
    {
        std::lock_guard<std::mutex> l(host.lock);
        host.colorBuffers.clear();
        host.buffers.clear();
        host.releasedHandles.clear();
    }
    HostmemIdRegistry::get().clear();
    tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::ExternalBlob, false);
    return 0;
}
