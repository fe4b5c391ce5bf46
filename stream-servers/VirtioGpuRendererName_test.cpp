// The monitor's renderer-name export over a frame buffer on Mesa: the host GL renderer while
// the virtio-gpu object serves, nothing from the frame buffer once it has been torn down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "host-common/AddressSpaceService.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/RecordingOpenglesFacade.h"

namespace nimbrel::testing {
namespace {

using ::testing::HasSubstr;

void readPixels(void*, uint32_t, uint32_t) {}
void fenceCallback(void*, const VirtioGpuFenceRecord*) {}

using VirtioGpuRendererNameTest = FrameBufferTest;

TEST_F(VirtioGpuRendererNameTest, NamesLlvmpipeUntilTeardown) {
    static const cindra::VirtioGpuOpTable ops{};
    static const address_space_device_control_ops addressSpaceOps{};
    cindra::PipeVirglRenderer* renderer = cindra::PipeVirglRenderer::get();
    ASSERT_EQ(renderer->init(nullptr, 0, fenceCallback, &ops, readPixels, &addressSpaceOps), 0);

    const std::string& adapter = fb().graphicsAdapterName();
    EXPECT_THAT(adapter, HasSubstr("llvmpipe"));
    size_t length = 0;
    nimbrel_backend_getrender(nullptr, 0, &length);
    EXPECT_EQ(length, adapter.size());
    std::string name(adapter.size() + 1, '#');
    nimbrel_backend_getrender(name.data(), name.size(), &length);
    EXPECT_EQ(length, adapter.size());
    EXPECT_STREQ(name.c_str(), adapter.c_str());

    stream_renderer_teardown();
    EXPECT_EQ(nimbrel::test::facadeCalls(), (std::vector<std::string>{"finish", "stop 1"}));
    nimbrel_backend_getrender(name.data(), name.size(), &length);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(name.c_str(), "");
}

}  // namespace
}  // namespace nimbrel::testing
