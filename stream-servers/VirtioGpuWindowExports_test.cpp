// The monitor's window, platform and tear-down exports on the process-wide virtio-gpu object:
// what they hand the renderer facade and the operation table, and that after tear-down every
// export refuses without reaching either. ctest runs each case in a process of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host-common/AddressSpaceService.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/RecordingOpenglesFacade.h"

namespace cindra {
namespace {

using nimbrel::test::clearFacadeCalls;
using nimbrel::test::facadeCalls;
using Lines = std::vector<std::string>;

// The frame buffer side: the operations the exports reach, recorded.
std::mutex gOpsLock;
Lines gOpsCalls;

// All operations append to one list, so a test checks their order as well as their arguments. The
// lock keeps the list intact if operations arrive on different threads.
void recordOp(const std::string& line) {
    std::lock_guard<std::mutex> lock(gOpsLock);
    gOpsCalls.push_back(line);
}

// Returns a copy made under the lock, so a comparison works on a snapshot while recording can go
// on.
Lines opsCalls() {
    std::lock_guard<std::mutex> lock(gOpsLock);
    return gOpsCalls;
}

// Only the address matters: the create operation hands it out and the destroy operation compares
// against it. The value is never read.
int gSharedContext;

VirtioGpuOpTable recordingOps() {
    VirtioGpuOpTable ops{};
    // Type 7 is the one this operation refuses, and it is recorded before the refusal. That lets a
    // test tell a refusal made here from one made by the export, which leaves no line.
    ops.platformImportResource = [](uint32_t handle, uint32_t type, uint64_t resource) {
        recordOp("import " + std::to_string(handle) + " " + std::to_string(type) + " " +
                 std::to_string(resource));
        return type != 7;
    };
    ops.getColorBufferInfo = [](uint32_t handle, int* width, int* height, int* format) {
        recordOp("info " + std::to_string(handle));
        *width = 64;
        *height = 32;
        *format = 0x8058;
        return handle == 20 ? 1 : 0;
    };
    ops.platformCreateSharedEglContext = []() -> void* {
        recordOp("create context");
        return &gSharedContext;
    };
    // Recording comes before the comparison, so destroying a null context still adds a line
    // although the result is false.
    ops.platformDestroySharedEglContext = [](void* context) {
        recordOp("destroy context");
        return context == &gSharedContext;
    };
    return ops;
}

// The renderer is given the addresses of these two objects, so they live at namespace scope and
// outlast the function that starts it.
const VirtioGpuOpTable kOps = recordingOps();
const address_space_device_control_ops kAddressSpaceOps{};

// The buffer is never touched, which is why the tests can pass null for it.
void readPixels(void* /*pixels*/, uint32_t bytes, uint32_t displayId) {
    recordOp("read " + std::to_string(bytes) + " " + std::to_string(displayId));
}

void fenceCallback(void*, const VirtioGpuFenceRecord*) {}

// The renderer starts once in a process and a teardown ends it for good: each case starts it in
// a process of its own.
class VirtioGpuExportsTest : public testing::Test {
protected:
    // Starts the renderer and creates resource 20, the only one the cases treat as known; 21 stays
    // unknown. An ASSERT here returns from this helper alone, so each case must check
    // HasFatalFailure() before going on.
    void startRenderer() {
        ASSERT_EQ(PipeVirglRenderer::get()->init(nullptr, STREAM_RENDERER_FLAGS_ASYNC_FENCES,
                                                 fenceCallback, &kOps, readPixels,
                                                 &kAddressSpaceOps),
                  0);
        const VirtioGpuBlobCreateArgs blob{1, STREAM_BLOB_FLAG_USE_MAPPABLE, 0, 4096};
        ASSERT_EQ(stream_renderer_create_blob(1, 20, &blob, nullptr, 0, nullptr), 0);
        // Drops whatever the facade recorded during start-up, so a case can compare the full list
        // with just its own calls.
        clearFacadeCalls();
    }
};

TEST_F(VirtioGpuExportsTest, WindowExportsForwardToTheFacade) {
    nimbrel::testing::runInOwnProcess([&] {
        startRenderer();
        if (HasFatalFailure()) return;
        // This export takes no display index and passes 0, so its six numbers must give the same
        // line as the next call, which names display 0 itself. The window is recorded in decimal:
        // 0x400001 is 4194305.
        nimbrel_backend_setup_window(0x400001, 1, 2, 3, 4, 5, 6);
        nimbrel_backend_add_window(0x400001, 0, 1, 2, 3, 4, 5, 6);
        nimbrel_backend_add_window(0x400002, 2, 10, 20, 30, 40, 50, 60);
        nimbrel_backend_remove_window(2);
        // Four by two pixels at four bytes each, 32 bytes. The facade's line holds only the width
        // and height.
        const unsigned char mask[4 * 2 * 4] = {};
        nimbrel_backend_set_screen_mask(4, 2, mask);
        EXPECT_EQ(facadeCalls(),
                  (Lines{"show 4194305 0 1 2 3 4 5 6 1.0 0.0 0 0",
                         "show 4194305 0 1 2 3 4 5 6 1.0 0.0 0 0",
                         "show 4194306 2 10 20 30 40 50 60 1.0 0.0 0 0", "hide 2", "mask 4 2"}));
    });
}

TEST_F(VirtioGpuExportsTest, PlatformExportsReachTheOperationTableForKnownResources) {
    nimbrel::testing::runInOwnProcess([&] {
        startRenderer();
        if (HasFatalFailure()) return;
        // The type is recorded in decimal, so 0x12 appears as 18 in the expected list.
        EXPECT_EQ(stream_renderer_platform_import_resource(20, 0x12, 77), 0);
        EXPECT_EQ(stream_renderer_platform_import_resource(20, 7, 77), -1);
        // Resource 21 was never created, so this -1 comes from the export and no "import 21" line
        // may appear. The -1 for type 7 above comes from the operation itself.
        EXPECT_EQ(stream_renderer_platform_import_resource(21, 1, 77), -1);
        int width = 0, height = 0, format = 0;
        EXPECT_EQ(stream_renderer_platform_resource_info(20, &width, &height, &format), 0);
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 32);
        EXPECT_EQ(format, 0x8058);
        EXPECT_EQ(stream_renderer_platform_resource_info(21, &width, &height, &format), -1);
        void* context = stream_renderer_platform_create_shared_egl_context();
        EXPECT_EQ(context, &gSharedContext);
        EXPECT_EQ(stream_renderer_platform_destroy_shared_egl_context(context), 0);
        EXPECT_EQ(stream_renderer_platform_destroy_shared_egl_context(nullptr), -1);
        get_pixels(nullptr, 16);
        // Unknown resources never reach the frame buffer.
        EXPECT_EQ(opsCalls(),
                  (Lines{"import 20 18 77", "import 20 7 77", "info 20", "create context",
                         "destroy context", "destroy context", "read 16 0"}));
    });
}

TEST_F(VirtioGpuExportsTest, TeardownFinishesThenStopsAndLaterCallsAreRefused) {
    nimbrel::testing::runInOwnProcess([&] {
        startRenderer();
        if (HasFatalFailure()) return;
        // Starts as true so that the check below fails if the hook never runs, as well as if the
        // renderer is still serving when the finish call arrives.
        bool servingAtFinish = true;
        nimbrel::test::setFacadeFinishHook(
            [&] { servingAtFinish = PipeVirglRenderer::get()->running(); });
        stream_renderer_teardown();
        // The hook captures a local by reference, so it is taken out before that local goes away.
        nimbrel::test::setFacadeFinishHook(nullptr);
        EXPECT_EQ(facadeCalls(), (Lines{"finish", "stop 1"}));
        EXPECT_FALSE(servingAtFinish);
        EXPECT_FALSE(PipeVirglRenderer::get()->running());

        // Every export now refuses without reaching the renderer or the frame buffer.
        const VirtioGpuBlobCreateArgs blob{1, 0, 0, 4096};
        EXPECT_EQ(stream_renderer_create_blob(1, 21, &blob, nullptr, 0, nullptr), -EINVAL);
        // The -7 is a marker: a refused export must leave the caller's handle as it was. The count
        // of 5 further down serves the same purpose.
        VirtioGpuExportHandle handle{-7, 0};
        EXPECT_EQ(stream_renderer_export_blob(20, &handle), -EINVAL);
        EXPECT_EQ(handle.os_handle, -7);
        void* hva = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(stream_renderer_resource_map(20, &hva, &size), -1);
        EXPECT_EQ(stream_renderer_resource_unmap(20), -1);
        uint32_t caching = 0;
        EXPECT_EQ(stream_renderer_resource_map_info(20, &caching), -1);
        VirtioGpuVulkanInfo vk{};
        EXPECT_EQ(stream_renderer_vulkan_info(20, &vk), -EINVAL);
        uint64_t count = 5;
        EXPECT_FALSE(stream_renderer_get_vulkan_supported_gpus(nullptr, &count));
        EXPECT_EQ(count, 5u);
        VulkanGpuId gpu{};
        EXPECT_EQ(stream_renderer_get_vulkan_best_gpu(&gpu, 1), -EINVAL);
        EXPECT_EQ(stream_renderer_platform_import_resource(20, 1, 77), -1);
        int width = 0, height = 0, format = 0;
        EXPECT_EQ(stream_renderer_platform_resource_info(20, &width, &height, &format), -1);
        EXPECT_EQ(stream_renderer_platform_create_shared_egl_context(), nullptr);
        // Passes the context that the operation would accept, so -1 together with an empty
        // operation list shows the refusal came before the table.
        EXPECT_EQ(stream_renderer_platform_destroy_shared_egl_context(&gSharedContext), -1);
        get_pixels(nullptr, 16);
        // Filled with x so that the empty name and zero length below prove the refused call wrote
        // both. Here a refusal does change the outputs, unlike the handle and the count above.
        char name[8] = "xxxxxxx";
        size_t length = 99;
        nimbrel_backend_getrender(name, sizeof(name), &length);
        EXPECT_STREQ(name, "");
        EXPECT_EQ(length, 0u);
        // These exports return nothing, so their refusal shows only in the facade list at the end,
        // which must gain no line.
        nimbrel_backend_setup_window(1, 0, 0, 4, 4, 4, 4);
        nimbrel_backend_add_window(1, 0, 0, 0, 4, 4, 4, 4);
        nimbrel_backend_remove_window(0);
        nimbrel_backend_set_screen_mask(1, 1, reinterpret_cast<const unsigned char*>(name));
        // A second teardown finds the renderer no longer running and returns before finish and
        // stop, so each still appears once.
        stream_renderer_teardown();

        EXPECT_EQ(opsCalls(), Lines{});
        EXPECT_EQ(facadeCalls(), (Lines{"finish", "stop 1"}));
    });
}

}  // namespace
}  // namespace cindra
