// The sub-window on an X server: requests on one shared connection, Expose and DestroyNotify
// read by a thread on a connection of its own.

#include "stream-servers/NativeSubWindow.h"

#include <X11/Xlib.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/Log.h"

namespace {

constexpr int kMaxWindowExtent = 32767;  // the protocol's sizes are 16 bits, positions signed

struct RepaintRecord {
    SubWindowRepaintCallback callback = nullptr;
    void* argument = nullptr;
};

// The two connections and the repaint records. Made by the first creation that finds an X
// server and kept for the life of the process: the event thread never ends.
struct SubWindowServer {
    ::Display* requests = nullptr;
    ::Display* events = nullptr;
    std::mutex recordsLock;
    std::unordered_map<Window, RepaintRecord> records;
    // The repaint callbacks running (recordsLock), and the wake-up of a wait for them to end.
    int repaintsRunning = 0;
    std::condition_variable repaintsEnded;
};

// ---- Errors: a handler installed around each group of requests, for our two connections only.

std::mutex sTrapLock;  // the handler is process-wide: one group at a time
XErrorHandler sPreviousHandler = nullptr;
SubWindowServer* sTrapServer = nullptr;
int sTrapError = 0;

int onXError(::Display* display, XErrorEvent* error) {
    if (sTrapServer && (display == sTrapServer->requests || display == sTrapServer->events)) {
        if (!sTrapError) sTrapError = error->error_code;
        return 0;
    }
    return sPreviousHandler ? sPreviousHandler(display, error) : 0;
}

// Catches the X errors of the requests made in its scope; `errorAfterSync` waits for the
// server's answers first.
class ScopedXErrorTrap {
public:
    explicit ScopedXErrorTrap(SubWindowServer* server) : mHold(sTrapLock) {
        sTrapServer = server;
        sTrapError = 0;
        sPreviousHandler = XSetErrorHandler(onXError);
    }
    ~ScopedXErrorTrap() {
        XSetErrorHandler(sPreviousHandler);
        sTrapServer = nullptr;
    }
    ScopedXErrorTrap(const ScopedXErrorTrap&) = delete;
    ScopedXErrorTrap& operator=(const ScopedXErrorTrap&) = delete;

    int errorAfterSync(::Display* display) {
        XSync(display, False);
        return sTrapError;
    }

private:
    std::lock_guard<std::mutex> mHold;
};

void runEvents(SubWindowServer* server) {
    pthread_setname_np(pthread_self(), "nimbrel-subwin");
    for (;;) {
        XEvent event;
        XNextEvent(server->events, &event);
        if (event.type == Expose) {
            if (event.xexpose.count != 0) continue;  // one repaint for a run of exposures
            RepaintRecord record;
            {
                std::lock_guard<std::mutex> hold(server->recordsLock);
                auto it = server->records.find(event.xexpose.window);
                if (it == server->records.end() || !it->second.callback) continue;
                record = it->second;
                ++server->repaintsRunning;
            }
            // Outside the lock: a repaint may wait for work that creates or moves sub-windows.
            record.callback(record.argument);
            {
                std::lock_guard<std::mutex> hold(server->recordsLock);
                --server->repaintsRunning;
            }
            server->repaintsEnded.notify_all();
        } else if (event.type == DestroyNotify &&
                   event.xdestroywindow.event == event.xdestroywindow.window) {
            std::lock_guard<std::mutex> hold(server->recordsLock);
            server->records.erase(event.xdestroywindow.window);
        }
    }
}

std::mutex sOpenLock;
std::atomic<SubWindowServer*> sServer{nullptr};

SubWindowServer* openServer() {
    std::lock_guard<std::mutex> hold(sOpenLock);
    if (SubWindowServer* server = sServer.load()) return server;
    const char* name = getenv("DISPLAY");
    if (!name || !*name) {
        ERR("No X server for sub-windows: DISPLAY is not set.");
        return nullptr;
    }
    // Two threads use Xlib here; the caller's own connections may be used from others too.
    XInitThreads();
    ::Display* requests = XOpenDisplay(nullptr);
    ::Display* events = requests ? XOpenDisplay(nullptr) : nullptr;
    if (!events) {
        ERR("Cannot open the X server \"%s\" for sub-windows.", name);
        if (requests) XCloseDisplay(requests);
        return nullptr;
    }
    auto* server = new SubWindowServer();
    server->requests = requests;
    server->events = events;
    std::thread(runEvents, server).detach();
    sServer.store(server);
    return server;
}

// Only windows made by createSubWindow are moved, hidden or destroyed, so the connections
// exist by then.
SubWindowServer* existingServer() { return sServer.load(); }

// One request on a sub-window whose errors are only caught: hiding and destroying report nothing.
void requestOnWindow(FBNativeWindowType subWindow, int (*request)(::Display*, Window)) {
    SubWindowServer* server = existingServer();
    if (!server || !subWindow) return;
    ScopedXErrorTrap trap(server);
    request(server->requests, static_cast<Window>(subWindow));
    trap.errorAfterSync(server->requests);
}

bool sizeAccepted(const char* what, int x, int y, int width, int height) {
    if (width < 1 || height < 1 || width > kMaxWindowExtent || height > kMaxWindowExtent ||
        x < -kMaxWindowExtent - 1 || x > kMaxWindowExtent || y < -kMaxWindowExtent - 1 ||
        y > kMaxWindowExtent) {
        ERR("%s: refused sub-window geometry (%d, %d) %dx%d.", what, x, y, width, height);
        return false;
    }
    return true;
}

}  // namespace

FBNativeWindowType createSubWindow(FBNativeWindowType parent, int x, int y, int width, int height,
                                   SubWindowRepaintCallback repaintCallback, void* repaintArgument,
                                   bool hideWindow) {
    if (!sizeAccepted("createSubWindow", x, y, width, height)) return 0;
    SubWindowServer* server = openServer();
    if (!server) return 0;

    XSetWindowAttributes attributes{};
    attributes.background_pixmap = None;  // the frames cover it: no clearing before a repaint
    attributes.border_pixel = 0;
    Window window = 0;
    {
        ScopedXErrorTrap trap(server);
        window = XCreateWindow(server->requests, static_cast<Window>(parent), x, y,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixmap | CWBorderPixel, &attributes);
        // Synced so that EGL, on its own connection, finds the window.
        if (const int error = trap.errorAfterSync(server->requests)) {
            ERR("createSubWindow: the X server refused a child of window 0x%lx (error %d).",
                static_cast<unsigned long>(parent), error);
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> hold(server->recordsLock);
        server->records[window] = RepaintRecord{repaintCallback, repaintArgument};
    }
    {
        // Selected before the window is mapped, so that its first exposure is seen.
        ScopedXErrorTrap trap(server);
        XSelectInput(server->events, window, ExposureMask | StructureNotifyMask);
        int error = trap.errorAfterSync(server->events);
        if (!error && !hideWindow) {
            XMapWindow(server->requests, window);
            error = trap.errorAfterSync(server->requests);
        }
        if (error) {
            ERR("createSubWindow: cannot set up window 0x%lx (error %d).",
                static_cast<unsigned long>(window), error);
            XDestroyWindow(server->requests, window);
            trap.errorAfterSync(server->requests);
            std::lock_guard<std::mutex> hold(server->recordsLock);
            server->records.erase(window);
            return 0;
        }
    }
    return window;
}

bool moveSubWindow(FBNativeWindowType, FBNativeWindowType subWindow, int x, int y, int width,
                   int height) {
    INFO("Moving sub window to (%d, %d) with size %dx%d", x, y, width, height);
    if (!sizeAccepted("moveSubWindow", x, y, width, height)) return false;
    SubWindowServer* server = existingServer();
    if (!server || !subWindow) return false;
    ScopedXErrorTrap trap(server);
    const Window window = static_cast<Window>(subWindow);
    XMoveResizeWindow(server->requests, window, x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    // An exposure of the whole window asks for its repaint (none while it is unmapped).
    XClearArea(server->requests, window, 0, 0, 0, 0, True);
    if (const int error = trap.errorAfterSync(server->requests)) {
        ERR("moveSubWindow: the X server refused the move of window 0x%lx (error %d).",
            static_cast<unsigned long>(subWindow), error);
        return false;
    }
    return true;
}

void hideSubWindow(FBNativeWindowType subWindow) { requestOnWindow(subWindow, XUnmapWindow); }

void waitForSubWindowRepaints() {
    SubWindowServer* server = existingServer();
    if (!server) return;
    std::unique_lock<std::mutex> hold(server->recordsLock);
    server->repaintsEnded.wait(hold, [server] { return server->repaintsRunning == 0; });
}

void destroySubWindow(FBNativeWindowType subWindow) {
    // Exposures still queued for the window call nothing from now on.
    if (SubWindowServer* server = existingServer()) {
        std::lock_guard<std::mutex> hold(server->recordsLock);
        server->records.erase(static_cast<Window>(subWindow));
    }
    requestOnWindow(subWindow, XDestroyWindow);
}

