#pragma once

// Crash-time hooks that start-up installs: the Vulkan device-lost handler, a SIGABRT handler that
// lets an attached debugger see the abort first, and the forwarders of Vulkan out-of-memory
// events to the frame buffer.

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace cindra {

// Keeps the out-of-memory members of the installed Vulkan check callbacks, makes the device-lost
// member the Vulkan device-lost handler, installs the result, and registers the SIGABRT handler
// (logging an error when that fails).
void installCrashHandlerOverride();

// Hand the event to the frame buffer; before one exists they log an error and drop it.
void forwardVkOutOfMemory(VkResult result, const char* function, int32_t line);
void forwardVkOutOfMemoryOnAllocation(VkResult result, const char* function, int32_t line,
                                      uint64_t size);

// The TracerPid value of a /proc/<pid>/status text; 0 when the line is missing.
long tracerPidOf(const char* statusText);
// True when a debugger (any tracer) is attached to this process. Safe in a signal handler.
bool tracerAttached();

}  // namespace cindra
