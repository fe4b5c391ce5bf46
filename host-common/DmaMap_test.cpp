#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/DmaMap.h"
#include "host-common/TavoroPipe.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/TestPipeMonitor.h"

namespace {

using nimbrel::testing::FakeAddressSpaceMonitor;
using nimbrel::testing::TestHwPipe;
using nimbrel::testing::TestPipeMonitor;
using tavoro::DmaMap;
using tavoro::base::MemStream;

// Maps buffers through the monitor's guest memory and counts what it is asked.
class TestDmaMap : public DmaMap {
public:
    explicit TestDmaMap(FakeAddressSpaceMonitor& monitor) : mMonitor(monitor) {}
    int maps = 0;
    int unmaps = 0;
    bool refuse = false;

protected:
    void mapBufferLocked(Buffer& buffer) override {
        if (!refuse) DmaMap::mapBufferLocked(buffer);
    }
    void* mapGuestMemory(uint64_t guestAddress, uint64_t) override {
        ++maps;
        return mMonitor.hostPointerFor(guestAddress);
    }
    void unmapHostMemory(void*, uint64_t) override { ++unmaps; }

private:
    FakeAddressSpaceMonitor& mMonitor;
};

// A pipe the id lookup can find.
class IdPipe : public tavoro::TavoroPipe {
public:
    explicit IdPipe(void* hwPipe) : TavoroPipe(hwPipe, nullptr) {}
    void handleGuestClose(int32_t) override {}
    uint32_t handleGuestPoll() override { return 0; }
    int handleGuestRecv(tavoro::TavoroPipeBuffer*, int) override { return 0; }
    int handleGuestSend(const tavoro::TavoroPipeBuffer*, int, tavoro::TavoroPipe**) override {
        return 0;
    }
    void handleGuestWakeRequest(uint32_t) override {}
};

std::map<uint32_t, IdPipe*>& pipesById() {
    static auto* pipes = new std::map<uint32_t, IdPipe*>;
    return *pipes;
}

class DmaMapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tavoro::registerPipeIdLookup(
            [](uint32_t id) -> tavoro::TavoroPipe* {
                auto it = pipesById().find(id);
                return it == pipesById().end() ? nullptr : it->second;
            },
            "dma-test");
    }
    void SetUp() override {
        ram = static_cast<char*>(monitor.addGuestRam(0x100000, 0x10000));
        previous = DmaMap::set(&map);
    }
    void TearDown() override {
        DmaMap::set(previous);
        pipesById().clear();
    }

    FakeAddressSpaceMonitor monitor;
    TestDmaMap map{monitor};
    DmaMap* previous = nullptr;
    char* ram = nullptr;
    const tavoro::DmaMapOps* ops = tavoro::dmaMapOps();
};

TEST_F(DmaMapTest, BuffersMapOnAddAndAgainAfterTheMappingsAreDropped) {
    ops->dmaAddBuffer(nullptr, 0x101000, 4096);
    EXPECT_EQ(map.maps, 1);
    EXPECT_EQ(ops->dmaGetHostAddr(0x101000), ram + 0x1000);
    EXPECT_EQ(map.maps, 1);
    ops->dmaInvalidateHostMappings();
    EXPECT_EQ(map.unmaps, 1);
    EXPECT_EQ(ops->dmaGetHostAddr(0x101000), ram + 0x1000);
    EXPECT_EQ(map.maps, 2);
    ops->dmaAddBuffer(nullptr, 0x101000, 8192);  // replaces, and unmaps the old mapping
    EXPECT_EQ(map.unmaps, 2);
    ops->dmaRemoveBuffer(0x101000);
    EXPECT_EQ(map.unmaps, 3);
    ops->dmaResetHostMappings();
}

TEST_F(DmaMapTest, UnknownAddressesAndUnmappableBuffersAnswerNull) {
    testing::internal::CaptureStderr();
    ops->dmaRemoveBuffer(0x2000);
    EXPECT_EQ(ops->dmaGetHostAddr(0x3000), nullptr);
    map.refuse = true;
    ops->dmaAddBuffer(nullptr, 0x104000, 4096);
    EXPECT_EQ(ops->dmaGetHostAddr(0x104000), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("DmaMap: ERROR: removeBuffer: guest addr 0x2000 not alloced!"),
              std::string::npos);
    EXPECT_NE(log.find("DmaMap: ERROR: getHostAddr: guest paddr 0x3000 not alloced!"),
              std::string::npos);
    EXPECT_NE(log.find("could not be mapped"), std::string::npos);
}

TEST_F(DmaMapTest, TheDevicesMappingsComeFirstAndNoMapMeansNoAnswer) {
    std::vector<char> host(4096);
    ASSERT_EQ(addressSpaceDeviceOps()->addressSpaceMapMemory(0x7000, host.data(), 4096), 1);
    ops->dmaAddBuffer(nullptr, 0x7000, 4096);
    const int maps = map.maps;
    EXPECT_EQ(ops->dmaGetHostAddr(0x7000), host.data());
    EXPECT_EQ(map.maps, maps);

    DmaMap::set(nullptr);
    EXPECT_EQ(ops->dmaGetHostAddr(0x7010), host.data() + 0x10);
    EXPECT_EQ(ops->dmaGetHostAddr(0x101000), nullptr);
    ops->dmaUnlock(0x7000);
    ops->dmaAddBuffer(nullptr, 0x9000, 1);
    MemStream stream;
    EXPECT_FALSE(ops->dmaLoad(&stream));
}

TEST_F(DmaMapTest, UnlockWakesTheBuffersPipe) {
    TestPipeMonitor pipes;
    TestHwPipe* hwPipe = pipes.newHwPipe();
    ops->dmaAddBuffer(hwPipe, 0x100000, 4096);
    ops->dmaUnlock(0x100800);  // not a buffer's address
    ops->dmaUnlock(0x100000);
    ASSERT_TRUE(hwPipe->waitForEvents(1));
    EXPECT_EQ(hwPipe->wakes(), std::vector<uint32_t>{8});
    ops->dmaResetHostMappings();
}

TEST_F(DmaMapTest, SnapshotKeepsBuffersAndPipesByIdButNoHostAddresses) {
    TestPipeMonitor pipes;
    TestHwPipe* first = pipes.newHwPipe();
    TestHwPipe* second = pipes.newHwPipe();
    IdPipe firstPipe(first), secondPipe(second);
    ops->dmaAddBuffer(first, 0x100000, 4096);
    ops->dmaAddBuffer(second, 0x102000, 100);
    MemStream saved;
    ops->dmaSave(&saved);
    ops->dmaResetHostMappings();

    pipesById()[first->id] = &firstPipe;  // the second pipe did not come back
    const int maps = map.maps;
    ASSERT_TRUE(ops->dmaLoad(&saved));
    EXPECT_EQ(map.pipeForAddress(0x100000), first);
    EXPECT_EQ(map.pipeForAddress(0x102000), nullptr);
    EXPECT_EQ(map.maps, maps);  // nothing mapped until asked
    EXPECT_EQ(ops->dmaGetHostAddr(0x102000), ram + 0x2000);
    EXPECT_EQ(map.maps, maps + 1);

    // A record count of 0 (or below) loads an empty map; a cut record fails and empties it.
    for (uint32_t count : {0u, 0x80000000u}) {
        MemStream empty;
        empty.writeBe32(count);
        ASSERT_TRUE(ops->dmaLoad(&empty));
        EXPECT_EQ(map.pipeForAddress(0x100000), nullptr);
    }
    MemStream cut;
    cut.writeBe32(2);
    cut.writeBe64(0x100000);
    cut.writeBe32(first->id);
    cut.writeBe64(0x100000);
    cut.writeBe64(4096);
    cut.writeBe64(0x200000);
    EXPECT_FALSE(ops->dmaLoad(&cut));
    EXPECT_EQ(map.pipeForAddress(0x100000), nullptr);
}

}  // namespace
