#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "host-common/GraphicsAgents.h"

namespace tavoro::emulation {
namespace {

// ---- The agent record ----

std::mutex sAgentsLock;
GraphicsAgents sAgents{};
bool sInjected = false;

// ---- The headless window agent ----

std::atomic<bool> sPostRegionFlag{false};

int windowZero() { return 0; }
bool windowTrue() { return true; }
void windowNothing() {}
bool setPostRegionFlag(bool on) {
    sPostRegionFlag.store(on);
    return true;
}
bool hasPostRegion() { return sPostRegionFlag.load(); }
bool getPostRegion(int32_t*, int32_t*, int32_t*, int32_t*) { return true; }
bool getWindowSize(int32_t* width, int32_t* height) {
    if (width) *width = 2500;
    if (height) *height = 1600;
    return true;
}

const QTavoroEmulatorWindowAgent kWindowAgent = {
    .slot0 = windowZero,
    .slot1 = windowTrue,
    .slot2 = windowTrue,
    .slot3 = windowZero,
    .slot4 = windowNothing,
    .slot5 = windowNothing,
    .setPostRegionFlag = setPostRegionFlag,
    .hasPostRegion = hasPostRegion,
    .getPostRegion = getPostRegion,
    .slot9 = windowNothing,
    .slot10 = nullptr,
    .slot11 = windowNothing,
    .slot12 = nullptr,
    .slot13 = windowNothing,
    .slot14 = windowNothing,
    .slot15 = windowNothing,
    .slot16 = nullptr,
    .slot17 = nullptr,
    .getWindowSize = getWindowSize,
    .slots19to23 = {},
    .runOnMainThread = nullptr,
    .slots25to31 = {},
};

}  // namespace

// ---- The headless multi-display agent ----

namespace {

struct Display {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpi = 0;
    uint32_t flags = 0;
    uint32_t colorBuffer = 0;
    bool enabled = true;
};

constexpr size_t kMaxDisplays = 11;
constexpr uint32_t kFirstPooledId = 6;
constexpr uint32_t kPooledIds = 5;

// The frame buffer, the post worker and the monitor's threads call in at the same time.
struct DisplayTable {
    std::mutex lock;
    std::map<uint32_t, Display> displays;
};

DisplayTable& displayTable() {
    static DisplayTable* table = new DisplayTable;
    return *table;
}

template <typename T>
void put(T* out, T value) {
    if (out) *out = value;
}

// Runs `use` on display `id` under the table's lock: 0, or -1 with a line when `id` is unknown.
template <typename Use>
int withDisplay(uint32_t id, Use use) {
    DisplayTable& table = displayTable();
    std::lock_guard<std::mutex> lock(table.lock);
    const auto it = table.displays.find(id);
    if (it == table.displays.end()) {
        std::fprintf(stderr, "cannot find display %d\n", static_cast<int>(id));
        return -1;
    }
    use(it->second);
    return 0;
}

// Writes the given outputs shared by the two display queries.
void writeDisplay(const Display& d, int32_t* x, int32_t* y, uint32_t* width, uint32_t* height,
                  uint32_t* dpi, uint32_t* flags) {
    put(x, d.x);
    put(y, d.y);
    put(width, d.width);
    put(height, d.height);
    put(dpi, d.dpi);
    put(flags, d.flags);
}

}  // namespace

bool multiDisplay_getMultiDisplay(uint32_t id, int32_t* x, int32_t* y, uint32_t* width,
                                  uint32_t* height, uint32_t* dpi, uint32_t* flags,
                                  bool* enabled) {
    DisplayTable& table = displayTable();
    std::lock_guard<std::mutex> lock(table.lock);
    const auto it = table.displays.find(id);
    if (it == table.displays.end()) {
        put(enabled, false);
        return false;
    }
    writeDisplay(it->second, x, y, width, height, dpi, flags);
    put(enabled, it->second.enabled);
    return true;
}

bool multiDisplay_getNextMultiDisplay(int32_t startId, uint32_t* id, int32_t* x, int32_t* y,
                                      uint32_t* width, uint32_t* height, uint32_t* dpi,
                                      uint32_t* flags, uint32_t* colorBuffer) {
    DisplayTable& table = displayTable();
    std::lock_guard<std::mutex> lock(table.lock);
    const auto it = startId < 0 ? table.displays.begin()
                                : table.displays.upper_bound(static_cast<uint32_t>(startId));
    if (it == table.displays.end()) return false;
    put(id, it->first);
    writeDisplay(it->second, x, y, width, height, dpi, flags);
    put(colorBuffer, it->second.colorBuffer);
    return true;
}

bool multiDisplay_isMultiDisplayEnabled() {
    DisplayTable& table = displayTable();
    std::lock_guard<std::mutex> lock(table.lock);
    return table.displays.size() >= 2;
}

int multiDisplay_createDisplay(uint32_t* displayId) {
    if (!displayId) {
        std::fprintf(stderr, "null displayId pointer\n");
        return -1;
    }
    DisplayTable& table = displayTable();
    std::lock_guard<std::mutex> lock(table.lock);
    if (table.displays.size() >= kMaxDisplays) {
        std::fprintf(stderr, "cannot create more displays, exceeding limits %d\n",
                     static_cast<int>(kMaxDisplays));
        return -1;
    }
    if (table.displays.count(*displayId)) return 0;
    if (*displayId == kRequestFreeDisplayId) {
        uint32_t id = kFirstPooledId;
        while (id < kFirstPooledId + kPooledIds && table.displays.count(id)) ++id;
        if (id == kFirstPooledId + kPooledIds) {
            std::fprintf(stderr, "cannot create more internaldisplays, exceeding limits %d\n",
                         static_cast<int>(kPooledIds));
            return -1;
        }
        *displayId = id;
    }
    table.displays.emplace(*displayId, Display{});
    return 0;
}

int multiDisplay_destroyDisplay(uint32_t id) {
    DisplayTable& table = displayTable();
    std::lock_guard<std::mutex> lock(table.lock);
    table.displays.erase(id);
    return 0;
}

int multiDisplay_setDisplayPose(uint32_t id, int32_t x, int32_t y, uint32_t width,
                                uint32_t height, uint32_t dpi) {
    return withDisplay(id, [&](Display& d) {
        d.x = x;
        d.y = y;
        d.width = width;
        d.height = height;
        d.dpi = dpi;
    });
}

int multiDisplay_getDisplayPose(uint32_t id, int32_t* x, int32_t* y, uint32_t* width,
                                uint32_t* height) {
    return withDisplay(id, [&](const Display& d) {
        put(x, d.x);
        put(y, d.y);
        put(width, d.width);
        put(height, d.height);
    });
}

int multiDisplay_getDisplayColorBuffer(uint32_t id, uint32_t* colorBuffer) {
    return withDisplay(id, [&](const Display& d) { put(colorBuffer, d.colorBuffer); });
}

int multiDisplay_getColorBufferDisplay(uint32_t colorBuffer, uint32_t* id) {
    DisplayTable& table = displayTable();
    std::lock_guard<std::mutex> lock(table.lock);
    for (const auto& [displayId, d] : table.displays) {
        if (d.colorBuffer == colorBuffer) {
            put(id, displayId);
            return 0;
        }
    }
    return -1;
}

int multiDisplay_setDisplayColorBuffer(uint32_t id, uint32_t colorBuffer) {
    return withDisplay(id, [&](Display& d) { d.colorBuffer = colorBuffer; });
}

namespace {

int displayZero() { return 0; }
bool displayTrue() { return true; }
void displayNothing() {}

const QTavoroMultiDisplayAgent kMultiDisplayAgent = {
    .slot0 = nullptr,
    .slot1 = displayZero,
    .getMultiDisplay = multiDisplay_getMultiDisplay,
    .getNextMultiDisplay = multiDisplay_getNextMultiDisplay,
    .isMultiDisplayEnabled = multiDisplay_isMultiDisplayEnabled,
    .slot5 = displayNothing,
    .slot6 = displayTrue,
    .slot7 = displayTrue,
    .slot8 = displayNothing,
    .createDisplay = multiDisplay_createDisplay,
    .destroyDisplay = multiDisplay_destroyDisplay,
    .setDisplayPose = multiDisplay_setDisplayPose,
    .getDisplayPose = multiDisplay_getDisplayPose,
    .getDisplayColorBuffer = multiDisplay_getDisplayColorBuffer,
    .getColorBufferDisplay = multiDisplay_getColorBufferDisplay,
    .setDisplayColorBuffer = multiDisplay_setDisplayColorBuffer,
    .slot16 = nullptr,
};

// ---- The headless VM operations ----

bool vmTrue() { return true; }
void vmNothing() {}
void vmMapGuestRange(uint64_t, void*, uint64_t) {}
void vmUnmapGuestRange(uint64_t, uint64_t) {}
void* vmHostAddressOfGuest(uint64_t) { return nullptr; }
void vmSetVulkanSnapshotsOff(bool) {}
int vmZero() { return 0; }

const QTavoroVmOperations kVmOperations = {
    .slot0 = vmTrue,
    .slot1 = vmTrue,
    .slot2 = vmNothing,
    .slot3 = vmNothing,
    .slots4to12 = {vmTrue, vmTrue, vmTrue, vmTrue, vmTrue, vmTrue, vmTrue, vmTrue, vmTrue},
    .slot13 = nullptr,
    .slot14 = vmNothing,
    .mapGuestRange = vmMapGuestRange,
    .unmapGuestRange = vmUnmapGuestRange,
    .slots17to20 = {vmNothing, vmNothing, vmNothing, vmNothing},
    .hostAddressOfGuest = vmHostAddressOfGuest,
    .slot22 = vmTrue,
    .setVulkanSnapshotsOff = vmSetVulkanSnapshotsOff,
    .slot24 = vmZero,
    .hostmemRegister = vmOps_hostmemRegister,
    .hostmemUnregister = vmOps_hostmemUnregister,
    .hostmemGetInfo = vmOps_hostmemGetInfo,
    .slot28 = nullptr,
    .slot29 = nullptr,
};

}  // namespace

// ---- Factories and injection ----

namespace {

template <typename T>
T injected(T GraphicsAgents::*member) {
    std::lock_guard<std::mutex> lock(sAgentsLock);
    return sAgents.*member;
}

}  // namespace

const QTavoroEmulatorWindowAgent* GraphicsAgentFactory::windowAgent() const {
    return injected(&GraphicsAgents::window);
}
const void* GraphicsAgentFactory::secondAgent() const { return injected(&GraphicsAgents::second); }
const void* GraphicsAgentFactory::thirdAgent() const { return injected(&GraphicsAgents::third); }
const QTavoroMultiDisplayAgent* GraphicsAgentFactory::multiDisplayAgent() const {
    return injected(&GraphicsAgents::multiDisplay);
}
const QTavoroVmOperations* GraphicsAgentFactory::vmOperations() const {
    return injected(&GraphicsAgents::vm);
}

const QTavoroEmulatorWindowAgent* NimbrelGraphicsAgentFactory::windowAgent() const {
    return &kWindowAgent;
}
const QTavoroMultiDisplayAgent* NimbrelGraphicsAgentFactory::multiDisplayAgent() const {
    return &kMultiDisplayAgent;
}
const QTavoroVmOperations* NimbrelGraphicsAgentFactory::vmOperations() const {
    return &kVmOperations;
}

void installGraphicsAgents(const GraphicsAgentFactory& factory) {
    {
        std::lock_guard<std::mutex> lock(sAgentsLock);
        if (sInjected) std::fprintf(stderr, "Warning: graphics agents were already injected!\n");
    }
    // The getters read the record themselves, so they run outside its lock.
    const GraphicsAgents agents{factory.windowAgent(), factory.secondAgent(),
                                factory.thirdAgent(), factory.multiDisplayAgent(),
                                factory.vmOperations()};
    std::lock_guard<std::mutex> lock(sAgentsLock);
    sAgents = agents;
    sInjected = true;
}

const GraphicsAgents* currentGraphicsAgents() {
    {
        std::lock_guard<std::mutex> lock(sAgentsLock);
        if (sInjected) return &sAgents;
    }
    std::fprintf(stderr, "Accessing graphics agents before injecting them.\n");
    std::exit(1);
}

}  // namespace tavoro::emulation
