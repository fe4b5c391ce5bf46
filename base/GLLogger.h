#pragma once

// Sink of the renderer's printf-style GL log calls. Ordinary lines go to the standard output when
// printing is on and to the log file when the logger has one. Fine lines carry the time of day and
// the time since the previous fine line; they are printed at once or kept in memory and written
// out, sorted by time, when fine logging is switched off or the logger is stopped.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace cindra {

enum GLLoggerOptionBits : uint32_t {
    kGLLogFine = 1u << 0,   // fine logging on ("TAVORO_CINDRA_FINE_LOG" = "1")
    kGLLogPrint = 1u << 1,  // print on the standard output ("TAVORO_CINDRA_LOG_PRINT" = "1")
};

class GLLogger {
public:
    // Lines are formatted into buffers of this size: at most 2047 characters are kept.
    static constexpr size_t kLineBufferSize = 2048;

    GLLogger();
    // Opens `logFilePath` for appending.
    explicit GLLogger(const std::string& logFilePath);
    GLLogger(const GLLogger&) = delete;
    GLLogger& operator=(const GLLogger&) = delete;

    // The process-wide logger, without files; created on first use and never destroyed.
    static GLLogger* get();

    // Switching fine logging off flushes the collected fine lines first.
    void setOptions(uint32_t options);
    uint32_t options() const { return mOptions.load(std::memory_order_relaxed); }
    bool isFineLogEnabled() const { return (options() & kGLLogFine) != 0; }

    // An ordinary line: printed (with a newline) when printing is on, then written to the log file.
    void writeLine(const char* text);
    // A fine line stamped with the time of day and the delta since the previous fine line.
    void logFineTimestamped(const char* text);
    // Prints `text` unchanged when printing is on, else keeps {timeUs, text} for the next flush.
    void addFineLogEntry(uint64_t timeUs, const std::string& text);
    // Flushes the fine log, then closes the log file.
    void stop();

    // The library never opens a fine-log file; tests give one to see what a flush writes.
    void setFineLogFileForTesting(const std::string& path);

private:
    struct FineLogEntry {
        uint64_t timeUs;
        std::string text;
    };
    void addFineLogEntryLocked(uint64_t timeUs, const std::string& text);
    void flushFineLogLocked();

    std::mutex mLock;
    std::atomic<uint32_t> mOptions{0};  // written under mLock; read without it for the fast path
    uint64_t mLastFineTimeUs = 0;
    std::string mLogFilePath;
    std::ofstream mLogFile;
    std::string mFineLogFilePath;
    std::ofstream mFineLogFile;
    std::vector<FineLogEntry> mFineLog;
};

// The options start-up applies: kGLLogFine when "TAVORO_CINDRA_FINE_LOG" is "1" and kGLLogPrint
// when "TAVORO_CINDRA_LOG_PRINT" is "1".
uint32_t glLoggerOptionsFromEnvironment();

GLLogger* getGLLogger();
void setGLLoggerOptions(uint32_t options);
void glLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void glFineLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stopGLLogger();

}  // namespace cindra
