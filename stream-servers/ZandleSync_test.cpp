// The guest sync device's host side and its command queue, with a fake device model thread and
// a test VM lock whose timer thread runs the queue under it.

#include "stream-servers/ZandleSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/ZandleSyncCommandQueue.h"
#include "tests/support/TestVmLock.h"
#include "tests/support/TestVmTimer.h"
#include "tests/support/SyncDeviceCommand.h"

namespace {

using namespace std::chrono_literals;
using nimbrel::testing::TestVmLock;
using nimbrel::testing::TestVmTimer;
using nimbrel::testing::VmLockScope;
using tavoro::ZandleSyncCommandQueue;
using tavoro::ZandleSyncWakeInfo;

using Cmd = nimbrel::testing::SyncDeviceCommand;

// The device model: records every command (and whether the VM lock was held), and answers the
// create commands from its own thread, in the order the test releases them.
class FakeDeviceModel {
public:
    // main does not use sInstance, so the thread may start before it is set. There can be one
    // model at a time, as the device table reaches it through that single pointer.
    explicit FakeDeviceModel(TestVmLock& vmLock) : mVmLock(vmLock), mThread([this] { main(); }) {
        sInstance = this;
    }
    // mExit is set under the lock so that main cannot miss it between its test and its wait. The
    // join must come before the members go away, as main still uses them.
    ~FakeDeviceModel() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mExit = true;
        }
        mCond.notify_all();
        mThread.join();
        sInstance = nullptr;
    }

    static const ZandleSyncDevice* device() {
        // The device functions take no context pointer, so the captureless lambdas go through
        // sInstance. The device must therefore be detached before the model is destroyed.
        static const ZandleSyncDevice kDevice = {
            [](uint32_t code, uint64_t handle, uint32_t timeArg, uint64_t host) {
                sInstance->onCommand({code, handle, timeArg, host});
            },
            [](cindra::trigger_wait_fn_t fn) { sInstance->mTriggerWait = fn; },
        };
        return &kDevice;
    }

    // Replies go out as soon as a create arrives, or only once `release` names them.
    void setAutoReply(bool on) {
        std::lock_guard<std::mutex> guard(mLock);
        mAutoReply = on;
    }
    // The reply value for a create command.
    static uint64_t valueFor(const Cmd& c) { return c.code * 1000 + c.handle * 10 + c.timeArg; }
    // Sends the replies of the held creates in reverse order of arrival.
    void releaseHeldInReverse() {
        std::lock_guard<std::mutex> guard(mLock);
        // Reversed so that replies matched by arrival order instead of by host-command handle
        // would reach the wrong creators.
        std::vector<Cmd> held(mHeld.rbegin(), mHeld.rend());
        mHeld.clear();
        for (const Cmd& c : held) mReplies.push_back(c);
        mCond.notify_all();
    }
    // Waits until `count` creates are held.
    bool waitHeld(size_t count) {
        std::unique_lock<std::mutex> guard(mLock);
        // The 10 s bound turns a lost command into a failed assertion instead of a hang.
        return mCond.wait_for(guard, 10s, [&] { return mHeld.size() >= count; });
    }
    bool waitCommands(size_t count) {
        std::unique_lock<std::mutex> guard(mLock);
        return mCond.wait_for(guard, 10s, [&] { return mCommands.size() >= count; });
    }
    std::vector<Cmd> commands() {
        std::lock_guard<std::mutex> guard(mLock);
        return mCommands;
    }
    std::vector<bool> vmLockHeld() {
        std::lock_guard<std::mutex> guard(mLock);
        return mVmLockHeld;
    }
    cindra::trigger_wait_fn_t triggerWait() const { return mTriggerWait; }

private:
    // Runs on the delivering thread, so it just records the command and hands a create over; the
    // reply comes from main on the model's own thread.
    void onCommand(const Cmd& c) {
        std::lock_guard<std::mutex> guard(mLock);
        mCommands.push_back(c);
        // Asked here because the answer depends on the calling thread; after the delivery it could
        // no longer be found out.
        mVmLockHeld.push_back(mVmLock.isLockedBySelf());
        // Increments and destroys get no answer, since their callers do not wait for one.
        if (c.code == kZandleSyncCreateTimeline || c.code == kZandleSyncCreateFence) {
            if (mAutoReply) {
                mReplies.push_back(c);
            } else {
                mHeld.push_back(c);
            }
        }
        mCond.notify_all();
    }
    void main() {
        std::unique_lock<std::mutex> guard(mLock);
        for (;;) {
            mCond.wait(guard, [&] { return mExit || !mReplies.empty(); });
            // Exit goes before replies still queued, which are then not sent.
            if (mExit) return;
            Cmd c = mReplies.front();
            mReplies.pop_front();
            // Released for the call, so that onCommand can take the lock when a creator woken by
            // the reply issues its next command.
            guard.unlock();
            zandleSync_receiveReply(c.code, valueFor(c), c.timeArg, c.hostCmdHandle);
            guard.lock();
        }
    }

    static inline FakeDeviceModel* sInstance = nullptr;
    TestVmLock& mVmLock;
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Cmd> mCommands;
    std::vector<bool> mVmLockHeld;
    std::deque<Cmd> mReplies;
    std::vector<Cmd> mHeld;
    bool mAutoReply = true;
    bool mExit = false;
    cindra::trigger_wait_fn_t mTriggerWait = nullptr;
    // Declared last, so the lock, the condition and the lists are built before main starts to use
    // them.
    std::thread mThread;
};

std::vector<uint8_t> bytesOf(tavoro::base::MemStream& stream) {
    std::vector<uint8_t> bytes(stream.bufferedBytes());
    // Reading uses the stream up, so a test that wants its size must ask before calling this.
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

tavoro::base::MemStream streamOf(const std::vector<uint8_t>& bytes) {
    return tavoro::base::MemStream(tavoro::base::MemStream::Buffer(bytes.begin(), bytes.end()));
}

size_t pendingCount() {
    // Counted under the queue's own lock, as the timer thread may be taking entries.
    return ZandleSyncCommandQueue::get().withPendingLocked(
        [](std::vector<ZandleSyncWakeInfo>& pending) { return pending.size(); });
}

class SyncDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZandleSyncCommandQueue::get().init(&vmLock, timer.interfaceFor<ZandleSyncWakeInfo>());
        zandleSync_registerDevice(FakeDeviceModel::device());
    }
    void TearDown() override {
        // The device is detached first, then the lock and timer are taken out of the queue, as
        // they are members about to be destroyed. The queue outlives the fixture, so leftover
        // commands and a shortened timeout would otherwise reach the next test.
        zandleSync_registerDevice(nullptr);
        ZandleSyncCommandQueue::initThreading(nullptr);
        ZandleSyncCommandQueue::get().withPendingLocked(
            [](std::vector<ZandleSyncWakeInfo>& pending) { pending.clear(); });
        zandleSync_setReplyTimeoutMsForTesting(0);
    }

    // Declared first because timer and model refer to it; members are destroyed in reverse order,
    // so it also outlives them.
    TestVmLock vmLock;
    TestVmTimer timer{vmLock};
    FakeDeviceModel model{vmLock};
};

TEST_F(SyncDeviceTest, CreatesBlockUntilTheirReplyAndReturnItsValue) {
    const uint64_t timeline = zandleSync_createTimeline();
    const int fence = zandleSync_createFence(timeline, 7);
    const auto commands = model.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, kZandleSyncCreateTimeline);
    EXPECT_EQ(timeline, FakeDeviceModel::valueFor(commands[0]));
    EXPECT_EQ(commands[1], (Cmd{kZandleSyncCreateFence, timeline, 7, commands[1].hostCmdHandle}));
    // valueFor is code * 1000 + handle * 10 + time argument. A timeline of 1000 with point 7 thus
    // gives the fence 2000 + 10000 + 7 = 12007.
    EXPECT_EQ(fence, int(FakeDeviceModel::valueFor(commands[1])));
    // Host-command handles are never 0, which means "no reply".
    EXPECT_NE(commands[0].hostCmdHandle, 0u);
    // No other thread takes handles here, so the two are neighbours.
    EXPECT_EQ(commands[1].hostCmdHandle, commands[0].hostCmdHandle + 1);
    // Delivered by the timer, under the VM lock.
    for (bool held : model.vmLockHeld()) EXPECT_TRUE(held);
}

TEST_F(SyncDeviceTest, ConcurrentCreatorsGetDistinctHandlesAndTheirOwnReplies) {
    // Replies are withheld so that all six creators wait at the same time.
    model.setAutoReply(false);
    constexpr int kThreads = 6;
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> creators;
    for (int i = 0; i < kThreads; ++i) {
        creators.emplace_back([&results, i] { results[i] = zandleSync_createFence(40 + i, i); });
    }
    ASSERT_TRUE(model.waitHeld(kThreads));
    model.releaseHeldInReverse();
    for (auto& t : creators) t.join();

    std::set<uint64_t> handles;
    for (const Cmd& c : model.commands()) handles.insert(c.hostCmdHandle);
    EXPECT_EQ(handles.size(), size_t(kThreads));
    for (int i = 0; i < kThreads; ++i) {
        // valueFor ignores the host handle, so 0 will do. Creator i expects 2000 + (40 + i) * 10 +
        // i = 2400 + 11 * i, from 2400 to 2455; the values all differ, so a swapped reply shows.
        EXPECT_EQ(results[i], int(FakeDeviceModel::valueFor({2, uint64_t(40 + i), uint32_t(i), 0})))
            << "creator " << i;
    }
}

TEST_F(SyncDeviceTest, IncrementAndDestroyQueueOneCommandEachWithoutWaiting) {
    {
        VmLockScope held(vmLock);
        zandleSync_timelineInc(0x77, 2);
        // Delivered before the call returned: the caller holds the VM lock.
        EXPECT_EQ(model.commands(), (std::vector<Cmd>{{3, 0x77, 2, 0}}));
        cindra::cindra_sync_destroy_timeline(0x77);
        EXPECT_EQ(model.commands(), (std::vector<Cmd>{{3, 0x77, 2, 0}, {4, 0x77, 0, 0}}));
    }
    cindra::cindra_sync_timeline_inc(0x78, 1);  // through the default pointer, via the timer
    // The VM lock is no longer held, so delivery is left to the timer thread and must be waited
    // for.
    ASSERT_TRUE(model.waitCommands(3));
    EXPECT_EQ(model.commands().back(), (Cmd{3, 0x78, 1, 0}));
}

TEST_F(SyncDeviceTest, ASilentDeviceGivesZeroAndItsLateReplyIsDropped) {
    zandleSync_setReplyTimeoutMsForTesting(100);
    // The create is recorded but not answered, as with a device that hangs.
    model.setAutoReply(false);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zandleSync_createTimeline(), 0u);
    // There is no upper bound, as a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no reply to command 1"), std::string::npos) << log;

    // The late reply finds no waiter; the next create gets its own answer.
    model.releaseHeldInReverse();
    // Turned on again so that the second create is answered without the test's help.
    model.setAutoReply(true);
    const uint64_t timeline = zandleSync_createTimeline();
    // Two commands in all: the create that timed out was not sent again.
    ASSERT_EQ(model.commands().size(), 2u);
    EXPECT_EQ(timeline, FakeDeviceModel::valueFor(model.commands()[1]));
}

TEST_F(SyncDeviceTest, WithoutADeviceNothingIsRegistered) {
    // The callbacks start out at the device's functions; a null setter argument restores them.
    EXPECT_EQ(cindra::cindra_sync_device_exists, &zandleSync_deviceExists);
    EXPECT_EQ(cindra::cindra_sync_timeline_inc, &zandleSync_timelineInc);
    cindra::set_cindra_sync_device_exists([] { return true; });
    EXPECT_TRUE(cindra::cindra_sync_device_exists());
    cindra::set_cindra_sync_device_exists(nullptr);
    EXPECT_EQ(cindra::cindra_sync_device_exists, &zandleSync_deviceExists);

    cindra::trigger_wait_fn_t fn = [](uint64_t, uint64_t, uint64_t) {};
    EXPECT_TRUE(cindra::cindra_sync_device_exists());
    cindra::cindra_sync_register_trigger_wait(fn);
    EXPECT_EQ(model.triggerWait(), fn);

    // Only the registration goes; the model object stays alive, so its stored function can still
    // be compared below.
    zandleSync_registerDevice(nullptr);
    EXPECT_FALSE(cindra::cindra_sync_device_exists());
    cindra::trigger_wait_fn_t other = [](uint64_t, uint64_t, uint64_t) {};
    cindra::cindra_sync_register_trigger_wait(other);
    // Still the first function: without a device the second registration did not reach the model.
    EXPECT_EQ(model.triggerWait(), fn);
}

class SyncCommandQueueTest : public SyncDeviceTest {
protected:
    // Queue entries through the queue's own device callback, recorded in order.
    void SetUp() override {
        // The base SetUp is not called: no device is registered, and commands go to the callback
        // below instead of the model.
        ZandleSyncCommandQueue::get().init(&vmLock, timer.interfaceFor<ZandleSyncWakeInfo>());
        ZandleSyncCommandQueue::setDeviceCallback(
            [this](uint32_t code, uint64_t handle, uint32_t timeArg, uint64_t host) {
                // Either the test's thread or the timer's can run this callback, so the records
                // need a lock.
                std::lock_guard<std::mutex> guard(lock);
                delivered.push_back({code, handle, timeArg, host});
                heldForEach.push_back(vmLock.isLockedBySelf());
                cond.notify_all();
            });
    }
    bool waitDelivered(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return cond.wait_for(guard, 10s, [&] { return delivered.size() >= count; });
    }
    std::vector<Cmd> deliveredNow() {
        std::lock_guard<std::mutex> guard(lock);
        return delivered;
    }
    void queueThree() {
        // The wide values have a different byte in each place, so a wrong byte order or a swapped
        // field would show in the saved bytes.
        ZandleSyncCommandQueue::queueWakeCommand(3, 0x1122334455667788ull, 2, 0);
        ZandleSyncCommandQueue::queueWakeCommand(2, 0x10, 0xa0b0c0d0, 9);
        ZandleSyncCommandQueue::queueWakeCommand(1, 0, 0, 0x0102030405060708ull);
    }
    const std::vector<Cmd> kThree = {{3, 0x1122334455667788ull, 2, 0},
                                     {2, 0x10, 0xa0b0c0d0, 9},
                                     {1, 0, 0, 0x0102030405060708ull}};
    // The save of kThree, written out by hand.
    const std::vector<uint8_t> kGolden = {
        0x00, 0x00, 0x00, 0x03,  // count
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
        0,    0,    0,    0,    0,    0,    0,    0,     // handle, host
        0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02,  // code, time
        0,    0,    0,    0,    0,    0,    0,    0x10,
        0,    0,    0,    0,    0,    0,    0,    0x09,  //
        0x00, 0x00, 0x00, 0x02, 0xa0, 0xb0, 0xc0, 0xd0,  //
        0,    0,    0,    0,    0,    0,    0,    0,
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
    };

    std::mutex lock;
    std::condition_variable cond;
    std::vector<Cmd> delivered;
    std::vector<bool> heldForEach;
};

TEST_F(SyncCommandQueueTest, UnderTheVmLockAtOnceElseInOrderByTheTimer) {
    {
        VmLockScope held(vmLock);
        ZandleSyncCommandQueue::queueWakeCommand(4, 5, 0, 0);
        // Read without a wait, because queueWakeCommand delivers on this thread before it returns.
        EXPECT_EQ(deliveredNow(), (std::vector<Cmd>{{4, 5, 0, 0}}));
    }
    queueThree();
    ASSERT_TRUE(waitDelivered(4));
    std::vector<Cmd> expected = {{4, 5, 0, 0}};
    expected.insert(expected.end(), kThree.begin(), kThree.end());
    EXPECT_EQ(deliveredNow(), expected);
    for (bool held : heldForEach) EXPECT_TRUE(held);
    // At least one start for each of the three commands queued off the VM lock.
    EXPECT_GE(timer.starts(), 3);
}

TEST_F(SyncCommandQueueTest, PendingEntriesSaveAsHandWrittenBytesAndStayPending) {
    ZandleSyncCommandQueue::initThreading(&vmLock);  // a timer that never fires
    queueThree();
    // The second pass shows that a save does not take the commands out of the queue.
    for (int pass = 0; pass < 2; ++pass) {
        tavoro::base::MemStream saved;
        ZandleSyncCommandQueue::save(&saved);
        // Checked before bytesOf, which empties the stream.
        EXPECT_EQ(saved.bufferedBytes(), 4 + 3 * 24);
        EXPECT_EQ(bytesOf(saved), kGolden);
    }
    EXPECT_EQ(pendingCount(), 3u);
    EXPECT_TRUE(deliveredNow().empty());
}

TEST_F(SyncCommandQueueTest, LoadUnderTheVmLockDeliversAtOnceInOrder) {
    ZandleSyncCommandQueue::initThreading(&vmLock);
    ZandleSyncCommandQueue::queueWakeCommand(4, 99, 0, 0);  // replaced by the load
    auto saved = streamOf(kGolden);
    {
        VmLockScope held(vmLock);
        EXPECT_TRUE(ZandleSyncCommandQueue::load(&saved));
        // The command for handle 99 is absent, so the load dropped it instead of delivering it
        // first.
        EXPECT_EQ(deliveredNow(), kThree);
    }
    EXPECT_EQ(pendingCount(), 0u);

    // Off the VM lock the loaded entries wait for the timer; an empty section empties the list.
    auto again = streamOf(kGolden);
    EXPECT_TRUE(ZandleSyncCommandQueue::load(&again));
    EXPECT_EQ(pendingCount(), 3u);
    // Four zero bytes are a count of 0, which is a valid section.
    auto empty = streamOf({0, 0, 0, 0});
    EXPECT_TRUE(ZandleSyncCommandQueue::load(&empty));
    EXPECT_EQ(pendingCount(), 0u);
    // Still the three from the first load: the second load's entries were dropped by the empty
    // section before any timer could deliver them.
    EXPECT_EQ(deliveredNow().size(), 3u);
}

TEST_F(SyncCommandQueueTest, ABadSectionFailsAndLeavesNothingPending) {
    ZandleSyncCommandQueue::initThreading(&vmLock);
    // This leaves 75 of 76 bytes: entries 0 and 1 are whole and the last field of entry 2 lacks a
    // byte, hence "entry 2 of 3".
    std::vector<uint8_t> cut(kGolden.begin(), kGolden.end() - 1);
    // A count above the limit of 65536 is refused before any entry is read, so no entries need to
    // follow it.
    std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0xff};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* line;
    } cases[] = {
        {"cut short", cut, "cut short at entry 2 of 3"},
        {"huge count", huge, "bad pending count 4294967295"},
        {"no count", {0, 0}, "bad pending count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An old command is queued anew for each case, to show that a failed load removes it too.
        ZandleSyncCommandQueue::queueWakeCommand(4, 99, 0, 0);
        auto saved = streamOf(c.bytes);
        ::testing::internal::CaptureStderr();
        {
            // With the VM lock held, entries would be delivered at once, so an empty record proves
            // that the two whole entries of the cut section were held back.
            VmLockScope held(vmLock);
            EXPECT_FALSE(ZandleSyncCommandQueue::load(&saved));
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(pendingCount(), 0u);
        EXPECT_TRUE(deliveredNow().empty());
    }
}

TEST_F(SyncCommandQueueTest, EntriesQueuedBeforeInitStayPendingUntilTheTimerRuns) {
    ZandleSyncCommandQueue::get().init(nullptr, {});  // as before any init: no lock, no timer
    {
        // The test holds its lock, but the queue has no lock installed to ask, so it keeps the
        // command.
        VmLockScope held(vmLock);
        ZandleSyncCommandQueue::queueWakeCommand(3, 1, 1, 0);
    }
    ZandleSyncCommandQueue::queueWakeCommand(3, 2, 1, 0);
    EXPECT_EQ(pendingCount(), 2u);
    EXPECT_TRUE(deliveredNow().empty());

    ZandleSyncCommandQueue::get().init(&vmLock, timer.interfaceFor<ZandleSyncWakeInfo>());
    ZandleSyncCommandQueue::queueWakeCommand(3, 3, 1, 0);
    ASSERT_TRUE(waitDelivered(3));
    // The commands kept from before init go out ahead of the new one.
    EXPECT_EQ(deliveredNow(), (std::vector<Cmd>{{3, 1, 1, 0}, {3, 2, 1, 0}, {3, 3, 1, 0}}));
}

// Without a running timer the queue holds a bounded number of commands: the next is refused with
// a line naming it, and a create that cannot be queued gives 0 without waiting for a reply.
TEST_F(SyncCommandQueueTest, AFullQueueRefusesTheNextCommandWithALine) {
    constexpr size_t kCap = ZandleSyncCommandQueue::kMaxPendingCommands;
    ZandleSyncCommandQueue::initThreading(&vmLock);  // no timer: nothing drains the queue
    // The time argument numbers the commands, so their order can be checked after the drain.
    for (size_t i = 0; i < kCap; ++i) {
        ZandleSyncCommandQueue::queueWakeCommand(3, 0x42, static_cast<uint32_t>(i), 0);
    }
    // Well above the 30 s bound below, so a create that wrongly waited for a reply would exceed
    // it.
    zandleSync_setReplyTimeoutMsForTesting(60'000);
    ::testing::internal::CaptureStderr();
    // 0xdead is the 57005 in the expected line.
    ZandleSyncCommandQueue::queueWakeCommand(3, 0x42, 0xdead, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zandleSync_createTimeline(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the reply wait
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("command 3 (handle 0x42, time argument 57005, host command 0) refused"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("command 1 (handle 0x0"), std::string::npos) << log;
    EXPECT_EQ(log.find("no reply"), std::string::npos) << log;
    // The refused commands did not push out any that were held.
    ASSERT_EQ(pendingCount(), kCap);

    // A timer, once installed, drains what was held, in order; the queue takes commands again.
    ZandleSyncCommandQueue::get().init(&vmLock, timer.interfaceFor<ZandleSyncWakeInfo>());
    // No command is queued between init and this wait, so installing the timer has to be enough to
    // drain the queue.
    ASSERT_TRUE(waitDelivered(kCap));
    ZandleSyncCommandQueue::queueWakeCommand(4, 0x42, 0, 0);
    ASSERT_TRUE(waitDelivered(kCap + 1));
    const std::vector<Cmd> got = deliveredNow();
    ASSERT_EQ(got.size(), kCap + 1);
    for (size_t i = 0; i < kCap; ++i) {
        ASSERT_EQ(got[i], (Cmd{3, 0x42, static_cast<uint32_t>(i), 0})) << i;
    }
    EXPECT_EQ(got.back(), (Cmd{4, 0x42, 0, 0}));
}

}  // namespace
