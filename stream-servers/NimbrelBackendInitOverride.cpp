/*
 * Crash reporting hooks into the Vulkan check callbacks and into SIGABRT from here. Installation
 * copies the current callback table, replaces its device-lost entry, publishes the copy and then
 * registers the signal handler. On an abort the handler parses the process's own status text to
 * decide whether to raise a breakpoint. The out-of-memory forwarders stand apart from this and
 * look up the frame buffer at each event.
 */
#include "stream-servers/NimbrelBackendInitOverride.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkHostSettings.h"

namespace cindra {
namespace {

// A breakpoint for an attached debugger, then back to the abort. Without a tracer a breakpoint
// would end the process with SIGTRAP before the abort is reported, so it is only raised with one.
void onSigabrt(int) {
    if (tracerAttached()) raise(SIGTRAP);
}

FrameBuffer* frameBufferForEvent() {
    FrameBuffer* fb = FrameBuffer::getFB();
    if (!fb) ERR("FrameBuffer not yet initialized. Dropping out of memory event");
    return fb;
}

}  // namespace

long tracerPidOf(const char* statusText) {
    static constexpr char kKey[] = "TracerPid:";
    // The key is compared only at line starts: "Name:\tx\nTracerPid:\t4242\n" matches on the
    // second pass and gives 4242, while "XTracerPid:\t9" gives 0.
    for (const char* line = statusText; line && *line;) {
        if (strncmp(line, kKey, sizeof(kKey) - 1) == 0) {
            const char* p = line + sizeof(kKey) - 1;
            while (*p == ' ' || *p == '\t') ++p;
            long pid = 0;
            while (*p >= '0' && *p <= '9') pid = pid * 10 + (*p++ - '0');
            return pid;
        }
        line = strchr(line, '\n');
        if (line) ++line;
    }
    return 0;
}

bool tracerAttached() {
    // open/read/close only: this runs inside the signal handler.
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    size_t used = 0;
    ssize_t n;
    // Reads until end of file, an error or 4095 bytes, which leaves room for the terminator the
    // parser relies on.
    while (used < sizeof(text) - 1 && (n = read(fd, text + used, sizeof(text) - 1 - used)) > 0) {
        used += static_cast<size_t>(n);
    }
    close(fd);
    text[used] = '\0';
    return tracerPidOf(text) != 0;
}

void forwardVkOutOfMemory(VkResult result, const char* function, int32_t line) {
    if (FrameBuffer* fb = frameBufferForEvent()) fb->logVulkanOutOfMemory(result, function, line);
}

void forwardVkOutOfMemoryOnAllocation(VkResult result, const char* function, int32_t line,
                                      uint64_t size) {
    if (FrameBuffer* fb = frameBufferForEvent()) {
        fb->logVulkanOutOfMemory(result, function, line, size);
    }
}

void installCrashHandlerOverride() {
    auto callbacks = std::make_unique<VkCheckCallbacks>();
    // With no table installed, the out-of-memory members stay empty.
    if (const VkCheckCallbacks* installed = getVkCheckCallbacks().get()) *callbacks = *installed;
    callbacks->onDeviceLost = [] { onVkDeviceLost(); };
    setVkCheckCallbacks(std::move(callbacks));

    struct sigaction action;
    // Zeroed flags keep the handler registered after it runs; abort() still ends the process once
    // the handler returns.
    memset(&action, 0, sizeof(action));
    action.sa_handler = onSigabrt;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGABRT, &action, nullptr) != 0) {
        ERR("Fail to register SIGABRT handler. Crash information may not be collected.");
    }
}

}  // namespace cindra
