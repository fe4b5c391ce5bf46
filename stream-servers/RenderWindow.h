#pragma once

// The renderer's handle on the window side of the frame buffer: initialising and finalising it,
// on-post callbacks, the native sub-window, the display's rotation and translation, repaints,
// the guest-posted flag, the screen mask and the GL strings.
//
// Each request is a message executed against the frame buffer, either on a render-window thread
// of its own (threaded mode) or on the caller's thread (direct mode). In direct mode repaints go
// to a small repaint worker, so a caller never waits for a redraw.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/MessageChannel.h"
#include "base/Thread.h"
#include "stream-servers/FrameBuffer.h"

enum class RenderWindowCmd : uint32_t {
    Initialize = 0,
    SetPostCallback = 1,
    SetupSubWindow = 2,
    HideSubWindow = 3,
    RemoveSubWindow = 4,
    SetRotation = 5,
    SetTranslation = 6,
    Repaint = 7,
    GetGuestPostedFlag = 8,
    ClearGuestPostedFlag = 9,
    Finalize = 10,
};

// A command and the payload its code selects.
struct RenderWindowMessage {
    RenderWindowCmd cmd = RenderWindowCmd::Initialize;
    union {
        struct {
            int32_t width;
            int32_t height;
            bool useSubWindow;
            bool egl2egl;
        } init;
        struct {
            OnPostEntry::Callback callback;
            void* context;
            uint32_t displayId;
            bool readBgra;
        } onPost;
        struct {
            FBNativeWindowType parent;
            uint32_t surfaceId;
            int32_t wx;
            int32_t wy;
            int32_t ww;
            int32_t wh;
            int32_t fbw;
            int32_t fbh;
            float dpr;
            float rotation;
            bool deleteExisting;
            bool hideWindow;
        } subwindow;
        uint32_t surfaceId;  // HideSubWindow
        float rotation;      // SetRotation
        struct {
            float px;
            float py;
        } trans;
    };

    RenderWindowMessage() : init{} {}
    // Runs the command on the calling thread against the published frame buffer.
    bool process() const;
};

class RenderWindowThread;

class RenderWindow {
public:
    // Starts the thread of the chosen mode and initialises the frame buffer (isValid() tells
    // whether that worked).
    RenderWindow(int width, int height, bool useThread, bool useSubWindow, bool egl2egl);
    // Removes the sub-windows and finalises the frame buffer.
    ~RenderWindow();
    RenderWindow(const RenderWindow&) = delete;
    RenderWindow& operator=(const RenderWindow&) = delete;

    bool isValid() const { return m_initOk; }

    // Points the outputs at the host GPU's strings; false without a frame buffer.
    bool getGlStrings(const char** vendor, const char** renderer, const char** version);
    bool setOnPostCallback(OnPostEntry::Callback callback, void* context, uint32_t displayId,
                           bool readBgra);
    bool setupSubWindow(FBNativeWindowType parent, uint32_t surfaceId, int wx, int wy, int ww,
                        int wh, int fbw, int fbh, float dpr, float zRot, bool deleteExisting,
                        bool hideWindow);
    bool hideSubWindow(uint32_t surfaceId);
    bool removeSubWindow();
    bool setRotation(float zRot);
    bool setTranslation(float px, float py);
    // In direct mode queued for the repaint worker (blocking while 10 are queued); true at once.
    bool repaint();
    bool getGuestPostedFrameFlag();
    bool clearGuestPostedFrameFlag();
    // While paused the repaint worker drops repaints; pausing waits for the queued ones first.
    void setPaused(bool paused);
    void setScreenMask(int width, int height, const unsigned char* rgbaPixels);

    // Executes or sends one message and returns its result.
    bool processMessage(const RenderWindowMessage& message);

private:
    static constexpr size_t kRepaintQueueCapacity = 10;
    static constexpr size_t kThreadChannelCapacity = 16;
    static constexpr uint8_t kRepaintRequest = 0;
    static constexpr uint8_t kRepaintFlushMarker = 1;

    struct ThreadChannels {
        tavoro::base::MessageChannel<RenderWindowMessage, kThreadChannelCapacity> requests;
        tavoro::base::MessageChannel<bool, kThreadChannelCapacity> replies;
        // A send and its reply form one exchange: two callers never take each other's reply.
        std::mutex exchangeLock;
    };

    bool isThreaded() const { return m_windowThread != nullptr; }
    intptr_t repaintWorker();
    // Waits until every repaint queued before has been executed (direct mode): until the worker
    // has taken a flush marker sent after them. Waiting for an empty queue instead never ends
    // while another thread keeps repainting.
    void flushRepaints();
    void markFlushTaken();

    bool m_initOk = false;
    std::unique_ptr<ThreadChannels> m_threadChannels;
    std::unique_ptr<RenderWindowThread> m_windowThread;
    tavoro::base::MessageChannel<uint8_t, kRepaintQueueCapacity> m_repaintRequests;
    tavoro::base::FunctorThread m_repaintThread;
    std::atomic<bool> m_paused{false};

    // Flush markers sent and taken by the worker; the worker's end releases every flush.
    std::mutex m_flushLock;
    std::condition_variable m_flushTaken;
    uint64_t m_flushesSent = 0;
    uint64_t m_flushesTaken = 0;
    bool m_repaintWorkerEnded = false;
};
