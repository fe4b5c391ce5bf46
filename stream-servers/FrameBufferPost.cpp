// The frame buffer's post and readback queues, posts and compositions, recorded displays and
// screenshots.
//
// Every post item runs on the one post thread, in queue order; its drawing is the post worker's.
// Completions of posts (and of compositions of record version 2) run on a sync-thread worker, so
// a caller's callback may wait for the GPU without holding up posting. Nothing that runs on the
// post thread takes m_lock: callers that wait for the post thread (screenshots, synchronous
// posts, compositions with a post) may hold it.

#include <cstdio>
#include <cstring>
#include <optional>

#include "base/HealthWatchdog.h"
#include "base/Log.h"
#include "base/System.h"
#include "base/Tracing.h"
#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/PostWorker.h"
#include "stream-servers/SyncThread.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/ReadbackWorkerGl.h"

namespace fc = tavoro::featurecontrol;
using tavoro::base::AutoLock;
using tavoro::base::WorkerProcessingResult;

namespace {

// The agent is looked up anew on each call and its pointer is dereferenced unchecked, so the
// graphics agents must be installed, with a multi-display agent among them, before a display is
// asked about.
const QTavoroMultiDisplayAgent& multiDisplay() {
    return *tavoro::emulation::currentGraphicsAgents()->multiDisplay;
}

// The display's size from the monitor's table; false when the table has no such display.
bool displaySize(uint32_t displayId, uint32_t* width, uint32_t* height) {
    // Width and height are the two values wanted here; the other out-parameters are passed as
    // null.
    return multiDisplay().getMultiDisplay(displayId, nullptr, nullptr, width, height, nullptr,
                                          nullptr, nullptr);
}

// Assembles the value byte by byte, so the record needs no alignment and the host's byte order
// plays no part: bytes 34 12 00 00 give 0x1234. The caller must have checked that four bytes are
// there.
uint32_t readLe32(const void* bytes) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Calls a caller's completion callback exactly once: with the future the post worker reports,
// or, when it is destroyed uncalled (an item that never ran, a hand-off that was dropped), with
// a ready future.
class CompletionOnce {
public:
    explicit CompletionOnce(FrameBuffer::CompletionCallback callback)
        : m_callback(std::move(callback)) {}
    // Reuses the call operator. After an earlier call the member is empty and this does nothing;
    // otherwise the caller hears back now, on whichever thread drops the last reference.
    ~CompletionOnce() { (*this)(nimbrel::getCompletedFuture()); }
    // A copy would carry the callback a second time and its destructor would call it again, so
    // sharing goes through a shared_ptr to one instance.
    CompletionOnce(const CompletionOnce&) = delete;
    CompletionOnce& operator=(const CompletionOnce&) = delete;

    // The callback is moved to a local and the member emptied before the call, so a second call, a
    // call made from inside the callback, or the destructor finds nothing left to run. The
    // explicit null is needed because a moved-from std::function has an unspecified value.
    void operator()(std::shared_future<void> waitForGpu) {
        FrameBuffer::CompletionCallback callback = std::move(m_callback);
        m_callback = nullptr;
        if (callback) callback(std::move(waitForGpu));
    }

private:
    FrameBuffer::CompletionCallback m_callback;
};

// A callback that hands the future on to a sync-thread worker, where the caller's callback runs.
FrameBuffer::CompletionCallback onSyncWorker(
    std::unique_ptr<FrameBuffer::CompletionCallback> callback, const char* description) {
    // A std::function must be copyable, so its lambda cannot capture a unique_ptr; the shared_ptr
    // lets the copies share one callback. A null pointer is accepted and stays null in `held`.
    std::shared_ptr<FrameBuffer::CompletionCallback> held(std::move(callback));
    return [held, description](std::shared_future<void> waitForGpu) {
        SyncThread::get()->triggerGeneral(
            [held, waitForGpu] {
                // Two cases end quietly here: an item sent without a completion callback, and one
                // whose std::function is empty.
                if (held && *held) (*held)(waitForGpu);
            },
            description);
    };
}

// A completion callback that waits for the GPU and then fulfils `done`.
FrameBuffer::CompletionCallback fulfilAfterGpu(std::shared_ptr<std::promise<void>> done) {
    // Blocks the thread it is called on until the GPU is done, then wakes the waiter. A second
    // call would throw from set_value, so it relies on the call-once wrapper of sendPostWorkerCmd.
    // The captured shared_ptr keeps the promise alive if the waiter's frame goes first.
    return [done](std::shared_future<void> waitForGpu) {
        waitForGpu.wait();
        done->set_value();
    };
}

}  // namespace

// What the post worker reaches of the frame buffer, from the post thread. Buffers it looks up
// are held until the item that uses them has run, so a guest closing one meanwhile cannot
// pull it away from under the drawing; a borrowed image holds its own buffer.
class FrameBuffer::PostWorkerServices : public PostWorkerFrameBuffer {
public:
    explicit PostWorkerServices(FrameBuffer& fb) : m_fb(fb) {}

    // Hands out a raw pointer that stays valid because m_held keeps a reference until releaseHeld.
    // Looking up the same buffer twice in one item adds a second reference, which is harmless. An
    // unknown handle gives null and holds nothing.
    nimbrel::ColorBufferGl* findColorBuffer(uint32_t handle) override {
        std::shared_ptr<ColorBuffer> cb = m_fb.findColorBuffer(handle);
        if (!cb) return nullptr;
        m_held.push_back(cb);
        return cb.get();
    }
    std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForDisplay(
        uint32_t handle) override {
        return m_fb.borrowColorBufferForDisplay(handle);
    }
    std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForComposition(
        uint32_t handle, bool colorBufferIsTarget) override {
        return m_fb.borrowColorBufferForComposition(handle, colorBufferIsTarget);
    }
    // Copies the current values without taking m_lock, which a caller waiting for the post thread
    // may be holding.
    PostGeometry postGeometry() override {
        return PostGeometry{m_fb.m_zRot, m_fb.m_dpr, m_fb.m_windowWidth.load(),
                            m_fb.m_windowHeight.load(), m_fb.m_px, m_fb.m_py};
    }
    const QTavoroEmulatorWindowAgent* windowAgent() override {
        return tavoro::emulation::currentGraphicsAgents()->window;
    }
    const QTavoroMultiDisplayAgent* multiDisplayAgent() override {
        return tavoro::emulation::currentGraphicsAgents()->multiDisplay;
    }

    // After each item.
    void releaseHeld() { m_held.clear(); }

private:
    FrameBuffer& m_fb;
    std::vector<std::shared_ptr<ColorBuffer>> m_held;
};

// ---- The post queue.

void FrameBuffer::startPostThread() {
    // The first item sent starts the thread; callers arriving meanwhile block inside call_once
    // until the lambda returns. The flag is not reset, so a stopped post thread is not started
    // again.
    std::call_once(m_postThreadOnce, [this] {
        if (m_emulationGl) m_emulationGl->setUseBoundSurfaceContext(true);
        // The services and the worker are made before the thread starts, so that the first item
        // finds both in postWorkerFunc. The worker is given a raw pointer to the services, which
        // must therefore outlive it.
        m_postWorkerServices = std::make_shared<PostWorkerServices>(*this);
        // The Vulkan display reaches the worker only with the native swapchain feature on;
        // otherwise that argument is null.
        m_postWorker = std::make_unique<PostWorker>(
            m_postWorkerServices.get(), false, m_compositor, m_displayGl,
            fc::isEnabled(fc::VulkanNativeSwapchain) ? &m_displaysVk : nullptr);
        if (!m_postThread.start()) ERR("FrameBuffer: the post thread could not be started");
        m_postThreadStarted.store(true);
    });
}

void FrameBuffer::stopPostThread() {
    Post exit;
    exit.cmd = PostCmd::Exit;
    // Exit goes straight to the thread's queue, not through sendPostWorkerCmd, which would first
    // start a thread that had not been needed so far.
    m_postThread.post(std::move(exit));
    // The join must come before the reset: until it returns, a queued item may still be drawing
    // through m_postWorker.
    m_postThread.join();
    m_postWorker.reset();
}

// The returned future is what a caller waits on when its item points into the caller's memory, as
// getScreenshot does with its pixels.
std::future<void> FrameBuffer::sendPostWorkerCmd(Post post) {
    // Whatever happens to the item, its caller hears back once.
    if (post.completionCallback) {
        // The caller's callback moves into a shared CompletionOnce, and a wrapper takes its place
        // in the item. Copies of the wrapper share that one instance, so the callback runs on the
        // first call through any of them. If none is called, the last copy to go runs it from the
        // destructor.
        auto once = std::make_shared<CompletionOnce>(std::move(*post.completionCallback));
        *post.completionCallback = [once](std::shared_future<void> waitForGpu) {
            (*once)(std::move(waitForGpu));
        };
    }
    // Callers that race the first item wait here until the thread runs.
    startPostThread();
    // After this the item belongs to the queue. If the item is dropped unrun, the wrapper goes
    // with it and so still reports to the caller.
    return m_postThread.enqueue(std::move(post));
}

// Runs one item on the post thread. Each command breaks out of the switch rather than returning,
// so that the held buffers are released at the end; a new command must do the same.
WorkerProcessingResult FrameBuffer::postWorkerFunc(Post&& post) {
    ScopedTrace trace("postWorkerFunc");
    // Declared outside the `if` so that the watchdog, when there is a health monitor to report to,
    // covers the whole item and ends as the function returns.
    std::optional<cindra::HealthWatchdog> watchdog;
    if (m_healthMonitor) {
        auto annotations = std::make_unique<cindra::HangAnnotations>();
        (*annotations)["Post command opcode"] = std::to_string(uint32_t(post.cmd));
        watchdog.emplace(m_healthMonitor.get(),
                         cindra::HangEventMetadata(__FILE__, "postWorkerFunc",
                                                   "PostWorker main function", __LINE__,
                                                   cindra::kHangTypeOther, std::move(annotations)),
                         std::nullopt, 5000);
    }
    // Nothing is left in m_held at this point, because each earlier item released its buffers
    // before returning.
    if (post.cmd == PostCmd::Exit) return WorkerProcessingResult::Stop;
    // Without a post worker (never made) the item is dropped; its callback still runs.
    if (!m_postWorker) return WorkerProcessingResult::Continue;

    switch (post.cmd) {
        case PostCmd::Post:
            // The buffer is passed on by its handle, and an item without a buffer as handle 0. The
            // completion goes through a sync-thread worker because the caller's callback may block
            // on the GPU.
            m_postWorker->post(post.cb ? post.cb->getHandle() : 0, post.displayId,
                               onSyncWorker(std::move(post.completionCallback), "Wait for post"));
            break;
        case PostCmd::Viewport:
            m_postWorker->viewport(post.width, post.height);
            break;
        case PostCmd::Compose: {
            // These are the item's own bytes, copied by composeWithCallback. They are flattened a
            // second time here, since the item carries the raw record and not the request built
            // during the check.
            const std::vector<uint8_t>& record = post.composeBuffer;
            std::unique_ptr<nimbrel::FlatComposeRequest> request =
                post.composeVersion > 1
                    ? nimbrel::flattenComposeRequestV2(record.data(), record.size())
                    : nimbrel::flattenComposeRequestV1(record.data(), record.size());
            if (!request) break;  // the callback runs as the item goes
            CompletionCallback done;
            if (post.composeVersion > 1) {
                done = onSyncWorker(std::move(post.completionCallback),
                                    "Wait for host composition");
            } else if (post.completionCallback) {
                // A version 1 callback is handed over as it is and runs wherever the post worker
                // calls it. One made by fulfilAfterGpu then waits for the GPU on that thread,
                // whereas version 2 leaves that wait to a sync-thread worker.
                done = std::move(*post.completionCallback);
            }
            m_postWorker->compose(std::move(*request), std::move(done));
            break;
        }
        case PostCmd::Clear:
            m_postWorker->clear();
            break;
        case PostCmd::Screenshot: {
            // Formats other than GL_RGB count as four channels. The size is computed in 64 bits
            // and equals what getScreenshot demanded of the caller: 16 x 32 in GL_RGB gives 3 * 16
            // * 32 = 1536 bytes, the same as for 32 x 16 before a quarter turn.
            const uint64_t channels = post.format == GL_RGB ? 3 : 4;
            const uint64_t size =
                channels * uint64_t(post.screenWidth) * uint64_t(post.screenHeight);
            m_postWorker->screenshot(post.cb.get(), uint32_t(post.screenWidth),
                                     uint32_t(post.screenHeight), post.format, post.type,
                                     post.rotation, post.pixels, size);
            break;
        }
        case PostCmd::Block:
            if (post.block) {
                // Both ends of the hold are moved into the worker: one tells the caller that the
                // post thread has arrived, the other is what the thread waits on. Items queued
                // behind stay untouched until then.
                m_postWorker->block(std::move(post.block->scheduledSignal),
                                    std::move(post.block->continueSignal));
            }
            break;
        default:
            break;  // unknown kinds do nothing
    }
    // Done after the drawing, not before. If the guest has closed a buffer meanwhile, this may
    // drop the last reference, and the buffer is then destroyed here on the post thread.
    m_postWorkerServices->releaseHeld();
    return WorkerProcessingResult::Continue;
}

// Holds the post thread at this item until `continueSignal` is ready. The returned future becomes
// ready once the thread has reached the hold, so everything queued earlier has run by then. The
// caller must later fulfil the signal or drop its promise, or later items and stopPostThread wait
// without end.
std::future<void> FrameBuffer::blockPostWorker(std::shared_future<void> continueSignal) {
    std::promise<void> scheduled;
    // The future has to be taken before the promise is moved into the item.
    std::future<void> scheduledFuture = scheduled.get_future();
    Post post;
    post.cmd = PostCmd::Block;
    post.block = std::make_unique<Post::Block>(
        Post::Block{std::move(scheduled), std::move(continueSignal)});
    // The item's own future is not waited for: the item ends when the hold does, and the caller
    // can release the hold only after this function has returned.
    sendPostWorkerCmd(std::move(post));
    return scheduledFuture;
}

bool FrameBuffer::postImplSync(uint32_t colorBufferHandle, uint32_t displayId,
                               bool needLockAndBind, bool repaint) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const PostResult result = postImpl(colorBufferHandle, displayId, fulfilAfterGpu(done),
                                       needLockAndBind, repaint);
    // Waits only when an item was queued. With NoSubWindow the callback is dropped without
    // running, and since `done` still owns the promise, a wait would not end.
    if (result == PostResult::Scheduled || result == PostResult::FailedScheduled) {
        finished.wait();
    }
    // NoSubWindow counts as success: the buffer was recorded as the last posted one and fed to the
    // recorded displays, though no window showed it.
    return result != PostResult::Failed;
}

// These steps of finalize stop the post thread before anything it draws into goes: the items
// still queued run first, later ones complete at once without running. Then the sub-windows go.
void FrameBuffer::finalizeSubWindowsLocked() {
    stopPostThread();
    removeAllSubWindowsLocked();
}

void FrameBuffer::finalizeForShutdownLocked() {
    stopPostThread();
    removeAllSubWindowsLocked();
}

// ---- The readback queue and recorded displays.

nimbrel::ReadbackWorkerGl* FrameBuffer::ensureReadbackWorker() {
    if (!m_readbackWorker) {
        // Reading back needs the GL emulation, and asking for a worker without it ends the
        // process. Paths that can run without GL test m_emulationGl before they call this.
        if (!m_emulationGl) {
            NIMBREL_FATAL_GENERIC() << "GL/EGL emulation not enabled.";
        }
        m_readbackWorker = m_emulationGl->getReadbackWorker();
    }
    return m_readbackWorker;
}

WorkerProcessingResult FrameBuffer::readbackWorkerFunc(Readback&& readback) {
    // Depends on the enum's order: values past DelRecordDisplay end the thread. A new command
    // declared after it would stop the thread instead of being run.
    if (readback.cmd > ReadbackCmd::DelRecordDisplay) return WorkerProcessingResult::Stop;
    nimbrel::ReadbackWorkerGl* worker = ensureReadbackWorker();
    switch (readback.cmd) {
        case ReadbackCmd::Init:
            worker->init();
            break;
        case ReadbackCmd::GetPixels:
            // Writes straight into the memory of the caller, which readRecordedPixels keeps
            // waiting until this item is done.
            worker->getPixels(readback.displayId, readback.pixelsOut, readback.bytes);
            break;
        case ReadbackCmd::AddRecordDisplay:
            worker->initReadbackForDisplay(readback.displayId, readback.width, readback.height);
            break;
        case ReadbackCmd::DelRecordDisplay:
            worker->deinitReadbackForDisplay(readback.displayId);
            break;
        default:
            break;
    }
    return WorkerProcessingResult::Continue;
}

// Starts recording a display, or stops it when the callback is null. m_lock is held throughout,
// including the waits for the readback thread, so nothing that thread runs may take m_lock.
void FrameBuffer::setOnPostCallback(OnPostEntry::Callback callback, void* context,
                                    uint32_t displayId, bool readBgra) {
    AutoLock lock(m_lock);
    if (!callback) {
        // The worker gives up the display's readback state first and the entry goes afterwards,
        // because the entry owns the pixel memory that readbacks are given.
        m_readbackThread
            .enqueue(Readback{.cmd = ReadbackCmd::DelRecordDisplay, .displayId = displayId})
            .wait();
        std::lock_guard<std::mutex> entries(m_onPostLock);
        m_onPost.erase(displayId);
        return;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    if (!displaySize(displayId, &width, &height)) {
        ERR("display %d not exist, cancelling OnPost callback", displayId);
        return;
    }
    // A display that is already recorded keeps its first callback; to change it, the caller must
    // first unregister with a null callback.
    if (m_onPost.count(displayId)) {
        ERR("display %d already configured for recording", displayId);
        return;
    }
    // The readback worker's buffers and its reads count bytes in 32 bits.
    const uint64_t bytes = uint64_t(width) * height * 4;
    // 1920 x 1080 needs 8,294,400 bytes and passes; 32768 x 32768 needs 4,294,967,296, one more
    // than 32 bits can hold, and is refused.
    if (bytes > UINT32_MAX) {
        ERR("display %d of %ux%u is too large to record", displayId, width, height);
        return;
    }
    OnPostEntry entry;
    entry.callback = callback;
    entry.context = context;
    entry.displayId = displayId;
    entry.width = width;
    entry.height = height;
    // Sized for the display, not for a particular color buffer. Moving the entry into the map
    // leaves this memory where it is, so the pointer given to readbacks stays valid until the
    // entry is erased.
    entry.img = std::make_unique<unsigned char[]>(bytes);
    entry.readBgra = readBgra;
    {
        // m_onPost is changed with both m_lock and m_onPostLock held, so holding either one is
        // enough to read it. m_lock comes first when both are taken; the opposite order could
        // deadlock against a post.
        std::lock_guard<std::mutex> entries(m_onPostLock);
        m_onPost.emplace(displayId, std::move(entry));
    }
    // Taken here, before the readback thread starts and before a post reads the entry.
    if (m_emulationGl) ensureReadbackWorker();
    // The exchange lets the first registration alone start the thread. Init is queued before the
    // AddRecordDisplay below, so the worker is initialised before it sets up its first display.
    if (!m_readbackThreadStarted.exchange(true)) {
        m_readbackThread.start();
        m_readbackThread.post(Readback{.cmd = ReadbackCmd::Init});
    }
    // No post can feed the new entry before the worker has set up the display, because m_lock is
    // not released until this wait ends.
    m_readbackThread
        .enqueue(Readback{.cmd = ReadbackCmd::AddRecordDisplay,
                          .displayId = displayId,
                          .width = width,
                          .height = height})
        .wait();
}

// ---- Posts.

FrameBuffer::PostResult FrameBuffer::postImpl(uint32_t colorBufferHandle, uint32_t displayId,
                                              CompletionCallback callback, bool needLockAndBind,
                                              bool repaint) {
    std::optional<AutoLock> lock;
    // Without needLockAndBind the caller must already hold m_lock. The optional keeps the lock,
    // when taken here, until the function returns.
    if (needLockAndBind) lock.emplace(m_lock);
    // The last argument is false because this path serves the host's own reposts, which do not
    // count as a frame posted by the guest.
    return postImplLocked(colorBufferHandle, displayId, std::move(callback), repaint, false);
}

FrameBuffer::PostResult FrameBuffer::postImplLocked(uint32_t colorBufferHandle,
                                                    uint32_t displayId,
                                                    CompletionCallback callback, bool repaint,
                                                    bool markGuestPosted) {
    // From here on the shared_ptr keeps the buffer alive, so the map's lock is needed just for the
    // lookup and the mark.
    std::shared_ptr<ColorBuffer> cb;
    {
        AutoLock mapLock(m_colorBufferMapLock);
        auto it = m_colorBuffers.find(colorBufferHandle);
        // An unknown handle leaves before any state changes: the last posted buffer stays as it
        // was, no frame is counted and the callback is dropped unrun.
        if (it == m_colorBuffers.end()) return PostResult::Failed;
        cb = it->second.cb;
        markColorBufferOpenedLocked(colorBufferHandle, it->second);
    }
    if (markGuestPosted) m_guestPostedAFrame = true;
    // Recorded whether or not a window shows the buffer. postLastColorBuffer repeats this post,
    // and getScreenshot reads the handle for display 0.
    m_lastPostedColorBuffer = colorBufferHandle;
    m_lastPostedDisplay = displayId;
    // The lazy restore after a snapshot load, checked and made under the buffer's own lock.
    cb->getTexture();

    PostResult result = PostResult::NoSubWindow;
    if (m_subWindows.count(displayId)) {
        Post post;
        post.cmd = PostCmd::Post;
        post.cb = cb;
        post.displayId = displayId;
        // The callback goes into the item only in this branch. For other results it is destroyed
        // without a call, so callers must act on the returned value.
        post.completionCallback = std::make_unique<CompletionCallback>(std::move(callback));
        sendPostWorkerCmd(std::move(post));
        result = PostResult::Scheduled;
    }
    countFrameLocked();
    // Recorders are fed on the posting thread and independently of sub-windows, so a display can
    // be recorded without being shown.
    feedRecordedDisplaysLocked(cb, repaint);
    return result;
}

void FrameBuffer::countFrameLocked() {
    if (!m_showFpsStats) return;
    const int64_t now = int64_t(tavoro::base::monotonicUs() / 1000);
    ++m_fpsFrameCount;
    const int64_t elapsed = now - m_fpsStartTimeMs;
    // Checked only when a frame is posted, so the interval may be longer than a second; dividing
    // by the real elapsed time allows for that. 120 frames in 2000 ms give 120 / 2.0 = 60. The
    // current frame is counted before the check.
    if (elapsed >= 1000) {
        const float fps = float(m_fpsFrameCount) / (float(elapsed) / 1000.0f);
        printf("FPS: %5.3f \n", fps);
        fflush(stdout);
        m_fpsFrameCount = 0;
        m_fpsStartTimeMs = now;
    }
}

void FrameBuffer::feedRecordedDisplaysLocked(const std::shared_ptr<ColorBuffer>& posted,
                                             bool repaint) {
    // Walks the map under m_lock alone. Taking m_onPostLock here would deadlock, because
    // runOnPostCallback locks that same non-recursive mutex.
    for (auto& [displayId, entry] : m_onPost) {
        std::shared_ptr<ColorBuffer> shown = posted;
        // Display 0 gets the buffer just posted; other displays get whatever the monitor's table
        // says they show. A failure there skips that display and the loop goes on with the rest.
        if (displayId != 0) {
            uint32_t handle = 0;
            if (multiDisplay().getDisplayColorBuffer(displayId, &handle) < 0) {
                ERR("Failed to get color buffer for display %d, skip onPost", displayId);
                continue;
            }
            shown = findColorBuffer(handle);
            if (!shown) {
                ERR("Failed to find colorbuffer %d, skip onPost", handle);
                continue;
            }
        }
        if (m_emulationGl && m_emulationGl->isAsyncReadbackSupported()) {
            // Each post pushes one frame into the readback pipeline. The first few calls just fill
            // it and report nothing to hand out, so the recorder is not called until whole frames
            // start to arrive.
            if (ensureReadbackWorker()->doNextReadback(displayId, shown.get(), entry.img.get(),
                                                       repaint, entry.readBgra)) {
                runOnPostCallback(entry.img.get(), displayId);
            }
            continue;
        }
        // The whole buffer is read: it must fit the display's pixels.
        if (uint64_t(shown->getWidth()) * shown->getHeight() >
            uint64_t(entry.width) * entry.height) {
            // The comparison is of pixel counts, not of sides, because entry.img holds four bytes
            // for each display pixel. For a 64 x 64 display (4096 pixels) a 128 x 32 buffer still
            // fits, while 65 x 64 (4160) is skipped.
            ERR("color buffer %u of %ux%u is larger than display %d, skip onPost",
                shown->getHandle(), shown->getWidth(), shown->getHeight(), displayId);
            continue;
        }
        shown->readback(entry.img.get(), entry.readBgra);
        runOnPostCallback(entry.img.get(), displayId);
    }
}

void FrameBuffer::runOnPostCallback(unsigned char* pixels, uint32_t displayId) {
    // The entry is copied out under m_onPostLock and the callback runs after its release, so the
    // callback may call readRecordedPixels, which takes that lock. During a post m_lock is still
    // held by the posting thread, so the callback must not wait for another thread that needs it.
    OnPostEntry::Callback callback = nullptr;
    void* context = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    {
        std::lock_guard<std::mutex> entries(m_onPostLock);
        auto it = m_onPost.find(displayId);
        if (it == m_onPost.end()) {
            ERR("Cannot find post callback function for display %d", displayId);
            return;
        }
        callback = it->second.callback;
        context = it->second.context;
        width = it->second.width;
        height = it->second.height;
    }
    callback(context, displayId, int(width), int(height), -1, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

bool FrameBuffer::post(uint32_t colorBufferHandle, uint32_t displayId, bool needLockAndBind) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    PostResult result;
    {
        std::optional<AutoLock> lock;
        // The lock ends with this block, before the wait below, so other threads can use the frame
        // buffer while the GPU finishes. A caller that passes needLockAndBind as false keeps its
        // own lock through the wait.
        if (needLockAndBind) lock.emplace(m_lock);
        result = postImplLocked(colorBufferHandle, displayId, fulfilAfterGpu(done), false, true);
    }
    // The promise is fulfilled by a queued item alone; for the other results this would wait
    // forever.
    if (result == PostResult::Scheduled) finished.wait();
    return result != PostResult::Failed;
}

void FrameBuffer::postWithCallback(uint32_t colorBufferHandle, uint32_t displayId,
                                   CompletionCallback callback, bool needLockAndBind) {
    // Kept for the case that nothing is queued: the callback then runs here, at once.
    auto shared = std::make_shared<CompletionCallback>(std::move(callback));
    PostResult result;
    {
        std::optional<AutoLock> lock;
        if (needLockAndBind) lock.emplace(m_lock);
        result = postImplLocked(
            colorBufferHandle, displayId,
            [shared](std::shared_future<void> waitForGpu) { (*shared)(std::move(waitForGpu)); },
            false, true);
    }
    // The queued item owns the duty to call back, so calling here as well would report twice.
    if (result == PostResult::Scheduled) return;
    // Reached with an unknown buffer or no sub-window, after the lock taken here has been
    // released. The future is a deferred one: wait() returns at once, but wait_for() reports
    // `deferred` rather than `ready`, so a callback should wait and not poll.
    if (*shared) (*shared)(std::async(std::launch::deferred, [] {}).share());
}

bool FrameBuffer::postLastColorBuffer(uint8_t) {
    // With the native swapchain there is nothing to repost through this queue, and the call
    // reports success without looking at the last buffer.
    if (fc::isEnabled(fc::VulkanNativeSwapchain)) return true;
    if (!s_initialized.load()) return false;
    AutoLock lock(m_lock);
    if (!m_lastPostedColorBuffer) return false;
    // m_lock is already held, hence the false for needLockAndBind. It stays held through the wait,
    // which works because the post thread does not need it.
    return postImplSync(m_lastPostedColorBuffer, m_lastPostedDisplay, false, false);
}

uint32_t FrameBuffer::getLastPostedColorBuffer() {
    AutoLock lock(m_lock);
    return m_lastPostedColorBuffer;
}

// ---- Compositions.

FrameBuffer::PostResult FrameBuffer::composeWithCallback(uint32_t size, const void* record,
                                                         CompletionCallback callback) {
    // The size is tested first because reading the version takes four bytes. On this and the other
    // refusals below the callback is not called; the caller learns of them from the result alone.
    if (!record || size < 4) {
        ERR("compose: a record of %u bytes holds no version", size);
        return PostResult::Failed;
    }
    const uint32_t version = readLe32(record);
    AutoLock lock(m_lock);
    if (version != 1 && version != 2) {
        ERR("yet to handle composition device version: %d", version);
        return PostResult::Failed;
    }
    // The whole record is checked here (header, layer count against the size and the cap), so
    // the post thread only ever meets records it can flatten.
    std::unique_ptr<nimbrel::FlatComposeRequest> request =
        version == 2 ? nimbrel::flattenComposeRequestV2(record, size)
                     : nimbrel::flattenComposeRequestV1(record, size);
    if (!request) return PostResult::Failed;
    if (version == 2 && request->displayId != 0) {
        // m_lock is released around the call into the monitor's agent, so an agent that comes back
        // into the frame buffer does not deadlock. Other threads may change the frame buffer in
        // the gap; only locals and arguments are used afterwards.
        lock.unlock();
        multiDisplay().setDisplayColorBuffer(request->displayId, request->targetHandle);
        lock.lock();
    }
    Post post;
    post.cmd = PostCmd::Compose;
    post.composeVersion = int32_t(version);
    // The item takes its own copy of the bytes, so the caller may reuse or free the record as soon
    // as this returns.
    post.composeBuffer.assign(static_cast<const uint8_t*>(record),
                              static_cast<const uint8_t*>(record) + size);
    post.completionCallback = std::make_unique<CompletionCallback>(std::move(callback));
    sendPostWorkerCmd(std::move(post));
    return PostResult::Scheduled;
}

bool FrameBuffer::compose(uint32_t size, const void* record, bool needPost) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const PostResult result = composeWithCallback(size, record, fulfilAfterGpu(done));
    // A refused record has no callback to fulfil the promise, so the wait must be skipped.
    if (result == PostResult::Failed) return false;
    finished.wait();
    if (!needPost) return true;

    // composeWithCallback accepted the record, so its header is there.
    const uint32_t version = readLe32(record);
    const auto* fields = static_cast<const uint8_t*>(record);
    // Version 1 is laid out as version, target; version 2 as version, display, target. So {1, T,
    // 2} has its target at byte 4, while {2, 4, T, 0} names display 4 at byte 4 and has its target
    // at byte 8.
    const uint32_t displayId = version == 2 ? readLe32(fields + 4) : 0;
    const uint32_t target = readLe32(fields + (version == 2 ? 8 : 4));
    // For other displays composeWithCallback has already told the monitor which buffer to show, so
    // no post follows and the last posted buffer stays unchanged.
    if (displayId != 0) return true;

    // The frame buffer's own context is not bound around the post: it is the color buffers'
    // helper, which the post thread binds while it draws, and a helper serves one thread at a
    // time.
    AutoLock lock(m_lock);
    auto posted = std::make_shared<std::promise<void>>();
    std::future<void> postFinished = posted->get_future();
    // The result decides only whether to wait. The composition itself was accepted, so true is
    // returned even if the target is unknown or has no sub-window.
    if (postImplLocked(target, 0, fulfilAfterGpu(posted), false, true) == PostResult::Scheduled) {
        postFinished.wait();
    }
    return true;
}

// ---- Screenshots and recorded pixels.

int FrameBuffer::getScreenshot(uint32_t channels, uint32_t* width, uint32_t* height,
                               uint8_t* pixels, uint64_t* byteCount, uint32_t displayId,
                               uint32_t desiredWidth, uint32_t desiredHeight, int32_t rotation) {
    // Returns 0 with the pixels, -1 with all outputs zeroed when refused, or -2 when the memory is
    // too small. m_lock is held throughout, including the wait for the post thread.
    AutoLock lock(m_lock);
    auto refuse = [&] {
        *width = 0;
        *height = 0;
        *byteCount = 0;
        return -1;
    };
    uint32_t displayWidth = 0;
    uint32_t displayHeight = 0;
    if (!displaySize(displayId, &displayWidth, &displayHeight)) {
        ERR("Screenshot of invalid display %d", displayId);
        return refuse();
    }
    if (channels != 3 && channels != 4) {
        ERR("Screenshot only support 3(RGB) or 4(RGBA) channels");
        return refuse();
    }
    if (fc::isEnabled(fc::VulkanNativeSwapchain)) {
        ERR("Screenshot not supported with native Vulkan swapchain enabled.");
        return refuse();
    }
    uint32_t handle = m_lastPostedColorBuffer;
    if (displayId != 0) {
        // Zeroed first, so that if the table lookup leaves the handle alone, the search below
        // starts from 0 and not from the buffer of display 0.
        handle = 0;
        multiDisplay().getDisplayColorBuffer(displayId, &handle);
    }
    std::shared_ptr<ColorBuffer> cb = findColorBuffer(handle);
    if (!cb) return refuse();

    // Zero means the display's own size, for each side separately: 32 x 0 asked of a 64 x 64
    // display gives 32 x 64.
    const uint32_t w = desiredWidth ? desiredWidth : displayWidth;
    const uint32_t h = desiredHeight ? desiredHeight : displayHeight;
    // The sides travel to the post thread as int32_t; a larger value such as 0xFFFFFFFF would
    // arrive there as -1.
    if (w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX)) {
        ERR("Screenshot of %ux%u is too large", w, h);
        return refuse();
    }
    *width = w;
    *height = h;
    // Below 2^31 each, the product of three fits in 64 bits.
    const uint64_t needed = uint64_t(channels) * w * h;
    // byteCount works both ways: it comes in as the room at `pixels` and goes out as the bytes
    // needed, so the old value must be saved before it is overwritten.
    const uint64_t available = *byteCount;
    *byteCount = needed;
    // The sizes are already filled in, so the caller can allocate and ask again: 1920 x 1080 with
    // four channels reports 8,294,400 bytes. Width and height are still those before a quarter
    // turn.
    if (available < needed) return -2;
    // A quarter turn either way exchanges the sides: 32 x 16 comes out as 16 x 32. The byte count
    // is the same both ways.
    if (rotation == 1 || rotation == 3) std::swap(*width, *height);

    Post post;
    post.cmd = PostCmd::Screenshot;
    post.cb = cb;
    post.screenWidth = int32_t(*width);
    post.screenHeight = int32_t(*height);
    post.format = channels == 3 ? GL_RGB : GL_RGBA;
    post.type = GL_UNSIGNED_BYTE;
    post.rotation = rotation;
    post.pixels = pixels;
    // The wait is required: the post thread writes through `pixels`, which belongs to the caller
    // and may be gone after the return.
    sendPostWorkerCmd(std::move(post)).wait();
    return 0;
}

void FrameBuffer::readRecordedPixels(void* pixels, uint32_t bytes, uint32_t displayId) {
    {
        // m_onPostLock is released before the wait, and m_lock is not taken at all, so a recorder
        // can call this from its callback while the post still holds m_lock. For a display that is
        // not recorded the destination is left untouched.
        std::lock_guard<std::mutex> entries(m_onPostLock);
        if (!m_onPost.count(displayId)) {
            ERR("Display %d not configured for recording yet", displayId);
            return;
        }
    }
    m_readbackThread
        .enqueue(Readback{.cmd = ReadbackCmd::GetPixels,
                          .displayId = displayId,
                          .pixelsOut = pixels,
                          .bytes = bytes})
        .wait();
}

void FrameBuffer::flushRecordedReadback(uint32_t displayId) {
    {
        std::lock_guard<std::mutex> entries(m_onPostLock);
        if (!m_onPost.count(displayId)) {
            ERR("Cannot find onPost pixels for display %d", displayId);
            return;
        }
    }
    using FlushResult = nimbrel::ReadbackWorker::FlushResult;
    // Pushes out the newest frame, which would otherwise stay in the pipeline until another post.
    // This runs on the calling thread, not on the readback thread.
    if (ensureReadbackWorker()->flushPipeline(displayId) == FlushResult::Ready) {
        // The null pixels tell the recorder that a frame is ready to be fetched with
        // readRecordedPixels. When the flush has nothing ready, no callback is made.
        runOnPostCallback(nullptr, displayId);
    }
}

FrameBuffer::ReadRecordedPixelsFn FrameBuffer::getReadRecordedPixelsFn() {
    // Captures nothing and looks the frame buffer up on each call, so one must exist whenever the
    // function is used, not just when it is handed out.
    return [](void* pixels, uint32_t bytes, uint32_t displayId) {
        FrameBuffer::getFB()->readRecordedPixels(pixels, bytes, displayId);
    };
}

FrameBuffer::FlushRecordedReadbackFn FrameBuffer::getFlushRecordedReadbackFn() {
    return [](uint32_t displayId) { FrameBuffer::getFB()->flushRecordedReadback(displayId); };
}

// ---- The monitor's display table.

int FrameBuffer::getDisplayColorBuffer(uint32_t displayId, uint32_t* colorBufferHandle) {
    // This and the calls below go straight to the monitor's agent and return its result. They do
    // not take m_lock, so the table can change between two calls.
    return multiDisplay().getDisplayColorBuffer(displayId, colorBufferHandle);
}

int FrameBuffer::setDisplayColorBuffer(uint32_t displayId, uint32_t colorBufferHandle) {
    return multiDisplay().setDisplayColorBuffer(displayId, colorBufferHandle);
}

int FrameBuffer::createDisplayWithId(uint32_t displayId) {
    // The agent gets the address of the local parameter, so anything it writes there is lost; the
    // caller sees the result code alone.
    return multiDisplay().createDisplay(&displayId);
}

int FrameBuffer::destroyDisplay(uint32_t displayId) {
    return multiDisplay().destroyDisplay(displayId);
}

int FrameBuffer::getColorBufferDisplay(uint32_t colorBufferHandle, uint32_t* displayId) {
    return multiDisplay().getColorBufferDisplay(colorBufferHandle, displayId);
}

int FrameBuffer::getDisplayPose(uint32_t displayId, int32_t* x, int32_t* y, uint32_t* width,
                                uint32_t* height) {
    return multiDisplay().getDisplayPose(displayId, x, y, width, height);
}
