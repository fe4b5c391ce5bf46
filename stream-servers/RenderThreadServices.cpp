/*
 * Keeps the installed services in one atomic pointer, so threads can read it while another
 * installs or removes them; on null, renderThreadServices() ends the process while
 * installedRenderThreadServices() returns the null.
 */
#include "stream-servers/RenderThreadServices.h"

#include <atomic>

#include "base/Log.h"

namespace cindra {
namespace {
std::atomic<RenderThreadServices*> sServices{nullptr};
}  // namespace

void setRenderThreadServices(RenderThreadServices* services) { sServices.store(services); }

RenderThreadServices* installedRenderThreadServices() { return sServices.load(); }

RenderThreadServices& renderThreadServices() {
    RenderThreadServices* services = sServices.load();
    if (!services) {
        NIMBREL_FATAL_GENERIC() << "no render thread services installed";
    }
    return *services;
}

}  // namespace cindra
