/*
 * Checks that visitAll reports exactly the infos alive at that moment, that a second createGlPart
 * replaces the first part, and that a ProcessResourcesTable keeps one record per id until it is
 * taken. The first test parks two threads on a shared condition variable, each with an info on its
 * stack, so that the main thread can compare the set before, between and after their exits.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "stream-servers/ProcessResources.h"
#include "stream-servers/RenderThreadInfo.h"
#include "tests/support/FakeRenderNeighbours.h"

namespace {

std::set<RenderThreadInfo*> liveInfos() {
    std::set<RenderThreadInfo*> infos;
    RenderThreadInfo::visitAll([&](RenderThreadInfo* info) { infos.insert(info); });
    return infos;
}

TEST(RenderThreadInfoTest, VisitAllSeesOnlyLiveInfos) {
    EXPECT_EQ(RenderThreadInfo::get(), nullptr);
    std::mutex lock;
    std::condition_variable cond;
    int started = 0;
    bool release[2] = {false, false};
    RenderThreadInfo* infos[2] = {};
    auto body = [&](int i) {
        // Declared before held, so on return the mutex is released first and the info destroyed
        // after it; the joins below make sure that has happened before the set is read again.
        RenderThreadInfo info;
        std::unique_lock<std::mutex> held(lock);
        infos[i] = RenderThreadInfo::get();
        ++started;
        cond.notify_all();
        cond.wait(held, [&] { return release[i]; });
    };
    std::thread first(body, 0);
    std::thread second(body, 1);
    {
        std::unique_lock<std::mutex> held(lock);
        cond.wait(held, [&] { return started == 2; });
    }
    EXPECT_EQ(liveInfos(), (std::set<RenderThreadInfo*>{infos[0], infos[1]}));
    {
        std::lock_guard<std::mutex> held(lock);
        release[0] = true;
    }
    cond.notify_all();
    first.join();
    EXPECT_EQ(liveInfos(), std::set<RenderThreadInfo*>{infos[1]});
    {
        std::lock_guard<std::mutex> held(lock);
        release[1] = true;
    }
    cond.notify_all();
    second.join();
    EXPECT_TRUE(liveInfos().empty());
}

TEST(RenderThreadInfoTest, GlPartIsReplaced) {
    nimbrel::testing::FakeRenderThreadServices services;
    RenderThreadInfo info;
    info.createGlPart();
    RenderThreadInfoGl* first = info.m_glInfo.get();
    ASSERT_NE(first, nullptr);
    info.createGlPart();
    EXPECT_NE(info.m_glInfo, nullptr);
    // Counts creations instead of comparing addresses, because the second part may be allocated
    // where the first one was.
    EXPECT_EQ(services.glPartsCreated.load(), 2);
}

TEST(ProcessResourcesTest, AddKeepsTheFirstRecordAndTakeRemovesIt) {
    ProcessResourcesTable table;
    table.add(7);
    ProcessResources* first = table.get(7).get();
    ASSERT_NE(first, nullptr);
    first->sequenceNumber = 5;
    // A second add for the same id must not reset the record: the 5 stored above has to survive.
    table.add(7);
    EXPECT_EQ(table.get(7).get(), first);
    EXPECT_EQ(first->sequenceNumber.load(), 5u);

    std::shared_ptr<ProcessResources> taken = table.take(7);
    EXPECT_EQ(taken.get(), first);
    EXPECT_TRUE(taken->retired.load());  // a render thread holding it looks again
    EXPECT_EQ(table.get(7), nullptr);
    EXPECT_EQ(table.take(7), nullptr);
}

}  // namespace
