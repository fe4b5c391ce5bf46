#pragma once

// The reply stream of a snapshot replay: it takes every reply and keeps none. It reads nothing
// and maps no guest memory.

#include <cstddef>

#include "stream-servers/IOStream.h"

namespace zandle_vk {

class TrivialStream : public IOStream {
public:
    TrivialStream() : IOStream(4) {}
    ~TrivialStream() override;

    void* reserveBuffer(size_t minSize) override;
    int commitBuffer(size_t size) override;
    int writeAll(const void* buffer, size_t size) override;
    const unsigned char* readFully(void* buffer, size_t length) override;
    void* mapDmaForReading(uint64_t guestPhysicalAddress) override;
    void releaseDma(uint64_t guestPhysicalAddress) override;
    const unsigned char* readRaw(void* buffer, size_t* length) override;
    void saveState(tavoro::base::Stream* stream) override;
    unsigned char* loadState(tavoro::base::Stream* stream) override;
    size_t writeStorageSize() const override { return mSize; }

private:
    void* mBuffer = nullptr;
    size_t mSize = 0;
};

}  // namespace zandle_vk
