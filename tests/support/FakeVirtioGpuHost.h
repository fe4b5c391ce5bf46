/*
 * Replaces the host behind the virtio-gpu renderer with process-wide state that tests read and
 * script. The op tables hold captureless lambdas, so they find that state through
 * FakeVirtioGpuHost::get() and ScriptedPipes::get(). A frame buffer operation first writes its
 * name and arguments to the call list, then, where it keeps state, takes the host lock and works
 * on the stored bytes. Pipe traffic goes through ScriptedPipe, which plays back queued replies and
 * collects what is sent. Apart from takeCalls emptying the call list, nothing here resets the
 * singletons between tests, so a test has to put back the flags and maps it changes.
 */
#pragma once

// What the virtio-gpu renderer object reaches, faked for its tests: a frame buffer of byte
// arrays behind a VirtioGpuOpTable that records every call, an address-space control table that
// records released handles, and scripted host pipes behind a pipe operation table.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host-common/AddressSpaceService.h"
#include "host-common/TavoroPipe.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace nimbrel::testing {

// ---- Guest memory ----

// Guest memory and iovecs over it, cut at the given offsets.
struct GuestMemory {
    // Cuts must ascend and stay within size. A size of 10 with a cut at 4 gives iovecs of 4 and 6
    // bytes; without cuts there is one of 10. The iovecs hold raw addresses into bytes, so a
    // copied GuestMemory would still point at the original's storage.
    GuestMemory(size_t size, std::vector<size_t> cuts = {}) : bytes(size, 0) {
        size_t start = 0;
        cuts.push_back(size);
        for (size_t cut : cuts) {
            iovs.push_back({reinterpret_cast<uint64_t>(bytes.data() + start), cut - start});
            start = cut;
        }
    }
    int32_t count() const { return static_cast<int32_t>(iovs.size()); }
    // Overwrites the bytes in place: the iovecs keep pointing at them.
    void fill(const std::vector<uint8_t>& with) {
        // The input must be no longer than bytes, as the copy checks no bound; a shorter one
        // leaves the tail unchanged.
        std::copy(with.begin(), with.end(), bytes.begin());
    }
    std::vector<uint8_t> bytes;
    std::vector<VirtioGpuIovec> iovs;
};

// ---- The frame buffer ----

struct FakeVirtioGpuHost {
    struct ColorBuffer {
        uint32_t width, height, glFormat, frameworkFormat;
        std::vector<uint8_t> bytes;  // as the last update left them
    };
    // Operations hold it while they use the fields below. It is not recursive, and call() takes
    // it, so an operation records its call before locking for its own work.
    std::mutex lock;
    std::vector<std::string> calls;
    std::map<uint32_t, ColorBuffer> colorBuffers;
    std::map<uint32_t, std::vector<uint8_t>> buffers;
    std::vector<uint32_t> releasedHandles;
    bool refuseColorBuffers = false;
    // Reads leave the caller's memory untouched (a host that has nothing to give).
    bool readsWriteNothing = false;
    // Posts wait here until the test runs them, which lets it choose when and in what order they
    // complete. Run them with the lock released, because a callback that reaches another operation
    // locks it again.
    std::vector<std::function<void()>> pendingPosts;

    static FakeVirtioGpuHost& get() {
        static FakeVirtioGpuHost host;
        return host;
    }
    void call(const std::string& what) {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back(what);
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> l(lock);
        return std::exchange(calls, {});
    }
};

// Copies a colour buffer's last update into the caller's memory, unless reads write nothing.
inline void fakeReadInto(uint32_t handle, void* pixels, uint64_t size) {
    auto& h = FakeVirtioGpuHost::get();
    std::lock_guard<std::mutex> l(h.lock);
    if (h.readsWriteNothing) return;
    const auto& b = h.colorBuffers[handle].bytes;
    // Only what both sides have is copied: 16 stored bytes read into 64 leave the other 48 as the
    // caller had them.
    const uint64_t n = std::min<uint64_t>(size, b.size());
    if (n) std::memcpy(pixels, b.data(), n);  // a buffer never updated has no bytes
}

// Builds the table once, on first use, and returns the same address every time. Operations not
// assigned below stay null through the = {} initialiser.
inline const cindra::VirtioGpuOpTable* fakeVirtioGpuOps() {
    static const cindra::VirtioGpuOpTable ops = [] {
        cindra::VirtioGpuOpTable t = {};
        t.createBufferWithHandle = [](uint64_t size, uint32_t handle) -> uint32_t {
            auto& h = FakeVirtioGpuHost::get();
            h.call("createBuffer " + std::to_string(size) + " " + std::to_string(handle));
            std::lock_guard<std::mutex> l(h.lock);
            // Storage stops at 1 MiB, so a test can ask for a huge buffer without the memory being
            // allocated: a size of 4194304 is recorded as such but holds 1048576 zero bytes.
            h.buffers[handle].assign(std::min<uint64_t>(size, 1 << 20), 0);
            return handle;
        };
        t.createColorBufferWithHandle = [](uint32_t w, uint32_t h, uint32_t gl, uint32_t fw,
                                           uint32_t handle) -> uint32_t {
            auto& host = FakeVirtioGpuHost::get();
            char text[96];
            std::snprintf(text, sizeof text, "createColorBuffer %ux%u 0x%x %u %u", w, h, gl, fw,
                          handle);
            host.call(text);
            std::lock_guard<std::mutex> l(host.lock);
            if (host.refuseColorBuffers) return 0;
            host.colorBuffers[handle] = {w, h, gl, fw, {}};
            return handle;
        };
        t.openColorBuffer = [](uint32_t handle) {
            FakeVirtioGpuHost::get().call("openColorBuffer " + std::to_string(handle));
            return 0;
        };
        // Closing only leaves a record. The entry and its bytes stay in the map, so a test can
        // still look at them afterwards.
        t.closeBuffer = [](uint32_t handle) {
            FakeVirtioGpuHost::get().call("closeBuffer " + std::to_string(handle));
        };
        t.closeColorBuffer = [](uint32_t handle) {
            FakeVirtioGpuHost::get().call("closeColorBuffer " + std::to_string(handle));
        };
        t.setGuestOwnsColorBufferLifetime = [](bool owns) {
            FakeVirtioGpuHost::get().call(std::string("guestOwns ") + (owns ? "1" : "0"));
        };
        t.updateBuffer = [](uint32_t handle, uint64_t offset, uint64_t size, const void* bytes) {
            auto& h = FakeVirtioGpuHost::get();
            h.call("updateBuffer " + std::to_string(handle) + " " + std::to_string(offset) + " " +
                   std::to_string(size));
            std::lock_guard<std::mutex> l(h.lock);
            auto& b = h.buffers[handle];
            b.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
            return true;
        };
        t.readBuffer = [](uint32_t handle, uint64_t offset, uint64_t size, void* bytes) {
            auto& h = FakeVirtioGpuHost::get();
            h.call("readBuffer " + std::to_string(handle) + " " + std::to_string(offset) + " " +
                   std::to_string(size));
            std::lock_guard<std::mutex> l(h.lock);
            if (h.readsWriteNothing) return;
            const auto& b = h.buffers[handle];
            std::memcpy(bytes, b.data(), std::min<uint64_t>(size, b.size()));
        };
        t.updateColorBuffer = [](uint32_t handle, int x, int y, int w, int hgt, uint32_t format,
                                 uint32_t type, const void* pixels, uint64_t size) {
            auto& h = FakeVirtioGpuHost::get();
            char text[128];
            std::snprintf(text, sizeof text, "updateColorBuffer %u %d,%d %dx%d 0x%x 0x%x %llu",
                          handle, x, y, w, hgt, format, type,
                          static_cast<unsigned long long>(size));
            h.call(text);
            std::lock_guard<std::mutex> l(h.lock);
            // Using find rather than [] keeps an update of an unknown colour buffer from creating
            // it; such an update is recorded and answered with false.
            auto it = h.colorBuffers.find(handle);
            if (it == h.colorBuffers.end()) return false;
            it->second.bytes.assign(static_cast<const uint8_t*>(pixels),
                                    static_cast<const uint8_t*>(pixels) + size);
            return true;
        };
        t.readColorBuffer = [](uint32_t handle, int x, int y, int w, int hgt, uint32_t format,
                               uint32_t type, void* pixels, uint64_t size) {
            char text[128];
            std::snprintf(text, sizeof text, "readColorBuffer %u %d,%d %dx%d 0x%x 0x%x %llu",
                          handle, x, y, w, hgt, format, type,
                          static_cast<unsigned long long>(size));
            FakeVirtioGpuHost::get().call(text);
            fakeReadInto(handle, pixels, size);
        };
        t.readColorBufferYUV = [](uint32_t handle, int x, int y, int w, int hgt, void* pixels,
                                  uint32_t size) {
            char text[128];
            std::snprintf(text, sizeof text, "readColorBufferYUV %u %d,%d %dx%d %u", handle, x, y,
                          w, hgt, size);
            FakeVirtioGpuHost::get().call(text);
            fakeReadInto(handle, pixels, size);
        };
        t.asyncPostColorBuffer = [](uint32_t handle, uint32_t display,
                                    cindra::VirtioGpuPostCallback callback) {
            auto& h = FakeVirtioGpuHost::get();
            h.call("asyncPost " + std::to_string(handle) + " " + std::to_string(display));
            std::lock_guard<std::mutex> l(h.lock);
            // The callback is copied into the closure, since this call returns before it runs.
            // When run, it receives a future that is already ready, so waiting on it returns at
            // once.
            h.pendingPosts.push_back([callback] {
                std::promise<void> done;
                done.set_value();
                callback(done.get_future().share());
            });
        };
        return t;
    }();
    return &ops;
}

inline const address_space_device_control_ops* fakeAddressSpaceOps() {
    static const address_space_device_control_ops ops = [] {
        address_space_device_control_ops t = {};
        t.addressSpaceReleaseHandle = [](uint32_t handle) {
            auto& h = FakeVirtioGpuHost::get();
            std::lock_guard<std::mutex> l(h.lock);
            // Handles are kept in release order with repeats, so a handle released twice shows up
            // as two entries.
            h.releasedHandles.push_back(handle);
        };
        return t;
    }();
    return &ops;
}

inline void fakeReadPixels(void*, uint32_t bytes, uint32_t display) {
    FakeVirtioGpuHost::get().call("readPixels " + std::to_string(bytes) + " " +
                                  std::to_string(display));
}

// ---- Host pipes ----

// A pipe whose answers the test scripts. Receive hands out the queued replies (a reply of
// bytes, or a bare result code) and -2 once they run out; send records the bytes and may replace
// the pipe once. Every call after the pipe was closed is counted.
class ScriptedPipe final : public tavoro::TavoroPipe {
public:
    struct Reply {
        int result;  // > 0: deliver `bytes` (result is their count)
        std::string bytes;
    };

    // The context id travels as the base's pointer argument; it is a number in disguise and must
    // not be dereferenced.
    explicit ScriptedPipe(uint32_t ctxId)
        : TavoroPipe(reinterpret_cast<void*>(uintptr_t{ctxId}), nullptr, {}, 1) {}

    void handleGuestClose(int32_t) override { closed = true; }
    uint32_t handleGuestPoll() override { return 0; }
    int handleGuestRecv(tavoro::TavoroPipeBuffer* buffers, int count) override {
        // Tested on entry only: a receive that was already blocked when the pipe closed does not
        // count as a call after close.
        if (closed) ++callsAfterClose;
        ++recvCalls;
        std::unique_lock<std::mutex> l(lock);
        if (blockRecv) {
            // inRecv goes up under the lock and is announced to waitInRecv, then the wait lets the
            // lock go, so release() and other calls can get in. Closing the pipe does not end this
            // wait; release() does.
            inRecv = true;
            changed.notify_all();
            changed.wait(l, [&] { return !blockRecv; });
            inRecv = false;
        }
        if (replies.empty() || count < 1) return tavoro::kPipeErrorAgain;
        Reply reply = replies.front();
        if (reply.result <= 0) {
            replies.pop_front();
            return reply.result;
        }
        // Only the first buffer is filled. With "hello" queued and a 2-byte buffer, this call
        // returns 2 with "he" and leaves "llo" at the front with result 3; the next call continues
        // there.
        const size_t n = std::min<size_t>(reply.bytes.size(), buffers[0].size);
        std::memcpy(buffers[0].data, reply.bytes.data(), n);
        if (n < reply.bytes.size()) {
            replies.front().bytes.erase(0, n);
            replies.front().result = static_cast<int>(replies.front().bytes.size());
        } else {
            replies.pop_front();
        }
        return static_cast<int>(n);
    }
    int handleGuestSend(const tavoro::TavoroPipeBuffer* buffers, int count,
                        tavoro::TavoroPipe** slot) override {
        if (closed) ++callsAfterClose;
        ++sendCalls;
        std::lock_guard<std::mutex> l(lock);
        // A refused send takes none of the bytes, so a caller that retries does not leave
        // duplicates in sent. sendCalls still counts it.
        if (sendAgainFor > 0) {
            --sendAgainFor;
            return tavoro::kPipeErrorAgain;
        }
        int total = 0;
        for (int i = 0; i < count; ++i) {
            sent.append(reinterpret_cast<const char*>(buffers[i].data), buffers[i].size);
            total += static_cast<int>(buffers[i].size);
        }
        if (replaceWith) {
            // Takes the bytes and hands the connection over, as a connector does.
            *slot = std::exchange(replaceWith, nullptr);
        }
        return total;
    }
    void handleGuestWakeRequest(uint32_t) override {}

    void release() {
        std::lock_guard<std::mutex> l(lock);
        blockRecv = false;
        changed.notify_all();
    }
    bool waitInRecv() {
        std::unique_lock<std::mutex> l(lock);
        // True tells the test that a receive is parked, so it can go on, for instance to close the
        // pipe under it. blockRecv must be set before the receive starts; false means none arrived
        // within 10 seconds.
        return changed.wait_for(l, std::chrono::seconds(10), [&] { return inRecv; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Reply> replies;
    std::string sent;
    int sendAgainFor = 0;
    bool blockRecv = false;
    bool inRecv = false;
    ScriptedPipe* replaceWith = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<int> recvCalls{0};
    std::atomic<int> sendCalls{0};
    std::atomic<int> callsAfterClose{0};
};

// The pipes the scripted table opened, by context id, and the ones it closed. It owns every
// scripted pipe, so that tests can inspect closed ones until the process ends.
struct ScriptedPipes {
    std::mutex lock;
    // Holding unique_ptrs keeps each pipe's address stable while the vector grows; the raw
    // pointers in the other two containers rely on it.
    std::vector<std::unique_ptr<ScriptedPipe>> owned;
    std::map<uint32_t, ScriptedPipe*> opened;
    std::vector<ScriptedPipe*> closedPipes;
    bool refuseOpen = false;

    // A pipe of the context that no table opened (one a pipe replaces itself with).
    ScriptedPipe* make(uint32_t ctxId) {
        std::lock_guard<std::mutex> l(lock);
        return makeLocked(ctxId);
    }
    // The caller must hold lock: guestOpenWithFlags already does, and locking the same std::mutex
    // twice on one thread is undefined.
    ScriptedPipe* makeLocked(uint32_t ctxId) {
        owned.push_back(std::make_unique<ScriptedPipe>(ctxId));
        return owned.back().get();
    }

    static ScriptedPipes& get() {
        static ScriptedPipes pipes;
        return pipes;
    }
    ScriptedPipe* of(uint32_t ctxId) {
        std::lock_guard<std::mutex> l(lock);
        // Gives the latest pipe opened for the context, even after it closed, or null. The count
        // test avoids inserting a null entry for an unknown id.
        return opened.count(ctxId) ? opened[ctxId] : nullptr;
    }
};

// The fixed table with opening and closing replaced by scripted pipes.
inline const cindra::VirtioGpuPipeOps* scriptedPipeOps() {
    static const cindra::VirtioGpuPipeOps ops = [] {
        cindra::VirtioGpuPipeOps t = *cindra::virtioGpuPipeOps();
        t.guestOpenWithFlags = [](void* hwPipe, uint32_t) -> cindra::VirtioGpuHostPipe* {
            auto& pipes = ScriptedPipes::get();
            std::lock_guard<std::mutex> l(pipes.lock);
            if (pipes.refuseOpen) return nullptr;
            const auto ctxId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwPipe));
            ScriptedPipe* pipe = pipes.makeLocked(ctxId);
            pipes.opened[ctxId] = pipe;
            return pipe;
        };
        t.guestClose = [](cindra::VirtioGpuHostPipe* pipe, int32_t reason) {
            // The pipe hears of the close before the table lock is taken. The cast below holds for
            // pipes opened by this table and those from make, so no other kind may be closed
            // through it.
            pipe->handleGuestClose(reason);
            auto& pipes = ScriptedPipes::get();
            std::lock_guard<std::mutex> l(pipes.lock);
            pipes.closedPipes.push_back(static_cast<ScriptedPipe*>(pipe));
        };
        return t;
    }();
    return &ops;
}

}  // namespace nimbrel::testing
