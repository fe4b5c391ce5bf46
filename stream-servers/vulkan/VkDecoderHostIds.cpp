#include "stream-servers/vulkan/VkDecoderHostIds.h"

#include "stream-servers/vulkan/VkHostValueIds.h"

// The ids are those of the process's one table of host values (VkHostValueIds.h), of their own
// kind, keyed by their owner.
namespace zandle_vk::vkids {

namespace {

VkDevice key(Owner owner) { return reinterpret_cast<VkDevice>(const_cast<void*>(owner)); }

}  // namespace

uint64_t add(Owner owner, uint64_t host) {
    if (host == 0) return 0;
    return HostValueIds::get().add(HostValueKind::HostObject, key(owner), host);
}

bool find(Owner owner, uint64_t id, uint64_t* host) {
    *host = 0;
    if (id == 0) return true;
    return HostValueIds::get().find(id, HostValueKind::HostObject, key(owner), host);
}

void remove(Owner owner, uint64_t id) {
    if (id == 0) return;
    uint64_t host = 0;
    HostValueIds::get().remove(id, HostValueKind::HostObject, key(owner), &host);
}

uint64_t liveCount() {
    // Every id of the table, of either kind: the callers count what they hand out and release.
    return HostValueIds::get().size();
}

}  // namespace zandle_vk::vkids
