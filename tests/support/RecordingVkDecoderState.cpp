#include "tests/support/RecordingVkDecoderState.h"

#include <mutex>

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
};

Record& record() {
    static Record* const sRecord = new Record();
    return *sRecord;
}

}  // namespace

void RecordingVkDecoderState::reset() {
    Record& r = record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.waitResult = VK_SUCCESS;
    r.qsriResult = 0;
    r.waits.clear();
    r.images.clear();
    r.kept.clear();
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

int RecordingVkDecoderState::completeQsri() {
    std::vector<std::function<void()>> kept;
    {
        std::lock_guard<std::mutex> guard(record().lock);
        kept.swap(record().kept);
    }
    for (auto& callback : kept) callback();
    return static_cast<int>(kept.size());
}

}  // namespace nimbrel::testing

VkDecoderGlobalState* VkDecoderGlobalState::get() {
    static VkDecoderGlobalState* const sState = new VkDecoderGlobalState();
    return sState;
}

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
    if (r.qsriResult == 0 || r.qsriResult == 2) r.kept.push_back(std::move(callback));
    return r.qsriResult;
}
