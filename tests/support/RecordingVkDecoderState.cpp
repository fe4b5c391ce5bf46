/*
 * Implements the decoder state and Vulkan emulation entry points as recorders that answer with
 * results planned by the test. Two process-wide records hold the data, Record for the decoder
 * state and EmulationRecord for the emulation, each behind its own mutex. A test calls reset(),
 * plans results, runs the code under test, then reads what was recorded. Callbacks and probes are
 * taken out under the mutex and run after it is released, so they may call back in; the emulation
 * factory is the exception and runs with the mutex held.
 */
#include "tests/support/RecordingVkDecoderState.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/Stream.h"

#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace nimbrel::testing {
namespace {

struct Record {
    std::mutex lock;
    VkResult waitResult = VK_SUCCESS;
    int qsriResult = 0;
    std::vector<std::pair<uint64_t, uint64_t>> waits;
    std::vector<uint64_t> images;
    std::vector<std::function<void()>> kept;
    uint32_t savedValue = 0x564b5354;
    bool loadResult = true;
    std::function<void()> loadProbe;
    int saves = 0;
    std::vector<uint32_t> loaded;
    std::vector<RecordingVkDecoderState::TransformHookCall> hookCalls;
};

// Allocated once and not deleted, so a thread or static destructor that calls in during process
// exit still finds a valid record.
Record& record() {
    static Record* const sRecord = new Record();
    return *sRecord;
}

}  // namespace

// Repeats the default values of Record's members; the two must stay in step, or a case run after
// reset() differs from one run first. Kept callbacks are dropped without being run.
void RecordingVkDecoderState::reset() {
    Record& r = record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.waitResult = VK_SUCCESS;
    r.qsriResult = 0;
    r.waits.clear();
    r.images.clear();
    r.kept.clear();
    r.savedValue = 0x564b5354;
    r.loadResult = true;
    r.loadProbe = nullptr;
    r.saves = 0;
    r.loaded.clear();
    r.hookCalls.clear();
}

void RecordingVkDecoderState::setWaitResult(VkResult result) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().waitResult = result;
}

void RecordingVkDecoderState::setQsriResult(int result) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().qsriResult = result;
}

std::vector<std::pair<uint64_t, uint64_t>> RecordingVkDecoderState::fenceWaits() {
    std::lock_guard<std::mutex> guard(record().lock);
    return record().waits;
}

std::vector<uint64_t> RecordingVkDecoderState::qsriImages() {
    std::lock_guard<std::mutex> guard(record().lock);
    return record().images;
}

// Swapping the list out leaves it empty, so each callback runs once, and one registered by a
// running callback waits for the next call. With three kept, this returns 3 and a second call
// returns 0.
int RecordingVkDecoderState::completeQsri() {
    std::vector<std::function<void()>> kept;
    {
        std::lock_guard<std::mutex> guard(record().lock);
        kept.swap(record().kept);
    }
    for (auto& callback : kept) callback();
    return static_cast<int>(kept.size());
}

void RecordingVkDecoderState::setSavedValue(uint32_t value) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().savedValue = value;
}

void RecordingVkDecoderState::setLoadResult(bool result) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().loadResult = result;
}

void RecordingVkDecoderState::setLoadProbe(std::function<void()> probe) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().loadProbe = std::move(probe);
}

int RecordingVkDecoderState::saveCalls() {
    std::lock_guard<std::mutex> guard(record().lock);
    return record().saves;
}

std::vector<uint32_t> RecordingVkDecoderState::loadedValues() {
    std::lock_guard<std::mutex> guard(record().lock);
    return record().loaded;
}

std::vector<RecordingVkDecoderState::TransformHookCall>
RecordingVkDecoderState::transformHookCalls() {
    std::lock_guard<std::mutex> guard(record().lock);
    return record().hookCalls;
}

namespace {

void recordHookCall(RecordingVkDecoderState::TransformHookCall call) {
    auto& r = record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.hookCalls.push_back(std::move(call));
}

// Keeps the five pointer and count pairs in parameter order, and repeats the first as structures
// and count so that readers can treat the call like those of the other hooks. The pointers are
// stored without being read, so they serve for comparing addresses and may dangle later.
void recordMemoryHookCall(const char* hook, const void* memory, uint32_t memoryCount,
                          const void* offset, uint32_t offsetCount, const void* size,
                          uint32_t sizeCount, const void* typeIndex, uint32_t typeIndexCount,
                          const void* typeBits, uint32_t typeBitsCount) {
    RecordingVkDecoderState::TransformHookCall call;
    call.hook = hook;
    call.structures = memory;
    call.count = memoryCount;
    call.memoryTerms = {{{memory, memoryCount},
                         {offset, offsetCount},
                         {size, sizeCount},
                         {typeIndex, typeIndexCount},
                         {typeBits, typeBitsCount}}};
    recordHookCall(std::move(call));
}

}  // namespace
}  // namespace nimbrel::testing

// Defines both hook directions for one type. #T turns the type name into text, so T =
// VkImageCreateInfo would be logged as "VkImageCreateInfo_tohost" and
// "VkImageCreateInfo_fromhost". The structures are left unchanged.
#define NIMBREL_VK_RECORDED_TRANSFORM_HOOKS(T)                                      \
    void VkDecoderGlobalState::transformImpl_##T##_tohost(T* structures, uint32_t count) {   \
        nimbrel::testing::recordHookCall({#T "_tohost", structures, count, {}});             \
    }                                                                                        \
    void VkDecoderGlobalState::transformImpl_##T##_fromhost(T* structures, uint32_t count) { \
        nimbrel::testing::recordHookCall({#T "_fromhost", structures, count, {}});           \
    }
// One expansion per listed type; the VkDeviceMemory hooks have another signature and are written
// out below.
NIMBREL_VK_TRANSFORM_HOOKED_TYPES(NIMBREL_VK_RECORDED_TRANSFORM_HOOKS)

void VkDecoderGlobalState::transformImpl_VkDeviceMemory_tohost(
    VkDeviceMemory* memory, uint32_t memoryCount, VkDeviceSize* offset, uint32_t offsetCount,
    VkDeviceSize* size, uint32_t sizeCount, uint32_t* typeIndex, uint32_t typeIndexCount,
    uint32_t* typeBits, uint32_t typeBitsCount) {
    nimbrel::testing::recordMemoryHookCall("VkDeviceMemory_tohost", memory, memoryCount, offset,
                                           offsetCount, size, sizeCount, typeIndex,
                                           typeIndexCount, typeBits, typeBitsCount);
}

void VkDecoderGlobalState::transformImpl_VkDeviceMemory_fromhost(
    VkDeviceMemory* memory, uint32_t memoryCount, VkDeviceSize* offset, uint32_t offsetCount,
    VkDeviceSize* size, uint32_t sizeCount, uint32_t* typeIndex, uint32_t typeIndexCount,
    uint32_t* typeBits, uint32_t typeBitsCount) {
    nimbrel::testing::recordMemoryHookCall("VkDeviceMemory_fromhost", memory, memoryCount, offset,
                                           offsetCount, size, sizeCount, typeIndex,
                                           typeIndexCount, typeBits, typeBitsCount);
}

// Writes one big-endian 32-bit value, which load() must read back in full so that whatever follows
// in the stream stays aligned.
void VkDecoderGlobalState::save(tavoro::base::Stream* stream) {
    auto& r = nimbrel::testing::record();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.saves;
    stream->writeBe32(r.savedValue);
}

// The value is recorded before the probe runs, so a probe that calls loadedValues() finds it
// there. The value is consumed even when the planned result is false.
bool VkDecoderGlobalState::load(tavoro::base::Stream* stream, cindra::ApiStreamLogger&,
                                cindra::HealthMonitor<std::chrono::steady_clock>*) {
    std::function<void()> probe;
    bool result;
    {
        auto& r = nimbrel::testing::record();
        std::lock_guard<std::mutex> guard(r.lock);
        r.loaded.push_back(stream->readBe32());
        probe = r.loadProbe;
        result = r.loadResult;
    }
    if (probe) probe();
    return result;
}

// The object holds none of the recorded data, which lives in Record, so a pointer from here stays
// good across reset().
VkDecoderGlobalState* VkDecoderGlobalState::get() {
    static VkDecoderGlobalState* const sState = new VkDecoderGlobalState();
    return sState;
}

namespace {
// Recursive, so a thread that holds the decoder state may lock it again, with one unlock for each
// lock. It is apart from Record's mutex: recorded calls work whether or not the caller holds it.
std::recursive_mutex& decoderStateLock() {
    static std::recursive_mutex* const sLock = new std::recursive_mutex();
    return *sLock;
}
}  // namespace

void VkDecoderGlobalState::lock() { decoderStateLock().lock(); }

void VkDecoderGlobalState::unlock() { decoderStateLock().unlock(); }

// The double tracks no guest device.
void VkDecoderGlobalState::DeviceLostHandler() {
    // Still held when abort() ends the process, so other users of lock() stay out meanwhile.
    lock();
    fprintf(stderr, "No devices reported on device lost, no debug data.\n");
    abort();
}

// Returns the planned result at once; the timeout is recorded, not waited for.
VkResult VkDecoderGlobalState::waitForFence(uint64_t boxedFence, uint64_t timeoutNs) {
    auto& r = nimbrel::testing::record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.waits.emplace_back(boxedFence, timeoutNs);
    return r.waitResult;
}

int VkDecoderGlobalState::registerQsriCallback(uint64_t boxedImage,
                                               std::function<void()> callback) {
    auto& r = nimbrel::testing::record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.images.push_back(boxedImage);
    // Results 0 and 2 keep the callback for completeQsri(); with any other result it is dropped
    // here and does not run, while the image is recorded in each case.
    if (r.qsriResult == 0 || r.qsriResult == 2) r.kept.push_back(std::move(callback));
    return r.qsriResult;
}

// ---- The Vulkan emulation.

namespace nimbrel::testing {
namespace {

// The factory in planned survives a teardown; live is the emulation it made, owned here while
// callers hold the raw pointer.
struct EmulationRecord {
    std::mutex lock;
    std::function<std::unique_ptr<VkEmulation>()> planned;
    std::unique_ptr<VkEmulation> live;
    bool createsDisplays = true;
    std::function<void(uint32_t)> teardownProbe;
    int creates = 0;
    int teardowns = 0;
    int displays = 0;
    std::vector<std::unique_ptr<VkEmulationFeatures>> features;
    std::vector<uint32_t> colorBufferTeardowns;
};

EmulationRecord& emulationRecord() {
    static EmulationRecord* const sRecord = new EmulationRecord();
    return *sRecord;
}

}  // namespace

void RecordingVkEmulation::reset() {
    EmulationRecord& r = emulationRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    r.planned = nullptr;
    r.live.reset();
    setGlobalVkEmulationRecord(nullptr);
    r.createsDisplays = true;
    r.teardownProbe = nullptr;
    r.creates = r.teardowns = r.displays = 0;
    r.features.clear();
    r.colorBufferTeardowns.clear();
}

void RecordingVkEmulation::setEmulation(
    std::function<std::unique_ptr<VkEmulation>()> makeEmulation) {
    EmulationRecord& r = emulationRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    r.planned = std::move(makeEmulation);
}

void RecordingVkEmulation::setCreatesDisplays(bool creates) {
    std::lock_guard<std::mutex> guard(emulationRecord().lock);
    emulationRecord().createsDisplays = creates;
}

void RecordingVkEmulation::setTeardownProbe(std::function<void(uint32_t)> probe) {
    std::lock_guard<std::mutex> guard(emulationRecord().lock);
    emulationRecord().teardownProbe = std::move(probe);
}

int RecordingVkEmulation::createCalls() {
    std::lock_guard<std::mutex> guard(emulationRecord().lock);
    return emulationRecord().creates;
}

int RecordingVkEmulation::teardownCalls() {
    std::lock_guard<std::mutex> guard(emulationRecord().lock);
    return emulationRecord().teardowns;
}

int RecordingVkEmulation::displaysCreated() {
    std::lock_guard<std::mutex> guard(emulationRecord().lock);
    return emulationRecord().displays;
}

// Moves the list out, since unique_ptr cannot be copied: a second call returns an empty list until
// more features arrive.
std::vector<std::unique_ptr<VkEmulationFeatures>> RecordingVkEmulation::takeFeatures() {
    std::lock_guard<std::mutex> guard(emulationRecord().lock);
    return std::move(emulationRecord().features);
}

std::vector<uint32_t> RecordingVkEmulation::colorBufferTeardowns() {
    std::lock_guard<std::mutex> guard(emulationRecord().lock);
    return emulationRecord().colorBufferTeardowns;
}

}  // namespace nimbrel::testing

// Null is enough here, as createGlobalVkEmulation ignores its dispatch argument.
zandle_vk::VulkanDispatch* vkDispatch(bool) { return nullptr; }

// Counts each call but runs the factory only when nothing is live. Create, create, teardown,
// create gives three creates and two factory runs, provided the factory returns an emulation; if
// it returns null, the next call tries again. Without a factory and with nothing live the answer
// is null.
VkEmulation* createGlobalVkEmulation(zandle_vk::VulkanDispatch*, cindra::GfxApiLogger*,
                                     tavoro::base::MetricsLogger*) {
    auto& r = nimbrel::testing::emulationRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.creates;
    if (!r.live && r.planned) {
        // Runs with the mutex held, so a factory must not call RecordingVkEmulation's functions.
        r.live = r.planned();
        if (r.live) r.live->live = true;
        setGlobalVkEmulationRecord(r.live.get());
    }
    return r.live.get();
}

void initVkEmulationFeatures(std::unique_ptr<VkEmulationFeatures> features) {
    auto& r = nimbrel::testing::emulationRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    r.features.push_back(std::move(features));
}

void teardownGlobalVkEmulation() {
    auto& r = nimbrel::testing::emulationRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.teardowns;
    // The global record is cleared before the object is freed, so that it does not point at freed
    // memory.
    setGlobalVkEmulationRecord(nullptr);
    r.live.reset();
}

std::unique_ptr<DisplayVk> createDisplayVk(VkEmulation&) {
    auto& r = nimbrel::testing::emulationRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    // A refused display is not counted.
    if (!r.createsDisplays) return nullptr;
    ++r.displays;
    // A display without Vulkan objects, as doubles make them.
    struct EmptyDisplayVk : DisplayVk {};
    return std::make_unique<EmptyDisplayVk>();
}

// No Vulkan surface is made for a window: set-up takes its failure road.
std::unique_ptr<nimbrel::DisplaySurface> createDisplaySurfaceVk(uint64_t, uint32_t, uint32_t) {
    return nullptr;
}

void teardownVkColorBuffer(uint32_t handle) {
    auto& r = nimbrel::testing::emulationRecord();
    std::function<void(uint32_t)> probe;
    {
        // The handle is recorded before the probe runs, so a probe that reads
        // colorBufferTeardowns() finds it in the list.
        std::lock_guard<std::mutex> guard(r.lock);
        r.colorBufferTeardowns.push_back(handle);
        probe = r.teardownProbe;
    }
    if (probe) probe(handle);
}

// The double lends nothing: the frame buffer's Vulkan road hands the answer on as it is.
std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForComposition(uint32_t, bool) {
    return nullptr;
}

std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForDisplay(uint32_t) {
    return nullptr;
}
