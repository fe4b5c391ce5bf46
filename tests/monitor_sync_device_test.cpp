// The guest sync device's host side as a virtual machine monitor drives it: the library loaded
// with dlopen, the device model, the VM lock and the timer handed over through its exports only.
// Every case starts the library in a process of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "nimbrel/sync_device.h"
#include "tests/support/MonitorHarness.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/SyncDeviceCommand.h"
#include "tests/support/TestVmLock.h"
#include "tools/demo/GuestScene.h"

namespace {

using namespace std::chrono_literals;
using nimbrel::testing::MonitorHarness;
using nimbrel::testing::TestVmLock;
using nimbrel::testing::VmLockScope;

using Cmd = nimbrel::testing::SyncDeviceCommand;

// The monitor's VM lock and its timer: a thread that, each time the timer is started, runs the
// library's body while it holds the VM lock. Never destroyed: the library keeps using both.
class Monitor {
public:
    static Monitor& get() {
        static Monitor* const sMonitor = new Monitor();
        return *sMonitor;
    }

    ZandleSyncVmLock vmLockRecord() {
        return {this,
                [](void* self) { return static_cast<Monitor*>(self)->vmLock.isLockedBySelf(); }};
    }
    ZandleSyncTimer timerRecord() {
        ZandleSyncTimer timer{};
        timer.opaque = this;
        timer.create = [](void* self, ZandleSyncTimerBody body, void* bodyOpaque) {
            auto* m = static_cast<Monitor*>(self);
            std::lock_guard<std::mutex> guard(m->mLock);
            m->mBody = body;
            m->mBodyOpaque = bodyOpaque;
        };
        timer.start = [](void* self, uint64_t) {
            auto* m = static_cast<Monitor*>(self);
            std::lock_guard<std::mutex> guard(m->mLock);
            m->mDue = true;
            m->mCond.notify_all();
        };
        return timer;
    }

    TestVmLock vmLock;

private:
    Monitor() : mThread([this] { timerMain(); }) {}
    void timerMain() {
        std::unique_lock<std::mutex> guard(mLock);
        for (;;) {
            mCond.wait(guard, [&] { return mDue && mBody; });
            mDue = false;
            ZandleSyncTimerBody body = mBody;
            void* bodyOpaque = mBodyOpaque;
            guard.unlock();
            {
                VmLockScope held(vmLock);
                body(bodyOpaque);
            }
            guard.lock();
        }
    }

    std::mutex mLock;
    std::condition_variable mCond;
    ZandleSyncTimerBody mBody = nullptr;
    void* mBodyOpaque = nullptr;
    bool mDue = false;
    std::thread mThread;
};

// The sync device's exports, and the renderer's sync hooks (C++ variables) beside them.
struct SyncExports {
    decltype(&zandleSync_registerDevice) registerDevice = nullptr;
    decltype(&zandleSync_receiveReply) receiveReply = nullptr;
    decltype(&zandleSync_initThreading) initThreading = nullptr;
    decltype(&zandleSync_saveCommandQueue) save = nullptr;
    decltype(&zandleSync_loadCommandQueue) load = nullptr;
    uint64_t (*createTimeline)() = nullptr;
    int (*createFence)(uint64_t, uint32_t) = nullptr;
    void (*timelineInc)(uint64_t, uint32_t) = nullptr;
    void (*destroyTimeline)(uint64_t) = nullptr;
    bool (*deviceExists)() = nullptr;

    // False, with a failure, when one is missing.
    bool resolve(MonitorHarness& m) {
        bool all = true;
        auto c = [&](auto& fn, const char* name) {
            fn = m.symbol<std::remove_pointer_t<std::remove_reference_t<decltype(fn)>>>(name);
            if (!fn) ADD_FAILURE() << "missing export " << name;
            all = all && fn;
        };
        auto hook = [&](auto& fn, const std::string& name) {
            const std::string mangled = "_ZN6cindra" + std::to_string(name.size()) + name + "E";
            auto* variable = m.symbol<std::remove_reference_t<decltype(fn)>>(mangled.c_str());
            if (!variable) ADD_FAILURE() << "missing export cindra::" << name;
            fn = variable ? *variable : nullptr;
            all = all && fn;
        };
        c(registerDevice, "zandleSync_registerDevice");
        c(receiveReply, "zandleSync_receiveReply");
        c(initThreading, "zandleSync_initThreading");
        c(save, "zandleSync_saveCommandQueue");
        c(load, "zandleSync_loadCommandQueue");
        hook(createTimeline, "cindra_sync_create_timeline");
        hook(createFence, "cindra_sync_create_fence");
        hook(timelineInc, "cindra_sync_timeline_inc");
        hook(destroyTimeline, "cindra_sync_destroy_timeline");
        hook(deviceExists, "cindra_sync_device_exists");
        return all;
    }
};

// The device model: records every command and whether the VM lock was held for it, and answers
// a create with a value of its own through the library's reply export.
class DeviceModel {
public:
    static DeviceModel& get() {
        static DeviceModel* const sModel = new DeviceModel();
        return *sModel;
    }
    static const ZandleSyncDevice* record() {
        static const ZandleSyncDevice kDevice = {
            [](uint32_t code, uint64_t handle, uint32_t timeArg, uint64_t host) {
                get().onCommand({code, handle, timeArg, host});
            },
            [](ZandleSyncTriggerWaitFn fn) {
                std::lock_guard<std::mutex> guard(get().mLock);
                get().mTriggerWait = fn;
            },
        };
        return &kDevice;
    }
    static uint64_t replyFor(const Cmd& c) { return 0x5000 + c.hostCmdHandle; }

    decltype(&zandleSync_receiveReply) receiveReply = nullptr;

    bool waitCommands(size_t count) {
        std::unique_lock<std::mutex> guard(mLock);
        return mCond.wait_for(guard, 20s, [&] { return mCommands.size() >= count; });
    }
    std::vector<Cmd> commands() {
        std::lock_guard<std::mutex> guard(mLock);
        return mCommands;
    }
    // How many commands arrived without the VM lock held.
    size_t withoutVmLock() {
        std::lock_guard<std::mutex> guard(mLock);
        return mWithoutVmLock;
    }
    ZandleSyncTriggerWaitFn triggerWait() {
        std::lock_guard<std::mutex> guard(mLock);
        return mTriggerWait;
    }

private:
    void onCommand(const Cmd& c) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mCommands.push_back(c);
            if (!Monitor::get().vmLock.isLockedBySelf()) ++mWithoutVmLock;
            mCond.notify_all();
        }
        if (c.hostCmdHandle != 0) receiveReply(c.code, replyFor(c), c.timeArg, c.hostCmdHandle);
    }

    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Cmd> mCommands;
    size_t mWithoutVmLock = 0;
    ZandleSyncTriggerWaitFn mTriggerWait = nullptr;
};

constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;

class MonitorSyncDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.start(kFlags), 0);
        started = true;
        ASSERT_TRUE(sync.resolve(m));
        DeviceModel::get().receiveReply = sync.receiveReply;
        vmLock = Monitor::get().vmLockRecord();
        timer = Monitor::get().timerRecord();
    }
    void TearDown() override {
        if (started) m.lib.stream_renderer_teardown();
    }
    // The device registered, with the monitor's lock and timer.
    void attach() {
        sync.registerDevice(DeviceModel::record());
        ASSERT_EQ(sync.initThreading(&vmLock, &timer), 0);
    }

    MonitorHarness m;
    bool started = false;
    SyncExports sync;
    ZandleSyncVmLock vmLock{};
    ZandleSyncTimer timer{};
};

TEST_F(MonitorSyncDeviceTest, ADeviceIsOfferedOnlyOnceItHasAVmLockAndATimer) {
    sync.registerDevice(DeviceModel::record());
    EXPECT_FALSE(sync.deviceExists());

    // Records missing a function are refused and change nothing.
    ZandleSyncVmLock noQuery{nullptr, nullptr};
    ZandleSyncTimer noStart = timer;
    noStart.start = nullptr;
    ZandleSyncTimer noCreate = timer;
    noCreate.create = nullptr;
    struct Case {
        const char* name;
        const ZandleSyncVmLock* lock;
        const ZandleSyncTimer* timer;
    } refused[] = {
        {"lock without its query", &noQuery, &timer},
        {"timer without start", &vmLock, &noStart},
        {"timer without create", &vmLock, &noCreate},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sync.initThreading(c.lock, c.timer), -1);
        EXPECT_FALSE(sync.deviceExists());
    }

    // A lock alone delivers only what is issued under it: not offered yet.
    ASSERT_EQ(sync.initThreading(&vmLock, nullptr), 0);
    EXPECT_FALSE(sync.deviceExists());
    ASSERT_EQ(sync.initThreading(&vmLock, &timer), 0);
    EXPECT_TRUE(sync.deviceExists());

    const ZandleSyncDevice noCommands = {nullptr, nullptr};
    sync.registerDevice(&noCommands);
    EXPECT_FALSE(sync.deviceExists());
    sync.registerDevice(DeviceModel::record());
    EXPECT_TRUE(sync.deviceExists());
    ASSERT_EQ(sync.initThreading(nullptr, nullptr), 0);
    EXPECT_FALSE(sync.deviceExists());
    ASSERT_EQ(sync.initThreading(&vmLock, &timer), 0);
    sync.registerDevice(nullptr);
    EXPECT_FALSE(sync.deviceExists());
}

// Commands issued off the VM lock reach the device through the monitor's timer, in order and
// under the lock; a create returns the device's own reply rather than giving up on it.
TEST_F(MonitorSyncDeviceTest, IncrementsArriveInOrderUnderTheVmLockAndCreatesReturnTheReply) {
    attach();
    constexpr uint32_t kIncrements = 1000;
    std::thread issuer([&] {
        for (uint32_t i = 1; i <= kIncrements; ++i) sync.timelineInc(0x77, i);
    });
    issuer.join();
    DeviceModel& model = DeviceModel::get();
    ASSERT_TRUE(model.waitCommands(kIncrements));
    std::vector<Cmd> got = model.commands();
    ASSERT_EQ(got.size(), kIncrements);
    for (uint32_t i = 0; i < kIncrements; ++i) {
        ASSERT_EQ(got[i], (Cmd{ZANDLE_SYNC_TIMELINE_INC, 0x77, i + 1, 0})) << i;
    }

    const uint64_t timeline = sync.createTimeline();
    const int fence = sync.createFence(timeline, 9);
    sync.destroyTimeline(timeline);
    ASSERT_TRUE(model.waitCommands(kIncrements + 3));
    got = model.commands();
    const Cmd& create = got[kIncrements];
    EXPECT_EQ(create.code, ZANDLE_SYNC_CREATE_TIMELINE);
    EXPECT_NE(create.hostCmdHandle, 0u);
    EXPECT_EQ(timeline, DeviceModel::replyFor(create));
    EXPECT_EQ(got[kIncrements + 1],
              (Cmd{ZANDLE_SYNC_CREATE_FENCE, timeline, 9, got[kIncrements + 1].hostCmdHandle}));
    EXPECT_EQ(fence, int(DeviceModel::replyFor(got[kIncrements + 1])));
    EXPECT_EQ(got[kIncrements + 2], (Cmd{ZANDLE_SYNC_DESTROY_TIMELINE, timeline, 0, 0}));
    EXPECT_EQ(model.withoutVmLock(), 0u);
}

// The guest's road: its renderControl connection hands the device the trigger-wait function;
// a wait the device starts ends in an increment that the renderer's sync thread issues and the
// monitor's timer delivers.
TEST_F(MonitorSyncDeviceTest, AGuestsTriggerWaitAdvancesItsTimelineThroughTheTimer) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        attach();
        ASSERT_EQ(m.lib.stream_renderer_context_create(1, 4, "sync", 0), 0);
        {
            nimbrel::demo::PipeGuestStream stream(m.lib, 1, 100);
            nimbrel::demo::GlesGuestConnection c(stream, "pipe:opengles");
            c.rc.rcGetRendererVersion();
            EXPECT_EQ(c.exchange().size(), 1u);
            EXPECT_EQ(stream.error, "");
            EXPECT_EQ(c.error, "");
            m.lib.stream_renderer_resource_unref(100);
        }
        DeviceModel& model = DeviceModel::get();
        const ZandleSyncTriggerWaitFn triggerWait = model.triggerWait();
        ASSERT_NE(triggerWait, nullptr);
        // A handle the renderer does not know counts as a passed fence.
        triggerWait(0x1234, 0, 0x99);
        ASSERT_TRUE(model.waitCommands(1));
        EXPECT_EQ(model.commands(), (std::vector<Cmd>{{ZANDLE_SYNC_TIMELINE_INC, 0x99, 1, 0}}));
        EXPECT_EQ(model.withoutVmLock(), 0u);
        m.lib.stream_renderer_context_destroy(1);
    });
}

// Commands waiting for the timer are saved as they stand and stay queued; a load on a thread
// that holds the VM lock delivers them at once; a timer installed later sends what waits.
TEST_F(MonitorSyncDeviceTest, WaitingCommandsSaveLoadAndGoOutWithALaterTimer) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        sync.registerDevice(DeviceModel::record());
        ASSERT_EQ(sync.initThreading(&vmLock, nullptr), 0);
        sync.timelineInc(0x10, 2);
        sync.destroyTimeline(0x10);

        const std::vector<uint8_t> golden = {
            0, 0, 0, 2,                                                                 // count
            0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2,  // increment
            0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0,  // destroy
        };
        EXPECT_EQ(sync.save(nullptr, 0), golden.size());
        std::vector<uint8_t> small(8, 0xee);
        EXPECT_EQ(sync.save(small.data(), small.size()), golden.size());
        EXPECT_EQ(small, std::vector<uint8_t>(8, 0xee));
        std::vector<uint8_t> saved(golden.size());
        ASSERT_EQ(sync.save(saved.data(), saved.size()), golden.size());
        EXPECT_EQ(saved, golden);

        DeviceModel& model = DeviceModel::get();
        EXPECT_TRUE(model.commands().empty());
        {
            VmLockScope held(Monitor::get().vmLock);
            // A malformed section is refused whole.
            std::vector<uint8_t> trailing = golden;
            trailing.push_back(0);
            const std::vector<uint8_t> cut(golden.begin(), golden.end() - 1);
            EXPECT_EQ(sync.load(trailing.data(), trailing.size()), -1);
            EXPECT_EQ(sync.load(cut.data(), cut.size()), -1);
            EXPECT_TRUE(model.commands().empty());

            ASSERT_EQ(sync.load(golden.data(), golden.size()), 0);
            EXPECT_EQ(model.commands(),
                      (std::vector<Cmd>{{ZANDLE_SYNC_TIMELINE_INC, 0x10, 2, 0},
                                        {ZANDLE_SYNC_DESTROY_TIMELINE, 0x10, 0, 0}}));
        }
        EXPECT_EQ(sync.save(nullptr, 0), 4u);

        sync.timelineInc(0x11, 1);
        ASSERT_EQ(sync.initThreading(&vmLock, &timer), 0);
        ASSERT_TRUE(model.waitCommands(3));
        EXPECT_EQ(model.commands().back(), (Cmd{ZANDLE_SYNC_TIMELINE_INC, 0x11, 1, 0}));
        EXPECT_EQ(model.withoutVmLock(), 0u);
    });
}

}  // namespace
