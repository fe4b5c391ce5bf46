#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Thread.h"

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

    // Inline: a watched call builds one per call, and the fields it stores are then moved on
    // without a trip through memory.
    HangEventMetadata(const char* file, const char* function, const char* msg, int32_t line,
                      int32_t hangType = kHangTypeOther,
                      std::unique_ptr<HangAnnotations> annotations = nullptr)
        : file(file),
          function(function),
          msg(msg),
          line(line),
          threadId(tavoro::base::currentThreadId()),
          data(std::move(annotations)),
          hangType(hangType) {}

    // Adds the entries whose keys are not present yet; earlier values win.
    void mergeAnnotations(std::unique_ptr<HangAnnotations> annotations);
    // Prints the record at severity E.
    void log() const;
};

// Text a hang callback quotes (a guest process name, say), held without counting references.
// Each distinct text is stored once for the life of the process, so a callback made per watched
// operation copies a plain pointer: no locked instruction on the producing thread, and nothing
// the producer reads is written when the monitor's thread destroys the callback. The store is
// bounded; past its limits a text is held as a counted copy of its own.
class LastingHangText {
public:
    LastingHangText() = default;
    explicit LastingHangText(std::string_view text);

    // Null when empty.
    const std::string* get() const { return mText; }
    explicit operator bool() const { return mText != nullptr; }
    // Whether the text stays where get() points for the rest of the process (a text past the
    // store's limits lasts only as long as its holders).
    bool lasting() const { return mText != nullptr && mOwned == nullptr; }

private:
    const std::string* mText = nullptr;
    std::shared_ptr<const std::string> mOwned;  // only past the store's limits
};

// The name the later subsystems use for the same record.
using HangMetadata = HangEventMetadata;

}  // namespace cindra
