#include "host-common/AddressSpaceHostMediaContext.h"

#include <cinttypes>

#include "base/Log.h"
#include "host-common/CheckedStreamReader.h"
#include "host-common/HostMemoryContents.h"

namespace tavoro::emulation {
namespace {

constexpr uint64_t kRegionPages = AddressSpaceHostMediaContext::kRegionSize / kHostPageSize;
constexpr uint32_t kIgnoredKind = 3;

}  // namespace

AddressSpaceHostMediaContext::MediaRequest AddressSpaceHostMediaContext::decode(
    uint64_t metadata) {
    MediaRequest request;
    request.kind = metadata < (uint64_t(1) << 58) ? static_cast<uint32_t>(metadata >> 56)
                                                  : kIgnoredKind;
    const uint32_t low = static_cast<uint32_t>(metadata & 0xff);
    request.operation = low < 7 ? low : 6;
    request.offset = (metadata << 12) & ~uint64_t(0xfffff);
    return request;
}

AddressSpaceHostMediaContext::AddressSpaceHostMediaContext(
    const AddressSpaceCreateInfo& create, const address_space_device_control_ops* ops)
    : mOps(ops) {
    if (!create.fromSnapshot) {
        allocatePages(create.physAddr, kRegionPages);
    }
}

AddressSpaceHostMediaContext::~AddressSpaceHostMediaContext() {
    freePages(mGuestAddress, kRegionPages);
}

int AddressSpaceHostMediaContext::allocatePages(uint64_t gpa, uint64_t pageCount) {
    if (pageCount == 0 || pageCount > kRegionPages) {
        ERR("Host media: a region of %" PRIu64 " pages is refused", pageCount);
        return 0;
    }
    freePages(mGuestAddress, kRegionPages);
    const uint64_t size = pageCount * kHostPageSize;
    void* memory = allocateHostPages(size);
    const int mapped = mOps->addressSpaceMapMemory(gpa, memory, size);
    if (!mapped) {
        ERR("Host media: the region at 0x%" PRIx64 " cannot be mapped", gpa);
        freeHostPages(memory);
        return mapped;
    }
    mRegion = memory;
    mGuestAddress = gpa;
    return mapped;
}

void AddressSpaceHostMediaContext::freePages(uint64_t gpa, uint64_t pageCount) {
    if (!mRegion) return;
    mOps->addressSpaceUnmapMemory(gpa, mRegion, pageCount * kHostPageSize);
    freeHostPages(mRegion);
    mRegion = nullptr;
}

void AddressSpaceHostMediaContext::handlePing(AddressSpaceDevicePingInfo* info) {
    const MediaRequest request = decode(info->metadata);
    AddressSpaceMediaDecoder* decoder = nullptr;
    if (request.kind == 0 || request.kind == 1) {
        decoder = mFirstDecoder.get();
    } else if (request.kind == 2) {
        decoder = mSecondDecoder.get();
    }
    if (!decoder) return;
    decoder->handlePing(request.kind, request.operation,
                        mOps->addressSpaceHostPointerFor(info->phys_addr + request.offset));
}

void AddressSpaceHostMediaContext::save(tavoro::base::Stream* stream) const {
    stream->writeBe64(mGuestAddress);
    stream->writeBe32((mFirstDecoder ? 1 : 0) + (mSecondDecoder ? 1 : 0));
    if (mFirstDecoder) {
        stream->writeBe32(0);
        mFirstDecoder->save(stream);
    }
    if (mSecondDecoder) {
        stream->writeBe32(1);
        mSecondDecoder->save(stream);
    }
}

bool AddressSpaceHostMediaContext::load(tavoro::base::Stream* stream) {
    freePages(mGuestAddress, kRegionPages);
    tavoro::base::CheckedStreamReader in(stream);
    const uint64_t gpa = in.be64();
    const uint32_t count = in.be32();
    bool ok = in.ok() && count <= 2;
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = in.be32() <= 1 && in.ok();
    }
    if (!ok) {
        ERR("Host media load: the saved context is corrupt or cut short");
        return false;
    }
    return allocatePages(gpa, kRegionPages) != 0;
}

}  // namespace tavoro::emulation
