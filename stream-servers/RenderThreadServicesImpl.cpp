#include "stream-servers/RenderThreadServicesImpl.h"

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderControl.h"

namespace cindra {
namespace {

class ProductionRenderThreadServices final : public RenderThreadServices {
public:
    bool guestUsesMorvel() override {
        return tavoro::featurecontrol::isEnabled(tavoro::featurecontrol::GuestUsesMorvel);
    }
    void initRenderControlContext(renderControl_decoder_context_t* context) override {
        nimbrel::initRenderControlContext(context);
    }
    // No Vulkan decoder is built yet: threads decode GLES and renderControl only.
    bool vulkanEmulationAvailable() override { return false; }
    std::unique_ptr<VkDecoder> createVkDecoder() override { return nullptr; }
    FrameBufferServices* frameBuffer() override { return &frameBufferServices(); }
};

}  // namespace

RenderThreadServices& productionRenderThreadServices() {
    static ProductionRenderThreadServices* const sServices = new ProductionRenderThreadServices();
    return *sServices;
}

void installProductionRenderThreadServices() {
    setRenderThreadServices(&productionRenderThreadServices());
}

}  // namespace cindra
