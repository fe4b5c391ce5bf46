#include "stream-servers/PipeRendererServices.h"

#include <atomic>

namespace cindra {
namespace {
std::atomic<PipeRendererServices*> sServices{nullptr};
}  // namespace

void setPipeRendererServices(PipeRendererServices* services) { sServices.store(services); }

PipeRendererServices* pipeRendererServices() { return sServices.load(); }

}  // namespace cindra
