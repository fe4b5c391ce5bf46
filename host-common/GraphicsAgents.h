#pragma once

// The library's agents: the tables of functions through which it reaches its host's window,
// displays and virtual machine, the factory that supplies them and the process-wide record they
// are injected into. Positions are fixed; a position the library never calls is a placeholder,
// and an empty position must never be called.

#include <cstddef>
#include <cstdint>

#include "host-common/HostmemIdRegistry.h"

using AgentPlaceholder = void (*)();

struct QTavoroEmulatorWindowAgent {
    int (*slot0)();
    bool (*slot1)();
    bool (*slot2)();
    int (*slot3)();
    void (*slot4)();
    void (*slot5)();
    // Stores the flag that position 7 reads.
    bool (*setPostRegionFlag)(bool on);
    // Whether a region of the window is to be posted; asked by the post worker.
    bool (*hasPostRegion)();
    // The region (x, y, width, height) to post; true when one is given.
    bool (*getPostRegion)(int32_t* x, int32_t* y, int32_t* width, int32_t* height);
    void (*slot9)();
    AgentPlaceholder slot10;
    void (*slot11)();
    AgentPlaceholder slot12;
    void (*slot13)();
    void (*slot14)();
    void (*slot15)();
    AgentPlaceholder slot16;
    AgentPlaceholder slot17;
    // The monitor's window size.
    bool (*getWindowSize)(int32_t* width, int32_t* height);
    AgentPlaceholder slots19to23[5];
    // Runs work on the host's main thread; empty in the headless build.
    void (*runOnMainThread)(void (*work)(void* context), void* context, bool wait);
    AgentPlaceholder slots25to31[7];
};
static_assert(sizeof(QTavoroEmulatorWindowAgent) == 256);
static_assert(offsetof(QTavoroEmulatorWindowAgent, setPostRegionFlag) == 6 * 8);
static_assert(offsetof(QTavoroEmulatorWindowAgent, getPostRegion) == 8 * 8);
static_assert(offsetof(QTavoroEmulatorWindowAgent, getWindowSize) == 18 * 8);
static_assert(offsetof(QTavoroEmulatorWindowAgent, runOnMainThread) == 24 * 8);

struct QTavoroMultiDisplayAgent {
    AgentPlaceholder slot0;
    int (*slot1)();
    bool (*getMultiDisplay)(uint32_t id, int32_t* x, int32_t* y, uint32_t* width,
                            uint32_t* height, uint32_t* dpi, uint32_t* flags, bool* enabled);
    bool (*getNextMultiDisplay)(int32_t startId, uint32_t* id, int32_t* x, int32_t* y,
                                uint32_t* width, uint32_t* height, uint32_t* dpi,
                                uint32_t* flags, uint32_t* colorBuffer);
    bool (*isMultiDisplayEnabled)();
    void (*slot5)();
    bool (*slot6)();
    bool (*slot7)();
    void (*slot8)();
    // 0 or -1; an id of kRequestFreeDisplayId asks for a free id, written back.
    int (*createDisplay)(uint32_t* displayId);
    int (*destroyDisplay)(uint32_t id);
    int (*setDisplayPose)(uint32_t id, int32_t x, int32_t y, uint32_t width, uint32_t height,
                          uint32_t dpi);
    int (*getDisplayPose)(uint32_t id, int32_t* x, int32_t* y, uint32_t* width,
                          uint32_t* height);
    int (*getDisplayColorBuffer)(uint32_t id, uint32_t* colorBuffer);
    int (*getColorBufferDisplay)(uint32_t colorBuffer, uint32_t* id);
    int (*setDisplayColorBuffer)(uint32_t id, uint32_t colorBuffer);
    AgentPlaceholder slot16;
};
static_assert(sizeof(QTavoroMultiDisplayAgent) == 136);
static_assert(offsetof(QTavoroMultiDisplayAgent, getMultiDisplay) == 2 * 8);
static_assert(offsetof(QTavoroMultiDisplayAgent, isMultiDisplayEnabled) == 4 * 8);
static_assert(offsetof(QTavoroMultiDisplayAgent, createDisplay) == 9 * 8);
static_assert(offsetof(QTavoroMultiDisplayAgent, setDisplayColorBuffer) == 15 * 8);

// The display id the renderControl display creation passes to ask for a free id.
inline constexpr uint32_t kRequestFreeDisplayId = static_cast<uint32_t>(-85);

struct QTavoroVmOperations {
    bool (*slot0)();
    bool (*slot1)();
    void (*slot2)();
    void (*slot3)();
    bool (*slots4to12[9])();
    AgentPlaceholder slot13;
    void (*slot14)();
    // Maps a host range into guest physical memory.
    void (*mapGuestRange)(uint64_t gpa, void* hva, uint64_t size);
    void (*unmapGuestRange)(uint64_t gpa, uint64_t size);
    void (*slots17to20[4])();
    // The host pointer for a guest physical address; null in the headless build.
    void* (*hostAddressOfGuest)(uint64_t gpa);
    bool (*slot22)();
    void (*setVulkanSnapshotsOff)(bool skip);
    int (*slot24)();
    uint64_t (*hostmemRegister)(const HostmemIdRegistry::Registration* registration);
    void (*hostmemUnregister)(uint64_t id);
    HostmemIdRegistry::Entry (*hostmemGetInfo)(uint64_t id);
    AgentPlaceholder slot28;
    AgentPlaceholder slot29;
};
static_assert(sizeof(QTavoroVmOperations) == 240);
static_assert(offsetof(QTavoroVmOperations, mapGuestRange) == 15 * 8);
static_assert(offsetof(QTavoroVmOperations, hostAddressOfGuest) == 21 * 8);
static_assert(offsetof(QTavoroVmOperations, setVulkanSnapshotsOff) == 23 * 8);
static_assert(offsetof(QTavoroVmOperations, hostmemRegister) == 25 * 8);
static_assert(offsetof(QTavoroVmOperations, hostmemGetInfo) == 27 * 8);

namespace tavoro::emulation {

struct GraphicsAgents {
    const QTavoroEmulatorWindowAgent* window;
    const void* second;
    const void* third;
    const QTavoroMultiDisplayAgent* multiDisplay;
    const QTavoroVmOperations* vm;
};

// Supplies the agent tables. A getter the subclass does not override passes on what was
// injected before.
class GraphicsAgentFactory {
public:
    virtual ~GraphicsAgentFactory() = default;
    virtual const QTavoroEmulatorWindowAgent* windowAgent() const;
    virtual const void* secondAgent() const;
    virtual const void* thirdAgent() const;
    virtual const QTavoroMultiDisplayAgent* multiDisplayAgent() const;
    virtual const QTavoroVmOperations* vmOperations() const;
};

// The headless tables.
class NimbrelGraphicsAgentFactory : public GraphicsAgentFactory {
public:
    ~NimbrelGraphicsAgentFactory() override = default;
    const QTavoroEmulatorWindowAgent* windowAgent() const override;
    const QTavoroMultiDisplayAgent* multiDisplayAgent() const override;
    const QTavoroVmOperations* vmOperations() const override;
};

// Fills the process-wide record from the factory (a second injection warns and overwrites).
void installGraphicsAgents(const GraphicsAgentFactory& factory);
// The record; ends the process when nothing was injected yet.
const GraphicsAgents* currentGraphicsAgents();

}  // namespace tavoro::emulation
