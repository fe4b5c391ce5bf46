/*
 * Formats GL log calls into fixed buffers and hands them to the process-wide logger. Ordinary
 * lines are written straight away, while fine lines are stamped and then either printed or
 * collected in mFineLog. One mutex guards the files, the collected entries and the last fine time.
 * Methods ending in Locked expect the caller to hold it, since std::mutex cannot be locked twice
 * by one thread.
 */
#include "base/GLLogger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/System.h"

namespace cindra {

GLLogger::GLLogger() = default;

GLLogger::GLLogger(const std::string& logFilePath)
    : mLogFilePath(logFilePath), mLogFile(logFilePath, std::ios::out | std::ios::app) {}

GLLogger* GLLogger::get() {
    static GLLogger* const sLogger = new GLLogger();
    return sLogger;
}

void GLLogger::setOptions(uint32_t options) {
    std::lock_guard<std::mutex> lock(mLock);
    // Flushes only on the change from on to off; changing the print bit alone keeps the entries.
    if ((mOptions.load() & kGLLogFine) && !(options & kGLLogFine)) flushFineLogLocked();
    mOptions.store(options);
}

void GLLogger::writeLine(const char* text) {
    std::lock_guard<std::mutex> lock(mLock);
    if (options() & kGLLogPrint) std::printf("%s\n", text);
    // A stream that was never opened does not report failure until the first write, which sets its
    // error bit; later lines then skip this branch.
    if (!mLogFile.fail()) {
        mLogFile << text << '\n';
        mLogFile.flush();
    }
}

void GLLogger::logFineTimestamped(const char* text) {
    const uint64_t now = tavoro::base::wallClockUs();
    const unsigned long long s = now / 1000000;
    const unsigned long long u = now % 1000000;

    std::lock_guard<std::mutex> lock(mLock);
    char line[kLineBufferSize] = {};
    // For 1234567 us this prints 1 s, 234 ms and 567 us. The prefix shares the buffer with the
    // text, so a long text loses its tail. The first line's delta counts from 0 and equals the
    // full time.
    std::snprintf(line, sizeof(line), "time_us=%llu s %llu ms %llu us deltaUs %llu | %s", s,
                  (u / 1000) % 1000, u % 1000,
                  static_cast<unsigned long long>(now - mLastFineTimeUs), text);
    addFineLogEntryLocked(now, line);
    mLastFineTimeUs = now;
}

void GLLogger::addFineLogEntry(uint64_t timeUs, const std::string& text) {
    std::lock_guard<std::mutex> lock(mLock);
    addFineLogEntryLocked(timeUs, text);
}

void GLLogger::addFineLogEntryLocked(uint64_t timeUs, const std::string& text) {
    if (options() & kGLLogPrint) {
        // Unlike writeLine, adds no newline.
        std::fputs(text.c_str(), stdout);
        return;
    }
    mFineLog.push_back({timeUs, text});
}

void GLLogger::flushFineLogLocked() {
    const bool hadEntries = !mFineLog.empty();
    if (hadEntries) std::fprintf(stderr, "Writing fine-grained GL log to %s...", mFineLogFilePath.c_str());
    // Entries can arrive out of order, because the time is read before the lock is taken and
    // addFineLogEntry accepts a time from its caller. Equal times keep their order of arrival.
    std::stable_sort(mFineLog.begin(), mFineLog.end(),
                     [](const FineLogEntry& a, const FineLogEntry& b) { return a.timeUs < b.timeUs; });
    if (!mFineLogFile.fail()) {
        for (const auto& e : mFineLog) mFineLogFile << e.text;
        mFineLogFile.close();
        if (hadEntries) std::fprintf(stderr, "done\n");
    }
    // Cleared even when the file could not be written, so entries do not pile up.
    mFineLog.clear();
}

void GLLogger::stop() {
    std::lock_guard<std::mutex> lock(mLock);
    flushFineLogLocked();
    mLogFile.close();
}

void GLLogger::setFineLogFileForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(mLock);
    mFineLogFilePath = path;
    mFineLogFile.close();
    // close() on a stream without an open file sets the fail bit; this resets it.
    mFineLogFile.clear();
    mFineLogFile.open(path, std::ios::out | std::ios::trunc);
}

uint32_t glLoggerOptionsFromEnvironment() {
    auto isOne = [](const char* name) {
        return tavoro::base::getEnvironmentVariable(name) == "1";
    };
    uint32_t options = 0;
    if (isOne("TAVORO_CINDRA_FINE_LOG")) options |= kGLLogFine;
    if (isOne("TAVORO_CINDRA_LOG_PRINT")) options |= kGLLogPrint;
    return options;
}

GLLogger* getGLLogger() { return GLLogger::get(); }

void setGLLoggerOptions(uint32_t options) { GLLogger::get()->setOptions(options); }

void glLogPrintf(const char* format, ...) {
    char line[GLLogger::kLineBufferSize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    GLLogger::get()->writeLine(line);
}

void glFineLogPrintf(const char* format, ...) {
    GLLogger* logger = GLLogger::get();
    // Checked before formatting, so a disabled fine log costs little more than one atomic load.
    if (!logger->isFineLogEnabled()) return;
    char line[GLLogger::kLineBufferSize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    logger->logFineTimestamped(line);
}

void stopGLLogger() { GLLogger::get()->stop(); }

}  // namespace cindra
