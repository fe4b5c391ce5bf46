/*
 * Keeps one atomic counter per object kind and renders them as a line of text. Changes pass
 * through isCounted, which drops kinds outside 1 to 9, so slot 0 stays 0 and no index leaves the
 * array.
 */
#include "base/GLObjectCounter.h"

#include <array>
#include <atomic>

namespace tavoro::base {

struct GLObjectCounter::Impl {
    std::array<std::atomic<uint64_t>, kKindCount> counts{};
};

namespace {
// Indexed by kind. Each name after the first starts with a space, which separates it from the
// number before it.
constexpr const char* kUsageNames[GLObjectCounter::kKindCount] = {
    nullptr,  // kind 0 is not counted
    "VertexBuffer: ",
    " Texture: ",
    " RenderBuffer: ",
    " FrameBuffer: ",
    " ShaderOrProgram: ",
    " Sampler: ",
    " Query: ",
    " VertexArrayObject: ",
    " TransformFeedback: ",
};

bool isCounted(int kind) { return kind >= 1 && kind < GLObjectCounter::kKindCount; }
}  // namespace

GLObjectCounter::GLObjectCounter() : mImpl(std::make_unique<Impl>()) {}
GLObjectCounter::~GLObjectCounter() = default;

void GLObjectCounter::increment(int kind) {
    // Relaxed order is enough: each counter stands alone and no other data is published through
    // it.
    if (isCounted(kind)) mImpl->counts[kind].fetch_add(1, std::memory_order_relaxed);
}

void GLObjectCounter::decrement(int kind) {
    if (isCounted(kind)) mImpl->counts[kind].fetch_sub(1, std::memory_order_relaxed);
}

std::vector<uint64_t> GLObjectCounter::snapshotCounts() const {
    std::vector<uint64_t> out;
    out.reserve(kKindCount);
    // Counters are read one after another, so changes made meanwhile may show in some and not in
    // others.
    for (const auto& c : mImpl->counts) out.push_back(c.load(std::memory_order_relaxed));
    return out;
}

std::string GLObjectCounter::usageText() const {
    std::string text;
    for (int kind = 1; kind < kKindCount; ++kind) {
        text += kUsageNames[kind];
        text += std::to_string(mImpl->counts[kind].load(std::memory_order_relaxed));
    }
    text += "\n";
    return text;
}

GLObjectCounter* GLObjectCounter::get() {
    static GLObjectCounter* const sCounter = new GLObjectCounter();
    return sCounter;
}

}  // namespace tavoro::base
