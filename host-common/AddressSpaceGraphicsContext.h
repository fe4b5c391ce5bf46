#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "base/MessageChannel.h"
#include "host-common/AddressSpaceGraphicsTypes.h"
#include "host-common/AddressSpaceService.h"
#include "host-common/AsgGlobalState.h"

namespace tavoro::emulation::asg {

enum AsgPingCode : uint32_t {
    AsgPingGetRing = 0,
    AsgPingGetBuffer = 1,
    AsgPingSetVersion = 2,
    AsgPingNotifyAvailable = 3,
    AsgPingRestoreConfig = 4,
};

enum AsgConsumerCommand : int {
    AsgConsumerWakeup = 0,
    AsgConsumerSleep = 1,
    AsgConsumerExit = 2,
    AsgConsumerPausePreSnapshot = 3,
    AsgConsumerResumePostSnapshot = 4,
};

// The address-space device context of types 0 (classic) and 10 (virtio-gpu): it owns a guest
// connection's ring storage and transfer buffer, answers the guest's pings, and creates and
// destroys the consumer (a render thread reading the rings) through the renderer's hooks. The
// consumer sleeps in waitForGuestData on a message channel until the guest pings it.
class AddressSpaceGraphicsContext : public AddressSpaceDeviceContext {
public:
    static constexpr uint64_t kRingStorageSize = 12288;

    explicit AddressSpaceGraphicsContext(const AddressSpaceCreateInfo& create);
    ~AddressSpaceGraphicsContext() override;

    void handlePing(AddressSpaceDevicePingInfo* info) override;
    AddressSpaceDeviceType deviceType() const override { return AddressSpaceDeviceType::Graphics; }
    void save(tavoro::base::Stream* stream) const override;
    bool load(tavoro::base::Stream* stream) override;
    void preSave() const override;
    void postSave() const override;

    // The consumer's onUnavailableRead: 0 keep polling, 1 data may be there, -1 exit, -2 pause,
    // -3 resume.
    int waitForGuestData();

    // False when the context's memory or a monitor call failed; its pings then answer all ones.
    bool hasMemory() const { return mRingAllocation.buffer && mBufferAllocation.buffer; }
    const asg_context& hostContext() const { return mHostContext; }
    ConsumerHandle consumer() const { return mCurrentConsumer; }
    uint32_t version() const { return mVersion; }

private:
    bool allocate(const AddressSpaceCreateInfo& create);
    void deriveViewsOfCombined();
    void initRingsAndContext();
    void releaseAllocations();
    bool createConsumer(tavoro::base::Stream* loadStream, uint32_t contextId, uint32_t capsetId,
                        std::optional<std::string> name);

    uint32_t mVersion = 1;
    AsgAllocation mRingAllocation;
    AsgAllocation mBufferAllocation;
    AsgAllocation mCombinedAllocation;
    asg_context mHostContext{};
    ConsumerCallbacks mConsumerCallbacks;
    AsgConsumerHooks mConsumerInterface;
    ConsumerHandle mCurrentConsumer = nullptr;
    mutable tavoro::base::MessageChannel<int, 4> mConsumerMessages;
    std::atomic<uint32_t> mExiting{0};
    std::atomic<uint32_t> mUnavailableReadCount{0};
    bool mIsVirtio = false;
    uint32_t mBufferSize;
    asg_ring_config mSavedConfig{};
};

}  // namespace tavoro::emulation::asg
