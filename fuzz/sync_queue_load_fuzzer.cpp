// ZandleSyncCommandQueue::load over a saved section made of the input (after one byte saying
// whether the loading thread holds the VM lock). A load either fails, leaving nothing pending
// and nothing delivered, or takes exactly the stored entries: delivered at once and in order
// under the VM lock, else left pending, and saved again (by the queue, for pending ones) byte for
// byte as they were read.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzSupport.h"
#include "stream-servers/ZandleSyncCommandQueue.h"
#include "tests/support/TestVmLock.h"

namespace {

using tavoro::ZandleSyncCommandQueue;
using tavoro::ZandleSyncWakeInfo;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sync_queue_load_fuzzer: %s\n", what);
    std::abort();
}

nimbrel::testing::TestVmLock& vmLock() {
    static auto* const sLock = new nimbrel::testing::TestVmLock();
    return *sLock;
}

std::vector<ZandleSyncWakeInfo>& delivered() {
    static auto* const sDelivered = new std::vector<ZandleSyncWakeInfo>();
    return *sDelivered;
}

void writeBe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const bool sInit = [] {
        ZandleSyncCommandQueue::initThreading(&vmLock());  // the timer never fires
        ZandleSyncCommandQueue::setDeviceCallback(
            [](uint32_t code, uint64_t handle, uint32_t timeArg, uint64_t host) {
                delivered().push_back({handle, host, code, timeArg});
            });
        return true;
    }();
    (void)sInit;
    const bool held = data[0] & 1;
    delivered().clear();
    ZandleSyncCommandQueue::queueWakeCommand(4, 1, 0, 0);  // replaced by any load

    tavoro::base::MemStream saved = nimbrel::fuzz::memStreamOf(data + 1, size - 1);
    bool loaded;
    if (held) vmLock().lock();
    loaded = ZandleSyncCommandQueue::load(&saved);
    if (held) vmLock().unlock();
    const size_t consumed = size - 1 - saved.unreadBytes();

    auto pending = ZandleSyncCommandQueue::get().withPendingLocked(
        [](std::vector<ZandleSyncWakeInfo>& list) { return list; });
    if (!loaded) {
        if (!pending.empty() || !delivered().empty()) fail("a failed load left entries behind");
        return 0;
    }
    const std::vector<ZandleSyncWakeInfo>& taken = held ? delivered() : pending;
    if ((held && !pending.empty()) || (!held && !delivered().empty())) {
        fail("entries went the wrong way for the VM lock");
    }
    if (consumed != 4 + ZandleSyncCommandQueue::kSavedEntryBytes * taken.size()) {
        fail("the load took another number of entries than it read");
    }
    // Pending entries are saved by the queue itself; delivered ones are written out here.
    std::vector<uint8_t> again;
    if (!held) {
        tavoro::base::MemStream resaved;
        ZandleSyncCommandQueue::save(&resaved);
        again.resize(resaved.bufferedBytes());
        resaved.read(again.data(), again.size());
    } else {
        writeBe(again, taken.size(), 4);
        for (const ZandleSyncWakeInfo& info : taken) {
            writeBe(again, info.handle, 8);
            writeBe(again, info.hostCmdHandle, 8);
            writeBe(again, info.code, 4);
            writeBe(again, info.timeArg, 4);
        }
    }
    if (again.size() != consumed || std::memcmp(again.data(), data + 1, consumed) != 0) {
        fail("the entries differ from the bytes they were read from");
    }
    ZandleSyncCommandQueue::get().withPendingLocked(
        [](std::vector<ZandleSyncWakeInfo>& list) { list.clear(); });
    return 0;
}
