#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace cindra {

// Extra key/value facts attached to a hang report.
using HangAnnotations = std::unordered_map<std::string, std::string>;

// Hang types select the metric ids the metrics logger reports.
enum HangType : int32_t {
    kHangTypeRenderThread = 0,
    kHangTypeSyncThread = 1,
    kHangTypeOther = 2,
};

// Describes one monitored operation: where it was started, on which thread, and what it does.
struct HangEventMetadata {
    const char* file = nullptr;
    const char* function = nullptr;
    const char* msg = nullptr;
    int32_t line = 0;
    uint32_t threadId = 0;  // OS id of the thread that built the record
    std::unique_ptr<HangAnnotations> data;
    int32_t hangType = kHangTypeOther;

    HangEventMetadata(const char* file, const char* function, const char* msg, int32_t line,
                      int32_t hangType = kHangTypeOther,
                      std::unique_ptr<HangAnnotations> annotations = nullptr);

    // Adds the entries whose keys are not present yet; earlier values win.
    void mergeAnnotations(std::unique_ptr<HangAnnotations> annotations);
    // Prints the record at severity E.
    void log() const;
};

// The name the later subsystems use for the same record.
using HangMetadata = HangEventMetadata;

}  // namespace cindra
