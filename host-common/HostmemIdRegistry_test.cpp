#include "host-common/HostmemIdRegistry.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Registration = HostmemIdRegistry::Registration;

char gMemory[64];

Registration range(uint64_t size, uint32_t caching = 1) {
    return Registration{gMemory, size, 0, 0, caching};
}
Registration fixed(uint64_t id, void* hva = gMemory) { return Registration{hva, 16, 1, id, 2}; }

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A pipe whose read end the test hands over; the write end is closed at once.
int pipeReadEnd() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    close(fds[1]);
    return fds[0];
}

TEST(HostmemIdRegistryTest, IdsAcrossRangesAndDescriptors) {
    HostmemIdRegistry registry;
    EXPECT_EQ(registry.add(range(0)), 0u);  // empty ranges consume no id
    EXPECT_EQ(registry.add(Registration{nullptr, 16, 0, 0, 0}), 0u);
    EXPECT_EQ(registry.addDescriptorInfo(HostmemIdRegistry::Descriptor::own(pipeReadEnd()),
                                         HostmemIdRegistry::kHandleTypeOpaqueFd, 1, std::nullopt),
              1u);
    EXPECT_EQ(registry.add(range(32, 3)), 2u);
    const HostmemIdRegistry::Entry entry = registry.getEntry(2);
    EXPECT_EQ(entry.id, 2u);
    EXPECT_EQ(entry.hva, reinterpret_cast<uint64_t>(gMemory));
    EXPECT_EQ(entry.size, 32u);
    EXPECT_EQ(entry.caching, 3u);
    EXPECT_EQ(registry.getEntry(1).id, 0u);  // a descriptor is not a range
    EXPECT_EQ(registry.getEntry(0).size, 0u);

    // Fixed ids move the counter past themselves, never back.
    EXPECT_EQ(registry.add(fixed(100)), 100u);
    EXPECT_EQ(registry.add(range(8)), 101u);
    EXPECT_EQ(registry.add(fixed(50)), 50u);
    EXPECT_EQ(registry.add(range(8)), 102u);

    registry.remove(2);
    EXPECT_EQ(registry.getEntry(2).id, 0u);
    registry.remove(1);  // ranges only: the descriptor stays
    EXPECT_TRUE(registry.takeDescriptorInfo(1).has_value());
    registry.remove(12345);  // unknown: nothing
}

TEST(HostmemIdRegistryTest, FixedIdThatNamesARangeIsRefused) {
    HostmemIdRegistry registry;
    char other[16];
    ASSERT_EQ(registry.add(fixed(7)), 7u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(registry.add(fixed(7, other)), 0u);
    EXPECT_EQ(registry.add(fixed(0)), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("id 7 already names a range"), std::string::npos) << err;
    EXPECT_EQ(registry.getEntry(7).hva, reinterpret_cast<uint64_t>(gMemory));
    EXPECT_EQ(registry.getEntry(0).id, 0u);
    // After removal the fixed id may name a range again.
    registry.remove(7);
    EXPECT_EQ(registry.add(fixed(7, other)), 7u);
    EXPECT_EQ(registry.getEntry(7).hva, reinterpret_cast<uint64_t>(other));
}

// A range's owner is held only for the range of that address and size; lookups share it, and
// removal (or clearing) drops the registry's share while a lookup's stays.
TEST(HostmemIdRegistryTest, ARangesOwnerOutlivesItsRemovalWhileShared) {
    HostmemIdRegistry registry;
    const uint64_t id = registry.add(range(32));
    const uint64_t hva = reinterpret_cast<uint64_t>(gMemory);
    auto owner = std::make_shared<int>(7);
    EXPECT_FALSE(registry.holdRange(id + 1, hva, 32, owner));
    EXPECT_FALSE(registry.holdRange(id, hva + 1, 32, owner));
    EXPECT_FALSE(registry.holdRange(id, hva, 16, owner));
    EXPECT_EQ(owner.use_count(), 1);
    ASSERT_TRUE(registry.holdRange(id, hva, 32, owner));

    std::shared_ptr<void> share = std::make_shared<int>(0);
    EXPECT_EQ(registry.getEntry(id, &share).size, 32u);
    EXPECT_EQ(share.get(), owner.get());
    registry.remove(id);
    EXPECT_EQ(owner.use_count(), 2) << "the lookup's share stays";
    EXPECT_EQ(registry.getEntry(id, &share).size, 0u);
    EXPECT_EQ(share, nullptr);
    EXPECT_EQ(owner.use_count(), 1);

    const uint64_t other = registry.add(range(16));
    ASSERT_TRUE(registry.holdRange(other, hva, 16, owner));
    registry.clear();
    EXPECT_EQ(owner.use_count(), 1);
}

TEST(HostmemIdRegistryTest, DescriptorIsTakenOnceAndClosedOnceByItsLastOwner) {
    HostmemIdRegistry registry;
    const int fd = pipeReadEnd();
    HostmemIdRegistry::VulkanInfo vk;
    vk.memoryIndex = 3;
    vk.deviceUUID[0] = 0xab;
    const uint64_t id =
        registry.addDescriptorInfo(HostmemIdRegistry::Descriptor(fd, true, 0x55),
                                   HostmemIdRegistry::kHandleTypeSharedMemory, 2, vk);
    EXPECT_TRUE(isOpen(fd));
    {
        std::optional<HostmemIdRegistry::DescriptorInfo> taken = registry.takeDescriptorInfo(id);
        ASSERT_TRUE(taken.has_value());
        EXPECT_FALSE(registry.takeDescriptorInfo(id).has_value());
        EXPECT_EQ(taken->descriptor.handle(), fd);
        EXPECT_TRUE(taken->descriptor.owned());
        EXPECT_EQ(taken->descriptor.extra(), 0x55u);
        EXPECT_EQ(taken->handleType, 4u);
        EXPECT_EQ(taken->caching, 2u);
        ASSERT_TRUE(taken->vulkanInfo.has_value());
        EXPECT_EQ(taken->vulkanInfo->memoryIndex, 3u);
        EXPECT_EQ(taken->vulkanInfo->deviceUUID[0], 0xab);
        // Moving hands the ownership on; the table's copy no longer owns it either.
        HostmemIdRegistry::Descriptor moved = std::move(taken->descriptor);
        taken.reset();
        EXPECT_TRUE(isOpen(fd));
        EXPECT_FALSE(taken.has_value());
    }
    EXPECT_FALSE(isOpen(fd));

    // clear closes what the table still owns; an unowned descriptor stays open.
    const int owned = pipeReadEnd();
    const int borrowed = pipeReadEnd();
    registry.addDescriptorInfo(HostmemIdRegistry::Descriptor::own(owned), 3, 0, std::nullopt);
    registry.addDescriptorInfo(HostmemIdRegistry::Descriptor(borrowed, false), 3, 0,
                               std::nullopt);
    registry.add(range(8));
    registry.clear();
    EXPECT_FALSE(isOpen(owned));
    EXPECT_TRUE(isOpen(borrowed));
    close(borrowed);
}

TEST(HostmemIdRegistryTest, VmOperationsUseTheProcessRegistry) {
    const Registration registration = range(24, 5);
    const uint64_t id = vmOps_hostmemRegister(&registration);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(HostmemIdRegistry::get().getEntry(id).size, 24u);
    EXPECT_EQ(vmOps_hostmemGetInfo(id).caching, 5u);
    vmOps_hostmemUnregister(id);
    EXPECT_EQ(vmOps_hostmemGetInfo(id).id, 0u);
    EXPECT_EQ(vmOps_hostmemRegister(nullptr), 0u);
}

}  // namespace
