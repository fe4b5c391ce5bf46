/*
 * Turns window operations into RenderWindowMessages and runs them against the process-wide
 * FrameBuffer in one of two ways. In threaded mode processMessage() passes a message to the window
 * thread and waits for its answer. Otherwise the message runs on the caller's thread, except for
 * repaints, which are queued as single bytes for a repaint worker. As that worker runs beside the
 * callers, hiding or removing the sub-window, pausing and destruction first drain it with
 * flushRepaints(). getGlStrings() and setScreenMask() go straight to the frame buffer in both
 * modes.
 */
#include "stream-servers/RenderWindow.h"

#include <algorithm>
#include <cstdio>

#include "base/Log.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/TextureDraw.h"

using tavoro::base::AutoLock;

// Initialize is handled before the frame buffer is looked up, since it is the request that creates
// it. Finalize succeeds without one, so a window whose start failed can still be torn down; the
// remaining commands return false in that case.
bool RenderWindowMessage::process() const {
    if (cmd == RenderWindowCmd::Initialize) {
        return FrameBuffer::initialize(init.width, init.height, init.useSubWindow, init.egl2egl);
    }
    FrameBuffer* fb = FrameBuffer::getFB();
    if (cmd == RenderWindowCmd::Finalize) {
        if (fb) fb->finalize();
        return true;
    }
    if (!fb) return false;
    switch (cmd) {
        case RenderWindowCmd::SetPostCallback:
            fb->setOnPostCallback(onPost.callback, onPost.context, onPost.displayId,
                                  onPost.readBgra);
            return true;
        case RenderWindowCmd::SetupSubWindow:
            return fb->setupSubWindow(subwindow.parent, subwindow.surfaceId, subwindow.wx,
                                      subwindow.wy, subwindow.ww, subwindow.wh, subwindow.fbw,
                                      subwindow.fbh, subwindow.dpr, subwindow.rotation,
                                      subwindow.deleteExisting, subwindow.hideWindow);
        case RenderWindowCmd::HideSubWindow:
            return fb->hideSubWindow(surfaceId);
        case RenderWindowCmd::RemoveSubWindow:
            fb->removeSubWindow();
            return true;
        case RenderWindowCmd::SetRotation:
            // The frame buffer's answer decides only whether the last frame is posted again; the
            // command itself reports success either way.
            if (fb->setDisplayRotation(rotation)) fb->postLastColorBuffer(true);
            return true;
        case RenderWindowCmd::SetTranslation:
            // Both offsets are kept within 0 to 1: a px of 1.5 becomes 1.0, a py of -0.2 becomes
            // 0.
            if (fb->setDisplayTranslation(std::clamp(trans.px, 0.0f, 1.0f),
                                          std::clamp(trans.py, 0.0f, 1.0f))) {
                fb->postLastColorBuffer(true);
            }
            return true;
        case RenderWindowCmd::Repaint:
            fb->postLastColorBuffer(true);
            return true;
        case RenderWindowCmd::GetGuestPostedFlag: {
            // The flag belongs to the frame buffer and is read and cleared under its lock.
            AutoLock lock(fb->m_lock);
            return fb->m_guestPostedAFrame;
        }
        case RenderWindowCmd::ClearGuestPostedFlag: {
            AutoLock lock(fb->m_lock);
            fb->m_guestPostedAFrame = false;
            return true;
        }
        default:
            return false;  // unknown codes do nothing
    }
}

// The render-window thread: executes each request in order and sends its result back, until it
// has executed a Finalize.
class RenderWindowThread : public tavoro::base::Thread {
public:
    using Requests = tavoro::base::MessageChannel<RenderWindowMessage, 16>;
    using Replies = tavoro::base::MessageChannel<bool, 16>;

    // Both channels are borrowed: their owner must wait for this thread to end before freeing
    // them.
    RenderWindowThread(Requests* requests, Replies* replies)
        : Thread(tavoro::base::kThreadFlagMaskSignals), m_requests(requests), m_replies(replies) {}

    intptr_t main() override {
        for (;;) {
            RenderWindowMessage message;
            if (!m_requests->receive(&message)) return 0;
            const bool result = message.process();
            // Each request gets exactly one reply, Finalize included, because processMessage()
            // blocks until it has one.
            m_replies->send(result);
            if (message.cmd == RenderWindowCmd::Finalize) return 0;
        }
    }

private:
    Requests* m_requests;
    Replies* m_replies;
};

RenderWindow::RenderWindow(int width, int height, bool useThread, bool useSubWindow,
                           bool egl2egl)
    : m_repaintThread([this] { return repaintWorker(); }, tavoro::base::kThreadFlagMaskSignals) {
    // Only one of the two threads is ever started: the window thread with its channels, or the
    // repaint worker. The destructor waits for the same one.
    if (useThread) {
        m_threadChannels = std::make_unique<ThreadChannels>();
        m_windowThread = std::make_unique<RenderWindowThread>(&m_threadChannels->requests,
                                                              &m_threadChannels->replies);
        m_windowThread->start();
    } else {
        m_repaintThread.start();
    }
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::Initialize;
    message.init.width = width;
    message.init.height = height;
    message.init.useSubWindow = useSubWindow;
    message.init.egl2egl = egl2egl;
    // A failed start does not stop construction; it is only recorded here.
    m_initOk = processMessage(message);
}

RenderWindow::~RenderWindow() {
    if (!isThreaded()) flushRepaints();
    removeSubWindow();
    // Makes the repaint worker's receive fail once nothing is left for it, which ends its loop and
    // lets the wait below return.
    m_repaintRequests.stop();
    RenderWindowMessage finalize;
    finalize.cmd = RenderWindowCmd::Finalize;
    processMessage(finalize);
    if (isThreaded()) {
        // The window thread leaves its loop after answering Finalize. The channels it uses are
        // freed only once it has ended.
        m_windowThread->wait();
        m_windowThread.reset();
        m_threadChannels.reset();
    } else {
        m_repaintThread.wait();
    }
}

bool RenderWindow::processMessage(const RenderWindowMessage& message) {
    if (isThreaded()) {
        // Held over both the send and the receive. Replies carry nothing that names their request,
        // so with two callers in between each other one could pick up the other's result.
        std::lock_guard<std::mutex> exchange(m_threadChannels->exchangeLock);
        m_threadChannels->requests.send(message);
        // Stays false if no reply can be received.
        bool result = false;
        m_threadChannels->replies.receive(&result);
        return result;
    }
    if (message.cmd == RenderWindowCmd::Repaint) {
        m_repaintRequests.send(kRepaintRequest);
        // Means that the repaint is queued, not that it has been drawn.
        return true;
    }
    return message.process();
}

intptr_t RenderWindow::repaintWorker() {
    for (;;) {
        uint8_t request = 0;
        if (!m_repaintRequests.receive(&request)) break;
        // Markers are counted even while paused; otherwise a flush made during a pause would wait
        // without end.
        if (request == kRepaintFlushMarker) markFlushTaken();
        // Repaints taken while paused are dropped, not kept for later.
        if (request != kRepaintRequest || m_paused.load()) continue;
        RenderWindowMessage message;
        message.cmd = RenderWindowCmd::Repaint;
        message.process();
    }
    {
        std::lock_guard<std::mutex> hold(m_flushLock);
        // Releases flushes whose marker will not be taken any more.
        m_repaintWorkerEnded = true;
    }
    m_flushTaken.notify_all();
    return 0;
}

void RenderWindow::markFlushTaken() {
    {
        // The count changes under the lock, so a flush cannot miss the wake-up between checking
        // the count and going to sleep.
        std::lock_guard<std::mutex> hold(m_flushLock);
        ++m_flushesTaken;
    }
    m_flushTaken.notify_all();
}

void RenderWindow::flushRepaints() {
    // Markers look alike, so a flush counts them: once as many have been taken as had been sent
    // when it took its number, one taken marker was sent after this caller's own repaints were
    // queued, and the worker handles bytes in order.
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> hold(m_flushLock);
        // With three flushes sent before and two markers taken, this one gets number 4 and waits
        // until two more are taken, whichever callers sent them.
        number = ++m_flushesSent;
    }
    m_repaintRequests.send(kRepaintFlushMarker);
    std::unique_lock<std::mutex> hold(m_flushLock);
    // The last two conditions let the caller go when the worker has ended or the channel is
    // stopped, as its marker may then never be taken.
    m_flushTaken.wait(hold, [&] {
        return m_flushesTaken >= number || m_repaintWorkerEnded || m_repaintRequests.isStopped();
    });
}

bool RenderWindow::getGlStrings(const char** vendor, const char** renderer,
                                const char** version) {
    FrameBuffer* fb = FrameBuffer::getFB();
    // The three outputs are left untouched in this case.
    if (!fb) return false;
    *vendor = fb->graphicsAdapterVendor().c_str();
    *renderer = fb->graphicsAdapterName().c_str();
    *version = fb->graphicsApiVersion().c_str();
    return true;
}

bool RenderWindow::setOnPostCallback(OnPostEntry::Callback callback, void* context,
                                     uint32_t displayId, bool readBgra) {
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::SetPostCallback;
    message.onPost = {callback, context, displayId, readBgra};
    return processMessage(message);
}

bool RenderWindow::setupSubWindow(FBNativeWindowType parent, uint32_t surfaceId, int wx, int wy,
                                  int ww, int wh, int fbw, int fbh, float dpr, float zRot,
                                  bool deleteExisting, bool hideWindow) {
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::SetupSubWindow;
    message.subwindow = {parent, surfaceId, wx, wy, ww, wh, fbw, fbh,
                         dpr, zRot, deleteExisting, hideWindow};
    return processMessage(message);
}

bool RenderWindow::hideSubWindow(uint32_t surfaceId) {
    // Without this, a repaint queued earlier could still run after the sub-window is hidden. The
    // window thread needs no flush, since it handles repaints in order with everything else.
    if (!isThreaded()) flushRepaints();
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::HideSubWindow;
    message.surfaceId = surfaceId;
    return processMessage(message);
}

bool RenderWindow::removeSubWindow() {
    if (!isThreaded()) flushRepaints();
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::RemoveSubWindow;
    return processMessage(message);
}

bool RenderWindow::setRotation(float zRot) {
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::SetRotation;
    message.rotation = zRot;
    return processMessage(message);
}

bool RenderWindow::setTranslation(float px, float py) {
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::SetTranslation;
    message.trans = {px, py};
    return processMessage(message);
}

// In threaded mode this waits for the repaint and returns its result; otherwise it returns true as
// soon as the request is queued.
bool RenderWindow::repaint() {
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::Repaint;
    return processMessage(message);
}

// False can also mean that there is no frame buffer.
bool RenderWindow::getGuestPostedFrameFlag() {
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::GetGuestPostedFlag;
    return processMessage(message);
}

bool RenderWindow::clearGuestPostedFrameFlag() {
    RenderWindowMessage message;
    message.cmd = RenderWindowCmd::ClearGuestPostedFlag;
    return processMessage(message);
}

void RenderWindow::setPaused(bool paused) {
    // The flush runs only on the change from running to paused, and before the flag is stored: the
    // worker would otherwise drop the repaints already queued instead of drawing them.
    if (!m_paused.load() && paused) {
        if (isThreaded()) {
            fprintf(stderr,
                    "WARNING: flushMessages unsupported for RenderWindowThread. Generic snapshot "
                    "load might segfault.\n");
        } else {
            flushRepaints();
        }
    }
    m_paused.store(paused);
}

void RenderWindow::setScreenMask(int width, int height, const unsigned char* rgbaPixels) {
    FrameBuffer* fb = FrameBuffer::getFB();
    // Without a frame buffer the mask is dropped, not kept for a later one.
    if (!fb) return;
    if (!fb->hasEmulationGl()) {
        ERR("RenderWindow::setScreenMask() not supported without GL emulation.");
        return;
    }
    fb->getEmulationGl().getTextureDraw()->setScreenMask(width, height, rgbaPixels);
}
