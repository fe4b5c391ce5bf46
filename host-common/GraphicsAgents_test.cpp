#include "host-common/GraphicsAgents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavoro::emulation {
namespace {

const NimbrelGraphicsAgentFactory kFactory;
const QTavoroMultiDisplayAgent& md() { return *kFactory.multiDisplayAgent(); }

// Empties the process-wide display table by walking it.
void clearDisplays() {
    uint32_t id = 0;
    while (md().getNextMultiDisplay(-1, &id, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr)) {
        md().destroyDisplay(id);
    }
}

class MultiDisplayTest : public ::testing::Test {
protected:
    void SetUp() override { clearDisplays(); }
    void TearDown() override { clearDisplays(); }

    // Creates `id`, returning the result and what went to the standard error stream.
    static std::pair<int, std::string> create(uint32_t* id) {
        testing::internal::CaptureStderr();
        const int result = md().createDisplay(id);
        return {result, testing::internal::GetCapturedStderr()};
    }
    static std::vector<uint32_t> walk() {
        std::vector<uint32_t> ids;
        int32_t start = -1;
        uint32_t id = 0;
        while (md().getNextMultiDisplay(start, &id, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr)) {
            ids.push_back(id);
            start = static_cast<int32_t>(id);
        }
        return ids;
    }
};

TEST(GraphicsAgentsTest, EmptyPositionsAreEmpty) {
    const auto* window = reinterpret_cast<void* const*>(kFactory.windowAgent());
    const auto* multi = reinterpret_cast<void* const*>(kFactory.multiDisplayAgent());
    const auto* vm = reinterpret_cast<void* const*>(kFactory.vmOperations());
    for (int i = 0; i < 32; ++i) {
        const bool empty = i == 10 || i == 12 || i == 16 || i == 17 || i >= 19;
        EXPECT_EQ(window[i] == nullptr, empty) << "window " << i;
    }
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(multi[i] == nullptr, i == 0 || i == 16) << "multi-display " << i;
    }
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(vm[i] == nullptr, i == 13 || i == 28 || i == 29) << "vm " << i;
    }
}

TEST(GraphicsAgentsTest, HeadlessWindowAgent) {
    const QTavoroEmulatorWindowAgent& window = *kFactory.windowAgent();
    int32_t width = 0, height = 0;
    EXPECT_TRUE(window.getWindowSize(&width, &height));
    EXPECT_EQ(width, 2500);
    EXPECT_EQ(height, 1600);
    height = 0;
    EXPECT_TRUE(window.getWindowSize(nullptr, &height));
    EXPECT_EQ(height, 1600);

    EXPECT_FALSE(window.hasPostRegion());
    EXPECT_TRUE(window.setPostRegionFlag(true));
    EXPECT_TRUE(window.hasPostRegion());
    int32_t region[4] = {-1, -1, -1, -1};
    EXPECT_TRUE(window.getPostRegion(&region[0], &region[1], &region[2], &region[3]));
    EXPECT_EQ(region[2], -1);  // nothing written
    window.setPostRegionFlag(false);
    EXPECT_EQ(window.slot0(), 0);
    EXPECT_TRUE(window.slot1());
}

TEST(GraphicsAgentsTest, HeadlessVmOperationsReachTheRegistry) {
    const QTavoroVmOperations& vm = *kFactory.vmOperations();
    EXPECT_EQ(vm.hostAddressOfGuest(0x1000), nullptr);
    vm.mapGuestRange(0x1000, nullptr, 4096);
    vm.unmapGuestRange(0x1000, 4096);
    char memory[8];
    const HostmemIdRegistry::Registration registration{memory, sizeof(memory), 0, 0, 1};
    const uint64_t id = vm.hostmemRegister(&registration);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(vm.hostmemGetInfo(id).hva, reinterpret_cast<uint64_t>(memory));
    vm.hostmemUnregister(id);
    EXPECT_EQ(vm.hostmemGetInfo(id).size, 0u);
}

TEST_F(MultiDisplayTest, CreationRulesAndLimits) {
    uint32_t id = 0;
    EXPECT_EQ(create(&id).first, 0);
    EXPECT_EQ(create(&id).first, 0);  // present: nothing changes
    EXPECT_EQ(walk(), (std::vector<uint32_t>{0}));
    EXPECT_FALSE(md().isMultiDisplayEnabled());
    EXPECT_EQ(create(nullptr), (std::pair<int, std::string>{-1, "null displayId pointer\n"}));

    // Free ids come from 6 to 10.
    for (uint32_t expected = 6; expected <= 10; ++expected) {
        id = kRequestFreeDisplayId;
        ASSERT_EQ(create(&id).first, 0);
        EXPECT_EQ(id, expected);
    }
    EXPECT_TRUE(md().isMultiDisplayEnabled());
    id = kRequestFreeDisplayId;
    EXPECT_EQ(create(&id),
              (std::pair<int, std::string>{
                  -1, "cannot create more internaldisplays, exceeding limits 5\n"}));
    md().destroyDisplay(7);
    id = kRequestFreeDisplayId;
    EXPECT_EQ(create(&id).first, 0);
    EXPECT_EQ(id, 7u);

    // Eleven displays: every creation is refused, even of an id that is present.
    for (uint32_t more : {1u, 2u, 3u, 4u, 5u}) {
        id = more;
        ASSERT_EQ(create(&id).first, 0);
    }
    for (uint32_t any : {0u, 20u}) {
        id = any;
        EXPECT_EQ(create(&id),
                  (std::pair<int, std::string>{-1,
                                               "cannot create more displays, exceeding limits 11\n"}));
    }
    EXPECT_EQ(md().destroyDisplay(99), 0);
    EXPECT_EQ(walk().size(), 11u);
}

TEST_F(MultiDisplayTest, WalkPoseAndColorBuffers) {
    for (uint32_t id : {9u, 0u, 6u}) {
        uint32_t copy = id;
        ASSERT_EQ(md().createDisplay(&copy), 0);
    }
    EXPECT_EQ(walk(), (std::vector<uint32_t>{0, 6, 9}));

    EXPECT_EQ(md().setDisplayPose(6, -10, 20, 640, 480, 160), 0);
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0, dpi = 0, flags = 1, cb = 1;
    bool enabled = false;
    EXPECT_TRUE(md().getMultiDisplay(6, &x, &y, &w, &h, &dpi, &flags, &enabled));
    EXPECT_EQ((std::vector<int64_t>{x, y, w, h, dpi, flags, enabled}),
              (std::vector<int64_t>{-10, 20, 640, 480, 160, 0, 1}));
    w = h = 0;
    EXPECT_EQ(md().getDisplayPose(6, nullptr, nullptr, &w, &h), 0);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 480u);
    EXPECT_FALSE(md().getMultiDisplay(5, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &enabled));
    EXPECT_FALSE(enabled);

    // Two displays show colour buffer 42: the smaller id answers.
    EXPECT_EQ(md().setDisplayColorBuffer(9, 42), 0);
    EXPECT_EQ(md().setDisplayColorBuffer(6, 42), 0);
    uint32_t display = 0;
    EXPECT_EQ(md().getColorBufferDisplay(42, &display), 0);
    EXPECT_EQ(display, 6u);
    EXPECT_EQ(md().getColorBufferDisplay(43, &display), -1);
    EXPECT_EQ(md().getDisplayColorBuffer(9, &cb), 0);
    EXPECT_EQ(cb, 42u);
    uint32_t next = 0;
    EXPECT_TRUE(md().getNextMultiDisplay(0, &next, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &cb));
    EXPECT_EQ(next, 6u);
    EXPECT_EQ(cb, 42u);

    // Unknown ids.
    testing::internal::CaptureStderr();
    EXPECT_EQ(md().setDisplayPose(5, 0, 0, 1, 1, 1), -1);
    EXPECT_EQ(md().getDisplayPose(5, &x, &y, &w, &h), -1);
    EXPECT_EQ(md().getDisplayColorBuffer(5, &cb), -1);
    EXPECT_EQ(md().setDisplayColorBuffer(5, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot find display 5\ncannot find display 5\ncannot find display 5\n"
              "cannot find display 5\n");
}

// The frame buffer, the post worker and monitor threads use the table at once; clean under
// ThreadSanitizer.
TEST_F(MultiDisplayTest, ConcurrentCreateDestroyAndPose) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread holds at most one display at a time, so no limit is reached.
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                uint32_t id = (i % 3 == 0) ? kRequestFreeDisplayId : static_cast<uint32_t>(t);
                if (md().createDisplay(&id) == 0) {
                    md().setDisplayPose(id, i, -i, 100, 200, 1);
                    md().setDisplayColorBuffer(id, static_cast<uint32_t>(i));
                    md().destroyDisplay(id);
                }
            }
        });
    }
    threads.emplace_back([&stop] {
        while (!stop.load()) {
            uint32_t id = 0;
            int32_t start = -1;
            while (md().getNextMultiDisplay(start, &id, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr)) {
                start = static_cast<int32_t>(id);
            }
            (void)md().isMultiDisplayEnabled();
        }
    });
    for (int t = 0; t < 4; ++t) threads[t].join();
    stop = true;
    threads.back().join();
}

TEST(GraphicsAgentsDeathTest, LookupBeforeInjectionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(currentGraphicsAgents(), testing::ExitedWithCode(1),
                "Accessing graphics agents before injecting them.");
}

TEST(GraphicsAgentsTest, InjectionWarnsTheSecondTime) {
    testing::internal::CaptureStderr();
    installGraphicsAgents(kFactory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const GraphicsAgents* agents = currentGraphicsAgents();
    EXPECT_EQ(agents->window, kFactory.windowAgent());
    EXPECT_EQ(agents->multiDisplay, kFactory.multiDisplayAgent());
    EXPECT_EQ(agents->vm, kFactory.vmOperations());
    EXPECT_EQ(agents->second, nullptr);
    EXPECT_EQ(agents->third, nullptr);

    // A factory that overrides nothing passes on what was injected before.
    const GraphicsAgentFactory base;
    testing::internal::CaptureStderr();
    installGraphicsAgents(base);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: graphics agents were already injected!\n");
    EXPECT_EQ(currentGraphicsAgents()->window, kFactory.windowAgent());
}

}  // namespace
}  // namespace tavoro::emulation
