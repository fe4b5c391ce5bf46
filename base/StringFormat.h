#pragma once

#include <cstdarg>
#include <string>

namespace tavoro::base {

// printf-style formatting into std::string. A format that produces nothing, or that the
// formatter keeps rejecting, leaves the string as it was.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void appendFormat(std::string* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void appendFormatV(std::string* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Whether `name` is one whole word of the space-separated `list` (extension strings and the
// like): "GL_A" is not found in "GL_AB" nor in "XGL_A". A null list or an empty name is never
// found.
bool hasSpaceSeparatedWord(const char* list, const char* name);

namespace format_detail {
// appendFormatV gives up, leaving the string untouched, once a formatter that keeps failing
// has made it grow its window beyond this many bytes.
inline constexpr size_t kMaxRetryWindowBytes = 1 << 20;
}  // namespace format_detail

}  // namespace tavoro::base
