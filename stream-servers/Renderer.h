#pragma once

// The renderer: the one object through which the monitor, the virtio-gpu renderer, the host pipe
// services and the address-space device reach the frame buffer, its window side, the render
// channels of guest pipe connections and their render threads, the address-space-graphics
// consumers and the clean-up of departed guest processes.
//
// The render library creates the single implementation and hands it out as a shared pointer. The
// interface has no virtual destructor: the pointer's control block destroys the object as what it
// was made, so the destructor here is protected.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Stream.h"
#include "host-common/AddressSpaceGraphicsTypes.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/VirtioGpuOps.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureSnapshotIo.h"

namespace cindra {

class RenderChannelImpl;

// The host GPU's GL strings; a string the frame buffer lacks is empty.
struct RendererGlStrings {
    std::string vendor;
    std::string renderer;
    std::string version;
};

class Renderer {
public:
    // An address-space-graphics consumer: the render thread serving one ring.
    using AsgConsumerHandle = void*;

    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // 0. A channel and its started render thread (restored from `loadStream` when given); empty
    // once the renderer has stopped.
    virtual std::shared_ptr<RenderChannelImpl> createRenderChannel(
        tavoro::base::Stream* loadStream = nullptr) = 0;
    // A started render thread consuming one address-space-graphics ring.
    virtual AsgConsumerHandle createAsgConsumer(asg_context context,
                                                tavoro::base::Stream* loadStream,
                                                tavoro::emulation::asg::ConsumerCallbacks callbacks,
                                                uint32_t contextId, uint32_t capsetId,
                                                std::optional<std::string> name) = 0;
    // Waits for the consumer's thread to end, then deletes it.
    virtual void destroyAsgConsumer(AsgConsumerHandle consumer) = 0;
    virtual void asgConsumerPreSave(AsgConsumerHandle consumer) = 0;
    virtual void asgConsumerSave(AsgConsumerHandle consumer, tavoro::base::Stream* stream) = 0;
    // 5.
    virtual void asgConsumerPostSave(AsgConsumerHandle consumer) = 0;
    // The consumer is resumed by the next resumeAll.
    virtual void asgConsumerRegisterPostLoad(AsgConsumerHandle consumer) = 0;
    virtual RendererGlStrings getGlStrings() = 0;
    virtual bool setOnPostCallback(OnPostEntry::Callback callback, void* context, bool readBgra,
                                   uint32_t displayId) = 0;
    virtual void reserved8() = 0;
    // 10.
    virtual void reserved9() = 0;
    virtual bool isAsyncReadbackAvailable() = 0;
    virtual FrameBuffer::ReadRecordedPixelsFn getReadRecordedPixelsFn() = 0;
    virtual FrameBuffer::FlushRecordedReadbackFn getFlushRecordedReadbackFn() = 0;
    virtual bool showSubWindow(FBNativeWindowType window, uint32_t displayId, int x, int y,
                               int width, int height, int fbWidth, int fbHeight, float dpr,
                               float rotation, bool deleteExisting, bool hideWindow) = 0;
    // 15.
    virtual bool hideSubWindow(uint32_t displayId) = 0;
    virtual bool setDisplayRotation(float rotation) = 0;
    virtual bool setDisplayTranslation(float x, float y) = 0;
    virtual bool repaint() = 0;
    virtual bool getGuestPostedFrameFlag() = 0;
    // 20.
    virtual void clearGuestPostedFrameFlag() = 0;
    virtual void setScreenMask(int width, int height, const unsigned char* rgbaPixels) = 0;
    // With `add` the display is created (the id may be replaced by the frame buffer's choice) and
    // posed; without it the display is removed.
    virtual void updateMultiDisplay(uint32_t displayId, int32_t x, int32_t y, uint32_t width,
                                    uint32_t height, uint32_t dpi, bool add) = 0;
    virtual void setMultiDisplayColorBuffer(uint32_t displayId, uint32_t colorBufferHandle) = 0;
    virtual void createProcessResources(uint64_t puid) = 0;
    // 25. Queues the release of what the process owns; does not wait.
    virtual void cleanupProcGLObjects(uint64_t puid) = 0;
    // Returns once every clean-up queued before has run.
    virtual void waitForPendingCleanups() = 0;
    virtual const VirtioGpuOpTable* getVirtioGpuOpTable() = 0;
    // Stops every channel and consumer; with `wait` joins their threads and drains the clean-ups.
    virtual void stop(bool wait) = 0;
    // Stops and joins the channels' render threads while the window is paused; new channels may
    // be created afterwards.
    virtual void finish() = 0;
    // 30.
    virtual void pauseAllForSnapshot() = 0;
    virtual void resumeAll() = 0;
    virtual void save(tavoro::base::Stream* stream,
                      const tavoro::snapshot::ITextureSaverPtr& textureSaver) = 0;
    virtual bool load(tavoro::base::Stream* stream,
                      const tavoro::snapshot::ITextureLoaderPtr& textureLoader) = 0;
    virtual void collectGlesUsage(void* usage) = 0;
    // 35.
    virtual int getScreenshot(uint32_t channels, uint32_t* width, uint32_t* height,
                              uint8_t* pixels, uint64_t* byteCount, uint32_t displayId,
                              uint32_t desiredWidth, uint32_t desiredHeight,
                              int32_t rotation) = 0;
    // Operation 1 brackets a step during which no render thread of a pipe connection lives and the
    // window is paused: stage 0 begins it, stage 1 ends it. Anything else does nothing.
    virtual void onSnapshotStage(int operation, int stage) = 0;
    virtual void reserved37() = 0;
    virtual void reserved38() = 0;
    virtual void reserved39() = 0;

protected:
    Renderer() = default;
    ~Renderer() = default;
};

using RendererPtr = std::shared_ptr<Renderer>;

}  // namespace cindra
