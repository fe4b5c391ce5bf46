#include "host-common/HostmemIdRegistry.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "base/Log.h"

HostmemIdRegistry::Descriptor& HostmemIdRegistry::Descriptor::operator=(
    Descriptor&& other) noexcept {
    if (this != &other) {
        reset();
        mHandle = other.mHandle;
        mOwned = other.mOwned;
        mExtra = other.mExtra;
        other.mHandle = -1;
        other.mOwned = false;
    }
    return *this;
}

int64_t HostmemIdRegistry::Descriptor::release() {
    mOwned = false;
    return mHandle;
}

void HostmemIdRegistry::Descriptor::reset() {
    if (mOwned && mHandle >= 0 && mHandle <= std::numeric_limits<int>::max()) {
        ::close(static_cast<int>(mHandle));
    }
    mOwned = false;
    mHandle = -1;
}

HostmemIdRegistry& HostmemIdRegistry::get() {
    static HostmemIdRegistry* registry = new HostmemIdRegistry;
    return *registry;
}

uint64_t HostmemIdRegistry::add(const Registration& registration) {
    if (!registration.hva || registration.size == 0) return 0;
    if (registration.register_fixed && registration.fixed_id == 0) {
        ERR("Host memory registration refused: fixed id 0");
        return 0;
    }
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mIdLock);
        if (registration.register_fixed) {
            id = registration.fixed_id;
            if (id != std::numeric_limits<uint64_t>::max()) mNextId = std::max(mNextId, id + 1);
        } else {
            id = mNextId++;
        }
    }
    std::lock_guard<std::mutex> lock(mRangeLock);
    const Entry entry{id, reinterpret_cast<uint64_t>(registration.hva), registration.size,
                      registration.caching};
    if (!mRanges.emplace(id, entry).second) {
        // Handing the id back would let blobs for it map the earlier range.
        ERR("Host memory registration refused: id %" PRIu64 " already names a range", id);
        return 0;
    }
    return id;
}

uint64_t HostmemIdRegistry::addDescriptorInfo(Descriptor descriptor, uint32_t handleType,
                                              uint32_t caching,
                                              std::optional<VulkanInfo> vulkanInfo) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mIdLock);
        id = mNextId++;
    }
    DescriptorInfo info{std::move(descriptor), handleType, caching, vulkanInfo};
    std::lock_guard<std::mutex> lock(mDescriptorLock);
    // A present id keeps its record; the new record (and its descriptor) goes when `info` does.
    mDescriptors.emplace(id, std::move(info));
    return id;
}

bool HostmemIdRegistry::holdRange(uint64_t id, uint64_t hva, uint64_t size,
                                  std::shared_ptr<void> owner) {
    std::lock_guard<std::mutex> lock(mRangeLock);
    const auto it = mRanges.find(id);
    if (it == mRanges.end() || it->second.hva != hva || it->second.size != size) return false;
    mRangeOwners[id] = std::move(owner);
    return true;
}

void HostmemIdRegistry::remove(uint64_t id) {
    std::shared_ptr<void> owner;
    {
        std::lock_guard<std::mutex> lock(mRangeLock);
        mRanges.erase(id);
        const auto it = mRangeOwners.find(id);
        if (it == mRangeOwners.end()) return;
        owner = std::move(it->second);
        mRangeOwners.erase(it);
    }
    // A last share lets its pages go here, outside the lock.
}

HostmemIdRegistry::Entry HostmemIdRegistry::getEntry(uint64_t id) { return getEntry(id, nullptr); }

HostmemIdRegistry::Entry HostmemIdRegistry::getEntry(uint64_t id, std::shared_ptr<void>* hold) {
    if (hold) hold->reset();
    if (id == 0) return {};
    std::lock_guard<std::mutex> lock(mRangeLock);
    const auto it = mRanges.find(id);
    if (it == mRanges.end()) return {};
    if (hold) {
        const auto owner = mRangeOwners.find(id);
        if (owner != mRangeOwners.end()) *hold = owner->second;
    }
    return it->second;
}

std::optional<HostmemIdRegistry::DescriptorInfo> HostmemIdRegistry::takeDescriptorInfo(
    uint64_t id) {
    std::lock_guard<std::mutex> lock(mDescriptorLock);
    const auto it = mDescriptors.find(id);
    if (it == mDescriptors.end()) return std::nullopt;
    std::optional<DescriptorInfo> taken(std::move(it->second));
    mDescriptors.erase(it);
    return taken;
}

void HostmemIdRegistry::clear() {
    std::unordered_map<uint64_t, std::shared_ptr<void>> owners;
    {
        std::lock_guard<std::mutex> lock(mRangeLock);
        mRanges.clear();
        owners.swap(mRangeOwners);
    }
    std::lock_guard<std::mutex> lock(mDescriptorLock);
    mDescriptors.clear();
}

uint64_t vmOps_hostmemRegister(const HostmemIdRegistry::Registration* registration) {
    return registration ? HostmemIdRegistry::get().add(*registration) : 0;
}

void vmOps_hostmemUnregister(uint64_t id) { HostmemIdRegistry::get().remove(id); }

HostmemIdRegistry::Entry vmOps_hostmemGetInfo(uint64_t id) {
    return HostmemIdRegistry::get().getEntry(id);
}
