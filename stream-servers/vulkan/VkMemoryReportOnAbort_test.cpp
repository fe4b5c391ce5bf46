// The abort hook's GPU memory report, on a Vulkan emulation over lavapipe.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkHostSettings.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/TempDir.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::VulkanDispatchOverrides;

class VkMemoryReportOnAbort : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("VK_ICD_FILENAMES")) GTEST_SKIP() << "no Vulkan driver named";
        // A device of the process's own keeps the driver loaded after teardown.
        if (!nimbrel::test::LavapipeDevice::get()) GTEST_SKIP() << "no lavapipe device";
        ASSERT_FALSE(dir.path().empty());
        report = dir.path() + "/gpu-memory-report.txt";
        cindra::setVkAbortMemoryLogPath(report);
    }

    std::string reportText() const {
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    nimbrel::testing::TempDir dir;
    std::string report;
};

TEST_F(VkMemoryReportOnAbort, IsWrittenToThePathSetBeforeCreationOnceAskedFor) {
    ASSERT_NE(createGlobalVkEmulation(vkDispatch(false), nullptr, nullptr), nullptr);
    cindra::requestVkMemoryReportOnAbort();
    teardownGlobalVkEmulation();  // waits for the consumer's worker
    const std::string text = reportText();
    EXPECT_EQ(text.rfind("Memory Logs\nFirst recorded state of GPU memory:\n", 0), 0u) << text;
    // The staging buffer's memory is among the recent events.
    EXPECT_NE(text.find("Recent memory events:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\tAllocation:\n"), std::string::npos) << text;
}

TEST_F(VkMemoryReportOnAbort, DoesNothingWithoutAnEmulationOrBeforeItsConsumerExists) {
    cindra::requestVkMemoryReportOnAbort();  // no record at all

    // A fatal error while the instance is made finds the record being built, still without
    // its memory-event consumer.
    VulkanDispatchOverrides loader(*vkDispatch(false));
    int hooked = 0;
    loader.override<&zandle_vk::VulkanDispatch::vkCreateInstance>(
        [&](const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
            VkInstance* instance) {
            ++hooked;
            cindra::requestVkMemoryReportOnAbort();
            return loader.underlying().vkCreateInstance(info, allocator, instance);
        });
    ASSERT_NE(createGlobalVkEmulation(loader.table(), nullptr, nullptr), nullptr);
    EXPECT_GE(hooked, 1);
    teardownGlobalVkEmulation();
    EXPECT_FALSE(std::filesystem::exists(report));
}

}  // namespace
