// The global Vulkan emulation record and its lock.

#include <atomic>

#include "stream-servers/vulkan/VkEmulation.h"

namespace {

std::atomic<VkEmulation*> sVkEmulation{nullptr};

}  // namespace

VkEmulation::~VkEmulation() {
    delete deviceDispatch;
    delete instanceDispatch;
}

VkEmulation* getGlobalVkEmulation() {
    VkEmulation* emulation = sVkEmulation.load(std::memory_order_acquire);
    // A record that is not live reads as null here, though getGlobalVkEmulationRecord still
    // returns it.
    return emulation && emulation->live ? emulation : nullptr;
}

VkEmulation* getGlobalVkEmulationRecord() { return sVkEmulation.load(std::memory_order_acquire); }

void setGlobalVkEmulationRecord(VkEmulation* emulation) {
    // Pairs with the acquire loads, so a reader of the pointer sees writes made before this store;
    // the replaced record is not deleted.
    sVkEmulation.store(emulation, std::memory_order_release);
}

tavoro::base::Lock& getGlobalVkEmulationLock() {
    // Never deleted, so the lock stays usable during static destruction.
    static tavoro::base::Lock* const sLock = new tavoro::base::Lock();
    return *sLock;
}
