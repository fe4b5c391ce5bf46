/*
 * Checks the pipe framework from both ends: guest calls that carry a connect string to a service,
 * and host notifications that reach a hardware pipe through the waker. A pipe opens as a
 * connector, and the send that completes the string swaps the caller's pointer for the service's
 * pipe, so the tests pass the slot along and close whatever it holds at the end. The monitor
 * supplies the VM lock, the timer and hardware pipes that record events. The last two tests cover
 * misuse that ends the process.
 */
#include "host-common/TavoroPipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/AllocationCounter.h"
#include "tests/support/RecordingPipeService.h"
#include "tests/support/TestPipeMonitor.h"

namespace {

using nimbrel::testing::PipeServiceLog;
using nimbrel::testing::RecordingPipeService;
using nimbrel::testing::TestHwPipe;
using nimbrel::testing::TestPipeMonitor;
using nimbrel::testing::VmLockScope;
using tavoro::ConnectorPipe;
using tavoro::TavoroPipe;
using tavoro::TavoroPipeBuffer;

// One guest send of several buffers.
int send(TavoroPipe** slot, std::vector<std::string> pieces) {
    std::vector<TavoroPipeBuffer> buffers;
    for (std::string& piece : pieces) {
        buffers.push_back({reinterpret_cast<uint8_t*>(piece.data()), piece.size()});
    }
    // The slot goes along with the pipe it holds, because the send that completes the connect
    // string may store another pipe there.
    return (*slot)->handleGuestSend(buffers.data(), static_cast<int>(buffers.size()), slot);
}

// Registration order matters to the tests: services[0] is "opengles", and the four names get
// indexes 0 to 3. The service list owns the services; the vector only borrows them.
class PipeFrameworkTest : public ::testing::Test {
protected:
    PipeFrameworkTest() {
        for (const char* name : {"opengles", "refcount", "svcd:echo", "svcd"}) {
            services.push_back(new RecordingPipeService(name, &log));
            tavoro::registerPipeService(services.back());
        }
    }
    // The body runs before the members are destroyed, so the log and the monitor still exist while
    // the service list is emptied.
    ~PipeFrameworkTest() override { tavoro::resetPipeServices(); }

    PipeServiceLog log;
    std::vector<RecordingPipeService*> services;
    TestPipeMonitor monitor;
};

// One connection attempt: results[i] is what sends[i] must return, a count of consumed bytes or a
// negative error.
struct ConnectCase {
    const char* label;
    std::vector<std::vector<std::string>> sends;  // each send: its buffers
    std::vector<int> results;
    const char* service;  // null: the connector stays
    // For a case that connects, no value means no ':' followed the service name, while an empty
    // string means a ':' with nothing after it.
    std::optional<std::string> args;
};

TEST_F(PipeFrameworkTest, ConnectStrings) {
    using namespace std::string_literals;
    const std::string noNul(128, 'p');
    // The s literals keep the written NUL inside the string, where it ends the connect string. In
    // the first case 6 + 5 + 3 = 14 bytes make "pipe:opengles" and its NUL, so what follows in the
    // third send is not counted. In the 128-byte case 100 + 28 fills the connector's buffer
    // without a NUL, and that send and the next both return -4.
    const ConnectCase cases[] = {
        {"split over sends and buffers",
         {{"pi", "pe:o"}, {"pengl"}, {"es\0trailing"s, "next buffer"}},
         {6, 5, 3},
         "opengles",
         std::nullopt},
        {"trailing colon", {{"pipe:opengles:\0"s}}, {15}, "opengles", ""},
        {"args holding colons", {{"pipe:refcount:a:b:c\0"s}}, {20}, "refcount", "a:b:c"},
        {"service directory with args", {{"pipe:svcd:echo:x:y\0"s}}, {19}, "svcd:echo", "x:y"},
        {"service directory without args", {{"pipe:svcd:echo\0"s}}, {15}, "svcd:echo", std::nullopt},
        {"service directory fallback", {{"pipe:svcd:gone:z\0"s}}, {17}, "svcd", "gone:z"},
        {"unknown service", {{"pipe:nosuch\0"s}}, {-1}, nullptr, std::nullopt},
        {"no pipe prefix", {{"tube:opengles\0"s}}, {-1}, nullptr, std::nullopt},
        {"128 bytes without NUL", {{noNul.substr(0, 100)}, {noNul.substr(100)}, {"x"}},
         {100, -4, -4}, nullptr, std::nullopt},
        {"no buffers", {{}}, {0}, nullptr, std::nullopt},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.label);
        log.created.clear();
        TestHwPipe* hw = monitor.newHwPipe();
        TavoroPipe* pipe = tavoro::openPipeFromGuest(hw);
        TavoroPipe* const connector = pipe;
        std::vector<int> results;
        for (const auto& pieces : c.sends) results.push_back(send(&pipe, pieces));
        EXPECT_EQ(results, c.results);
        if (c.service) {
            ASSERT_EQ(log.created.size(), 1u);
            EXPECT_EQ(log.created[0].service, c.service);
            EXPECT_EQ(log.created[0].args, c.args);
            EXPECT_NE(pipe, connector);
            EXPECT_EQ(pipe->service()->name(), c.service);
        } else {
            EXPECT_TRUE(log.created.empty());
            EXPECT_EQ(pipe, connector);
            EXPECT_EQ(pipe->service(), &tavoro::connectorService());
        }
        tavoro::closePipeFromGuest(pipe, 0);
    }
}

TEST_F(PipeFrameworkTest, ConnectorPassesItsOpenFlagsAndKeepsItselfWhenCreateFails) {
    using namespace std::string_literals;
    TavoroPipe* pipe = tavoro::openPipeFromGuestWithFlags(reinterpret_cast<void*>(7), 1);
    EXPECT_EQ(pipe->handleGuestPoll(), tavoro::kPipePollOut);
    EXPECT_EQ(pipe->handleGuestRecv(nullptr, 0), tavoro::kPipeErrorIo);
    services[0]->failCreate = true;
    TavoroPipe* const connector = pipe;
    // A failed create leaves the connector in the slot, so the caller still has a pipe to close.
    EXPECT_EQ(send(&pipe, {"pipe:opengles\0"s}), -1);
    EXPECT_EQ(pipe, connector);
    tavoro::closePipeFromGuest(pipe, 0);

    services[0]->failCreate = false;
    pipe = tavoro::openPipeFromGuestWithFlags(reinterpret_cast<void*>(7), 1);
    EXPECT_EQ(send(&pipe, {"pipe:opengles\0"s}), 14);
    ASSERT_EQ(log.created.size(), 1u);
    EXPECT_EQ(log.created[0].openFlags, 1);
    EXPECT_EQ(pipe->openFlags(), 1);
    // A pipe with open flags never notifies: its hardware pipe is a context id, not a pointer.
    pipe->signalWake(tavoro::kPipeWakeRead);
    pipe->closeFromHost();
    pipe->abortPendingOperation();
    tavoro::closePipeFromGuest(pipe, 0);
    tavoro::closePipeFromGuest(nullptr, 0);
}

// A guest can open and close pipes without ever connecting; each close frees its connector.
TEST_F(PipeFrameworkTest, ClosingAConnectorFreesIt) {
    TestHwPipe* hw = monitor.newHwPipe();
    const int64_t before = nimbrel::testing::AllocationCounter::current();
    for (int i = 0; i < 1000; ++i) {
        TavoroPipe* pipe = tavoro::openPipeFromGuest(hw);
        // Eight bytes without a NUL leave the string unfinished, so the slot still holds the
        // connector.
        EXPECT_EQ(send(&pipe, {"pipe:ope"}), 8);
        tavoro::closePipeFromGuest(pipe, 0);
    }
    // Each connector embeds a 128-byte name buffer, so a thousand left behind would hold at least
    // 128,000 bytes, far above this bound.
    EXPECT_LT(nimbrel::testing::AllocationCounter::current() - before, 4096);
}

TEST_F(PipeFrameworkTest, WakesRunAtOnceUnderTheVmLockAndOtherwiseOnTheTimer) {
    TestHwPipe* hw = monitor.newHwPipe();
    TavoroPipe* pipe = services[0]->create(hw, nullptr, 0);
    {
        VmLockScope held(monitor.vmLock);
        pipe->signalWake(tavoro::kPipeWakeRead);
        ASSERT_EQ(hw->events().size(), 1u);  // delivered before signalWake returned
    }
    EXPECT_EQ(monitor.timerStarts(), 0);
    // The new thread does not hold the VM lock, so the close has to be queued and the timer
    // started, once.
    std::thread([pipe] { pipe->closeFromHost(); }).join();
    ASSERT_TRUE(hw->waitForEvents(2));
    const auto events = hw->events();
    EXPECT_EQ(events[0].wakeFlags, tavoro::kPipeWakeRead);
    EXPECT_EQ(events[1].wakeFlags, tavoro::kPipeWakeClosed);
    EXPECT_TRUE(events[0].vmLockHeld);
    EXPECT_TRUE(events[1].vmLockHeld);
    EXPECT_EQ(monitor.timerStarts(), 1);
    tavoro::closePipeFromGuest(pipe, 0);
}

TEST_F(PipeFrameworkTest, AbortDropsOnlyThisPipesPendingWakesAndKeepsTheOrder) {
    TestHwPipe* hwA = monitor.newHwPipe();
    TestHwPipe* hwB = monitor.newHwPipe();
    TavoroPipe* a = services[0]->create(hwA, nullptr, 0);
    TavoroPipe* b = services[0]->create(hwB, nullptr, 0);
    {
        // The timer cannot deliver while this thread holds the VM lock.
        VmLockScope held(monitor.vmLock);
        // Queues b2, a2, b4, a4, b1, where the last is the close. Joining the thread makes sure
        // all five are there before the abort, which must take out a's two and leave 2, 4, 1.
        std::thread([&] {
            b->signalWake(2);
            a->signalWake(2);
            b->signalWake(4);
            a->signalWake(4);
            b->closeFromHost();
        }).join();
        a->abortPendingOperation();
        std::vector<uint32_t> left;
        tavoro::pipeWaker().withPendingLocked([&](std::vector<tavoro::PipeWakeCommand>& pending) {
            for (const auto& command : pending) {
                EXPECT_EQ(command.hwPipe, hwB);
                left.push_back(command.wakeFlags);
            }
        });
        EXPECT_EQ(left, (std::vector<uint32_t>{2, 4, 1}));
    }
    ASSERT_TRUE(hwB->waitForEvents(3));
    EXPECT_EQ(hwB->wakes(), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(hwB->closes(), 1);
    EXPECT_TRUE(hwA->events().empty());
    tavoro::closePipeFromGuest(a, 0);
    tavoro::closePipeFromGuest(b, 0);
}

TEST_F(PipeFrameworkTest, LibraryTimerIsInertSoWakesStayPending) {
    TestHwPipe* hw = monitor.newHwPipe();
    // Takes the place of the monitor's timer, and must come before the wake so that nothing
    // delivers it.
    TavoroPipe::initThreading(&monitor.vmLock);
    TavoroPipe* pipe = services[0]->create(hw, nullptr, 0);
    pipe->signalWake(tavoro::kPipeWakeRead);
    size_t pending = tavoro::pipeWaker().withPendingLocked(
        [](std::vector<tavoro::PipeWakeCommand>& list) { return list.size(); });
    EXPECT_EQ(pending, 1u);
    EXPECT_EQ(tavoro::hardwarePipeId(hw), hw->id);
    // Closing has to clear the queued wake, or a later delivery would reach a hardware pipe whose
    // connection has ended.
    tavoro::closePipeFromGuest(pipe, 0);
    pending = tavoro::pipeWaker().withPendingLocked(
        [](std::vector<tavoro::PipeWakeCommand>& list) { return list.size(); });
    EXPECT_EQ(pending, 0u);
    EXPECT_TRUE(hw->events().empty());
}

TEST_F(PipeFrameworkTest, ServiceSearchWrapsAround) {
    // Index 1 is found going forward. From 2 the search passes 2 and 3 and wraps to 0. A start of
    // 4 equals the count, so the search begins again at the front and finds 3.
    EXPECT_EQ(tavoro::findPipeServiceIndex("refcount", 0), 1);
    EXPECT_EQ(tavoro::findPipeServiceIndex("opengles", 2), 0);
    EXPECT_EQ(tavoro::findPipeServiceIndex("svcd", 4), 3);
    EXPECT_EQ(tavoro::findPipeServiceIndex("nosuch", 1), -1);
    EXPECT_EQ(tavoro::findPipeServiceByName("svcd:"), nullptr);
}

// The suite name ends in DeathTest, which makes googletest run it ahead of other suites. Each
// death check runs in a child process, so the parent goes on and can delete the pipe.
TEST(PipeIdLookupDeathTest, LookupsAnswerOnceAndTwoClaimsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EQ(tavoro_pipe_lookup_by_id(3), nullptr);
    PipeServiceLog log;
    RecordingPipeService service("x", &log);
    TavoroPipe* pipe = service.create(nullptr, nullptr, 1);
    tavoro::registerPipeIdLookup([pipe](uint32_t id) { return id == 3 ? pipe : nullptr; },
                                 "device");
    EXPECT_EQ(tavoro_pipe_lookup_by_id(3), pipe);
    EXPECT_EQ(tavoro_pipe_lookup_by_id(4), nullptr);
    tavoro::registerPipeIdLookup([pipe](uint32_t id) { return id == 3 ? pipe : nullptr; },
                                 "virtio");
    EXPECT_EQ(tavoro_pipe_lookup_by_id(4), nullptr);
    EXPECT_DEATH(tavoro_pipe_lookup_by_id(3),
                 "Pipe id \\(3\\) is not unique, at least two pipes are found: `device` and "
                 "`virtio`");
    delete pipe;
}

// Open flags of 0 mean the hardware pipe is used as a pointer, so a null one ends the process
// instead of being followed. The 0x6 in the message is the read and write wakes, 2 | 4.
TEST(PipeNotifyDeathTest, NotifyingWithoutAHardwarePipeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PipeServiceLog log;
    RecordingPipeService service("lost", &log);
    TavoroPipe* pipe = service.create(nullptr, nullptr, 0);
    EXPECT_DEATH(pipe->signalWake(6), "TavoroPipe \\[lost\\]: hwPipe is NULL \\(flags = 0x6\\)");
    EXPECT_DEATH(pipe->closeFromHost(), "TavoroPipe \\[lost\\]: hwPipe is NULL");
    delete pipe;
}

}  // namespace
