/*
 * Defines the renderer's forwarders as recorders that append a text line to one global list and do
 * no rendering; those with a result return 0. A mutex guards both the list and the finish hook.
 * Both last for the whole process, so a case that counts lines clears the list first and unsets
 * its hook when done.
 */
#include "tests/support/RecordingOpenglesFacade.h"

#include <cstdio>
#include <mutex>

#include "gl-host-common/opengles.h"

namespace nimbrel::test {
namespace {

std::mutex gLock;
std::vector<std::string> gCalls;
std::function<void()> gFinishHook;

void record(const std::string& line) {
    std::lock_guard<std::mutex> lock(gLock);
    gCalls.push_back(line);
}

}  // namespace

std::vector<std::string> facadeCalls() {
    std::lock_guard<std::mutex> lock(gLock);
    return gCalls;
}

void clearFacadeCalls() {
    std::lock_guard<std::mutex> lock(gLock);
    gCalls.clear();
}

void setFacadeFinishHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gLock);
    gFinishHook = std::move(hook);
}

}  // namespace nimbrel::test

using nimbrel::test::record;

void tavoro_finishOpenglesRenderer() {
    // The hook is copied out and run without gLock, because it may call facadeCalls() or
    // clearFacadeCalls(), which take that non-recursive mutex. The finish line is recorded after
    // it returns, so the hook does not see this call's own line.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(nimbrel::test::gLock);
        hook = nimbrel::test::gFinishHook;
    }
    if (hook) hook();
    record("finish");
}

void tavoro_stopOpenglesRenderer(bool wait) {
    record("stop " + std::to_string(wait ? 1 : 0));
}

int tavoro_showRendererWindow(TavoroNativeWindow window, uint32_t displayId, int x, int y,
                              int width, int height, int fbWidth, int fbHeight, float dpr,
                              float rotation, bool deleteExisting, bool hideWindow) {
    char line[160];
    snprintf(line, sizeof(line), "show %llu %u %d %d %d %d %d %d %.1f %.1f %d %d",
             static_cast<unsigned long long>(window), displayId, x, y, width, height, fbWidth,
             fbHeight, dpr, rotation, deleteExisting ? 1 : 0, hideWindow ? 1 : 0);
    record(line);
    return 0;
}

int tavoro_hideRendererWindow(uint32_t displayId) {
    record("hide " + std::to_string(displayId));
    return 0;
}

void tavoro_setRendererScreenMask(int width, int height, const unsigned char* /*rgbaPixels*/) {
    record("mask " + std::to_string(width) + " " + std::to_string(height));
}
