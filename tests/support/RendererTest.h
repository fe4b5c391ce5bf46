#pragma once

// Renderer tests: one renderer initialised on the real frame buffer (headless Mesa) per test
// case; destroying it at the end stops it with waiting and finalises the frame buffer.

#include <gtest/gtest.h>

#include <memory>

#include "stream-servers/RendererImpl.h"
#include "tests/support/FrameBufferTest.h"

namespace nimbrel::testing {

class RendererTest : public ::testing::Test {
protected:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 64;

    void SetUp() override {
        FrameBufferTestPeer::prepareProcess();
        renderer = std::make_shared<cindra::RendererImpl>();
        ASSERT_TRUE(renderer->initialize(kWidth, kHeight, false, true));
        ASSERT_NE(FrameBuffer::getFB(), nullptr);
    }
    void TearDown() override { renderer.reset(); }

    static FrameBuffer& fb() { return *FrameBuffer::getFB(); }

    std::shared_ptr<cindra::RendererImpl> renderer;
};

}  // namespace nimbrel::testing
