/*
 * Converts between UTF-8 and UTF-16 and implements a string that owns a zero-terminated array of
 * UTF-16 units. The two converters run in pairs: a first pass without output counts, the caller
 * allocates or checks the room, and a second pass writes, so both passes must count alike.
 * Malformed input turns into U+FFFD instead of stopping a conversion; isValidUtf8 is where it is
 * reported. A string without an array has a null mData and length 0, and c_str() then returns a
 * shared empty text.
 */
#include "base/Utf16String.h"

#include <climits>
#include <cstring>

namespace tavoro::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// What decodeUtf8 yields for an invalid sequence; never a code point.
constexpr char32_t kInvalidSequence = 0xFFFFFFFF;

// Decodes one code point from the `n` > 0 bytes at `p`; returns the bytes consumed. An invalid
// sequence consumes its longest prefix that could still have started a valid one (at least one
// byte) and yields kInvalidSequence.
size_t decodeUtf8(const unsigned char* p, size_t n, char32_t* cp) {
    const unsigned lead = p[0];
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    size_t trail;
    char32_t value;
    unsigned low = 0x80, high = 0xBF;  // allowed range of the first trail byte
    // The leads 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the invalid
    // branch, as do stray trail bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        *cp = kInvalidSequence;
        return 1;
    }
    for (size_t i = 1; i <= trail; ++i) {
        const unsigned lo = i == 1 ? low : 0x80;
        const unsigned hi = i == 1 ? high : 0xBF;
        // The offending byte is not consumed, so decoding resumes on it. For E2 82 41 the third
        // byte fails at i = 2, two bytes are consumed, and 0x41 is then decoded as "A".
        if (i >= n || p[i] < lo || p[i] > hi) {
            *cp = kInvalidSequence;
            return i;
        }
        // Each trail byte adds six bits: for C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives
        // U+00E9.
        value = (value << 6) | (p[i] & 0x3F);
    }
    *cp = value;
    return trail + 1;
}

// Decodes one code point from the `n` > 0 units at `p`; an unpaired surrogate yields U+FFFD.
size_t decodeUtf16(const char16_t* p, size_t n, char32_t* cp) {
    const char32_t unit = p[0];
    if (unit < 0xD800 || unit > 0xDFFF) {
        *cp = unit;
        return 1;
    }
    // The length is tested before p[1] is read, so a high surrogate at the end counts as unpaired.
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (unit <= 0xDBFF && n > 1 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        *cp = 0x10000 + ((unit - 0xD800) << 10) + (p[1] - 0xDC00);
        return 2;
    }
    *cp = kReplacement;
    // Consumes only the unpaired unit; the one after it is decoded on its own.
    return 1;
}

// Converts UTF-8 to UTF-16; with a null `out` only counts. Returns the units produced.
size_t convertToUtf16(const char* in, size_t bytes, char16_t* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    size_t units = 0;
    for (size_t i = 0; i < bytes;) {
        char32_t cp;
        i += decodeUtf8(p + i, bytes - i, &cp);
        // One U+FFFD stands for each invalid sequence, not for each invalid byte.
        if (cp == kInvalidSequence) cp = kReplacement;
        if (cp >= 0x10000) {
            if (out) {
                // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, whose
                // upper part 0x3D gives D83D and lower part 0x200 gives DE00.
                out[units] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[units + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
            units += 2;
        } else {
            if (out) out[units] = static_cast<char16_t>(cp);
            units += 1;
        }
    }
    return units;
}

// Converts UTF-16 to UTF-8; with a null `out` only counts. Returns the bytes produced.
size_t convertToUtf8(const char16_t* in, size_t units, char* out) {
    size_t bytes = 0;
    // Counts whether or not it stores, which keeps the measuring and writing passes in step.
    auto put = [&](unsigned value) {
        if (out) out[bytes] = static_cast<char>(value);
        ++bytes;
    };
    for (size_t i = 0; i < units;) {
        char32_t cp;
        i += decodeUtf16(in + i, units - i, &cp);
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
    }
    return bytes;
}

size_t wideLength(const char16_t* wide) {
    size_t n = 0;
    while (wide[n] != 0) ++n;
    return n;
}

size_t textLength(const char* s) { return std::strlen(s); }
size_t textLength(const char16_t* s) { return wideLength(s); }

// The source length of the static conversions in elements: -1 means through the terminator.
// False for a null text or a length below -1.
template <typename Char>
bool sourceLength(const Char* text, int length, size_t* count) {
    // With -1 the terminator is counted as an element, so it is converted too: "abc" gives 4. An
    // explicit length adds no terminator to the output.
    if (text == nullptr || length < -1) return false;
    *count = length == -1 ? textLength(text) + 1 : static_cast<size_t>(length);
    return true;
}

// The shared rules of the four static conversions; `Convert` is convertToUtf16 or convertToUtf8.
template <typename In, typename Out>
int lengthOf(const In* text, int length, size_t (*convert)(const In*, size_t, Out*)) {
    // Comes before the null check, so a null text of length 0 measures as 0, while convertInto
    // answers -1 for it.
    if (length == 0) return 0;
    size_t count;
    if (!sourceLength(text, length, &count)) return -1;
    const size_t needed = convert(text, count, nullptr);
    // The result is an int, so a size that does not fit is reported as a failure instead of being
    // narrowed.
    return needed > INT_MAX ? -1 : static_cast<int>(needed);
}

template <typename In, typename Out>
int convertInto(Out* dest, int destSize, const In* text, int length,
                size_t (*convert)(const In*, size_t, Out*)) {
    if (dest == nullptr || destSize < 0) return -1;
    if (length == 0) return text == nullptr ? -1 : 0;
    size_t count;
    if (!sourceLength(text, length, &count)) return -1;
    const size_t needed = convert(text, count, nullptr);
    // Checked before the writing pass, so a destination that is too small is left untouched. "abc"
    // with length -1 needs 4 units, and a destSize of 3 returns -1.
    if (needed > static_cast<size_t>(destSize)) return -1;
    convert(text, count, dest);
    return static_cast<int>(needed);
}

std::string toUtf8String(const char16_t* wide, size_t units) {
    std::string out(convertToUtf8(wide, units, nullptr), '\0');
    convertToUtf8(wide, units, out.data());
    return out;
}

const char16_t kEmptyWide[1] = {0};

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // An empty text never enters the loop and counts as valid.
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += decodeUtf8(p + i, text.size() - i, &cp);
        if (cp == kInvalidSequence) return false;
    }
    return true;
}

Utf16String::Utf16String(const char* utf8) { assign(utf8); }

Utf16String::Utf16String(const std::string& utf8) {
    // Passes the size explicitly, so zero bytes inside the string are kept; the const char*
    // constructor stops at the first one.
    assign(utf8.data(), static_cast<int64_t>(utf8.size()));
}

// The n units all start as zero, because resize() zero-fills what it adds.
Utf16String::Utf16String(size_t n) { resize(n); }

Utf16String::Utf16String(const char16_t* wide) { assign(wide); }

Utf16String::Utf16String(const Utf16String& other) { assign(other); }

Utf16String::Utf16String(Utf16String&& other) noexcept
    : mData(other.mData), mLength(other.mLength) {
    // The source must let go of the array, or both destructors would free it.
    other.mData = nullptr;
    other.mLength = 0;
}

Utf16String& Utf16String::operator=(const Utf16String& other) {
    assign(other);
    return *this;
}

Utf16String& Utf16String::operator=(Utf16String&& other) noexcept {
    // Without this test, moving a string onto itself would free its own array and lose the text.
    if (this != &other) {
        delete[] mData;
        mData = other.mData;
        mLength = other.mLength;
        other.mData = nullptr;
        other.mLength = 0;
    }
    return *this;
}

Utf16String::~Utf16String() { delete[] mData; }

// A length of -1 reads up to the terminator. Null, zero and other negative lengths give an empty
// string, which still gets an array of one unit for its terminator.
void Utf16String::assign(const char* utf8, int64_t byteLength) {
    delete[] mData;
    mData = nullptr;
    mLength = 0;
    size_t bytes = 0;
    if (utf8 != nullptr && byteLength == -1) {
        bytes = std::strlen(utf8);
    } else if (utf8 != nullptr && byteLength > 0) {
        bytes = static_cast<size_t>(byteLength);
    }
    const size_t units = convertToUtf16(utf8, bytes, nullptr);
    mData = new char16_t[units + 1];
    convertToUtf16(utf8, bytes, mData);
    mData[units] = 0;
    mLength = units;
}

void Utf16String::assign(const char* utf8) { assign(utf8, -1); }

void Utf16String::assign(const char16_t* wide) {
    if (wide == nullptr) {
        assignUnits(kEmptyWide, 0);
    } else {
        assignUnits(wide, wideLength(wide));
    }
}

void Utf16String::assign(const Utf16String& other) {
    if (this == &other) return;
    // Copies the state without an array as it is; assignUnits() would hand the null pointer to
    // memcpy.
    if (other.mData == nullptr) {
        delete[] mData;
        mData = nullptr;
        mLength = 0;
        return;
    }
    assignUnits(other.mData, other.mLength);
}

void Utf16String::assignUnits(const char16_t* units, size_t count) {
    // Copy before freeing: `units` may point into the current array.
    auto* copy = new char16_t[count + 1];
    std::memcpy(copy, units, count * sizeof(char16_t));
    copy[count] = 0;
    delete[] mData;
    mData = copy;
    mLength = count;
}

void Utf16String::resize(size_t n) {
    if (n == 0) {
        delete[] mData;
        mData = nullptr;
        mLength = 0;
        return;
    }
    // Only growth allocates. Shrinking keeps the larger array and moves the terminator: from 5
    // units to 2, unit 2 becomes zero and the length 2.
    if (n > mLength) {
        // The trailing parentheses zero the whole array, so the added units are zero and not
        // indeterminate.
        auto* grown = new char16_t[n + 1]();
        if (mData != nullptr) std::memcpy(grown, mData, mLength * sizeof(char16_t));
        delete[] mData;
        mData = grown;
    }
    mData[n] = 0;
    mLength = n;
}

void Utf16String::append(const char16_t* wide) {
    if (wide != nullptr) append(wide, wideLength(wide));
}

void Utf16String::append(const char16_t* wide, size_t count) {
    // Appending nothing returns before the allocation, so a string without an array stays that
    // way.
    if (wide == nullptr || count == 0) return;
    // Build the new array before freeing the old one: `wide` may point into it.
    auto* grown = new char16_t[mLength + count + 1];
    if (mData != nullptr) std::memcpy(grown, mData, mLength * sizeof(char16_t));
    std::memcpy(grown + mLength, wide, count * sizeof(char16_t));
    grown[mLength + count] = 0;
    delete[] mData;
    mData = grown;
    // Updated last, because the copies above use the old length as their offset.
    mLength += count;
}

// Also works on the string itself: pointer and length are passed by value, and the old array is
// freed only after both copies.
void Utf16String::append(const Utf16String& other) { append(other.mData, other.mLength); }

// Never returns null, but the shared empty text is constant and is not owned by the string.
const char16_t* Utf16String::c_str() const { return mData != nullptr ? mData : kEmptyWide; }

std::string Utf16String::toUtf8() const { return toUtf8String(c_str(), mLength); }

// Hands the array to the caller, who must free it with delete[]. The string is left without an
// array, and the result is null if it had none.
char16_t* Utf16String::release() {
    char16_t* data = mData;
    mData = nullptr;
    mLength = 0;
    return data;
}

// With -1 the result includes the terminator: the two bytes of U+00E9 measure as 2 units, one for
// the character and one for the zero.
int Utf16String::utf16LengthOf(const char* utf8, int byteLength) {
    return lengthOf(utf8, byteLength, convertToUtf16);
}

int Utf16String::utf8ToUtf16Into(char16_t* dest, int destUnits, const char* utf8,
                                 int byteLength) {
    return convertInto(dest, destUnits, utf8, byteLength, convertToUtf16);
}

int Utf16String::utf8LengthOf(const char16_t* wide, int units) {
    return lengthOf(wide, units, convertToUtf8);
}

int Utf16String::utf16ToUtf8Into(char* dest, int destBytes, const char16_t* wide, int units) {
    return convertInto(dest, destBytes, wide, units, convertToUtf8);
}

std::string utf16ToUtf8(const char16_t* wide, int units) {
    size_t count;
    // A null text or a length below -1 yields an empty string here, with nothing to tell it from
    // empty input.
    if (units == 0 || !sourceLength(wide, units, &count)) return {};
    if (units == -1) --count;  // the terminator is not part of the result
    return toUtf8String(wide, count);
}

}  // namespace tavoro::base
