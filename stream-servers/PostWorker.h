#pragma once

// Does the display work of the frame buffer on its post thread: posts, viewport, clear,
// composition and screenshots. The frame buffer creates it with the post thread.

class FrameBuffer;

class PostWorker {
public:
    explicit PostWorker(FrameBuffer* frameBuffer) : m_frameBuffer(frameBuffer) {}
    PostWorker(const PostWorker&) = delete;
    PostWorker& operator=(const PostWorker&) = delete;

private:
    FrameBuffer* m_frameBuffer;
};
