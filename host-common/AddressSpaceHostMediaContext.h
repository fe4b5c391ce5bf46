#pragma once

#include <cstdint>
#include <memory>

#include "host-common/AddressSpaceService.h"

namespace tavoro::emulation {

// What a media decoder behind the host media context offers. This library builds none.
class AddressSpaceMediaDecoder {
public:
    virtual ~AddressSpaceMediaDecoder() = default;
    virtual void handlePing(uint32_t kind, uint32_t operation, void* hostPointer) = 0;
    virtual void save(tavoro::base::Stream* stream) const = 0;
};

// Device type 1: one fixed region of host memory mapped at the context's guest address, and
// media pings routed by the kind in the metadata's top byte to one of two decoder slots. Both
// slots stay empty here, so pings have no effect.
class AddressSpaceHostMediaContext : public AddressSpaceDeviceContext {
public:
    static constexpr uint64_t kRegionSize = 33558528;  // 32 MiB and one page

    struct MediaRequest {
        uint32_t kind;       // 0 and 1 the first slot, 2 the second, 3 ignored
        uint32_t operation;  // the low byte, 6 for anything above 6
        uint64_t offset;     // into the region, in whole MiB
    };
    static MediaRequest decode(uint64_t metadata);

    AddressSpaceHostMediaContext(const AddressSpaceCreateInfo& create,
                                 const address_space_device_control_ops* ops);
    ~AddressSpaceHostMediaContext() override;

    void handlePing(AddressSpaceDevicePingInfo* info) override;
    AddressSpaceDeviceType deviceType() const override { return AddressSpaceDeviceType::Media; }
    void save(tavoro::base::Stream* stream) const override;
    bool load(tavoro::base::Stream* stream) override;

    // Allocates pageCount pages as the region and maps them at `gpa`; the map entry's answer.
    int allocatePages(uint64_t gpa, uint64_t pageCount);
    void freePages(uint64_t gpa, uint64_t pageCount);

    void* region() const { return mRegion; }
    uint64_t guestAddress() const { return mGuestAddress; }

private:
    std::unique_ptr<AddressSpaceMediaDecoder> mFirstDecoder;
    std::unique_ptr<AddressSpaceMediaDecoder> mSecondDecoder;
    void* mRegion = nullptr;
    const address_space_device_control_ops* mOps;
    uint64_t mGuestAddress = 0;
};

}  // namespace tavoro::emulation
