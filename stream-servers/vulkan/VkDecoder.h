#pragma once

// What the render thread uses of the Vulkan command decoder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/HealthMonitor.h"
#include "base/Metrics.h"
#include "utils/GfxApiLogger.h"

class IOStream;

// Per-call context of a Vulkan decode.
struct VkDecoderContext {
    const char* processName = nullptr;
    cindra::ApiStreamLogger* gfxApiLogger = nullptr;
    cindra::HealthMonitor<>* healthMonitor = nullptr;  // may be null
    tavoro::base::MetricsLogger* metricsLogger = nullptr;
};

// The Vulkan command decoder of one render thread.
class VkDecoder {
public:
    virtual ~VkDecoder() = default;
    // Decodes whole Vulkan packets from the start of the buffer, executes them and writes replies
    // through the stream; the bytes consumed, 0 when the first packet is not a complete Vulkan
    // packet. `sequenceNumber` is the guest process's ordering counter, or null.
    virtual uint64_t decode(void* buffer, size_t length, IOStream* stream,
                            std::atomic<uint32_t>* sequenceNumber,
                            const VkDecoderContext& context) = 0;
    // Ends a wait of the decoder for its packet's turn, now or when one starts; the decoder then
    // takes nothing more. For the teardown of its thread; callable from any thread while the
    // decoder lives.
    virtual void requestExit() {}
};

// The decoder of the running library's render threads, and whether the program links it (the
// shared library does; without it, nothing decodes Vulkan and both answer null and false).
std::unique_ptr<VkDecoder> makeProductionVkDecoder();
bool productionVkDecoderLinked();
