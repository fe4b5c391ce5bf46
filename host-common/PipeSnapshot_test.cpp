#include "host-common/PipeSnapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/RecordingPipeService.h"
#include "tests/support/TestPipeMonitor.h"

namespace {

using nimbrel::testing::PipeServiceLog;
using nimbrel::testing::RecordingPipe;
using nimbrel::testing::RecordingPipeService;
using nimbrel::testing::TestHwPipe;
using nimbrel::testing::TestPipeMonitor;
using tavoro::ConnectorPipe;
using tavoro::TavoroPipe;
using tavoro::base::MemStream;
using Bytes = std::vector<char>;

Bytes bytesOf(MemStream& stream) {
    Bytes bytes(static_cast<size_t>(stream.unreadBytes()));
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

MemStream streamOf(const Bytes& bytes) { return MemStream(MemStream::Buffer(bytes)); }

Bytes be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        for (char c : part) all.push_back(c);
    }
    return all;
}

Bytes str(const std::string& text) {
    Bytes bytes = be32(uint32_t(text.size()));
    for (char c : text) bytes.push_back(c);
    return bytes;
}

class PipeSnapshotTest : public ::testing::Test {
protected:
    ~PipeSnapshotTest() override { tavoro::resetPipeServices(); }

    RecordingPipeService* add(const char* name, bool loadable = true, std::string state = {}) {
        auto* service = new RecordingPipeService(name, &log, loadable, std::move(state));
        tavoro::registerPipeService(service);
        return service;
    }
    // The service-list calls of one kind, as "service=stream" ("service=null" for no stream).
    std::vector<std::string> calls(const std::string& what) {
        std::vector<std::string> out;
        for (const auto& call : log.listCalls) {
            if (call.what == what) {
                out.push_back(call.service + "=" + (call.stream ? *call.stream : "null"));
            }
        }
        return out;
    }
    // Saves `pipe` as one record.
    static Bytes record(TavoroPipe* pipe) {
        MemStream out;
        tavoro::savePipeForGuest(pipe, &out);
        return bytesOf(out);
    }
    TavoroPipe* load(const Bytes& bytes, void* hw, char* forceClose) {
        MemStream in = streamOf(bytes);
        return tavoro::loadPipeForGuest(&in, hw, forceClose);
    }

    PipeServiceLog log;
    TestPipeMonitor monitor;
};

TEST_F(PipeSnapshotTest, ServiceListMatchesInAnyOrderAndUnlistedServicesGetNull) {
    add("alpha", true, "A");
    add("beta", true, "B");
    add("plain", false, "never saved");
    MemStream saved;
    tavoro::pipeServicesPreSave(&saved);
    EXPECT_EQ(bytesOf(saved), cat({{0, 3}, str("alpha"), str("A"), str("beta"), str("B"),
                                   str("plain"), str("")}));

    // The same services, listed the other way round, one of them missing, one unknown.
    const Bytes list = cat({{0, 4}, str("plain"), str(""), str("beta"), str("b-state"),
                            str("gone"), str("x"), str("monitor-ctrl"), str("y")});
    MemStream in = streamOf(list);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(tavoro::pipeServicesPreLoad(&in));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR:forEachServiceFromStream: Could not load pipe gone, service does not "
                   "exist\n\n");
    EXPECT_EQ(calls("preLoad"), (std::vector<std::string>{"beta=b-state", "alpha=null"}));
    EXPECT_TRUE(tavoro::pipeWaker().deferredMode());

    MemStream post = streamOf(cat({{0, 1}, str("alpha"), str("post")}));
    EXPECT_TRUE(tavoro::pipeServicesPostLoad(&post));
    EXPECT_EQ(calls("postLoad"), (std::vector<std::string>{"alpha=post", "beta=null"}));
}

TEST_F(PipeSnapshotTest, ConnectingPipeRoundTripsItsPartialString) {
    add("opengles");
    TestHwPipe* hw = monitor.newHwPipe();
    TavoroPipe* pipe = tavoro::openPipeFromGuest(hw);
    std::string part = "pipe:open";
    tavoro::TavoroPipeBuffer buffer{reinterpret_cast<uint8_t*>(part.data()), part.size()};
    ASSERT_EQ(pipe->handleGuestSend(&buffer, 1, &pipe), 9);
    const Bytes saved = record(pipe);
    EXPECT_EQ(saved, cat({{0}, be32(1 + 4 + 4 + 9 + 4), {1}, str(""), str(part), be32(0)}));
    tavoro::closePipeFromGuest(pipe, 0);

    char forceClose = 7;
    TavoroPipe* loaded = load(saved, hw, &forceClose);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(forceClose, 0);
    auto* connector = dynamic_cast<ConnectorPipe*>(loaded);
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(std::string(connector->nameBuffer(), size_t(connector->received())), part);
    std::string rest("gles\0", 5);
    buffer = {reinterpret_cast<uint8_t*>(rest.data()), rest.size()};
    EXPECT_EQ(loaded->handleGuestSend(&buffer, 1, &loaded), 5);
    EXPECT_EQ(loaded->service()->name(), "opengles");
    tavoro::closePipeFromGuest(loaded, 0);

    // A connector cannot hold more than 128 bytes.
    const Bytes tooLong = cat({{0}, be32(1 + 4 + 4 + 129 + 4), {1}, str(""),
                               str(std::string(129, 'p')), be32(0)});
    forceClose = 0;
    EXPECT_EQ(load(tooLong, hw, &forceClose), nullptr);
    EXPECT_EQ(forceClose, 1);
}

TEST_F(PipeSnapshotTest, PendingWakeFlagsSaveCombinedAndAreQueuedAgain) {
    RecordingPipeService* service = add("svc");
    TestHwPipe* hw = monitor.newHwPipe();
    TestHwPipe* other = monitor.newHwPipe();
    TavoroPipe* pipe = service->create(hw, "", 0);
    Bytes saved;
    {
        // Held so that the wakes stay pending.
        nimbrel::testing::VmLockScope held(monitor.vmLock);
        std::thread([&] {
            pipe->signalWake(2);
            tavoro::queueHostWake(other, 2);
            pipe->signalWake(4);
        }).join();
        saved = record(pipe);
        MemStream list;
        tavoro::pipeServicesPreSave(&list);
        tavoro::pipeServicesPreLoad(&list);  // drops every pending wake
    }
    EXPECT_EQ(saved, cat({{1}, str("svc"), be32(1 + 4 + 4 + 12 + 4), {1}, str(""),
                          str("state of svc"), be32(6)}));
    tavoro::closePipeFromGuest(pipe, 0);
    EXPECT_TRUE(hw->events().empty());
    EXPECT_TRUE(other->events().empty());

    char forceClose = 1;
    {
        nimbrel::testing::VmLockScope held(monitor.vmLock);
        pipe = load(saved, hw, &forceClose);
        ASSERT_NE(pipe, nullptr);
        EXPECT_TRUE(hw->events().empty());  // deferred, even under the VM lock
    }
    EXPECT_EQ(forceClose, 0);
    ASSERT_TRUE(hw->waitForEvents(1));
    EXPECT_EQ(hw->wakes(), std::vector<uint32_t>{6});
    ASSERT_EQ(log.created.size(), 2u);
    EXPECT_EQ(log.created[1].args, std::optional<std::string>(""));  // empty, not null
    EXPECT_EQ(log.created[1].state, "state of svc");
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(PipeSnapshotTest, OldLayoutHandsBackItsExtraFields) {
    add("svc");
    const Bytes blob = cat({{0, 0, 0, 1, 0, 0, 0, 2}, {3, 4}, {1}, str("a"), str("s"), be32(0)});
    MemStream in = streamOf(cat({{1}, str("svc"), be32(uint32_t(blob.size())), blob}));
    uint64_t value = 0;
    unsigned char b1 = 0, b2 = 0;
    char forceClose = 1;
    TavoroPipe* pipe = tavoro::loadPipeForGuestOldLayout(&in, monitor.newHwPipe(), &value, &b1,
                                                         &b2, &forceClose);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(value, 0x100000002u);
    EXPECT_EQ(b1, 3);
    EXPECT_EQ(b2, 4);
    EXPECT_EQ(forceClose, 0);
    EXPECT_EQ(log.created[0].args, std::optional<std::string>("a"));
    EXPECT_EQ(log.created[0].state, "s");
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(PipeSnapshotTest, RecordsWithoutALoadableServiceGiveNoPipe) {
    add("plain", false);
    add("svc");
    char forceClose = 0;
    const Bytes unknown = cat({{1}, str("nosuch"), str(std::string(9, 'x'))});
    EXPECT_EQ(load(unknown, monitor.newHwPipe(), &forceClose), nullptr);
    EXPECT_EQ(forceClose, 0);  // left alone
    const Bytes plain = cat({{1}, str("plain"), be32(9), {1}, str(""), be32(0)});
    EXPECT_EQ(load(plain, monitor.newHwPipe(), &forceClose), nullptr);
    EXPECT_EQ(forceClose, 1);
}

// Every cut of a good record, and lengths that claim far more than the stream holds, fail the
// load cleanly without allocating for what never arrived.
TEST_F(PipeSnapshotTest, CorruptRecordsFailCleanly) {
    add("svc");
    TestHwPipe* hw = monitor.newHwPipe();
    const Bytes good = cat({{1}, str("svc"), be32(1 + 4 + 1 + 4 + 2 + 4), {1}, str("a"),
                            str("st"), be32(0)});
    for (size_t cut = 0; cut < good.size(); ++cut) {
        SCOPED_TRACE(cut);
        char forceClose = 0;
        EXPECT_EQ(load(Bytes(good.begin(), good.begin() + long(cut)), hw, &forceClose), nullptr);
        EXPECT_EQ(forceClose, 1);
    }
    const Bytes huge = be32(0xfffffff0u);
    const std::vector<Bytes> lies = {
        cat({{1}, huge, Bytes(64, 's')}),                               // service name
        cat({{1}, str("svc"), huge, Bytes(64, 0)}),                     // blob
        cat({{1}, str("svc"), be32(13), {1}, huge, Bytes(8, 0)}),       // args
        cat({{0}, be32(13), {1}, str(""), huge, Bytes(4, 0)}),          // connector count
    };
    for (const Bytes& lie : lies) {
        nimbrel::testing::PeakHeapScope heap;
        char forceClose = 0;
        EXPECT_EQ(load(lie, hw, &forceClose), nullptr);
        EXPECT_EQ(forceClose, 1);
        EXPECT_LT(heap.peakAboveStart(), 4 << 20);
    }
    EXPECT_TRUE(log.created.empty());
}

TEST_F(PipeSnapshotTest, CorruptServiceListFailsAndStillCallsEveryService) {
    add("alpha");
    add("beta");
    const std::vector<Bytes> lists = {
        {},                                                // no count
        {char(0xff), char(0xff)},                          // a count with no entries
        cat({{0, 2}, str("alpha"), str("a"), be32(0x7ffffff0u), Bytes(16, 'b')}),
        cat({{0, 1}, str("alpha"), be32(0xfffffff0u), Bytes(16, 0)}),
    };
    for (const Bytes& list : lists) {
        log.listCalls.clear();
        nimbrel::testing::PeakHeapScope heap;
        MemStream in = streamOf(list);
        EXPECT_FALSE(tavoro::pipeServicesPreLoad(&in));
        EXPECT_LT(heap.peakAboveStart(), 4 << 20);
        // Every loadable service hears of the load once.
        EXPECT_EQ(log.listCalls.size(), 2u);
    }
}

}  // namespace
