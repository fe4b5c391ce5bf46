#pragma once

// An IOStream whose reads deliver scripted chunks and whose commits and reservations are
// recorded, for the tests and fuzz targets of the read buffer and the output buffer.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <vector>

#include "base/Stream.h"
#include "stream-servers/IOStream.h"

namespace nimbrel::testing {

class ScriptedIOStream : public IOStream {
public:
    explicit ScriptedIOStream(size_t bufferSize = 512) : IOStream(bufferSize) {}

    void* reserveBuffer(size_t size) override {
        reserved.push_back(size);
        if (storage.size() < size) storage.resize(size);
        return storage.data();
    }
    int commitBuffer(size_t size) override {
        commits.push_back(size);
        return static_cast<int>(size);
    }
    int writeAll(const void*, size_t) override { return 0; }
    const unsigned char* readFully(void*, size_t) override { return nullptr; }
    void* mapDmaForReading(uint64_t) override { return nullptr; }
    void releaseDma(uint64_t) override {}
    const unsigned char* readRaw(void* buffer, size_t* length) override {
        if (chunks.empty()) {
            *length = 0;
            return nullptr;
        }
        std::vector<char>& chunk = chunks.front();
        const size_t n = std::min(*length, chunk.size());
        std::memcpy(buffer, chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(n));
        if (chunk.empty()) chunks.pop_front();
        *length = n;
        return static_cast<const unsigned char*>(buffer);
    }
    void saveState(tavoro::base::Stream* stream) override {
        tavoro::base::saveBuffer(stream, storage.data(), storage.size());
    }
    unsigned char* loadState(tavoro::base::Stream* stream) override {
        if (!tavoro::base::stream_detail::loadLengthPrefixed(
                stream, &storage, tavoro::base::kMaxStreamBufferLength, "Scripted stream")) {
            return nullptr;
        }
        if (storage.empty()) storage.resize(1);  // write storage is never null, even when empty
        return storage.data();
    }

    size_t writeStorageSize() const override { return storage.size(); }

    // A chunk of `size` bytes counting up from `first`.
    void addChunk(size_t size, unsigned char first = 0) {
        std::vector<char> chunk(size);
        for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>(first + i);
        chunks.push_back(std::move(chunk));
    }

    std::vector<unsigned char> storage;
    std::vector<size_t> reserved;
    std::vector<size_t> commits;
    std::deque<std::vector<char>> chunks;
};

}  // namespace nimbrel::testing
