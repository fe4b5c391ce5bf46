#include "stream-servers/render_api.h"

#include <atomic>

#include "base/GLObjectCounter.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RendererImpl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/vulkan/VkExternalMemory.h"

namespace cindra {
namespace {

std::atomic<tavoro::base::CpuUsage*> sCpuUsage{nullptr};
std::atomic<tavoro::base::MemoryTracker*> sMemoryTracker{nullptr};
std::atomic<tavoro::base::GLObjectCounter*> sGLObjectCounter{nullptr};

QTavoroEmulatorWindowAgent sWindowOps{};
QTavoroMultiDisplayAgent sMultiDisplayOps{};

void releaseColorBuffer(uint32_t handle) {
    if (FrameBuffer* fb = FrameBuffer::getFB()) fb->onColorBufferLastReferenceDropped(handle);
}

}  // namespace

void setCpuUsage(tavoro::base::CpuUsage* cpuUsage) { sCpuUsage.store(cpuUsage); }
tavoro::base::CpuUsage* getCpuUsage() { return sCpuUsage.load(); }
void setMemoryTracker(tavoro::base::MemoryTracker* tracker) { sMemoryTracker.store(tracker); }
tavoro::base::MemoryTracker* getMemoryTracker() { return sMemoryTracker.load(); }

void setGLObjectCounter(tavoro::base::GLObjectCounter* counter) {
    sGLObjectCounter.store(counter);
}

tavoro::base::GLObjectCounter* getGLObjectCounter() {
    tavoro::base::GLObjectCounter* counter = sGLObjectCounter.load();
    return counter ? counter : tavoro::base::GLObjectCounter::get();
}

void set_cindra_window_operations(const QTavoroEmulatorWindowAgent& ops) { sWindowOps = ops; }
const QTavoroEmulatorWindowAgent& get_cindra_window_operations() { return sWindowOps; }
void set_cindra_multi_display_operations(const QTavoroMultiDisplayAgent& ops) {
    sMultiDisplayOps = ops;
}
const QTavoroMultiDisplayAgent& get_cindra_multi_display_operations() { return sMultiDisplayOps; }

void RenderLibImpl::setRenderer(SelectedRenderer renderer) { cindra::setRenderer(renderer); }

void RenderLibImpl::setPemviInfo(bool phone, int apiLevel) {
    cindra::setPemviInfo(phone, apiLevel);
}

void RenderLibImpl::getGlesVersion(int* major, int* minor) {
    cindra::getGlesVersion(major, minor);
}

void RenderLibImpl::setLogger(RenderLibLogger) {}

void RenderLibImpl::setGLObjectCounter(tavoro::base::GLObjectCounter* counter) {
    cindra::setGLObjectCounter(counter);
}

void RenderLibImpl::setFeatureOverride(FeatureOverrideFn isEnabled) {
    std::function<bool(tavoro::featurecontrol::Feature)> override;
    if (isEnabled) override = [isEnabled](tavoro::featurecontrol::Feature f) { return isEnabled(f); };
    tavoro::featurecontrol::installEnabledOverride(std::move(override));
}

void RenderLibImpl::setSyncDeviceCallbacks(create_timeline_t createTimeline,
                                           create_fence_t createFence,
                                           timeline_inc_t timelineInc,
                                           destroy_timeline_t destroyTimeline,
                                           register_trigger_wait_t registerTriggerWait,
                                           device_exists_t deviceExists) {
    set_cindra_sync_create_timeline(createTimeline);
    set_cindra_sync_create_fence(createFence);
    set_cindra_sync_timeline_inc(timelineInc);
    set_cindra_sync_destroy_timeline(destroyTimeline);
    set_cindra_sync_register_trigger_wait(registerTriggerWait);
    set_cindra_sync_device_exists(deviceExists);
}

void RenderLibImpl::setDmaCallbacks(RenderLibDmaCallbacks callbacks) {
    set_cindra_dma_get_host_addr(callbacks.getHostAddr);
    set_cindra_dma_unlock(callbacks.unlock);
}

void RenderLibImpl::setVmOps(const QTavoroVmOperations& vmOps) { set_cindra_vm_operations(vmOps); }

void RenderLibImpl::setAddressSpaceDeviceControlOps(const address_space_device_control_ops* ops) {
    set_cindra_address_space_device_control_ops(ops);
}

void RenderLibImpl::setWindowOps(const QTavoroEmulatorWindowAgent& window,
                                 const QTavoroMultiDisplayAgent& multiDisplay) {
    set_cindra_window_operations(window);
    set_cindra_multi_display_operations(multiDisplay);
}

void RenderLibImpl::setUsageObjects(tavoro::base::CpuUsage* cpuUsage,
                                    tavoro::base::MemoryTracker* memoryTracker) {
    setCpuUsage(cpuUsage);
    setMemoryTracker(memoryTracker);
}

const GLESv2Dispatch* RenderLibImpl::getGles2DispatchTable() { return &s_gles2; }

const EGLDispatch* RenderLibImpl::getEglDispatchTable() { return &s_egl; }

bool RenderLibImpl::getFrameBufferEglObjects(FrameBufferEglObjects* objects) {
    FrameBuffer* fb = FrameBuffer::getFB();
    // A frame buffer without GL emulation has no EGL objects to give.
    if (!fb || !objects || !fb->hasEmulationGl()) return false;
    objects->display = fb->getDisplay();
    objects->windowSurface = fb->getWindowSurface();
    objects->config = fb->getConfig();
    return objects->display && objects->windowSurface && objects->config;
}

RendererPtr RenderLibImpl::createRenderer(int width, int height, bool useSubWindow,
                                          bool egl2egl) {
    if (!mRenderer.expired()) return nullptr;
    auto renderer = std::make_shared<RendererImpl>();
    if (!renderer->initialize(width, height, useSubWindow, egl2egl)) return nullptr;
    mRenderer = renderer;
    return renderer;
}

OnLastColorBufferRef RenderLibImpl::getColorBufferReleaseCallback() { return releaseColorBuffer; }

}  // namespace cindra

namespace {
QTavoroVmOperations sVmOps{};
address_space_device_control_ops sAddressSpaceOps{};
}  // namespace

void set_cindra_vm_operations(const QTavoroVmOperations& ops) {
    sVmOps = ops;
    // Vulkan memory reaches the guest's physical memory through these, and freed memory leaves
    // it first.
    setExternalMemoryGuestMap(ops.mapGuestRange);
    setExternalMemoryGuestUnmap(ops.unmapGuestRange);
}
const QTavoroVmOperations& get_cindra_vm_operations() { return sVmOps; }

void set_cindra_address_space_device_control_ops(const address_space_device_control_ops* ops) {
    sAddressSpaceOps = ops ? *ops : address_space_device_control_ops{};
}

const address_space_device_control_ops& get_cindra_address_space_device_control_ops() {
    return sAddressSpaceOps;
}
