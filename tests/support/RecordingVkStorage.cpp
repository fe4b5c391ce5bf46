/*
 * Stands in for the storage functions of the Vulkan seam and does no Vulkan work. Each free
 * function at the bottom packs its arguments into a Call and passes it to add, which asks the
 * probe, appends the call and returns the answer the test configured. Reads that succeed then fill
 * the caller's memory with one configured byte. The state sits in a single process-wide record
 * behind one mutex, so settings and calls carry over from test to test until reset runs.
 */
#include "tests/support/RecordingVkStorage.h"

#include <cstring>
#include <mutex>

#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace nimbrel::testing {
namespace {

struct Record {
    std::mutex lock;
    bool setupColorBuffer = true;
    bool setupBuffer = true;
    bool copy = true;
    uint8_t fill = 0;
    std::function<bool()> probe;
    std::vector<RecordingVkStorage::Call> calls;
};

Record& record() {
    // Allocated on first use and never deleted, so a call made during static destruction still
    // finds a live mutex.
    static Record* const sRecord = new Record();
    return *sRecord;
}

// Asks the probe outside the record's lock (it may take the caller's locks from another thread)
// and keeps the call; returns what the test set for `answer`.
bool add(RecordingVkStorage::Call call, bool Record::*answer) {
    // Works on a copy, so setProbe or reset may replace the stored function while this one runs.
    // The mutex is not recursive: a probe that calls back into calls() would deadlock if the lock
    // were still held.
    std::function<bool()> probe;
    {
        std::lock_guard<std::mutex> guard(record().lock);
        probe = record().probe;
    }
    call.probe = probe ? probe() : false;
    // Calls are ordered by when they get here, after their probe has answered, which for
    // concurrent callers can differ from the order in which they entered.
    std::lock_guard<std::mutex> guard(record().lock);
    record().calls.push_back(std::move(call));
    // The member pointer selects the flag to answer with, so setupVkBuffer passing
    // &Record::setupBuffer gets what setSetupBufferResult stored. A null pointer means the answer
    // is not configurable and is true.
    return answer ? record().*answer : true;
}

uint8_t readFill() {
    std::lock_guard<std::mutex> guard(record().lock);
    return record().fill;
}

}  // namespace

void RecordingVkStorage::reset() {
    std::lock_guard<std::mutex> guard(record().lock);
    record().setupColorBuffer = record().setupBuffer = record().copy = true;
    record().fill = 0;
    record().probe = nullptr;
    record().calls.clear();
}

void RecordingVkStorage::setSetupColorBufferResult(bool ok) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().setupColorBuffer = ok;
}

void RecordingVkStorage::setSetupBufferResult(bool ok) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().setupBuffer = ok;
}

void RecordingVkStorage::setCopyResult(bool ok) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().copy = ok;
}

void RecordingVkStorage::setReadFill(uint8_t fill) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().fill = fill;
}

// An empty function removes the probe; calls after that record false.
void RecordingVkStorage::setProbe(std::function<bool()> probe) {
    std::lock_guard<std::mutex> guard(record().lock);
    record().probe = std::move(probe);
}

std::vector<RecordingVkStorage::Call> RecordingVkStorage::calls() {
    std::lock_guard<std::mutex> guard(record().lock);
    return record().calls;
}

std::vector<RecordingVkStorage::Call> RecordingVkStorage::calls(const std::string& name) {
    std::vector<Call> matching;
    // The other overload locks and returns a copy, so this function must not hold the lock itself;
    // locking twice on one thread would deadlock.
    for (const Call& call : calls()) {
        if (call.name == name) matching.push_back(call);
    }
    return matching;
}

}  // namespace nimbrel::testing

using nimbrel::testing::Record;
using nimbrel::testing::RecordingVkStorage;

bool setupVkColorBuffer(uint32_t handle, bool vulkanOnly, uint32_t memoryProperty, bool*,
                        VkDeviceSize*, uint32_t*, void**) {
    // The unnamed out-parameters are neither written nor recorded, so the caller's variables keep
    // the values they had before the call.
    RecordingVkStorage::Call call{.name = "setupVkColorBuffer", .handle = handle};
    call.vulkanOnly = vulkanOnly;
    call.memoryProperty = memoryProperty;
    return nimbrel::testing::add(call, &Record::setupColorBuffer);
}

bool readColorBufferToBytes(uint32_t handle, int32_t x, int32_t y, uint32_t width,
                            uint32_t height, void* pixels, uint64_t bytes) {
    RecordingVkStorage::Call call{.name = "readColorBufferToBytes", .handle = handle, .x = x,
                                    .y = y, .width = width, .height = height, .size = bytes};
    const bool ok = nimbrel::testing::add(call, &Record::copy);
    // The length is the caller's byte count, not one derived from the rectangle: a 4x4 read with
    // bytes = 64 and fill 7 writes 64 bytes of 7. A read set to fail is still recorded but leaves
    // the pixels untouched.
    if (ok && pixels) std::memset(pixels, nimbrel::testing::readFill(), size_t(bytes));
    return ok;
}

bool updateColorBufferFromBytes(uint32_t handle, int32_t x, int32_t y, uint32_t width,
                                uint32_t height, const void*, uint64_t bytes) {
    RecordingVkStorage::Call call{.name = "updateColorBufferFromBytes", .handle = handle,
                                    .x = x, .y = y, .width = width, .height = height,
                                    .size = bytes};
    return nimbrel::testing::add(call, &Record::copy);
}

bool subUpdateVkYuv(uint32_t handle, uint32_t width, uint32_t height, const void*,
                    uint64_t bytes, int32_t frameworkFormat) {
    RecordingVkStorage::Call call{.name = "subUpdateVkYuv", .handle = handle, .width = width,
                                    .height = height, .size = bytes,
                                    .frameworkFormat = frameworkFormat};
    return nimbrel::testing::add(call, &Record::copy);
}

bool setupVkBuffer(uint32_t handle, bool vulkanOnly, uint32_t memoryProperty, bool*,
                   VkDeviceSize*, uint32_t*) {
    RecordingVkStorage::Call call{.name = "setupVkBuffer", .handle = handle};
    call.vulkanOnly = vulkanOnly;
    call.memoryProperty = memoryProperty;
    return nimbrel::testing::add(call, &Record::setupBuffer);
}

bool teardownVkBuffer(uint32_t handle) {
    nimbrel::testing::add({.name = "teardownVkBuffer", .handle = handle}, nullptr);
    return true;
}

bool readBufferToBytes(uint32_t handle, uint64_t offset, uint64_t size, void* bytes,
                       uint64_t) {
    RecordingVkStorage::Call call{.name = "readBufferToBytes", .handle = handle,
                                    .offset = offset, .size = size};
    const bool ok = nimbrel::testing::add(call, &Record::copy);
    if (ok && bytes) {
        // The offset applies to the destination as well: offset 16 and size 4 set bytes 16 to 19
        // and leave 0 to 15 alone, so the caller's memory must reach at least offset + size.
        std::memset(static_cast<uint8_t*>(bytes) + offset, nimbrel::testing::readFill(),
                    size_t(size));
    }
    return ok;
}

bool updateBufferFromBytes(uint32_t handle, uint64_t offset, uint64_t size, const void*,
                           uint64_t) {
    RecordingVkStorage::Call call{.name = "updateBufferFromBytes", .handle = handle,
                                    .offset = offset, .size = size};
    return nimbrel::testing::add(call, &Record::copy);
}
