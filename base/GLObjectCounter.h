#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavoro::base {

// Counts the host GL objects that currently exist, per kind: 1 vertex buffer, 2 texture,
// 3 renderbuffer, 4 framebuffer, 5 shader or program, 6 sampler, 7 query, 8 vertex array object,
// 9 transform feedback. Kind 0 and anything above 9 are not counted. Lock-free.
class GLObjectCounter {
public:
    static constexpr int kKindCount = 10;

    GLObjectCounter();
    ~GLObjectCounter();
    GLObjectCounter(const GLObjectCounter&) = delete;
    GLObjectCounter& operator=(const GLObjectCounter&) = delete;

    void increment(int kind);
    // No check against going below zero: the counters are unsigned and wrap.
    void decrement(int kind);
    // The ten counters, indices 0 to 9, each read on its own.
    std::vector<uint64_t> snapshotCounts() const;
    // "VertexBuffer: 3 Texture: 12 ... TransformFeedback: 0\n"
    std::string usageText() const;

    // The process-wide counter, created on first use and never destroyed.
    static GLObjectCounter* get();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace tavoro::base
