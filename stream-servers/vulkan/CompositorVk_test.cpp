// The Vulkan compositor on lavapipe behind the real frame buffer: Vulkan-only colour buffers
// composed and read back against a CPU composite (premultiplied blending, bilinear repeat
// sampling), the refused requests, the caches and the frames in flight.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/CompositorVk.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/ComposeReference.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::VulkanDispatchOverrides;
using Dispatch = zandle_vk::VulkanDispatch;
using Mat4 = CompositorVk::Mat4;
using namespace nimbrel::testing::compose_reference;
using Request = nimbrel::Compositor::CompositionRequest;

// The pointer is dereferenced unchecked, so call this only once the emulation exists; SetUp
// asserts that before its own first use.
VkEmulation& emulation() { return *getGlobalVkEmulation(); }

// gtest allows one stderr capture at a time, so calls to this must not nest. An exception that
// leaves `work` would skip the closing call and leave the capture open, so work that may throw has
// to catch inside the lambda.
std::string capture(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
}

// ---- matrices and strides: no device needed

TEST(CompositorVkMathTest, Mat4MultiplyIsColumnMajorProduct) {
    // The inputs are small whole numbers, so every sum is exact in float and EXPECT_EQ is fair.
    // Element [k * 4 + i] is row i of column k. For example, out[0] = 1*16 + 5*15 + 9*14 + 13*13 =
    // 386, while the product in the other order would give 1*16 + 2*12 + 3*8 + 4*4 = 80.
    float a[16], b[16], out[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = float(i + 1);
        b[i] = float(16 - i);
    }
    mat4Multiply(out, a, b);
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            float want = 0;
            for (int k = 0; k < 4; ++k) want += a[k * 4 + i] * b[j * 4 + k];
            EXPECT_EQ(out[j * 4 + i], want) << i << "," << j;
        }
    }
    // Not the transposed product: a translation composed with a scale keeps its offset.
    const float t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 0, 1};
    const float s[16] = {2, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // t * s scales first and then moves, so the offset stays (3, 4). With the factors swapped, the
    // scale would also act on the offset and give (6, 20).
    mat4Multiply(out, t, s);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[5], 5);
    EXPECT_EQ(out[12], 3);
    EXPECT_EQ(out[13], 4);
}

// With the frame equal to the target and the crop equal to the source, both matrices must be the
// identity; the later cases each move away from that baseline.
TEST(CompositorVkMathTest, LayerMatrices) {
    Mat4 pos, tex;
    CompositorVk::layerTransforms(layerProps({0, 0, 64, 32}, {0, 0, 16, 8}, 0), 64, 32, 16, 8,
                                  &pos, &tex);
    const Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(pos, identity);
    EXPECT_EQ(tex, identity);

    CompositorVk::layerTransforms(layerProps({0, 0, 32, 32}, {0, 0, 8, 8}, 0), 64, 32, 16, 8,
                                  &pos, &tex);
    // The frame spans 0 to 32 of a 64 wide target, so its scale is 32 / 64 = 0.5, and its centre,
    // 16, lands at 2 * 16 / 64 - 1 = -0.5 in clip space. Vertically it covers the full 32, which
    // gives scale 1 and centre 0.
    EXPECT_EQ(pos[0], 0.5f);  // s = (0.5, 1), c = (-0.5, 0): the left half
    EXPECT_EQ(pos[5], 1.0f);
    EXPECT_EQ(pos[12], -0.5f);
    EXPECT_EQ(pos[13], 0.0f);
    EXPECT_EQ(tex[0], 0.5f);  // half crop: k = (0.5, 1), o = (0, 0)
    EXPECT_EQ(tex[5], 1.0f);
    EXPECT_EQ(tex[12], 0.0f);

    // The texture coordinates of the quad's corners (0,0), (1,0), (0,1) per transform.
    struct Row {
        int32_t transform;
        float c00[2], c10[2], c01[2];
    };
    // Mirrored axes run from 0 to -1 with no offset added, which relies on the sampler repeating:
    // u = -0.25 reads the same texel as 0.75. Values outside 0 to 7, here 8 and -1, must give the
    // same coordinates as transform 0.
    const Row rows[] = {
        {0, {0, 0}, {1, 0}, {0, 1}},   {1, {0, 0}, {-1, 0}, {0, 1}},
        {2, {0, 0}, {1, 0}, {0, -1}},  {3, {0, 0}, {-1, 0}, {0, -1}},
        {4, {0, 0}, {0, 1}, {-1, 0}},  {5, {0, 0}, {0, 1}, {1, 0}},
        {6, {0, 0}, {0, -1}, {-1, 0}},   {7, {0, 0}, {0, -1}, {1, 0}},
        {8, {0, 0}, {1, 0}, {0, 1}},   {-1, {0, 0}, {1, 0}, {0, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.transform);
        std::string log = capture([&] {
            // Frame and target, and crop and source, have the same size, so scale and crop offset
            // drop out and `tex` shows the transform alone.
            CompositorVk::layerTransforms(layerProps({0, 0, 4, 4}, {0, 0, 4, 4}, r.transform), 4,
                                          4, 4, 4, &pos, &tex);
        });
        const bool known = r.transform >= 0 && r.transform <= 7;
        // Comparing the two booleans checks both directions: an unknown transform has to log its
        // line, and a known one must not.
        EXPECT_EQ(log.find("Unknown transform:" + std::to_string(r.transform)) !=
                      std::string::npos,
                  !known);
        // The order of `want` has to match the order of `corners`, since both are indexed by the
        // same c.
        const float* want[] = {r.c00, r.c10, r.c01};
        const float corners[3][2] = {{0, 0}, {1, 0}, {0, 1}};
        for (int c = 0; c < 3; ++c) {
            auto [u, v] = apply(tex, corners[c][0], corners[c][1]);
            EXPECT_NEAR(u, want[c][0], 1e-6) << "corner " << c;
            EXPECT_NEAR(v, want[c][1], 1e-6) << "corner " << c;
        }
    }
}

TEST(CompositorVkMathTest, UniformStride) {
    // Each pair is an alignment and the stride expected for it. A 128 byte slot fills whole steps
    // of 1, 16, 64 or 128, so the stride stays 128; with an alignment of 256 a single step already
    // holds the slot, so the stride grows to 256.
    const std::pair<uint64_t, uint64_t> rows[] = {
        {16, 128}, {64, 128}, {128, 128}, {256, 256}, {1, 128}};
    for (auto [alignment, stride] : rows) {
        EXPECT_EQ(CompositorVk::uniformStride(alignment), stride) << alignment;
    }
}

// ---- compositions on lavapipe

class CompositorVkTest : public nimbrel::testing::VulkanFrameBufferTest {
protected:
    // The order matters: the base class brings up the emulation, the overrides wrap its dispatch
    // table, and the compositor comes last because it is created with the overriding table. Each
    // hook counts and then forwards to the real function, so the GPU work still happens and can be
    // read back.
    void SetUp() override {
        FrameBufferTest::SetUp();
        ASSERT_NE(getGlobalVkEmulation(), nullptr);
        mOverrides = std::make_unique<VulkanDispatchOverrides>(*emulation().instanceDispatch);
        mOverrides->override<&Dispatch::vkUpdateDescriptorSets>(
            [this](VkDevice d, uint32_t n, const VkWriteDescriptorSet* w, uint32_t cn,
                   const VkCopyDescriptorSet* c) {
                for (uint32_t i = 0; i < n; ++i) {
                    // Counts single descriptor writes, not calls, and leaves out bindings other
                    // than 0. One update call that covers two layers therefore adds two.
                    if (w[i].dstBinding == 0) ++imageWrites;
                }
                mOverrides->underlying().vkUpdateDescriptorSets(d, n, w, cn, c);
            });
        mOverrides->override<&Dispatch::vkCreateFramebuffer>(
            [this](VkDevice d, const VkFramebufferCreateInfo* i, const VkAllocationCallbacks* a,
                   VkFramebuffer* f) {
                ++framebuffersCreated;
                return mOverrides->underlying().vkCreateFramebuffer(d, i, a, f);
            });
        mOverrides->override<&Dispatch::vkDestroyFramebuffer>(
            [this](VkDevice d, VkFramebuffer f, const VkAllocationCallbacks* a) {
                ++framebuffersDestroyed;
                mOverrides->underlying().vkDestroyFramebuffer(d, f, a);
            });
        mOverrides->override<&Dispatch::vkWaitForFences>(
            [this](VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t t) {
                ++fenceWaits;
                return mOverrides->underlying().vkWaitForFences(d, n, f, all, t);
            });
        mOverrides->override<&Dispatch::vkQueueWaitIdle>([this](VkQueue q) {
            // While the counter is above zero the real wait is not called and a timeout is
            // reported instead. A value of 4 gives four timeouts, and the fifth call reaches the
            // queue.
            if (idleTimeouts > 0) {
                --idleTimeouts;
                return VK_TIMEOUT;
            }
            return mOverrides->underlying().vkQueueWaitIdle(q);
        });
        makeCompositor();
    }
    void TearDown() override {
        // The compositor has to go before the base class takes down the emulation that owns it and
        // the device it uses. It also has to go before `mOverrides`, a fixture member, because its
        // dispatch table comes from there. If a test has already removed the compositor, this
        // replaces null with null.
        installCompositor(nullptr);
        FrameBufferTest::TearDown();
    }

    void makeCompositor() {
        VkEmulation& e = emulation();
        // Three frames in flight is a number the tests count on: the descriptor writes, the fence
        // waits and the size of the uniform buffer are all worked out from it.
        auto compositor = CompositorVk::create(mOverrides->table(), e.device, e.physicalDevice,
                                               e.queue, e.queueLock, e.queueFamilyIndex, 3,
                                               &e.debugMarkerManager, e.memoryAllocator.get());
        ASSERT_TRUE(compositor);
        // The raw pointer is taken before ownership moves to the emulation. It is valid until
        // another compositor, or null, is installed, and must not be used after that.
        compositor_ = compositor.get();
        installCompositor(std::move(compositor));
    }
    // The emulation owns it, so colour-buffer tear-downs reach it.
    static void installCompositor(std::unique_ptr<CompositorVk> c) {
        // Declared outside the locked block so that the previous compositor is destroyed after the
        // emulation lock is released. Its destructor waits for the queue, and that wait should not
        // hold up other users of the lock.
        std::unique_ptr<CompositorVk> old;
        {
            std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
            old = std::move(emulation().compositorVk);
            emulation().compositorVk = std::move(c);
        }
    }

    // Creates the colour buffer, then its Vulkan side, then uploads the pixels, which need the
    // Vulkan image to exist. Pixels are tightly packed with four bytes each, w * h * 4 in all.
    // Without them the contents are not set here, which suits targets because a composition clears
    // them first.
    static uint32_t makeBuffer(int w, int h, const std::vector<uint8_t>* pixels = nullptr) {
        const uint32_t handle = fb().createColorBuffer(w, h, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        EXPECT_NE(handle, 0u);
        EXPECT_TRUE(setupVkColorBuffer(handle, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr,
                                       nullptr, nullptr, nullptr));
        if (pixels) {
            EXPECT_TRUE(updateColorBufferFromBytes(handle, 0, 0, uint32_t(w), uint32_t(h),
                                                   pixels->data(), pixels->size()));
        }
        return handle;
    }
    static std::vector<uint8_t> read(uint32_t handle, int w, int h) {
        // Widening w first makes the whole product a size_t, so it is not computed in int.
        std::vector<uint8_t> out(size_t(w) * h * 4);
        EXPECT_TRUE(readColorBufferToBytes(handle, 0, 0, uint32_t(w), uint32_t(h), out.data(),
                                           out.size()));
        return out;
    }

    struct LayerSpec {
        uint32_t handle;  // 0: no source
        nimbrel::ComposeLayer props;
    };
    // A handle of 0, for the target or for a layer, leaves that part of the request empty, which
    // is how the refusal cases are built. The request is a local and is gone when this returns, so
    // the future has to be waitable without it.
    nimbrel::Compositor::CompositionFinishedWaitable compose(uint32_t target,
                                                            const std::vector<LayerSpec>& layers) {
        Request request;
        if (target) request.target = borrowColorBufferForComposition(target, true);
        for (const LayerSpec& l : layers) {
            nimbrel::Compositor::CompositionRequestLayer layer;
            if (l.handle) layer.source = borrowColorBufferForComposition(l.handle, false);
            layer.props = l.props;
            request.layers.push_back(std::move(layer));
        }
        return compositor_->compose(request);
    }

    // Turns each reference channel into a byte by rounding, so 0.5 becomes 127.5 and then 128, and
    // compares it with the byte read back. `got` must hold four bytes for each reference pixel. No
    // new pixel is started after five mismatches, though the current one is finished, so a wrong
    // image does not flood the log.
    static void expectNear(const std::vector<uint8_t>& got, const Image& want, int tolerance) {
        int bad = 0;
        for (size_t i = 0; i < want.size() && bad < 5; ++i) {
            const float c[4] = {want[i].r, want[i].g, want[i].b, want[i].a};
            for (int k = 0; k < 4; ++k) {
                const int w = int(std::lround(c[k] * 255.0f));
                if (std::abs(int(got[i * 4 + k]) - w) > tolerance) {
                    ADD_FAILURE() << "pixel " << i << " channel " << k << ": " << int(got[i * 4 + k])
                                  << " vs " << w;
                    ++bad;
                }
            }
        }
    }

    std::unique_ptr<VulkanDispatchOverrides> mOverrides;
    CompositorVk* compositor_ = nullptr;
    // gtest builds a new fixture object for each test, so the counters start at zero without a
    // reset.
    int imageWrites = 0, framebuffersCreated = 0, framebuffersDestroyed = 0, fenceWaits = 0;
    int idleTimeouts = 0;
};

TEST_F(CompositorVkTest, ComposesAsTheCpuReference) {
    constexpr int W = 16, H = 16;
    const std::vector<uint8_t> a = sourceBytes(16, 16, 1, false);
    const std::vector<uint8_t> b = sourceBytes(8, 8, 2, false);
    const std::vector<uint8_t> opaque = sourceBytes(16, 16, 3, true);
    const uint32_t srcA = makeBuffer(16, 16, &a);
    const uint32_t srcB = makeBuffer(8, 8, &b);
    const uint32_t srcOpaque = makeBuffer(16, 16, &opaque);
    const uint32_t target = makeBuffer(W, H);
    struct Src {
        uint32_t handle;
        const std::vector<uint8_t>* pixels;
        int w, h;
    };
    const Src A{srcA, &a, 16, 16}, B{srcB, &b, 8, 8}, O{srcOpaque, &opaque, 16, 16};
    struct Case {
        std::string name;
        int tolerance;
        std::vector<std::pair<Src, nimbrel::ComposeLayer>> layers;
    };
    // With no layers the result is the cleared target, opaque black. All cases share one target,
    // so this clear is also what keeps one case from showing through in the next.
    std::vector<Case> cases = {{"no layers", 0, {}}};
    for (int32_t t = 0; t < 8; ++t) {
        // The opaque layer underneath gives the transformed layer something other than black to
        // blend with. Source and frame are both 16 x 16, so each pixel samples one texel centre
        // and the match has to be exact.
        cases.push_back({"transform " + std::to_string(t), 0,
                         {{O, layerProps({0, 0, W, H}, {0, 0, 16, 16}, 0)},
                          {A, layerProps({0, 0, W, H}, {0, 0, 16, 16}, t)}}});
    }
    cases.push_back({"half frame", 0, {{A, layerProps({0, 0, W / 2, H}, {0, 0, 8, 16}, 0)}}});
    // Eight source columns are stretched over sixteen pixels, so bilinear filtering mixes
    // neighbouring texels; the tolerance of 1 allows for rounding differences between the GPU and
    // the CPU.
    cases.push_back({"half crop", 1, {{A, layerProps({0, 0, W, H}, {0, 0, 8, 16}, 0)}}});
    cases.push_back({"scaled up", 1, {{B, layerProps({2, 3, 14, 15}, {0, 0, 8, 8}, 0)}}});
    cases.push_back({"scaled down", 1, {{A, layerProps({4, 4, 12, 12}, {0, 0, 16, 16}, 0)}}});
    cases.push_back({"two layers blended", 1,
                     {{A, layerProps({0, 0, W, H}, {0, 0, 16, 16}, 0)},
                      {B, layerProps({4, 0, 12, 8}, {0, 0, 8, 8}, 0)}}});
    // A frame whose left edge is W and right edge 0 has a horizontal scale of -1. That one flip
    // reverses the winding of the quad, so it is culled and the opaque layer below is what
    // remains.
    cases.push_back({"mirrored frame culled", 0,
                     {{O, layerProps({0, 0, W, H}, {0, 0, 16, 16}, 0)},
                      {A, layerProps({W, 0, 0, H}, {0, 0, 16, 16}, 0)}}});
    // Two flips cancel out in the winding, as (-1) * (-1) = 1, so this quad is drawn, turned by
    // half a turn.
    cases.push_back({"both axes reversed", 0, {{A, layerProps({W, H, 0, 0}, {0, 0, 16, 16}, 0)}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LayerSpec> specs;
        std::vector<RefLayer> ref;
        for (const auto& [src, props] : c.layers) {
            specs.push_back({src.handle, props});
            ref.push_back({src.pixels, src.w, src.h, props});
        }
        // The wait has to come before the read, or the pixels could be read while the GPU is still
        // drawing them.
        compose(target, specs).wait();
        expectNear(read(target, W, H), reference(W, H, ref), c.tolerance);
    }
    // Reversing both axes is the half turn.
    const Image turned = reference(W, H, {{&a, 16, 16, layerProps({W, H, 0, 0}, {0, 0, 16, 16}, 0)}});
    // Compares the reference with itself, without the GPU: reversed edges and transform 3 must
    // agree. The loop above has already held both against the compositor.
    const Image half = reference(W, H, {{&a, 16, 16, layerProps({0, 0, W, H}, {0, 0, 16, 16}, 3)}});
    for (size_t i = 0; i < turned.size(); ++i) {
        ASSERT_NEAR(turned[i].r, half[i].r, 1e-5) << i;
    }
}

// What may be a target or a source, by format, tiling and usage, each refusal with its line.
TEST_F(CompositorVkTest, TargetAndSourceCapabilities) {
    struct Row {
        const char* name;
        VkFormat format;
        VkImageTiling tiling;
        VkImageUsageFlags usage;
        bool to, from;
        const char* line;  // of the refusal; null: none
    };
    constexpr VkImageUsageFlags kUsage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    // The two answers are independent: BGRA8, or an image without the attachment usage, is refused
    // as a target and still accepted as a source. A tiling that is not known is refused for both.
    const Row rows[] = {
        {"RGBA8 attachment", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TILING_OPTIMAL, kUsage, true,
         true, nullptr},
        {"BGRA8 attachment", VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_TILING_OPTIMAL, kUsage, false,
         true,
         "The format of the image, VK_FORMAT_B8G8R8A8_UNORM, is not supported by the "
         "CompositorVk as the render target."},
        {"not an attachment", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TILING_OPTIMAL,
         VK_IMAGE_USAGE_SAMPLED_BIT, false, true,
         "The VkImage is not created with the VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT usage flag. "
         "The usage flags are VK_IMAGE_USAGE_SAMPLED_BIT."},
        {"unknown tiling", VK_FORMAT_R8G8B8A8_UNORM, VkImageTiling(5), kUsage, false, false,
         "Unknown tiling:0x5."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Zeroing the rest of the structure leaves format, tiling and usage as the inputs that
        // differ between rows.
        VkImageCreateInfo info{};
        info.format = r.format;
        info.tiling = r.tiling;
        info.usage = r.usage;
        bool to = false, from = false;
        // Both queries run under one capture, so the expected line may come from either of them,
        // and a row without a refusal proves that neither logged one.
        const std::string log = capture([&] {
            to = compositor_->canCompositeTo(info);
            from = compositor_->canCompositeFrom(info);
        });
        EXPECT_EQ(to, r.to);
        EXPECT_EQ(from, r.from);
        if (r.line) {
            EXPECT_NE(log.find(r.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("CompositorVk"), std::string::npos) << log;
        }
    }
}

// Requests beyond what the compositor can draw are cut down, each with a line, never fatal.
TEST_F(CompositorVkTest, RefusedPartsOfRequestsAreLoggedAndLeftOut) {
    constexpr int W = 8, H = 8;
    const uint32_t target = makeBuffer(W, H);
    std::vector<std::vector<uint8_t>> colours;
    std::vector<uint32_t> sources;
    // Seventeen sources are one more than the limit of 16. Red rises and green falls by 10 per
    // source, up to 160 and 95 for the last, so no byte wraps and every colour is distinct. All
    // are opaque and cover the full target, so the pixels read back tell which layer was drawn
    // last.
    for (int i = 0; i < 17; ++i) {
        colours.push_back(std::vector<uint8_t>(W * H * 4, 0));
        for (int p = 0; p < W * H; ++p) {
            colours[i][p * 4 + 0] = uint8_t(i * 10);
            colours[i][p * 4 + 1] = uint8_t(255 - i * 10);
            colours[i][p * 4 + 3] = 255;
        }
        sources.push_back(makeBuffer(W, H, &colours[i]));
    }
    auto full = layerProps({0, 0, W, H}, {0, 0, W, H}, 0);
    std::vector<LayerSpec> layers;
    for (uint32_t s : sources) layers.push_back({s, full});

    std::string log = capture([&] { compose(target, layers).wait(); });
    EXPECT_NE(log.find("CompositorVk can't compose more than 16 layers. layers asked: 17"),
              std::string::npos)
        << log;
    EXPECT_EQ(read(target, W, H), colours[15]);  // the 17th is not drawn

    // A layer without a source is skipped; the rest is drawn.
    log = capture([&] { compose(target, {{0, full}, {sources[3], full}, {0, full}}).wait(); });
    EXPECT_NE(log.find("CompositorVk did not find BorrowedImageInfoVk for layer 0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("for layer 2"), std::string::npos);
    EXPECT_EQ(read(target, W, H), colours[3]);

    // No target: nothing composed, a ready future.
    nimbrel::Compositor::CompositionFinishedWaitable done;
    log = capture([&] { done = compose(0, {{sources[5], full}}); });
    EXPECT_NE(log.find("CompositorVk did not find BorrowedImageInfoVk for the target"),
              std::string::npos);
    // A future that still had to run its fence wait on demand would report deferred, not ready, so
    // this also shows that no such wait is pending.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(read(target, W, H), colours[3]);
}

// Descriptors are written while a frame has not seen the request, and the frames are used in
// turn: the fourth composition waits on the first one's fence unless its future was waited.
TEST_F(CompositorVkTest, UnchangedRequestsWriteNoDescriptorsAfterEachFrameHasThem) {
    const std::vector<uint8_t> a = sourceBytes(8, 8, 1, false);
    const uint32_t src = makeBuffer(8, 8, &a);
    const uint32_t target = makeBuffer(8, 8);
    const std::vector<LayerSpec> layers = {{src, layerProps({0, 0, 8, 8}, {0, 0, 8, 8}, 0)},
                                           {src, layerProps({0, 0, 4, 4}, {0, 0, 8, 8}, 1)}};
    std::vector<nimbrel::Compositor::CompositionFinishedWaitable> futures;
    // These take frames 0, 1 and 2. Each frame is new to the request and writes one image
    // descriptor for each of the two layers, 3 * 2 = 6, even though both layers draw from the same
    // source.
    for (int i = 0; i < 3; ++i) futures.push_back(compose(target, layers));
    EXPECT_EQ(imageWrites, 6);
    EXPECT_EQ(fenceWaits, 0);  // the first frames wait for nothing
    futures.push_back(compose(target, layers));
    EXPECT_EQ(fenceWaits, 1);  // the fourth took frame 0 back
    // Runs the fence wait of frame 1 here, so the fifth composition, which takes that frame, finds
    // it finished and adds no wait. The sixth takes frame 2, whose future has not been waited on,
    // and brings the count to 3.
    futures[1].wait();
    EXPECT_EQ(fenceWaits, 2);
    futures.push_back(compose(target, layers));  // frame 1, already waited
    futures.push_back(compose(target, layers));
    EXPECT_EQ(fenceWaits, 3);
    EXPECT_EQ(imageWrites, 6);
    for (auto& f : futures) f.wait();
    // Six compositions into one target share a single cached framebuffer.
    EXPECT_EQ(framebuffersCreated, 1);
}

TEST_F(CompositorVkTest, RenderTargetsAreCachedLeastRecentlyUsedFirstOut) {
    const std::vector<uint8_t> a = sourceBytes(4, 4, 1, true);
    const uint32_t src = makeBuffer(4, 4, &a);
    std::vector<uint32_t> targets;
    // One target more than the cache holds, so that the last one forces an eviction.
    for (size_t i = 0; i < CompositorVk::kRenderTargetCacheSize + 1; ++i) {
        targets.push_back(makeBuffer(4, 4));
    }
    const std::vector<LayerSpec> layers = {{src, layerProps({0, 0, 4, 4}, {0, 0, 4, 4}, 0)}};
    for (size_t i = 0; i < CompositorVk::kRenderTargetCacheSize; ++i) compose(targets[i], layers);
    // A hit has to move the entry to the front. If it did not, targets[0] would still be the
    // oldest and the next composition would evict it instead of targets[1].
    compose(targets[0], layers);  // most recent now; targets[1] is the oldest
    EXPECT_EQ(framebuffersDestroyed, 0);
    compose(targets.back(), layers).wait();
    EXPECT_EQ(framebuffersDestroyed, 1);
    EXPECT_EQ(compositor_->renderTargetCountForTesting(), CompositorVk::kRenderTargetCacheSize);
    const int created = framebuffersCreated;
    compose(targets[0], layers);
    EXPECT_EQ(framebuffersCreated, created);  // still cached
    // Making targets[1] anew pushes out the entry that is oldest by now, targets[2]. The source is
    // opaque and drawn one to one, so the read returns its exact bytes.
    compose(targets[1], layers).wait();
    EXPECT_EQ(framebuffersCreated, created + 1);  // evicted, made anew
    EXPECT_EQ(read(targets[1], 4, 4), a);
}

// A colour buffer's Vulkan side torn down and made again under the same id is composed into
// the new image, not through the old image's framebuffer.
TEST_F(CompositorVkTest, ATornDownTargetIsComposedIntoItsNewImage) {
    const std::vector<uint8_t> red(8 * 8 * 4, 0), blue = sourceBytes(8, 8, 9, true);
    std::vector<uint8_t> r = red;
    // Sets red and alpha to 255 in each pixel, an opaque red that replaces whatever it is drawn
    // over.
    for (int p = 0; p < 64; ++p) r[p * 4] = r[p * 4 + 3] = 255;
    const uint32_t srcRed = makeBuffer(8, 8, &r);
    const uint32_t srcBlue = makeBuffer(8, 8, &blue);
    const uint32_t target = makeBuffer(8, 8);
    const auto full = layerProps({0, 0, 8, 8}, {0, 0, 8, 8}, 0);
    compose(target, {{srcRed, full}}).wait();
    EXPECT_EQ(read(target, 8, 8), r);

    // The teardown reaches the compositor through the emulation that owns it. The next composition
    // then has to drop the cached framebuffer, which refers to the image that is gone, although
    // the id stays the same.
    teardownVkColorBuffer(target);
    ASSERT_TRUE(setupVkColorBuffer(target, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr,
                                   nullptr, nullptr, nullptr));
    // Taken after the new setup and right before the composition, so the difference of one belongs
    // to that composition.
    const int created = framebuffersCreated;
    compose(target, {{srcBlue, full}}).wait();
    EXPECT_EQ(framebuffersCreated, created + 1);
    EXPECT_EQ(read(target, 8, 8), blue);
    // An id the compositor never cached is ignored.
    compositor_->onImageDestroyed(987654);
    compose(target, {{srcRed, full}}).wait();
    EXPECT_EQ(read(target, 8, 8), r);
}

// A layer's colour buffer torn down and made again under the same id (lavapipe tends to hand
// out the same view value again) is sampled from its new image on every frame: each frame that
// drew from it rewrites its descriptors.
TEST_F(CompositorVkTest, ATornDownSourceIsComposedFromItsNewImage) {
    std::vector<uint8_t> red(8 * 8 * 4, 0);
    for (int p = 0; p < 64; ++p) red[p * 4] = red[p * 4 + 3] = 255;
    const std::vector<uint8_t> other = sourceBytes(8, 8, 7, true);
    const uint32_t src = makeBuffer(8, 8, &red);
    const uint32_t kept = makeBuffer(8, 8, &other);
    const uint32_t target = makeBuffer(8, 8);
    const auto full = layerProps({0, 0, 8, 8}, {0, 0, 8, 8}, 0);
    // Every frame holds the source as its last layers.
    for (int i = 0; i < 3; ++i) compose(target, {{src, full}}).wait();
    EXPECT_EQ(read(target, 8, 8), red);
    // Kept as a plain value for a later comparison; the view itself is gone after the first
    // teardown.
    const VkImageView oldView = emulation().colorBuffers.at(src).imageView;

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        teardownVkColorBuffer(src);
        ASSERT_TRUE(setupVkColorBuffer(src, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr,
                                       nullptr, nullptr, nullptr));
        const std::vector<uint8_t> fresh = sourceBytes(8, 8, 10 + round, true);
        ASSERT_TRUE(updateColorBufferFromBytes(src, 0, 0, 8, 8, fresh.data(), fresh.size()));
        // Records what the driver did and does not fail the test, since a view value may or may
        // not be handed out again. When it is reused, the new layer compares equal to the old one,
        // and just the reported teardown can make the frames write their descriptors again.
        if (round == 0 && emulation().colorBuffers.at(src).imageView != oldView) {
            RecordProperty("viewValueReused", "no");
        }
        const int writes = imageWrites;
        for (int frame = 0; frame < 3; ++frame) {
            compose(target, {{src, full}}).wait();
            EXPECT_EQ(read(target, 8, 8), fresh) << "frame " << frame;
        }
        // One layer in each of the three frames. Without a rewrite in all three, the frames that
        // were missed would go on using a descriptor for the destroyed view.
        EXPECT_EQ(imageWrites, writes + 3);
    }
    // Frames that never drew from a torn-down id keep their descriptors.
    for (int i = 0; i < 3; ++i) compose(target, {{kept, full}}).wait();
    // By now the last layers of all three frames name `kept`, so tearing down `src` matches none
    // of them and the count must stay where it is.
    const int writes = imageWrites;
    teardownVkColorBuffer(src);
    for (int i = 0; i < 3; ++i) compose(target, {{kept, full}}).wait();
    EXPECT_EQ(imageWrites, writes);
    EXPECT_EQ(read(target, 8, 8), other);
}

// Tear-downs reported from other threads while the compositor composes are taken in under the
// compositor's own lock and applied between compositions.
TEST_F(CompositorVkTest, ImagesDestroyedOnOtherThreadsWhileComposing) {
    const std::vector<uint8_t> a = sourceBytes(8, 8, 4, true);
    const uint32_t src = makeBuffer(8, 8, &a);
    const uint32_t target = makeBuffer(8, 8);
    const auto full = layerProps({0, 0, 8, 8}, {0, 0, 8, 8}, 0);
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        // Alternates between the live target and an id that is not in use. The target's image is
        // not really destroyed, so each report costs at most a new framebuffer and must not change
        // the pixels.
        for (uint32_t i = 0; !stop; ++i) compositor_->onImageDestroyed(i % 2 ? target : 424242);
    });
    for (int i = 0; i < 20; ++i) compose(target, {{src, full}}).wait();
    stop = true;
    // The thread uses locals of this test by reference, so it has to be joined before they go out
    // of scope. The composition after it takes in any reports still waiting.
    reporter.join();
    compose(target, {{src, full}}).wait();
    EXPECT_EQ(read(target, 8, 8), a);
}

// Destruction drains the queue, retrying timeouts with a line each, and runs no fence wait the
// frames still hold.
TEST_F(CompositorVkTest, DestructionWaitsForTheQueueNotTheFences) {
    const std::vector<uint8_t> a = sourceBytes(8, 8, 1, true);
    const uint32_t src = makeBuffer(8, 8, &a);
    const uint32_t target = makeBuffer(8, 8);
    // Neither future is kept or waited on, and two compositions use just two of the three frames,
    // so no frame is taken back and the fence count can stay at zero.
    compose(target, {{src, layerProps({0, 0, 8, 8}, {0, 0, 8, 8}, 0)}});
    compose(target, {{src, layerProps({0, 0, 8, 8}, {0, 0, 8, 8}, 0)}});
    idleTimeouts = 4;
    const std::string log = capture([&] { installCompositor(nullptr); });
    EXPECT_EQ(fenceWaits, 0);
    EXPECT_EQ(idleTimeouts, 0);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_NE(log.find("VK_TIMEOUT returned from vkQueueWaitIdle with " +
                           std::to_string(attempt) + " attempt. Wait for 4ms before another "
                                                     "attempt."),
                  std::string::npos)
            << log;
    }
    // The target belongs to the frame buffer, not to the compositor, so it can still be read.
    // Finding the finished pixels shows that the queue was drained before the compositor's objects
    // went away.
    EXPECT_EQ(read(target, 8, 8), a);
}

// The uniform buffer falls back from cached to plain coherent memory; without either, or
// without device-local memory for the quad, there is no compositor and nothing is left behind.
TEST_F(CompositorVkTest, MissingMemoryTypesFallBackOrFailCreation) {
    struct Row {
        const char* name;
        bool uncached;                // no type offers host-cached memory
        // The range is inclusive and compared with the size the driver requires. A row of 0 to 0
        // matches no buffer, while 1 to 64 catches the small quad buffers and leaves the uniform
        // buffer alone.
        VkDeviceSize noTypeFrom, noTypeTo;  // buffers of these sizes find no type
        size_t lines;
        bool made;
    };
    // A stride of 128 bytes times 16 layers times 3 frames, 6144 bytes. This holds while the
    // device's uniform alignment is at most 128, which the stride check at the end confirms.
    constexpr VkDeviceSize kUniformBytes = 128 * 16 * 3;
    // Each failed search logs one line. Without cached memory the first try fails and the plain
    // coherent one succeeds, which gives one line. When the uniform buffer finds no type at all,
    // both tries fail, which gives two. The quad has no second choice, so its first failure ends
    // creation.
    const Row rows[] = {
        {"no cached memory", true, 0, 0, 1, true},
        {"no memory for the uniforms", true, kUniformBytes, kUniformBytes, 2, false},
        {"no memory for the quad", false, 1, 64, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Separate from the fixture's overrides, whose compositor stays installed. It is declared
        // before `made` so that it is destroyed after it, because the new compositor still calls
        // through this table while it is being destroyed.
        VulkanDispatchOverrides overrides(*emulation().instanceDispatch);
        overrides.override<&Dispatch::vkGetPhysicalDeviceMemoryProperties>(
            [&overrides, &r](VkPhysicalDevice p, VkPhysicalDeviceMemoryProperties* m) {
                overrides.underlying().vkGetPhysicalDeviceMemoryProperties(p, m);
                if (!r.uncached) return;
                for (uint32_t i = 0; i < m->memoryTypeCount; ++i) {
                    m->memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
                }
            });
        overrides.override<&Dispatch::vkGetBufferMemoryRequirements>(
            [&overrides, &r](VkDevice d, VkBuffer b, VkMemoryRequirements* m) {
                overrides.underlying().vkGetBufferMemoryRequirements(d, b, m);
                // With no bit set, the buffer accepts no memory type, so the search fails whatever
                // properties are asked for.
                if (m->size >= r.noTypeFrom && m->size <= r.noTypeTo) m->memoryTypeBits = 0;
            });
        std::unique_ptr<CompositorVk> made;
        bool threw = false;
        VkEmulation& e = emulation();
        const std::string log = capture([&] {
            // The exception is caught inside the captured work so that stderr is restored and the
            // log can still be checked.
            try {
                made = CompositorVk::create(overrides.table(), e.device, e.physicalDevice,
                                            e.queue, e.queueLock, e.queueFamilyIndex, 3,
                                            &e.debugMarkerManager, e.memoryAllocator.get());
            } catch (const std::runtime_error&) {
                threw = true;
            }
        });
        size_t lines = 0;
        const std::string line = "Failed to find memory type for creating buffer.";
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, r.lines) << log;
        EXPECT_EQ(threw, !r.made);
        EXPECT_EQ(made != nullptr, r.made);
        if (made) {
            EXPECT_EQ(made->uniformStrideForTesting(), 128u);
        }
    }
}

}  // namespace
