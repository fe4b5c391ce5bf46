// The steps of the host-reading exports that work on values alone: the renderer name copied
// into the monitor's buffer, and the Vulkan GPU queries over a list of the host's rendering
// devices (the exports list them through a temporary GPU selection instance; tests hand in
// lists of their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "stream-servers/include/nimbrel/virtio_gpu.h"
#include "stream-servers/vulkan/VkGpuSelection.h"

namespace cindra {

// Copies at most size - 1 bytes of the name into `buf`, always ending with a zero byte, when
// `buf` is given and `size` is not 0. `length` (when given) gets the length of what was copied,
// or the name's full length without a buffer.
void copyRendererName(std::string_view name, char* buf, size_t size, size_t* length);

// False, touching nothing, without a count. Otherwise writes the UUIDs of the first
// min(*count, n) devices into `gpus` (when given) and zeroes its entries n to *count - 1, then
// sets *count to n, the number of devices.
bool fillVulkanSupportedGpus(const std::vector<DeviceSupportInfo>& devices, VulkanGpuId* gpus,
                             uint64_t* count);

// The best of a list of devices, or null; the exports ask the GPU selection.
using VulkanDevicePicker =
    std::function<const DeviceSupportInfo*(const std::vector<DeviceSupportInfo>& devices)>;

// The index of the best candidate: each candidate is matched to the first device with both of
// its UUIDs, and the picker chooses among the matched devices. -22, with a warning, for no
// candidates, a candidate without a device, no best device, or a best device no candidate
// names through ID properties.
int matchBestVulkanGpu(const std::vector<DeviceSupportInfo>& devices,
                       const VulkanDevicePicker& pickBest, const VulkanGpuId* gpus,
                       uint64_t count);

}  // namespace cindra
