/*
 * Checks that a record is visible only on its own thread and only while it lives, and that a
 * second one on the same thread is fatal.
 */
#include "stream-servers/gl/RenderThreadInfoGl.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Stubs the pure virtual methods so that the base can be instantiated.
class Record : public RenderThreadInfoGl {
public:
    void onSave(tavoro::base::Stream*) override {}
    void onLoad(tavoro::base::Stream*) override {}
    void rebindAfterLoad() override {}
};

TEST(RenderThreadInfoGl, OneRecordPerThread) {
    EXPECT_EQ(RenderThreadInfoGl::get(), nullptr);
    {
        Record record;
        EXPECT_EQ(RenderThreadInfoGl::get(), &record);
        EXPECT_EQ(record.currentContext, nullptr);
        // Runs while record is alive, so null here proves the pointer is per thread.
        std::thread([] { EXPECT_EQ(RenderThreadInfoGl::get(), nullptr); }).join();
    }
    EXPECT_EQ(RenderThreadInfoGl::get(), nullptr);
    Record again;  // allowed once the first is gone
    EXPECT_EQ(RenderThreadInfoGl::get(), &again);
}

TEST(RenderThreadInfoGlDeathTest, SecondRecordOnAThreadIsFatal) {
    EXPECT_DEATH(
        {
            Record first;
            Record second;
        },
        "Attempted to set thread local GL render thread info twice\\.");
}

}  // namespace
