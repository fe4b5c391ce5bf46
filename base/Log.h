#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "base/Export.h"

namespace tavoro::base {

// Writes one line "<sev><MMDD> <hh:mm:ss.uuuuuu> <tid> <file>:<line>] <message>\n" to `stream`
// with a single write, so lines of concurrent threads never interleave. A timestamp of 0 means
// now (microseconds since 1970 UTC). Returns '\n' when the line was written, EOF otherwise.
int writeLogLine(FILE* stream, char severity, const char* file, int line, int64_t timestampUs,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));
int writeLogLineV(FILE* stream, char severity, const char* file, int line, int64_t timestampUs,
                  const char* format, va_list args) __attribute__((format(printf, 6, 0)));

namespace log_detail {
// The part of a source path shown in a log header: after the last backslash, else after the last
// slash, else the whole path.
const char* fileNameOf(const char* path);
// The thread-id text of the header: the id in decimal, cut to its last 7 characters.
std::string threadIdText(uint64_t osThreadId);
}  // namespace log_detail

// The generic abort reason used by nearly every invariant check.
inline constexpr int64_t kGenericAbortReason = 4300000000LL;

struct FatalErrorCode {
    int64_t abortReason = kGenericAbortReason;
    int32_t vkResult = 0;  // meaningful only when abortReason is 0

    constexpr FatalErrorCode() = default;
    constexpr FatalErrorCode(int64_t reason) : abortReason(reason) {}  // NOLINT: implicit by design
    static constexpr FatalErrorCode fromVkResult(int32_t result) {
        FatalErrorCode c(0);
        c.vkResult = result;
        return c;
    }
    constexpr int64_t effective() const {
        return abortReason != 0 ? abortReason : static_cast<int64_t>(vkResult);
    }
};

// A streamed fatal message: the constructor starts the text with
// "FATAL in <function>, err code: <code>: ", the caller streams into it, and the destructor logs
// the text, reports the abort to metrics, runs the fatal callbacks and ends the process.
class FatalMessage {
public:
    FatalMessage(const char* file, const char* function, int line, FatalErrorCode code);
    [[noreturn]] ~FatalMessage();

    FatalMessage(const FatalMessage&) = delete;
    FatalMessage& operator=(const FatalMessage&) = delete;

    std::ostream& stream() { return mText; }

    template <typename T>
    FatalMessage& operator<<(const T& value) {
        mText << value;
        return *this;
    }

private:
    const char* mFile;
    const char* mFunction;
    int mLine;
    FatalErrorCode mCode;
    std::ostringstream mText;
};

// Stores the function a fatal exit calls before abort(), or clears it.
void setDieFunction(std::optional<std::function<void()>> die);
// Appends a callback run by every fatal exit, in the order added.
void addFatalCallback(std::function<void()> callback);
// Calls the die function when one is stored, then abort().
[[noreturn]] void dieOrAbort();

}  // namespace tavoro::base

extern "C" {
// Ends the process with "cindra_crash_reporter: FATAL: [<message>]" on the standard error stream.
[[noreturn]] NIMBREL_EXPORT void cindra_crash_reporter(const char* message);
}

#define NIMBREL_LOG(severity, ...) \
    ::tavoro::base::writeLogLine(stderr, severity, __FILE__, __LINE__, 0, __VA_ARGS__)
#define ERR(...) NIMBREL_LOG('E', __VA_ARGS__)
#define WARN(...) NIMBREL_LOG('W', __VA_ARGS__)
#define INFO(...) NIMBREL_LOG('I', __VA_ARGS__)

// Usage: NIMBREL_FATAL(code) << "text";  The statement never returns.
#define NIMBREL_FATAL(code) ::tavoro::base::FatalMessage(__FILE__, __func__, __LINE__, code)
#define NIMBREL_FATAL_GENERIC() NIMBREL_FATAL(::tavoro::base::FatalErrorCode())
// Host-side invariant check; guest input must never reach one.
#define NIMBREL_CHECK(cond) \
    if (cond) {             \
    } else                  \
        NIMBREL_FATAL_GENERIC() << "Check failed: " #cond ". "
