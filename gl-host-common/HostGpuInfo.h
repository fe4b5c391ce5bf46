#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gl-host-common/HostGpuVulkanQuery.h"

// One process-wide description of the host's graphics adapters, gathered once on a thread of
// its own, and whether any adapter is on one of three device tables.

struct HostGpuInfo {
    bool current_gpu = false;
    std::string make;         // PCI vendor, lower-case hexadecimal
    std::string model;
    std::string device_id;    // PCI device, lower-case hexadecimal
    std::string revision_id;
    std::string version;      // driver version
    std::string renderer;     // the host GL renderer string
    std::vector<std::string> dlls;
    std::string os;           // "L" for every record this host makes

    void addDll(std::string dll) { dlls.push_back(std::move(dll)); }
    // Appends the vendor GL libraries named by `make` or `model`.
    void addVendorGlDlls();
};

// One row of a device table; an absent text matches anything.
struct GpuDeviceRow {
    const char* make;
    const char* model;
    const char* device_id;
    const char* revision_id;
    const char* version;
    const char* renderer;  // matches when it occurs anywhere in the record's renderer
    const char* os;
};

struct HostGpuInfoList {
    std::vector<HostGpuInfo> infos;
    bool onTable1 = false;
    bool onTable2 = false;
    bool onTable3 = false;
    bool oldVulkanDriver = false;

    void addGpu() { infos.emplace_back(); }
    // The last record, made first when the list is empty.
    HostGpuInfo& currGpu();
    void clear();
    bool matchesAnyRow(const GpuDeviceRow* rows, int count) const;
    std::string dump() const;
};

// The device tables.
extern const GpuDeviceRow kGpuDeviceTable1[56];
extern const GpuDeviceRow kGpuDeviceTable2[3];
extern const GpuDeviceRow kGpuDeviceTable3[23];

// Where the probe looks. The process-wide probe uses "/sys", the installed Vulkan query and the
// host EGL's GL renderer string.
struct HostGpuProbeSources {
    std::string sysfsRoot = "/sys";
    HostGpuVulkanQuery vulkan;  // empty: no loader
    std::function<std::string()> glRenderer;  // empty or "": no GL string
};
HostGpuProbeSources defaultHostGpuProbeSources();

// Fills `list` from the DRM cards under <root>/class/drm, the Vulkan devices and the GL
// renderer; a step that fails leaves its fields empty. Also sets oldVulkanDriver.
void probeHostGpuInfo(HostGpuInfoList& list, const HostGpuProbeSources& sources);
void probeHostGpuInfo(HostGpuInfoList& list);

// GL_RENDERER of a surfaceless context on the host EGL, read once per process; "" when the
// host has no such EGL.
std::string hostEglGlRenderer();

void parsePnpDeviceId(const std::string& pnpId, HostGpuInfoList& list);
void parseVideoControllerReport(const std::string& report, HostGpuInfoList& list);

// The Vulkan driver checks over what the loader reports.
bool isOldAmdVulkanDriver(const std::optional<HostGpuVulkanInfo>& vulkan);
bool isVulkanLoader10(const std::optional<HostGpuVulkanInfo>& vulkan);
bool isVulkanDriverUsable(const std::optional<HostGpuVulkanInfo>& vulkan);

// The process-wide information. Readers wait for the query thread to end first.
struct HostGpuInfoGlobals;
HostGpuInfoGlobals& getGpuInfoGlobals();
const HostGpuInfoList& globalHostGpuInfoList();
bool isHostGpuOnTable1();
bool isHostGpuOnTable2();
bool isHostGpuOnTable3();
bool hasOldVulkanDriver();
void setHostGpuOnTable1(bool on);
