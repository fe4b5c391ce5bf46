// What runs when the host Vulkan device is lost, before the process ends: the emulation's own
// debug markers that the GPU passed, printed and attached to the crash report, and the decoder's
// report of the guest's devices (which command buffers were in flight, their captured streams).

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/DebugMarkerManager.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDebugMarkers.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkHostSettings.h"
#include "utils/GfxApiLogger.h"

namespace {

// The crash report keeps the first markers only.
constexpr size_t kAnnotatedMarkers = 10;
constexpr size_t kLabelSize = sizeof(cindra::DebugMarkerManager::Marker::beginLabel);
constexpr char kGuestInfoKey[] = "nimbrel_device_lost_guest_info";

tavoro::base::MetricsLogger* frameBufferMetricsLogger() {
    FrameBuffer* fb = FrameBuffer::getFB();
    return fb ? &fb->getMetricsLogger() : nullptr;
}

void annotateGuestInfo(const char* value) {
    if (tavoro::base::MetricsLogger* logger = frameBufferMetricsLogger()) {
        logger->annotateCrash(kGuestInfoKey, value);
    }
}

// The emulation's markers the GPU passed, printed (by the collection) and the first ten
// annotated. The caller holds the decoder state's lock.
void reportHostDebugMarkers() {
    std::vector<cindra::ExecutedMarker> markers;
    VkEmulation* emulation = getGlobalVkEmulation();
    if (emulation && emulation->deviceDispatch) {
        markers = emulation->debugMarkerManager.collectExecutedMarkers(emulation->deviceDispatch,
                                                                       &emulation->queue);
    }
    tavoro::base::MetricsLogger* logger = frameBufferMetricsLogger();
    if (!logger) return;
    const size_t annotated = std::min(markers.size(), kAnnotatedMarkers);
    for (size_t i = 0; i < annotated; ++i) {
        const cindra::ExecutedMarker& marker = markers[i];
        const std::string key = "nimbrel_device_lost_host_marker_" + std::to_string(i);
        std::string value = marker.label
                                ? std::string(marker.label, strnlen(marker.label, kLabelSize))
                                : std::string("NULL");
        value += " on stage ";
        value += zandle_vk::vkEnumText(static_cast<VkPipelineStageFlagBits>(marker.stage));
        logger->annotateCrash(key.c_str(), value.c_str());
    }
}

zandle_vk::VulkanDispatch* deviceTable(const VkDecoderGlobalState::Impl& im, VkDevice device) {
    auto it = im.deviceInfo.find(device);
    if (it == im.deviceInfo.end()) return nullptr;
    const auto boxed = reinterpret_cast<VkDevice>(it->second.boxedHandle);
    return zandle_vk::try_unbox_VkDevice(boxed) == device ? zandle_vk::dispatch_VkDevice(boxed)
                                                          : nullptr;
}

}  // namespace

using Impl = VkDecoderGlobalState::Impl;

std::vector<VkDevice> Impl::collectLostDevicesLocked(const std::vector<VkDevice>& devices) {
    std::vector<VkDevice> lost;
    for (VkDevice device : devices) {
        // Each device through its own table; a device whose table is gone is not called.
        zandle_vk::VulkanDispatch* vk = deviceTable(*this, device);
        if (!vk || !vk->vkDeviceWaitIdle) continue;
        if (vk->vkDeviceWaitIdle(device) == VK_ERROR_DEVICE_LOST) lost.push_back(device);
    }
    return lost;
}

std::vector<uint64_t> Impl::collectQueueCheckpointsLocked(const std::vector<VkQueue>& queues) {
    std::vector<uint64_t> inFlight;
    VkEmulation* emulation = getGlobalVkEmulation();
    if (!emulation) return inFlight;
    for (VkQueue queue : queues) {
        auto info = queueInfo.find(queue);
        if (info == queueInfo.end()) continue;
        zandle_vk::VulkanDispatch* vk = deviceTable(*this, info->second.device);
        if (!vk || !vk->vkGetQueueCheckpointDataNV) continue;
        uint32_t count = 0;
        vk->vkGetQueueCheckpointDataNV(queue, &count, nullptr);
        if (count == 0) continue;
        std::vector<VkCheckpointDataNV> checkpoints(count);
        for (VkCheckpointDataNV& c : checkpoints) c.sType = VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV;
        uint32_t reported = count;
        vk->vkGetQueueCheckpointDataNV(queue, &reported, checkpoints.data());
        checkpoints.resize(std::min(reported, count));
        zandle_vk::sortCheckpointMarkers(emulation->guestDebugMarkerManager, checkpoints,
                                         &inFlight);
    }
    return inFlight;
}

Impl::DeviceLossReport Impl::reportGuestDeviceLossLocked() {
    std::vector<VkDevice> devices;
    for (const auto& [device, record] : deviceInfo) devices.push_back(device);
    if (devices.empty()) {
        ERR("No devices reported on device lost, no debug data.");
        annotateGuestInfo("No devices reported");
        return DeviceLossReport::NoDevices;
    }
    const std::vector<VkDevice> lost = collectLostDevicesLocked(devices);
    if (lost.empty()) {
        WARN("No lost devices reported on device lost, no debug data for guest device lost.");
        annotateGuestInfo("No lost devices reported");
        return DeviceLossReport::NoneLost;
    }
    std::vector<VkQueue> queues;
    for (VkDevice device : lost) {
        for (const auto& [family, list] : deviceInfo.at(device).queues) {
            queues.insert(queues.end(), list.begin(), list.end());
        }
    }
    if (queues.empty()) {
        WARN("No queues in lost devices, no debug data  for guest device lost.");
        annotateGuestInfo("No queues in lost devices");
        return DeviceLossReport::NoQueues;
    }
    const std::vector<uint64_t> inFlight = collectQueueCheckpointsLocked(queues);
    VkEmulation* emulation = getGlobalVkEmulation();
    if (emulation && emulation->gfxApiLogger) {
        for (uint64_t id : inFlight) emulation->gfxApiLogger->saveCapture(id);
    }
    INFO("Guest device lost with debug data saved to crashdump.");
    annotateGuestInfo("Data in crashdump");
    return DeviceLossReport::Reported;
}

// The emulation's path: the guest's report under the lock it took; without any device there is
// nothing left to run on, and the process ends here.
void VkDecoderGlobalState::DeviceLostHandler() {
    lock();
    if (impl()->reportGuestDeviceLossLocked() == Impl::DeviceLossReport::NoDevices) {
        NIMBREL_FATAL(tavoro::base::FatalErrorCode::fromVkResult(VK_ERROR_DEVICE_LOST))
            << "No devices reported on device lost, no debug data.";
    }
    unlock();
}

// A decoded command's host call answered VK_ERROR_DEVICE_LOST. That result can also come from a
// refusal or a guest's own misuse: the process ends only once a tracked device is confirmed lost.
void VkDecoderGlobalState::on_DeviceLost() {
    lock();
    const Impl::DeviceLossReport report = impl()->reportGuestDeviceLossLocked();
    if (report == Impl::DeviceLossReport::NoDevices ||
        report == Impl::DeviceLossReport::NoneLost) {
        unlock();
        return;
    }
    reportHostDebugMarkers();
    NIMBREL_FATAL(tavoro::base::FatalErrorCode::fromVkResult(VK_ERROR_DEVICE_LOST));
}

void VkDecoderGlobalState::checkOutOfMemoryResult(VkResult result, uint32_t opcode,
                                                  const VkDecoderContext& context,
                                                  std::optional<uint64_t> allocationSize) {
    if (result != VK_ERROR_OUT_OF_HOST_MEMORY && result != VK_ERROR_OUT_OF_DEVICE_MEMORY &&
        result != VK_ERROR_OUT_OF_POOL_MEMORY) {
        return;
    }
    if (!context.metricsLogger) return;
    tavoro::base::VulkanOutOfMemoryMetric event;
    event.vkResultCode = static_cast<int64_t>(result);
    event.opCode = opcode;
    event.allocationSize = allocationSize;
    context.metricsLogger->recordEvent(event);
}

namespace cindra {

void onVkDeviceLost() {
    // Taken for good: every caller ends the process once this returns.
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    state->lock();
    reportHostDebugMarkers();
    state->DeviceLostHandler();
}

}  // namespace cindra
