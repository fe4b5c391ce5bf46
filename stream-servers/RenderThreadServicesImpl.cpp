#include "stream-servers/RenderThreadServicesImpl.h"

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderControl.h"
#include "stream-servers/vulkan/VkEmulation.h"

// Where the program does not link the Vulkan decoder, its factory's stand-ins.
[[gnu::weak]] std::unique_ptr<VkDecoder> makeProductionVkDecoder() { return nullptr; }
[[gnu::weak]] bool productionVkDecoderLinked() { return false; }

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
    // Threads decode Vulkan while the Vulkan emulation is live (it may have failed to start on
    // this host, or been torn down).
    bool vulkanEmulationAvailable() override {
        return productionVkDecoderLinked() && getGlobalVkEmulation() != nullptr;
    }
    std::unique_ptr<VkDecoder> createVkDecoder() override { return makeProductionVkDecoder(); }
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
