#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavoro::base {

// An owned, 0-terminated UTF-16 string with conversions from and to UTF-8.
//
// The array is allocated with new[] with one extra unit for the terminator; a buffer handed
// out by release() is freed with delete[] by its new owner. Invalid input never fails a
// conversion: each invalid UTF-8 sequence (its longest valid-looking prefix) and each unpaired
// surrogate becomes one U+FFFD.
class Utf16String {
public:
    Utf16String() = default;
    explicit Utf16String(const char* utf8);  // null converts like ""
    explicit Utf16String(const std::string& utf8);
    // n + 1 units; units 0 and n are 0, the others are 0 as well. n = 0 owns nothing.
    explicit Utf16String(size_t n);
    explicit Utf16String(const char16_t* wide);  // null copies like an empty string
    Utf16String(const Utf16String& other);
    Utf16String(Utf16String&& other) noexcept;
    Utf16String& operator=(const Utf16String& other);
    Utf16String& operator=(Utf16String&& other) noexcept;
    ~Utf16String();

    // Replaces the content with the conversion of `byteLength` UTF-8 bytes. A length of -1
    // converts up to the terminator (which is not counted); a length below -1 gives "".
    void assign(const char* utf8, int64_t byteLength);
    void assign(const char* utf8);
    void assign(const char16_t* wide);
    void assign(const Utf16String& other);

    // Shrinking keeps the first n units; growing keeps the content and zero-fills the rest;
    // 0 frees the array.
    void resize(size_t n);

    // A null or empty source changes nothing.
    void append(const char16_t* wide);
    void append(const char16_t* wide, size_t count);
    void append(const Utf16String& other);

    const char16_t* c_str() const;
    size_t size() const { return mLength; }
    std::string toUtf8() const;

    // Hands the array over to the caller (free with delete[]); the object is left empty.
    char16_t* release();

    // Conversions into caller buffers. A source length of -1 means the text up to and
    // including its terminator. Lengths and results count bytes (UTF-8) or 16-bit units.
    //
    // Units needed for the UTF-8 text: 0 for length 0; -1 for a null text, a length below -1,
    // or a count that does not fit the result.
    static int utf16LengthOf(const char* utf8, int byteLength);
    // Units written: -1 when `dest` or `utf8` is null, `destUnits` or `byteLength` is invalid,
    // or the text does not fit; 0 for length 0. No terminator is added beyond the source's.
    static int utf8ToUtf16Into(char16_t* dest, int destUnits, const char* utf8, int byteLength);
    static int utf8LengthOf(const char16_t* wide, int units);
    static int utf16ToUtf8Into(char* dest, int destBytes, const char16_t* wide, int units);

private:
    void assignUnits(const char16_t* units, size_t count);

    char16_t* mData = nullptr;
    size_t mLength = 0;
};

// True when `text` is well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF, no cut sequence.
bool isValidUtf8(std::string_view text);

// UTF-8 text of `units` 16-bit units of `wide`; -1 converts up to the terminator (which is not
// part of the result). Empty for a count of 0, below -1, or a null text.
std::string utf16ToUtf8(const char16_t* wide, int units);

}  // namespace tavoro::base
