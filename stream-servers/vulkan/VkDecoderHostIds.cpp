#include "stream-servers/vulkan/VkDecoderHostIds.h"

#include <mutex>
#include <unordered_map>

namespace zandle_vk::vkids {

namespace {

struct Entry {
    Owner owner;
    uint64_t host;
};

// Ids carry a tag in their top bits, so that neither a boxed handle nor a small integer is ever
// taken for one.
constexpr uint64_t kIdTag = 0x1d00000000000000ull;

struct Table {
    std::mutex lock;
    std::unordered_map<uint64_t, Entry> entries;
    uint64_t next = 1;
};

Table& table() {
    static Table* t = new Table;   // kept for the process: render threads may outlive statics
    return *t;
}

}  // namespace

uint64_t add(Owner owner, uint64_t host) {
    if (host == 0) return 0;
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    const uint64_t id = kIdTag | t.next++;
    t.entries.emplace(id, Entry{owner, host});
    return id;
}

bool find(Owner owner, uint64_t id, uint64_t* host) {
    *host = 0;
    if (id == 0) return true;
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    const auto it = t.entries.find(id);
    if (it == t.entries.end() || it->second.owner != owner) return false;
    *host = it->second.host;
    return true;
}

void remove(Owner owner, uint64_t id) {
    if (id == 0) return;
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    const auto it = t.entries.find(id);
    if (it != t.entries.end() && it->second.owner == owner) t.entries.erase(it);
}

uint64_t liveCount() {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.entries.size();
}

}  // namespace zandle_vk::vkids
