// What runs when the host Vulkan device is lost, before the process ends: the emulation's own
// debug markers that the GPU passed, printed and attached to the crash report, then the
// decoder's report of the guest's devices.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/DebugMarkerManager.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkHostSettings.h"

namespace {

// The crash report keeps the first markers only.
constexpr size_t kAnnotatedMarkers = 10;
constexpr size_t kLabelSize = sizeof(cindra::DebugMarkerManager::Marker::beginLabel);

tavoro::base::MetricsLogger* frameBufferMetricsLogger() {
    FrameBuffer* fb = FrameBuffer::getFB();
    return fb ? &fb->getMetricsLogger() : nullptr;
}

}  // namespace

// Beside the report, since both annotate through the frame buffer. No guest device is tracked
// yet, so there is nothing of the guest's to gather.
void VkDecoderGlobalState::DeviceLostHandler() {
    lock();
    if (tavoro::base::MetricsLogger* logger = frameBufferMetricsLogger()) {
        logger->annotateCrash("nimbrel_device_lost_guest_info", "No devices reported");
    }
    NIMBREL_FATAL_GENERIC() << "No devices reported on device lost, no debug data.";
}

namespace cindra {

void onVkDeviceLost() {
    // Taken for good: every caller ends the process once this returns.
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    state->lock();

    std::vector<ExecutedMarker> markers;
    VkEmulation* emulation = getGlobalVkEmulation();
    if (emulation && emulation->deviceDispatch) {
        markers = emulation->debugMarkerManager.collectExecutedMarkers(emulation->deviceDispatch,
                                                                       &emulation->queue);
    }
    if (tavoro::base::MetricsLogger* logger = frameBufferMetricsLogger()) {
        const size_t annotated = std::min(markers.size(), kAnnotatedMarkers);
        for (size_t i = 0; i < annotated; ++i) {
            const ExecutedMarker& marker = markers[i];
            const std::string key = "nimbrel_device_lost_host_marker_" + std::to_string(i);
            std::string value =
                marker.label ? std::string(marker.label, strnlen(marker.label, kLabelSize))
                             : std::string("NULL");
            value += " on stage ";
            value += zandle_vk::vkEnumText(static_cast<VkPipelineStageFlagBits>(marker.stage));
            logger->annotateCrash(key.c_str(), value.c_str());
        }
    }
    state->DeviceLostHandler();
}

}  // namespace cindra
