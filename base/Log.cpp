#include "base/Log.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Metrics.h"
#include "base/System.h"
#include "base/Thread.h"

namespace tavoro::base {
namespace {

// Longest message formatted on the stack; longer ones go to the heap.
constexpr size_t kStackLineBytes = 1024;

// The text is cached per thread with the id it was made from. The id comes from
// currentThreadId(), which a forked child forgets, so the child's lines carry its own id.
const std::string& currentThreadIdText() {
    struct Cached {
        uint32_t id = 0;
        std::string text;
    };
    thread_local Cached cached;
    const uint32_t id = currentThreadId();
    if (cached.id != id) {
        cached.text = log_detail::threadIdText(id);
        cached.id = id;
    }
    return cached.text;
}

struct FatalHooks {
    std::optional<std::function<void()>> die;
    std::vector<std::function<void()>> callbacks;
};

FatalHooks& fatalHooks() {
    static FatalHooks* hooks = new FatalHooks();  // never destroyed: a fatal exit may race exit()
    return *hooks;
}

}  // namespace

namespace log_detail {

const char* fileNameOf(const char* path) {
    if (!path) return "";
    if (const char* bs = std::strrchr(path, '\\')) return bs + 1;
    if (const char* fs = std::strrchr(path, '/')) return fs + 1;
    return path;
}

std::string threadIdText(uint64_t osThreadId) {
    std::string s = std::to_string(osThreadId);
    if (s.size() > 7) s.erase(0, s.size() - 7);
    return s;
}

}  // namespace log_detail

int writeLogLineV(FILE* stream, char severity, const char* file, int line, int64_t timestampUs,
                  const char* format, va_list args) {
    if (timestampUs == 0) timestampUs = static_cast<int64_t>(wallClockUs());
    time_t seconds = static_cast<time_t>(timestampUs / 1000000);
    long long micros = timestampUs % 1000000;
    struct tm local;
    if (!localtime_r(&seconds, &local)) std::memset(&local, 0, sizeof(local));

    const char* tid = currentThreadIdText().c_str();
    const char* name = log_detail::fileNameOf(file);
    auto formatHeader = [&](char* dst, size_t capacity) {
        return std::snprintf(dst, capacity, "%c%02d%02d %02d:%02d:%02d.%06lld %7s %s:%d] ",
                             severity, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec, micros, tid, name, line);
    };

    char stackBuf[kStackLineBytes];
    int header = formatHeader(stackBuf, sizeof(stackBuf));
    if (header < 0) return EOF;

    va_list measure;
    va_copy(measure, args);
    int body = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (body < 0) body = 0;

    size_t total = static_cast<size_t>(header) + static_cast<size_t>(body) + 1;
    std::vector<char> heapBuf;
    char* buf = stackBuf;
    if (total + 1 > sizeof(stackBuf)) {
        heapBuf.resize(total + 1);
        buf = heapBuf.data();
        formatHeader(buf, total + 1);
    }
    if (body > 0) {
        va_list out;
        va_copy(out, args);
        std::vsnprintf(buf + header, static_cast<size_t>(body) + 1, format, out);
        va_end(out);
    }
    buf[total - 1] = '\n';
    size_t written = std::fwrite(buf, 1, total, stream);
    return written == total ? '\n' : EOF;
}

int writeLogLine(FILE* stream, char severity, const char* file, int line, int64_t timestampUs,
                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = writeLogLineV(stream, severity, file, line, timestampUs, format, args);
    va_end(args);
    return r;
}

FatalMessage::FatalMessage(const char* file, const char* function, int line, FatalErrorCode code)
    : mFile(file), mFunction(function), mLine(line), mCode(code) {
    mText << "FATAL in " << (function ? function : "") << ", err code: " << code.effective()
          << ": ";
}

FatalMessage::~FatalMessage() {
    const std::string text = mText.str();
    // The text goes through "%s": a percent sign in it is printed, never interpreted.
    writeLogLine(stderr, 'F', mFile, mLine, 0, "%s", text.c_str());
    std::fflush(stderr);
    {
        auto logger = CreateMetricsLogger();
        logger->recordEvent(AbortMetric{mFile, mFunction, text.c_str(), mLine, mCode.effective()});
    }
    for (const auto& callback : fatalHooks().callbacks) {
        auto copy = callback;
        copy();
    }
    dieOrAbort();
}

void setDieFunction(std::optional<std::function<void()>> die) { fatalHooks().die = std::move(die); }

void addFatalCallback(std::function<void()> callback) {
    fatalHooks().callbacks.push_back(std::move(callback));
}

void dieOrAbort() {
    if (fatalHooks().die) {
        auto die = *fatalHooks().die;
        die();
    }
    std::abort();
}

}  // namespace tavoro::base

extern "C" void cindra_crash_reporter(const char* message) {
    std::fprintf(stderr, "%s: FATAL: [%s]\n", "cindra_crash_reporter", message ? message : "");
    std::fflush(stderr);
    std::abort();
}
