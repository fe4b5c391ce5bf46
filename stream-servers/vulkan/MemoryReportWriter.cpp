#include "stream-servers/vulkan/MemoryReportWriter.h"

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/Log.h"

namespace zandle_vk {

namespace {

std::string flagText(uint32_t flags, const char* const* names, size_t nameCount,
                     const char* unhandled) {
    if (flags == 0) return unhandled;
    std::string text;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if (!(flags & (1u << bit))) continue;
        if (!text.empty()) text += '|';
        text += bit < nameCount ? names[bit] : unhandled;
    }
    return text;
}

}  // namespace

std::string groupedNumber(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    text.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string memoryPropertyFlagText(VkMemoryPropertyFlags flags) {
    static const char* const kNames[] = {
        "VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT",        "VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT",
        "VK_MEMORY_PROPERTY_HOST_COHERENT_BIT",       "VK_MEMORY_PROPERTY_HOST_CACHED_BIT",
        "VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT",    "VK_MEMORY_PROPERTY_PROTECTED_BIT",
        "VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD", "VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD",
        "VK_MEMORY_PROPERTY_RDMA_CAPABLE_BIT_NV",
    };
    return flagText(flags, kNames, std::size(kNames), "Unhandled VkMemoryPropertyFlagBits");
}

std::string memoryHeapFlagText(VkMemoryHeapFlags flags) {
    static const char* const kNames[] = {"VK_MEMORY_HEAP_DEVICE_LOCAL_BIT",
                                         "VK_MEMORY_HEAP_MULTI_INSTANCE_BIT"};
    return flagText(flags, kNames, std::size(kNames), "Unhandled VkMemoryHeapFlagBits");
}

bool MemoryReportWriterImpl::open(const std::optional<std::string>& path) {
    if (!path) {
        WARN("No file path set to write to.");
        return false;
    }
    if (mFile.is_open()) mFile.close();
    mFile.clear();
    mFile.open(*path, std::ios::out | std::ios::trunc);
    if (!mFile.is_open()) {
        WARN("Failed to open file at %s. Proper permissions might not be set.", path->c_str());
        return false;
    }
    return true;
}

void MemoryReportWriterImpl::close() { mFile.close(); }

void MemoryReportWriterImpl::writeIndentedLine(const std::string& text, int32_t count) {
    for (int32_t i = 0; i < count; ++i) mFile.put('\t');
    mFile << text;
}

void MemoryReportWriterImpl::writeLine(int32_t count, const char* format, ...) {
    char stackBuffer[256];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof(stackBuffer)) {
        writeIndentedLine(std::string(stackBuffer, static_cast<size_t>(length)), count);
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    va_start(args, format);
    vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    writeIndentedLine(std::string(buffer.data(), static_cast<size_t>(length)), count);
}

void MemoryReportWriterImpl::writeMemoryProperties(const VkPhysicalDeviceMemoryProperties& p,
                                                   const char* name) {
    writeLine(1, "MemoryProperties %s:\n", name);
    writeLine(2, "memTypesCount: %u\n", p.memoryTypeCount);
    for (uint32_t i = 0; i < std::min<uint32_t>(p.memoryTypeCount, VK_MAX_MEMORY_TYPES); ++i) {
        const VkMemoryType& type = p.memoryTypes[i];
        writeLine(3, "[%u] memoryPropertyFlags: %u (%s), heapIndex: %u\n", i, type.propertyFlags,
                  memoryPropertyFlagText(type.propertyFlags).c_str(), type.heapIndex);
    }
    writeLine(2, "memHeapCount %u\n", p.memoryHeapCount);
    for (uint32_t i = 0; i < std::min<uint32_t>(p.memoryHeapCount, VK_MAX_MEMORY_HEAPS); ++i) {
        const VkMemoryHeap& heap = p.memoryHeaps[i];
        writeLine(3, "[%u] memoryHeapSize: %s, heapFlags: %u (%s)\n", i,
                  groupedNumber(heap.size).c_str(), heap.flags,
                  memoryHeapFlagText(heap.flags).c_str());
    }
}

void MemoryReportWriterImpl::writeBudgets(const HeapByteList& budgets, const HeapByteList& usages,
                                          int32_t count) {
    const size_t n = std::min(budgets->size(), usages ? usages->size() : 0);
    for (size_t i = 0; i < n; ++i) {
        writeLine(count, "[%zu] Budget: %s Usage: %s\n", i, groupedNumber((*budgets)[i]).c_str(),
                  groupedNumber((*usages)[i]).c_str());
    }
}

void MemoryReportWriterImpl::writeHeader(const StartupEvent& startup,
                                         const VkPhysicalDeviceMemoryProperties& actual,
                                         const VkPhysicalDeviceMemoryProperties& filtered) {
    writeIndentedLine("Memory Logs\n", 0);
    writeIndentedLine("First recorded state of GPU memory:\n", 0);
    writeMemoryProperties(actual, "Actual");
    writeMemoryProperties(filtered, "Filtered");
    if (startup.heapBudgets) {
        writeIndentedLine("Heap Budgets at initialization:\n", 1);
        writeBudgets(startup.heapBudgets, startup.heapUsages, 3);
    }
}

void MemoryReportWriterImpl::writeLowVramEvent(const MemoryEvent& event, uint64_t timestampUs,
                                               const VkPhysicalDeviceMemoryProperties& actual,
                                               const VkPhysicalDeviceMemoryProperties& filtered) {
    writeIndentedLine("Available VRAM was lowest at:\n", 0);
    writeEvent(event, timestampUs, actual, filtered, nullptr);
}

void MemoryReportWriterImpl::writeAllocation(const AllocationEvent& e,
                                             const VkPhysicalDeviceMemoryProperties& actual,
                                             const VkPhysicalDeviceMemoryProperties& filtered) {
    writeIndentedLine("Allocation:\n", 2);
    if (const auto* guest = std::get_if<GuestProcessAllocationTag>(&e.tag.value)) {
        writeLine(3, "Tag: (Guest process) %s\n", guest->processName.c_str());
    } else {
        writeLine(3, "Tag: %s\n", std::get<PlainAllocationTag>(e.tag.value).text.c_str());
    }
    writeLine(3, "VkResult: %d\n", static_cast<int32_t>(e.result));
    writeLine(3, "Allocation size: %llu\n", static_cast<unsigned long long>(e.allocationSize));
    if (e.intendedAllocationSize != e.allocationSize) {
        writeLine(3, "\tIntended Allocation Size: %llu\n",
                  static_cast<unsigned long long>(e.intendedAllocationSize));
    }
    // The event's indices may name types or heaps the records do not have: those look up 0.
    const uint32_t type = e.memoryTypeIndex;
    const uint32_t heap = memoryTypeHeap(actual, type);
    const uint32_t flags = memoryTypeFlags(actual, type);
    const uint32_t heapFlags = memoryHeapFlags(actual, heap);
    writeLine(3, "Memory index: %u\n", type);
    writeLine(4, "Memory Property Flags: %u (%s)\n", flags, memoryPropertyFlagText(flags).c_str());
    writeLine(4, "Heap Index: %u\n", heap);
    writeLine(4, "Heap Flags: %u (%s)\n", heapFlags, memoryHeapFlagText(heapFlags).c_str());

    const uint32_t intendedType = e.intendedMemoryTypeIndex;
    const uint32_t intendedHeap = memoryTypeHeap(filtered, intendedType);
    const uint32_t intendedFlags = memoryTypeFlags(filtered, intendedType);
    const uint32_t intendedHeapFlags = memoryHeapFlags(filtered, intendedHeap);
    if (intendedType != type || intendedFlags != flags || intendedHeap != heap ||
        intendedHeapFlags != heapFlags) {
        writeLine(3, "Intended memory index: %u\n", intendedType);
        writeLine(4, "Memory Property Flags: %u (%s)\n", intendedFlags,
                  memoryPropertyFlagText(intendedFlags).c_str());
        writeLine(4, "Heap Index: %u\n", intendedHeap);
        writeLine(4, "Heap Flags: %u (%s)\n", intendedHeapFlags,
                  memoryHeapFlagText(intendedHeapFlags).c_str());
    }
}

void MemoryReportWriterImpl::writeEvent(const MemoryEvent& event, uint64_t timestampUs,
                                        const VkPhysicalDeviceMemoryProperties& actual,
                                        const VkPhysicalDeviceMemoryProperties& filtered,
                                        const MemoryAllocationRecordVk* record) {
    const time_t seconds = static_cast<time_t>(timestampUs / 1000000);
    struct tm local {};
    localtime_r(&seconds, &local);
    writeLine(1, "%02d%02d %02d:%02d:%02d.%06u\n", local.tm_mon + 1, local.tm_mday, local.tm_hour,
              local.tm_min, local.tm_sec, static_cast<unsigned>(timestampUs % 1000000));

    if (std::holds_alternative<StartupEvent>(event)) {
        writeIndentedLine("Startup:\n", 2);
    } else if (const auto* free = std::get_if<FreeEvent>(&event)) {
        writeIndentedLine("Free:\n", 2);
        std::string tag = "Unknown";
        if (record) {
            tag = record->getTagName(free->tagId);
        } else {
            WARN("Record object needed for writing FreeEvent");
        }
        writeLine(3, "Tag: %s\n", tag.c_str());
    } else {
        writeAllocation(std::get<AllocationEvent>(event), actual, filtered);
    }

    const auto [budgets, usages] = heapLists(event);
    if (*budgets && !(*budgets)->empty()) {
        writeIndentedLine("Resulting heap budgets:\n", 3);
        writeBudgets(*budgets, *usages, 4);
    }
}

}  // namespace zandle_vk
