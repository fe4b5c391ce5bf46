#include "stream-servers/RendererImpl.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/Log.h"
#include "stream-servers/RenderThreadServicesImpl.h"

namespace cindra {

using tavoro::base::WorkerProcessingResult;

namespace {

// ---- The virtio-gpu operation table: every entry forwards to the process-wide frame buffer,
// which exists whenever a renderer does.

FrameBuffer& fb() { return *FrameBuffer::getFB(); }

uint32_t virtioGpuOps_createBufferWithHandle(uint64_t size, uint32_t handle) {
    return fb().createBufferWithHandle(size, handle);
}
uint32_t virtioGpuOps_createColorBufferWithHandle(uint32_t width, uint32_t height,
                                                  uint32_t internalFormat,
                                                  uint32_t frameworkFormat, uint32_t handle) {
    return fb().createColorBufferWithHandle(static_cast<int>(width), static_cast<int>(height),
                                            internalFormat,
                                            static_cast<FrameworkFormat>(frameworkFormat), handle);
}
int virtioGpuOps_openColorBuffer(uint32_t handle) { return fb().openColorBuffer(handle); }
void virtioGpuOps_closeBuffer(uint32_t handle) { fb().closeBuffer(handle); }
void virtioGpuOps_closeColorBuffer(uint32_t handle) { fb().closeColorBuffer(handle); }
bool virtioGpuOps_updateBuffer(uint32_t handle, uint64_t offset, uint64_t size,
                               const void* bytes) {
    return fb().updateBuffer(handle, offset, size, bytes);
}
bool virtioGpuOps_updateColorBuffer(uint32_t handle, int x, int y, int width, int height,
                                    uint32_t format, uint32_t type, const void* pixels,
                                    uint64_t pixelsSize) {
    return fb().updateColorBuffer(handle, x, y, width, height, format, type, pixels, pixelsSize);
}
void virtioGpuOps_readBuffer(uint32_t handle, uint64_t offset, uint64_t size, void* bytes) {
    fb().readBuffer(handle, offset, size, bytes);
}
void virtioGpuOps_readColorBuffer(uint32_t handle, int x, int y, int width, int height,
                                  uint32_t format, uint32_t type, void* pixels,
                                  uint64_t pixelsSize) {
    fb().readColorBuffer(handle, x, y, width, height, format, type, pixels, pixelsSize);
}
void virtioGpuOps_readColorBufferYUV(uint32_t handle, int x, int y, int width, int height,
                                     void* pixels, uint32_t pixelsSize) {
    fb().readColorBufferYUV(handle, x, y, width, height, pixels, pixelsSize);
}
bool virtioGpuOps_postColorBuffer(uint32_t handle, uint32_t displayId) {
    return fb().post(handle, displayId, true);
}
void virtioGpuOps_asyncPostColorBuffer(uint32_t handle, uint32_t displayId,
                                       VirtioGpuPostCallback callback) {
    fb().postWithCallback(handle, displayId, std::move(callback), true);
}
bool virtioGpuOps_postLastColorBuffer() { return fb().postLastColorBuffer(true); }
void virtioGpuOps_createYuvPlaneTextures(uint32_t type, uint32_t count, int width, int height,
                                         uint32_t* names, uint64_t namesCapacity) {
    fb().createYuvPlaneTextures(type, count, width, height, names, namesCapacity);
}
void virtioGpuOps_destroyYuvPlaneTextures(uint32_t type, uint32_t count, const uint32_t* names,
                                          uint64_t namesCount) {
    fb().destroyYuvPlaneTextures(type, count, names, namesCount);
}
void virtioGpuOps_uploadYuvPlaneTextures(uint32_t type, const uint32_t* textures, void* privData,
                                         VirtioGpuYuvUpdater updater) {
    fb().uploadYuvPlaneTextures(type, textures, privData, updater);
}
void virtioGpuOps_swapYuvPlaneTexturesIntoColorBuffer(uint32_t handle, int x, int y, int width,
                                                      int height, uint32_t format, uint32_t type,
                                                      uint32_t textureType,
                                                      uint32_t* textures) {
    fb().swapYuvPlaneTexturesIntoColorBuffer(handle, x, y, width, height, format, type,
                                             textureType, textures);
}
uint32_t virtioGpuOps_getLastPostedColorBufferHandle() {
    return fb().getLastPostedColorBuffer();
}
bool virtioGpuOps_bindColorBufferImageToTexture2D(uint32_t handle) {
    return fb().bindColorBufferImageToTexture2D(handle);
}
void* virtioGpuOps_getGlobalEGLContext() { return fb().getGlobalEGLContext(); }
void virtioGpuOps_waitForGpuFence(uint64_t eglSync) { fb().waitForGpuFence(eglSync); }
void virtioGpuOps_waitForVkFence(uint64_t device, uint64_t fence) {
    fb().waitForVkFence(device, fence);
}
void virtioGpuOps_setGuestOwnsColorBufferLifetime(bool guestManaged) {
    fb().setGuestOwnsColorBufferLifetime(guestManaged);
}
void virtioGpuOps_asyncWaitForGpuFenceWithCallback(uint64_t eglSync,
                                                   VirtioGpuFenceCallback callback) {
    fb().asyncWaitForGpuFenceWithCallback(eglSync, callback);
}
void virtioGpuOps_asyncWaitForVkFenceWithCallback(uint64_t device, uint64_t fence,
                                                  VirtioGpuFenceCallback callback) {
    fb().asyncWaitForVkFenceWithCallback(device, fence, callback);
}
void virtioGpuOps_asyncWaitForVkQsriWithCallback(uint64_t image,
                                                 VirtioGpuFenceCallback callback) {
    fb().asyncWaitForVkQsriWithCallback(image, callback);
}
void virtioGpuOps_blockOnSyncThread(uint64_t) { fb().blockOnSyncThread(); }
uint32_t virtioGpuOps_composeWithCallback(uint32_t size, const void* request,
                                          VirtioGpuPostCallback callback) {
    return static_cast<uint32_t>(fb().composeWithCallback(size, request, std::move(callback)));
}
bool virtioGpuOps_compose(uint32_t size, const void* request) {
    return fb().compose(size, request, false);
}
bool virtioGpuOps_platformImportResource(uint32_t handle, uint32_t type, uint64_t resource) {
    return fb().platformImportResource(handle, type,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(resource)));
}
int virtioGpuOps_getColorBufferInfo(uint32_t handle, int* width, int* height,
                                    int* internalFormat) {
    return fb().getColorBufferInfo(handle, width, height, internalFormat);
}
void* virtioGpuOps_platformCreateSharedEglContext() {
    return fb().platformCreateSharedEglContext();
}
bool virtioGpuOps_platformDestroySharedEglContext(void* context) {
    return fb().platformDestroySharedEglContext(context);
}

constexpr VirtioGpuOpTable kVirtioGpuOps = {
    virtioGpuOps_createBufferWithHandle,
    virtioGpuOps_createColorBufferWithHandle,
    virtioGpuOps_openColorBuffer,
    virtioGpuOps_closeBuffer,
    virtioGpuOps_closeColorBuffer,
    virtioGpuOps_updateBuffer,
    virtioGpuOps_updateColorBuffer,
    virtioGpuOps_readBuffer,
    virtioGpuOps_readColorBuffer,
    virtioGpuOps_readColorBufferYUV,
    virtioGpuOps_postColorBuffer,
    virtioGpuOps_asyncPostColorBuffer,
    virtioGpuOps_postLastColorBuffer,
    virtioGpuOps_createYuvPlaneTextures,
    virtioGpuOps_destroyYuvPlaneTextures,
    virtioGpuOps_uploadYuvPlaneTextures,
    virtioGpuOps_swapYuvPlaneTexturesIntoColorBuffer,
    virtioGpuOps_getLastPostedColorBufferHandle,
    virtioGpuOps_bindColorBufferImageToTexture2D,
    virtioGpuOps_getGlobalEGLContext,
    virtioGpuOps_waitForGpuFence,
    virtioGpuOps_waitForVkFence,
    virtioGpuOps_setGuestOwnsColorBufferLifetime,
    virtioGpuOps_asyncWaitForGpuFenceWithCallback,
    virtioGpuOps_asyncWaitForVkFenceWithCallback,
    virtioGpuOps_asyncWaitForVkQsriWithCallback,
    virtioGpuOps_blockOnSyncThread,
    virtioGpuOps_composeWithCallback,
    virtioGpuOps_compose,
    nullptr,
    virtioGpuOps_platformImportResource,
    virtioGpuOps_getColorBufferInfo,
    virtioGpuOps_platformCreateSharedEglContext,
    virtioGpuOps_platformDestroySharedEglContext,
};

}  // namespace

// ---- The clean-up worker.

RendererImpl::ProcessCleanupThread::ProcessCleanupThread()
    : mWorker([](ProcessCleanupItem&& item) {
          if (auto* clean = std::get_if<CleanProcessResources>(&item)) {
              if (FrameBuffer* frameBuffer = FrameBuffer::getFB()) {
                  frameBuffer->cleanupProcGLObjects(clean->puid);
              }
              clean->resources.reset();  // only once the frame buffer is done with the process
              return WorkerProcessingResult::Continue;
          }
          return WorkerProcessingResult::Stop;
      }) {
    mWorker.start();
}

RendererImpl::ProcessCleanupThread::~ProcessCleanupThread() {
    stop();
    mWorker.join();
}

void RendererImpl::ProcessCleanupThread::cleanup(uint64_t puid,
                                                 std::shared_ptr<ProcessResources> resources) {
    mWorker.post(CleanProcessResources{puid, std::move(resources)});
}

void RendererImpl::ProcessCleanupThread::waitForCleanup() { mWorker.waitQueuedItems(); }

void RendererImpl::ProcessCleanupThread::stop() {
    ProcessCleanupItem exit(std::in_place_type<Exit>);
    mWorker.post(std::move(exit));
}

// ---- Construction, initialisation and destruction.

RendererImpl::RendererImpl() : mCleanupThread(std::make_unique<ProcessCleanupThread>()) {}

RendererImpl::~RendererImpl() {
    stop(true);
    if (mLoaderRenderThread) {
        mLoaderRenderThread->wait();
    }
    // Finalises the frame buffer: nothing of ours runs on it any more.
    const bool madeFrameBuffer = mRenderWindow != nullptr;
    mRenderWindow.reset();
    // A consumer whose ring was never released is still running: deleting it would pull its
    // state from under it, so it is left to the process, and so is the frame buffer it uses.
    for (auto& entry : mAsgConsumers) {
        ERR("Renderer destroyed while an address-space-graphics consumer still runs; "
            "leaving it to the process");
        new std::shared_ptr<RenderThread>(std::move(entry.second));
    }
    // Otherwise the frame buffer goes with the renderer that made it: a new start makes a new
    // one, with empty tables.
    if (madeFrameBuffer && mAsgConsumers.empty()) FrameBuffer::destroy();
}

bool RendererImpl::initialize(int width, int height, bool useSubWindow, bool egl2egl) {
    if (mRenderWindow) {
        return false;
    }
    auto window = std::make_unique<RenderWindow>(width, height, false, useSubWindow, egl2egl);
    if (!window->isValid()) {
        ERR("Could not initialize emulated framebuffer\n");
        return false;
    }
    mRenderWindow = std::move(window);

    // Render threads, the loader among them, reach the decoders and the frame buffer through
    // the installed services.
    installProductionRenderThreadServices();
    mLoaderRenderThread = std::make_unique<RenderThread>(nullptr, nullptr);
    mLoaderRenderThread->start();
    return true;
}

// ---- Channels and consumers.

std::shared_ptr<RenderChannelImpl> RendererImpl::createRenderChannel(
    tavoro::base::Stream* loadStream) {
    auto channel = std::make_shared<RenderChannelImpl>(loadStream);
    std::unique_lock<std::mutex> lock(mChannelsLock);
    if (mStopped) {
        lock.unlock();
        // Its thread ends once the channel is stopped; dropping the channel joins it.
        channel->stopFromHost();
        return nullptr;
    }
    std::erase_if(mChannels, [](const std::shared_ptr<RenderChannelImpl>& live) {
        return live->renderThread()->isFinished();
    });
    mChannels.push_back(channel);
    if (mLoaderRenderThread && mLoaderRenderThread->isFinished()) {
        mLoaderRenderThread->wait();
        mLoaderRenderThread.reset();
    }
    return channel;
}

Renderer::AsgConsumerHandle RendererImpl::createAsgConsumer(
    asg_context context, tavoro::base::Stream* loadStream,
    tavoro::emulation::asg::ConsumerCallbacks callbacks, uint32_t contextId, uint32_t capsetId,
    std::optional<std::string> name) {
    auto thread = std::make_shared<RenderThread>(context, loadStream, callbacks, contextId,
                                                 capsetId, std::move(name));
    RenderThread* handle = thread.get();
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        mAsgConsumers.emplace(handle, thread);
    }
    if (!thread->start()) {
        ERR("Could not start an address-space-graphics consumer");
        std::lock_guard<std::mutex> lock(mChannelsLock);
        mAsgConsumers.erase(handle);
        return nullptr;
    }
    return handle;
}

void RendererImpl::destroyAsgConsumer(AsgConsumerHandle consumer) {
    std::shared_ptr<RenderThread> thread;
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        auto it = mAsgConsumers.find(consumerThread(consumer));
        if (it == mAsgConsumers.end()) {
            return;  // already joined by stop, or never ours
        }
        thread = std::move(it->second);
        mAsgConsumers.erase(it);
    }
    thread->requestStop();
    thread->wait();
}

void RendererImpl::asgConsumerPreSave(AsgConsumerHandle consumer) {
    consumerThread(consumer)->pauseForSnapshot();
}

void RendererImpl::asgConsumerSave(AsgConsumerHandle consumer, tavoro::base::Stream* stream) {
    consumerThread(consumer)->saveSnapshot(stream);
}

void RendererImpl::asgConsumerPostSave(AsgConsumerHandle consumer) {
    consumerThread(consumer)->resumeAfterSnapshot();
}

void RendererImpl::asgConsumerRegisterPostLoad(AsgConsumerHandle consumer) {
    std::lock_guard<std::mutex> lock(mChannelsLock);
    mAdditionalPostLoadRenderThreads.push_back(consumerThread(consumer));
}

size_t RendererImpl::asgConsumerCountForTesting() {
    std::lock_guard<std::mutex> lock(mChannelsLock);
    return mAsgConsumers.size();
}

void RendererImpl::joinAsgConsumers() {
    std::vector<std::shared_ptr<RenderThread>> consumers;
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        for (const auto& entry : mAsgConsumers) consumers.push_back(entry.second);
    }
    std::vector<RenderThread*> joined;
    for (const auto& thread : consumers) {
        // A consumer ends once its address-space context tells it to; one whose ring is still
        // served is not waited for without bound.
        const auto deadline = std::chrono::steady_clock::now() + kConsumerJoinTimeout;
        thread->requestStop();
        bool done = thread->waitNoBlock();
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            done = thread->waitNoBlock();
        }
        if (done) {
            joined.push_back(thread.get());
        } else {
            ERR("An address-space-graphics consumer did not end within %lld ms of the stop",
                static_cast<long long>(kConsumerJoinTimeout.count()));
        }
    }
    std::lock_guard<std::mutex> lock(mChannelsLock);
    for (RenderThread* thread : joined) mAsgConsumers.erase(thread);
}

// ---- Window forwarders.

RendererGlStrings RendererImpl::getGlStrings() {
    const char* vendor = nullptr;
    const char* renderer = nullptr;
    const char* version = nullptr;
    RendererGlStrings strings;
    if (!mRenderWindow->getGlStrings(&vendor, &renderer, &version)) {
        return strings;
    }
    strings.vendor = vendor ? vendor : "";
    strings.renderer = renderer ? renderer : "";
    strings.version = version ? version : "";
    return strings;
}

bool RendererImpl::setOnPostCallback(OnPostEntry::Callback callback, void* context,
                                     bool readBgra, uint32_t displayId) {
    return mRenderWindow->setOnPostCallback(callback, context, displayId, readBgra);
}

bool RendererImpl::isAsyncReadbackAvailable() {
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    return frameBuffer && frameBuffer->isAsyncReadbackAvailable();
}

FrameBuffer::ReadRecordedPixelsFn RendererImpl::getReadRecordedPixelsFn() {
    return FrameBuffer::getReadRecordedPixelsFn();
}

FrameBuffer::FlushRecordedReadbackFn RendererImpl::getFlushRecordedReadbackFn() {
    return FrameBuffer::getFlushRecordedReadbackFn();
}

bool RendererImpl::showSubWindow(FBNativeWindowType window, uint32_t displayId, int x, int y,
                                 int width, int height, int fbWidth, int fbHeight, float dpr,
                                 float rotation, bool deleteExisting, bool hideWindow) {
    return mRenderWindow->setupSubWindow(window, displayId, x, y, width, height, fbWidth,
                                         fbHeight, dpr, rotation, deleteExisting, hideWindow);
}

bool RendererImpl::hideSubWindow(uint32_t displayId) {
    return mRenderWindow->hideSubWindow(displayId);
}

bool RendererImpl::setDisplayRotation(float rotation) {
    return mRenderWindow->setRotation(rotation);
}

bool RendererImpl::setDisplayTranslation(float x, float y) {
    return mRenderWindow->setTranslation(x, y);
}

bool RendererImpl::repaint() { return mRenderWindow->repaint(); }

bool RendererImpl::getGuestPostedFrameFlag() {
    return mRenderWindow && mRenderWindow->getGuestPostedFrameFlag();
}

void RendererImpl::clearGuestPostedFrameFlag() {
    if (mRenderWindow) mRenderWindow->clearGuestPostedFrameFlag();
}

void RendererImpl::setScreenMask(int width, int height, const unsigned char* rgbaPixels) {
    mRenderWindow->setScreenMask(width, height, rgbaPixels);
}

// ---- Frame-buffer forwarders.

void RendererImpl::updateMultiDisplay(uint32_t displayId, int32_t x, int32_t y, uint32_t width,
                                      uint32_t height, uint32_t dpi, bool add) {
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    if (!frameBuffer) return;
    if (add) {
        frameBuffer->createDisplay(&displayId);
        frameBuffer->setDisplayPose(displayId, x, y, width, height, dpi);
    } else {
        frameBuffer->destroyDisplay(displayId);
    }
}

void RendererImpl::setMultiDisplayColorBuffer(uint32_t displayId, uint32_t colorBufferHandle) {
    if (FrameBuffer* frameBuffer = FrameBuffer::getFB()) {
        frameBuffer->setDisplayColorBuffer(displayId, colorBufferHandle);
    }
}

void RendererImpl::createProcessResources(uint64_t puid) {
    fb().addProcessResources(puid);
}

void RendererImpl::collectGlesUsage(void* usage) {
    if (FrameBuffer* frameBuffer = FrameBuffer::getFB()) {
        frameBuffer->collectGlesUsage(usage);
    }
}

int RendererImpl::getScreenshot(uint32_t channels, uint32_t* width, uint32_t* height,
                                uint8_t* pixels, uint64_t* byteCount, uint32_t displayId,
                                uint32_t desiredWidth, uint32_t desiredHeight, int32_t rotation) {
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    if (!frameBuffer) {
        *byteCount = 0;
        return -1;
    }
    return frameBuffer->getScreenshot(channels, width, height, pixels, byteCount, displayId,
                                      desiredWidth, desiredHeight, rotation);
}

const VirtioGpuOpTable* RendererImpl::getVirtioGpuOpTable() { return &kVirtioGpuOps; }

// ---- Process clean-up.

void RendererImpl::cleanupProcGLObjects(uint64_t puid) {
    std::shared_ptr<ProcessResources> resources = fb().takeProcessResources(puid);
    std::lock_guard<std::mutex> lock(mCleanupThreadLock);
    mCleanupThread->cleanup(puid, std::move(resources));
}

void RendererImpl::waitForPendingCleanups() { replaceCleanupThread(); }

RendererImpl::ProcessCleanupThread* RendererImpl::currentCleanupThread() {
    std::lock_guard<std::mutex> lock(mCleanupThreadLock);
    return mCleanupThread.get();
}

void RendererImpl::waitForQueuedCleanups() {
    // Only a replacement destroys a worker, and none runs meanwhile; callers keep queuing.
    std::lock_guard<std::mutex> replacing(mCleanupReplaceLock);
    currentCleanupThread()->waitForCleanup();
}

void RendererImpl::replaceCleanupThread() {
    std::lock_guard<std::mutex> replacing(mCleanupReplaceLock);
    currentCleanupThread()->waitForCleanup();
    std::unique_ptr<ProcessCleanupThread> old;
    {
        std::lock_guard<std::mutex> lock(mCleanupThreadLock);
        old = std::exchange(mCleanupThread, std::make_unique<ProcessCleanupThread>());
    }
    // Runs what was queued on it meanwhile, then joins it.
    old.reset();
}

// ---- Stop, finish and snapshots.

void RendererImpl::stop(bool wait) {
    std::vector<std::shared_ptr<RenderChannelImpl>> channels;
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        mStopped = true;
        channels.swap(mChannels);
    }
    if (FrameBuffer* frameBuffer = FrameBuffer::getFB()) {
        frameBuffer->setShuttingDown();
    }
    for (const auto& channel : channels) {
        channel->stopFromHost();
    }
    {
        std::lock_guard<std::mutex> lock(mCleanupThreadLock);
        mCleanupThread->stop();
    }
    std::vector<std::shared_ptr<RenderChannelImpl>> stopped;
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        mStoppedChannels.insert(mStoppedChannels.end(), channels.begin(), channels.end());
        if (wait) stopped = mStoppedChannels;
    }
    if (!wait) {
        return;
    }
    // Pipe objects may hold further references to these channels: the waits, not the dropped
    // references, end their render threads here.
    for (const auto& channel : stopped) {
        channel->renderThread()->wait();
    }
    waitForQueuedCleanups();
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        std::erase_if(mStoppedChannels, [&](const std::shared_ptr<RenderChannelImpl>& channel) {
            return std::find(stopped.begin(), stopped.end(), channel) != stopped.end();
        });
    }
    joinAsgConsumers();
}

void RendererImpl::finish() {
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        mRenderWindow->setPaused(true);
    }
    cleanupRenderThreads();
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        mRenderWindow->setPaused(false);
    }
}

void RendererImpl::cleanupRenderThreads() {
    std::vector<std::shared_ptr<RenderChannelImpl>> channels;
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        channels.swap(mChannels);
    }
    for (const auto& channel : channels) {
        channel->stop();
    }
    for (const auto& channel : channels) {
        channel->renderThread()->wait();
    }
}

void RendererImpl::pauseAllForSnapshot() {
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        if (mStopped) return;
        for (const auto& channel : mChannels) {
            channel->renderThread()->pauseForSnapshot();
        }
    }
    replaceCleanupThread();
}

void RendererImpl::resumeAll() {
    {
        std::lock_guard<std::mutex> lock(mChannelsLock);
        if (mStopped) return;
        for (const auto& channel : mChannels) {
            channel->renderThread()->resumeAfterSnapshot();
        }
        for (RenderThread* thread : mAdditionalPostLoadRenderThreads) {
            // Only consumers still alive: one destroyed since its registration is gone.
            if (mAsgConsumers.count(thread)) thread->resumeAfterSnapshot();
        }
        mAdditionalPostLoadRenderThreads.clear();
    }
    mRenderWindow->repaint();
}

void RendererImpl::save(tavoro::base::Stream* stream,
                        const tavoro::snapshot::ITextureSaverPtr& textureSaver) {
    const bool stopped = mStopped;
    stream->writeByte(stopped ? 1 : 0);
    if (!stopped) {
        fb().onSave(stream, textureSaver);
    }
}

bool RendererImpl::load(tavoro::base::Stream* stream,
                        const tavoro::snapshot::ITextureLoaderPtr& textureLoader) {
    replaceCleanupThread();
    uint8_t stoppedByte = 0;
    if (stream->read(&stoppedByte, 1) != 1) {
        ERR("Renderer snapshot ends before its stopped flag");
        return false;
    }
    const bool stopped = stoppedByte != 0;
    mStopped = stopped;
    if (stopped) {
        return true;
    }
    // The frame buffer's section follows the flag whenever the renderer was running.
    return fb().onLoad(stream, textureLoader);
}

void RendererImpl::onSnapshotStage(int operation, int stage) {
    if (operation != kSnapshotOperationReload) return;
    if (stage == kSnapshotStageBegin) {
        mRenderWindow->setPaused(true);
        cleanupRenderThreads();
    } else if (stage == kSnapshotStageEnd) {
        mRenderWindow->setPaused(false);
    }
}

}  // namespace cindra
