/*
 * Keeps the installed table in an atomic pointer, loaded once per lookup so that the renderer
 * check and the result concern the same table.
 */
#include "stream-servers/PipeRendererServices.h"

#include <atomic>

namespace cindra {
namespace {
std::atomic<PipeRendererServices*> sServices{nullptr};
}  // namespace

void setPipeRendererServices(PipeRendererServices* services) { sServices.store(services); }

PipeRendererServices* pipeRendererServices() {
    PipeRendererServices* services = sServices.load();
    return services && services->hasRenderer() ? services : nullptr;
}

}  // namespace cindra
