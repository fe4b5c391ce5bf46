#include "stream-servers/vulkan/TrivialStream.h"

#include <algorithm>
#include <cstdlib>

#include "base/Log.h"

namespace zandle_vk {

TrivialStream::~TrivialStream() { free(mBuffer); }

void* TrivialStream::reserveBuffer(size_t minSize) {
    const size_t size = std::max(minSize, mSize);
    if (!mBuffer) {
        mBuffer = malloc(size);
        if (mBuffer) mSize = size;
        return mBuffer;
    }
    if (mSize >= minSize) return mBuffer;
    void* grown = realloc(mBuffer, size);
    if (!grown) {
        ERR("realloc (%zu) failed\n", size);
        free(mBuffer);
        mBuffer = nullptr;
        mSize = 0;
        return nullptr;
    }
    mBuffer = grown;
    mSize = size;
    return mBuffer;
}

int TrivialStream::commitBuffer(size_t size) {
    if (size == 0) return 0;
    return writeAll(mBuffer, size);
}

int TrivialStream::writeAll(const void*, size_t) { return 0; }

const unsigned char* TrivialStream::readFully(void*, size_t) { return nullptr; }

void* TrivialStream::mapDmaForReading(uint64_t) { return nullptr; }

void TrivialStream::releaseDma(uint64_t) {}

const unsigned char* TrivialStream::readRaw(void*, size_t*) { return nullptr; }

void TrivialStream::saveState(tavoro::base::Stream*) {}

unsigned char* TrivialStream::loadState(tavoro::base::Stream*) { return nullptr; }

}  // namespace zandle_vk
