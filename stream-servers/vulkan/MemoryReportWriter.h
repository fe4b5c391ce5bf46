#pragma once

// The GPU memory report: a text file, read by people and by crash-collection tools, that tells
// what the device memory looked like before the process ended.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "stream-servers/vulkan/MemoryAllocationEvents.h"
#include "stream-servers/vulkan/MemoryAllocationRecordVk.h"

namespace zandle_vk {

class MemoryReportWriter {
public:
    virtual ~MemoryReportWriter() = default;
    // Opens the file, replacing what it held; false (with a warning) without a path or when the
    // file cannot be opened.
    virtual bool open(const std::optional<std::string>& path) = 0;
    virtual void close() = 0;
    // `record` names the tag of a free; may be null.
    virtual void writeEvent(const MemoryEvent& event, uint64_t timestampUs,
                            const VkPhysicalDeviceMemoryProperties& actual,
                            const VkPhysicalDeviceMemoryProperties& filtered,
                            const MemoryAllocationRecordVk* record) = 0;
    virtual void writeLowVramEvent(const MemoryEvent& event, uint64_t timestampUs,
                                   const VkPhysicalDeviceMemoryProperties& actual,
                                   const VkPhysicalDeviceMemoryProperties& filtered) = 0;
    virtual void writeHeader(const StartupEvent& startup,
                             const VkPhysicalDeviceMemoryProperties& actual,
                             const VkPhysicalDeviceMemoryProperties& filtered) = 0;
    // `count` tabs, then the text as it stands (it carries its own line end).
    virtual void writeIndentedLine(const std::string& text, int32_t count) = 0;
};

class MemoryReportWriterImpl : public MemoryReportWriter {
public:
    bool open(const std::optional<std::string>& path) override;
    void close() override;
    void writeEvent(const MemoryEvent& event, uint64_t timestampUs,
                    const VkPhysicalDeviceMemoryProperties& actual,
                    const VkPhysicalDeviceMemoryProperties& filtered,
                    const MemoryAllocationRecordVk* record) override;
    void writeLowVramEvent(const MemoryEvent& event, uint64_t timestampUs,
                           const VkPhysicalDeviceMemoryProperties& actual,
                           const VkPhysicalDeviceMemoryProperties& filtered) override;
    void writeHeader(const StartupEvent& startup, const VkPhysicalDeviceMemoryProperties& actual,
                     const VkPhysicalDeviceMemoryProperties& filtered) override;
    void writeIndentedLine(const std::string& text, int32_t count) override;

private:
    // printf-formats one line and writes it with `count` tabs.
    void writeLine(int32_t count, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void writeMemoryProperties(const VkPhysicalDeviceMemoryProperties& p, const char* name);
    void writeAllocation(const AllocationEvent& e, const VkPhysicalDeviceMemoryProperties& actual,
                         const VkPhysicalDeviceMemoryProperties& filtered);
    void writeBudgets(const HeapByteList& budgets, const HeapByteList& usages, int32_t count);

    std::ofstream mFile;
};

// 1234567 gives "1,234,567".
std::string groupedNumber(uint64_t value);
// The names of the set bits, lowest first, joined by "|"; a bit without a name, and no bit at
// all, give "Unhandled VkMemoryPropertyFlagBits" (or "Unhandled VkMemoryHeapFlagBits").
std::string memoryPropertyFlagText(VkMemoryPropertyFlags flags);
std::string memoryHeapFlagText(VkMemoryHeapFlags flags);

}  // namespace zandle_vk
