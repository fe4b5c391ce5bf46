#pragma once

// Reads what displays show back into host memory for the monitor's on-post callbacks. The frame
// buffer drives one worker from its readback thread; each back-end supplies its own form.

#include <cstdint>

namespace nimbrel {

class ColorBufferGl;

class ReadbackWorker {
public:
    enum class FlushResult : int { Fail = 0, NotReady = 1, Ready = 2 };

    virtual ~ReadbackWorker() = default;
    // Runs once on the thread that runs the per-display operations below.
    virtual void init() = 0;
    virtual void initReadbackForDisplay(uint32_t displayId, uint32_t width, uint32_t height) = 0;
    virtual void deinitReadbackForDisplay(uint32_t displayId) = 0;
    // Starts the read of a posted buffer; true once the display's pipeline holds a whole frame.
    virtual bool doNextReadback(uint32_t displayId, ColorBufferGl* colorBuffer, void* pixels,
                                bool repaint, bool readBgra) = 0;
    // Copies `bytes` bytes of the display's readable frame into `pixels`.
    virtual void getPixels(uint32_t displayId, void* pixels, uint32_t bytes) = 0;
    // Makes the newest frame readable at once.
    virtual FlushResult flushPipeline(uint32_t displayId) = 0;
};

}  // namespace nimbrel
