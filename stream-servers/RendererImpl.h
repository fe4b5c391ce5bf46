#pragma once

// The renderer of the library. It owns the window side of the frame buffer, the render channels
// of guest pipe connections, the address-space-graphics consumers, a loader render thread that
// prepares one thread's render state at start, and a worker that releases what departed guest
// processes owned. Most operations forward to the render window or to the frame buffer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/WorkerThread.h"
#include "stream-servers/ProcessResources.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/RenderWindow.h"
#include "stream-servers/Renderer.h"

namespace cindra {

class RendererImpl final : public Renderer {
public:
    // The snapshot step during which no render thread of a pipe connection may live and the
    // window is paused (onSnapshotStage).
    static constexpr int kSnapshotOperationReload = 1;
    static constexpr int kSnapshotStageBegin = 0;
    static constexpr int kSnapshotStageEnd = 1;
    // How long stop with wait waits for a consumer whose ring is still being served.
    static constexpr std::chrono::milliseconds kConsumerJoinTimeout{5000};

    RendererImpl();
    ~RendererImpl();

    // Creates the render window and with it the frame buffer, then starts the loader render
    // thread. False (nothing kept) when the frame buffer cannot be initialised, or when the
    // renderer was initialised before.
    bool initialize(int width, int height, bool useSubWindow, bool egl2egl);

    std::shared_ptr<RenderChannelImpl> createRenderChannel(
        tavoro::base::Stream* loadStream = nullptr) override;
    AsgConsumerHandle createAsgConsumer(asg_context context, tavoro::base::Stream* loadStream,
                                        tavoro::emulation::asg::ConsumerCallbacks callbacks,
                                        uint32_t contextId, uint32_t capsetId,
                                        std::optional<std::string> name) override;
    void destroyAsgConsumer(AsgConsumerHandle consumer) override;
    void asgConsumerPreSave(AsgConsumerHandle consumer) override;
    void asgConsumerSave(AsgConsumerHandle consumer, tavoro::base::Stream* stream) override;
    void asgConsumerPostSave(AsgConsumerHandle consumer) override;
    void asgConsumerRegisterPostLoad(AsgConsumerHandle consumer) override;
    RendererGlStrings getGlStrings() override;
    bool setOnPostCallback(OnPostEntry::Callback callback, void* context, bool readBgra,
                           uint32_t displayId) override;
    void reserved8() override {}
    void reserved9() override {}
    bool isAsyncReadbackAvailable() override;
    FrameBuffer::ReadRecordedPixelsFn getReadRecordedPixelsFn() override;
    FrameBuffer::FlushRecordedReadbackFn getFlushRecordedReadbackFn() override;
    bool showSubWindow(FBNativeWindowType window, uint32_t displayId, int x, int y, int width,
                       int height, int fbWidth, int fbHeight, float dpr, float rotation,
                       bool deleteExisting, bool hideWindow) override;
    bool hideSubWindow(uint32_t displayId) override;
    bool setDisplayRotation(float rotation) override;
    bool setDisplayTranslation(float x, float y) override;
    bool repaint() override;
    bool getGuestPostedFrameFlag() override;
    void clearGuestPostedFrameFlag() override;
    void setScreenMask(int width, int height, const unsigned char* rgbaPixels) override;
    void updateMultiDisplay(uint32_t displayId, int32_t x, int32_t y, uint32_t width,
                            uint32_t height, uint32_t dpi, bool add) override;
    void setMultiDisplayColorBuffer(uint32_t displayId, uint32_t colorBufferHandle) override;
    void createProcessResources(uint64_t puid) override;
    void cleanupProcGLObjects(uint64_t puid) override;
    void waitForPendingCleanups() override;
    const VirtioGpuOpTable* getVirtioGpuOpTable() override;
    void stop(bool wait) override;
    void finish() override;
    void pauseAllForSnapshot() override;
    void resumeAll() override;
    void save(tavoro::base::Stream* stream,
              const tavoro::snapshot::ITextureSaverPtr& textureSaver) override;
    // Reads what save wrote: the stopped flag, then (when running) the frame buffer's section.
    // False when the stream ends first or the frame buffer refuses its section.
    bool load(tavoro::base::Stream* stream,
              const tavoro::snapshot::ITextureLoaderPtr& textureLoader) override;
    void collectGlesUsage(void* usage) override;
    int getScreenshot(uint32_t channels, uint32_t* width, uint32_t* height, uint8_t* pixels,
                      uint64_t* byteCount, uint32_t displayId, uint32_t desiredWidth,
                      uint32_t desiredHeight, int32_t rotation) override;
    void onSnapshotStage(int operation, int stage) override;
    void reserved37() override {}
    void reserved38() override {}
    void reserved39() override {}

    // Consumers created and not yet destroyed or joined.
    size_t asgConsumerCountForTesting();

    // Runs the frame buffer's clean-up of departed processes, one at a time in queue order.
    class ProcessCleanupThread {
    public:
        struct CleanProcessResources {
            uint64_t puid = 0;
            std::shared_ptr<ProcessResources> resources;
        };
        struct Exit {};
        using ProcessCleanupItem = std::variant<CleanProcessResources, Exit>;

        ProcessCleanupThread();
        // Queues Exit and joins the worker; what was queued before still runs.
        ~ProcessCleanupThread();
        ProcessCleanupThread(const ProcessCleanupThread&) = delete;
        ProcessCleanupThread& operator=(const ProcessCleanupThread&) = delete;

        // Queues the clean-up of the process; the caller does not wait.
        void cleanup(uint64_t puid, std::shared_ptr<ProcessResources> resources);
        // Returns once every item queued before has been handled (or dropped by a stop).
        void waitForCleanup();
        // Queues Exit; later items are not run.
        void stop();

    private:
        tavoro::base::WorkerThread<ProcessCleanupItem> mWorker;
    };

private:
    // Stops the live channels from the guest side and joins their render threads.
    void cleanupRenderThreads();
    // Waits for the clean-ups queued so far (then swaps in a fresh worker).
    void waitForQueuedCleanups();
    void replaceCleanupThread();
    ProcessCleanupThread* currentCleanupThread();
    // Joins every tracked consumer (bounded per consumer) and forgets the joined ones.
    void joinAsgConsumers();
    static RenderThread* consumerThread(AsgConsumerHandle consumer) {
        return static_cast<RenderThread*>(consumer);
    }

    std::unique_ptr<RenderWindow> mRenderWindow;
    // Guards the channel lists, the stopped flag's changes by stop, the loader check of channel
    // creation, the post-load list and the consumer table.
    std::mutex mChannelsLock;
    std::vector<std::shared_ptr<RenderChannelImpl>> mChannels;
    std::vector<std::shared_ptr<RenderChannelImpl>> mStoppedChannels;
    std::atomic<bool> mStopped{false};
    // Guards the pointer of the clean-up worker: callers queue on it while another swaps it.
    // Waits for the worker and its replacements are serialised by the second lock, so that
    // queuing never waits for a clean-up to finish.
    std::mutex mCleanupThreadLock;
    std::mutex mCleanupReplaceLock;
    std::unique_ptr<ProcessCleanupThread> mCleanupThread;
    std::unique_ptr<RenderThread> mLoaderRenderThread;
    std::vector<RenderThread*> mAdditionalPostLoadRenderThreads;
    // Consumers by handle. A share is held by whoever joins one (destroy or stop), so it is
    // deleted only once both are done with it.
    std::unordered_map<RenderThread*, std::shared_ptr<RenderThread>> mAsgConsumers;
};

}  // namespace cindra
