#include "base/StringFormat.h"

#include <cstdio>
#include <cstring>

namespace tavoro::base {

bool hasSpaceSeparatedWord(const char* list, const char* name) {
    if (!list || !name || !*name) return false;
    const size_t length = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; ++p) {
        const bool starts = p == list || p[-1] == ' ';
        const bool ends = p[length] == '\0' || p[length] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

void appendFormatV(std::string* string, const char* format, va_list args) {
    const size_t start = string->size();
    size_t window = 0;
    for (;;) {
        va_list pass;
        va_copy(pass, args);
        const int r = vsnprintf(string->data() + start, window, format, pass);
        va_end(pass);
        if (r == 0) break;
        const auto needed = static_cast<size_t>(r);
        if (r > 0 && window == 0) {
            window = needed + 1;
            string->resize(start + window);
            continue;
        }
        if (r > 0 && needed < window) {
            string->resize(start + needed);  // drops the terminator slot
            return;
        }
        // An encoding error, or a formatter that did not report the size it needs: retry with
        // a larger window, but not forever.
        window += window / 2 + 32;
        if (window > format_detail::kMaxRetryWindowBytes) break;
        string->resize(start + window);
    }
    string->resize(start);
}

void appendFormat(std::string* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    appendFormatV(string, format, args);
    va_end(args);
}

std::string formatStringV(const char* format, va_list args) {
    std::string out;
    appendFormatV(&out, format, args);
    return out;
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = formatStringV(format, args);
    va_end(args);
    return out;
}

}  // namespace tavoro::base
