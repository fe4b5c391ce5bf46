#pragma once

// The ceiling every cross-thread transport is held against: a plain single-producer,
// single-consumer ring of fixed-size slots. The writer copies into a slot and publishes it with a
// release store; the reader acquires it and copies out. No locks, no system calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel::bench {

class SpscRingBaseline {
public:
    SpscRingBaseline(size_t slotSize, size_t slotCount)
        : mSlotSize(slotSize), mSlotCount(slotCount), mStorage(slotSize * slotCount) {}

    // Copies `size` bytes in, slot by slot, spinning while the ring is full.
    void write(const void* data, size_t size) {
        const char* in = static_cast<const char*>(data);
        while (size > 0) {
            const size_t n = size < mSlotSize ? size : mSlotSize;
            const uint64_t head = mHead.load(std::memory_order_relaxed);
            while (head - mTail.load(std::memory_order_acquire) == mSlotCount) {
                pause();
            }
            const size_t slot = head % mSlotCount;
            std::memcpy(mStorage.data() + slot * mSlotSize, in, n);
            mLengths[slot % kMaxSlots] = n;
            mHead.store(head + 1, std::memory_order_release);
            in += n;
            size -= n;
        }
    }

    // Copies `size` bytes out; the writer must send them in the same slot sizes.
    void read(void* data, size_t size) {
        char* out = static_cast<char*>(data);
        while (size > 0) {
            const uint64_t tail = mTail.load(std::memory_order_relaxed);
            while (mHead.load(std::memory_order_acquire) == tail) {
                pause();
            }
            const size_t slot = tail % mSlotCount;
            const size_t n = mLengths[slot % kMaxSlots];
            std::memcpy(out, mStorage.data() + slot * mSlotSize, n);
            mTail.store(tail + 1, std::memory_order_release);
            out += n;
            size -= n;
        }
    }

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

private:
    static constexpr size_t kMaxSlots = 4096;
    const size_t mSlotSize;
    const size_t mSlotCount;
    std::vector<char> mStorage;
    size_t mLengths[kMaxSlots] = {};
    alignas(64) std::atomic<uint64_t> mHead{0};
    alignas(64) std::atomic<uint64_t> mTail{0};
};

// Seconds to move `count` transfers of `transfer` bytes from a writer thread to the caller.
inline double spscBaselineSeconds(size_t transfer, int64_t count, size_t slotSize = 65536,
                                  size_t slotCount = 16) {
    SpscRingBaseline ring(slotSize, slotCount);
    std::vector<char> source(transfer, 1);
    std::vector<char> sink(transfer);
    // The writer thread is started and waiting before the clock starts, as a transport's own
    // thread is; only the transfers are timed.
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go.load(std::memory_order_acquire)) SpscRingBaseline::pause();
        for (int64_t i = 0; i < count; ++i) ring.write(source.data(), transfer);
    });
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (int64_t i = 0; i < count; ++i) ring.read(sink.data(), transfer);
    const auto end = std::chrono::steady_clock::now();
    writer.join();
    return std::chrono::duration<double>(end - start).count();
}

// Mean round trip of a `request`-byte message answered by a `reply`-byte one, over two rings.
inline double spscBaselineRoundTripNs(size_t request, size_t reply, int64_t count) {
    SpscRingBaseline there(4096, 16);
    SpscRingBaseline back(4096, 16);
    std::vector<char> in(request), out(reply);
    std::thread echo([&] {
        std::vector<char> r(request), a(reply);
        for (int64_t i = 0; i < count; ++i) {
            there.read(r.data(), request);
            back.write(a.data(), reply);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count; ++i) {
        there.write(in.data(), request);
        back.read(out.data(), reply);
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    echo.join();
    return ns / static_cast<double>(count);
}

// Mean round trip of a bare mutex + condition-variable ping-pong between two threads: the cost
// of blocking on both sides, which a blocking transport cannot go under without spinning first.
inline double condVarPingPongRoundTripNs(int64_t count) {
    std::mutex lock;
    std::condition_variable cv;
    int64_t turn = 0;  // even: the caller's turn to ping; odd: the echo thread's turn to answer
    std::thread echo([&] {
        for (int64_t i = 0; i < count; ++i) {
            std::unique_lock<std::mutex> l(lock);
            cv.wait(l, [&] { return turn == 2 * i + 1; });
            ++turn;
            l.unlock();
            cv.notify_one();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> l(lock);
        ++turn;
        l.unlock();
        cv.notify_one();
        l.lock();
        cv.wait(l, [&] { return turn == 2 * i + 2; });
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    echo.join();
    return ns / static_cast<double>(count);
}

}  // namespace nimbrel::bench
