#pragma once

// The render library: the object through which start-up configures the renderer's process-wide
// settings, installs the host's callback tables, reaches the GL emulation's dispatch tables and
// creates the one renderer; and the exported setters and getters of those settings and tables.
// Every setter stores what it is given; until one runs, the defaults documented below apply.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/Export.h"
#include "gl-host-common/CindraConfig.h"
#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "host-common/AddressSpaceService.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/DmaCallbacks.h"
#include "stream-servers/ZandleSync.h"

struct EGLDispatch;
struct GLESv2Dispatch;

namespace tavoro::base {
class CpuUsage;
class MemoryTracker;
class GLObjectCounter;
}  // namespace tavoro::base

namespace cindra {

class Renderer;
using RendererPtr = std::shared_ptr<Renderer>;

// Accepted and ignored: the renderer logs through the GL log directly.
struct RenderLibLogger {
    void (*coarse)(const char* format, ...) = nullptr;
    void (*fine)(const char* format, ...) = nullptr;
};

struct RenderLibDmaCallbacks {
    cindra_dma_get_host_addr_t getHostAddr = nullptr;
    cindra_dma_unlock_t unlock = nullptr;
};

// The frame buffer's EGL objects, as plain handles (EGLDisplay, EGLSurface, EGLConfig).
struct FrameBufferEglObjects {
    void* display = nullptr;
    void* windowSurface = nullptr;
    void* config = nullptr;
};

using FeatureOverrideFn = bool (*)(tavoro::featurecontrol::Feature feature);
// Called when the guest drops its last reference to a color buffer.
using OnLastColorBufferRef = std::function<void(uint32_t colorBuffer)>;

class RenderLib {
public:
    virtual ~RenderLib() = default;

    virtual void setRenderer(SelectedRenderer renderer) = 0;
    virtual void setPemviInfo(bool phone, int apiLevel) = 0;
    virtual void getGlesVersion(int* major, int* minor) = 0;
    virtual void setLogger(RenderLibLogger logger) = 0;
    virtual void setGLObjectCounter(tavoro::base::GLObjectCounter* counter) = 0;
    virtual void reserved0() = 0;
    // Installs the override of every feature query; null removes it.
    virtual void setFeatureOverride(FeatureOverrideFn isEnabled) = 0;
    virtual void setSyncDeviceCallbacks(create_timeline_t createTimeline,
                                        create_fence_t createFence,
                                        timeline_inc_t timelineInc,
                                        destroy_timeline_t destroyTimeline,
                                        register_trigger_wait_t registerTriggerWait,
                                        device_exists_t deviceExists) = 0;
    virtual void setDmaCallbacks(RenderLibDmaCallbacks callbacks) = 0;
    virtual void setVmOps(const QTavoroVmOperations& vmOps) = 0;
    virtual void setAddressSpaceDeviceControlOps(const address_space_device_control_ops* ops) = 0;
    virtual void setWindowOps(const QTavoroEmulatorWindowAgent& window,
                              const QTavoroMultiDisplayAgent& multiDisplay) = 0;
    virtual void setUsageObjects(tavoro::base::CpuUsage* cpuUsage,
                                 tavoro::base::MemoryTracker* memoryTracker) = 0;
    virtual void reserved1() = 0;
    virtual const GLESv2Dispatch* getGles2DispatchTable() = 0;
    virtual const EGLDispatch* getEglDispatchTable() = 0;
    // False, leaving `objects` alone, without a frame buffer or without its GL emulation;
    // otherwise fills all three and tells whether none of them is empty.
    virtual bool getFrameBufferEglObjects(FrameBufferEglObjects* objects) = 0;
    // The one renderer: empty while a renderer made here is still alive, or when the frame
    // buffer cannot be initialised (nothing is left behind then).
    virtual RendererPtr createRenderer(int width, int height, bool useSubWindow,
                                       bool egl2egl) = 0;
    virtual OnLastColorBufferRef getColorBufferReleaseCallback() = 0;
};

using RenderLibPtr = std::unique_ptr<RenderLib>;

class RenderLibImpl final : public RenderLib {
public:
    RenderLibImpl() = default;
    ~RenderLibImpl() override = default;
    RenderLibImpl(const RenderLibImpl&) = delete;
    RenderLibImpl& operator=(const RenderLibImpl&) = delete;

    void setRenderer(SelectedRenderer renderer) override;
    void setPemviInfo(bool phone, int apiLevel) override;
    void getGlesVersion(int* major, int* minor) override;
    void setLogger(RenderLibLogger logger) override;
    void setGLObjectCounter(tavoro::base::GLObjectCounter* counter) override;
    void reserved0() override {}
    void setFeatureOverride(FeatureOverrideFn isEnabled) override;
    void setSyncDeviceCallbacks(create_timeline_t createTimeline, create_fence_t createFence,
                                timeline_inc_t timelineInc, destroy_timeline_t destroyTimeline,
                                register_trigger_wait_t registerTriggerWait,
                                device_exists_t deviceExists) override;
    void setDmaCallbacks(RenderLibDmaCallbacks callbacks) override;
    void setVmOps(const QTavoroVmOperations& vmOps) override;
    void setAddressSpaceDeviceControlOps(const address_space_device_control_ops* ops) override;
    void setWindowOps(const QTavoroEmulatorWindowAgent& window,
                      const QTavoroMultiDisplayAgent& multiDisplay) override;
    void setUsageObjects(tavoro::base::CpuUsage* cpuUsage,
                         tavoro::base::MemoryTracker* memoryTracker) override;
    void reserved1() override {}
    const GLESv2Dispatch* getGles2DispatchTable() override;
    const EGLDispatch* getEglDispatchTable() override;
    bool getFrameBufferEglObjects(FrameBufferEglObjects* objects) override;
    RendererPtr createRenderer(int width, int height, bool useSubWindow, bool egl2egl) override;
    OnLastColorBufferRef getColorBufferReleaseCallback() override;

private:
    std::weak_ptr<Renderer> mRenderer;
};

// Stored, never used by the library: default null.
NIMBREL_EXPORT void setCpuUsage(tavoro::base::CpuUsage* cpuUsage);
NIMBREL_EXPORT tavoro::base::CpuUsage* getCpuUsage();
NIMBREL_EXPORT void setMemoryTracker(tavoro::base::MemoryTracker* memoryTracker);
NIMBREL_EXPORT tavoro::base::MemoryTracker* getMemoryTracker();

// The counter set last; without one, the process-wide counter (all counts zero at first).
NIMBREL_EXPORT void setGLObjectCounter(tavoro::base::GLObjectCounter* counter);
NIMBREL_EXPORT tavoro::base::GLObjectCounter* getGLObjectCounter();

// The host's tables, copied into the library's own storage (all entries empty until set). The
// getters return the library's copy.
NIMBREL_EXPORT void set_cindra_window_operations(const QTavoroEmulatorWindowAgent& ops);
NIMBREL_EXPORT const QTavoroEmulatorWindowAgent& get_cindra_window_operations();
NIMBREL_EXPORT void set_cindra_multi_display_operations(const QTavoroMultiDisplayAgent& ops);
NIMBREL_EXPORT const QTavoroMultiDisplayAgent& get_cindra_multi_display_operations();

}  // namespace cindra

NIMBREL_EXPORT void set_cindra_vm_operations(const QTavoroVmOperations& ops);
NIMBREL_EXPORT const QTavoroVmOperations& get_cindra_vm_operations();
// A null table empties the stored copy.
NIMBREL_EXPORT void set_cindra_address_space_device_control_ops(
    const address_space_device_control_ops* ops);
NIMBREL_EXPORT const address_space_device_control_ops&
get_cindra_address_space_device_control_ops();
