#pragma once

// Reading an EGL attribute list as a caller or a guest hands it in: {name, value} pairs up to
// EGL_NONE, within a known number of words when the list came with its length. A pair is read
// only while both of its words lie inside the list, so a list that is one word short, or that
// holds no EGL_NONE within its length, never leads the reader past its end.

#include <EGL/egl.h>

#include <cstddef>
#include <cstdint>

class EglAttribList {
public:
    // A list whose end is only its EGL_NONE (the public EGL entry points).
    static constexpr size_t kUnbounded = SIZE_MAX;

    // `valueMayBeNone` names the attributes whose values include EGL_NONE. For every other
    // attribute an EGL_NONE in the value's place is the list's terminator, so the name stands
    // without a value and the word after it is never read.
    using ValueMayBeNone = bool (*)(EGLint name);

    explicit EglAttribList(const EGLint* words, size_t length = kUnbounded,
                           ValueMayBeNone valueMayBeNone = nullptr)
        : m_words(words), m_length(words ? length : 0), m_valueMayBeNone(valueMayBeNone) {}

    // No pair at all: a null list, a list of no words, or EGL_NONE first.
    bool empty() const { return m_length == 0 || m_words[0] == EGL_NONE; }

    // The next pair, or false at the list's end: EGL_NONE or the list's length at a name, or
    // a name without its value (then truncated() is set and only the name is written).
    bool next(EGLint* name, EGLint* value) {
        if (m_truncated || m_pos >= m_length || m_words[m_pos] == EGL_NONE) return false;
        *name = m_words[m_pos];
        if (m_length - m_pos < 2 ||
            (m_words[m_pos + 1] == EGL_NONE && !(m_valueMayBeNone && m_valueMayBeNone(*name)))) {
            m_truncated = true;
            return false;
        }
        *value = m_words[m_pos + 1];
        m_pos += 2;
        return true;
    }

    // The list ended with a name without its value: it is malformed.
    bool truncated() const { return m_truncated; }

private:
    const EGLint* m_words;
    size_t m_length;
    ValueMayBeNone m_valueMayBeNone;
    size_t m_pos = 0;
    bool m_truncated = false;
};
