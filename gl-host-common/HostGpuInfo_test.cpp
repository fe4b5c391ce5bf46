#include "gl-host-common/HostGpuInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <vulkan/vulkan_core.h>

#include "gl-host-common/CindraConfig.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/TempDir.h"

namespace {

// One Vulkan instance lives for the whole run, so the host's driver stays loaded: the loader
// unloads a driver with its last instance, and the leak checker cannot attribute what the
// driver keeps after that.
class KeepVulkanDriverLoaded : public ::testing::Environment {
public:
    void SetUp() override {
        const zandle_vk::VulkanDispatch* loader = cindra::vkDispatch(false);
        if (!loader || !loader->vkGetInstanceProcAddr) return;
        auto create = reinterpret_cast<PFN_vkCreateInstance>(
            loader->vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        VkInstance instance = VK_NULL_HANDLE;
        if (create) (void)create(&info, nullptr, &instance);
    }
};

[[maybe_unused]] ::testing::Environment* const kKeepVulkanDriverLoaded =
    ::testing::AddGlobalTestEnvironment(new KeepVulkanDriverLoaded);

}  // namespace

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A card directory as the kernel shows it: device/{vendor,device,revision,boot_vga}.
void writeCard(const fs::path& drm, const std::string& name, const char* vendor,
               const char* device, const char* revision, const char* bootVga) {
    const fs::path dev = drm / name / "device";
    writeFile(dev / "vendor", std::string(vendor) + "\n");
    writeFile(dev / "device", std::string(device) + "\n");
    if (revision) writeFile(dev / "revision", std::string(revision) + "\n");
    if (bootVga) writeFile(dev / "boot_vga", std::string(bootVga) + "\n");
}

constexpr uint32_t nvidiaVersion(uint32_t major, uint32_t minor, uint32_t patch) {
    return (major << 22) | (minor << 14) | (patch << 6);
}
constexpr uint32_t makeVersion(uint32_t major, uint32_t minor, uint32_t patch) {
    return (major << 22) | (minor << 12) | patch;
}

HostGpuVulkanQuery cannedVulkan(std::optional<HostGpuVulkanInfo> info) {
    return [info] { return info; };
}

TEST(HostGpuInfoTest, SysfsCardsInCardOrderWithVulkanNamesAndGlRenderer) {
    nimbrel::testing::TempDir root("gpuinfo");
    ASSERT_FALSE(root.path().empty());
    const fs::path drm = fs::path(root.path()) / "class" / "drm";
    // Made out of order; connectors and render nodes are not cards.
    writeCard(drm, "card1", "0x10DE", "0x1c82", "0xa1", "1");
    writeCard(drm, "card0", "0x8086", "0x3e92", "0x02", "0");
    writeCard(drm, "card0-HDMI-A-1", "0x1002", "0x1111", nullptr, nullptr);
    writeCard(drm, "renderD128", "0x1002", "0x2222", nullptr, nullptr);
    writeFile(drm / "version", "drm 1.1.0\n");

    HostGpuVulkanInfo vulkan;
    vulkan.instanceVersion = makeVersion(1, 3, 239);
    vulkan.devices = {
        {0x10005, 0, "llvmpipe (LLVM 15.0.6, 256 bits)", makeVersion(0, 0, 1),
         makeVersion(1, 3, 230), 13},
        {0x10de, 0x1c82, "NVIDIA GeForce GTX 1050 Ti", nvidiaVersion(535, 113, 1),
         makeVersion(1, 3, 242), 4},
    };
    HostGpuProbeSources sources;
    sources.sysfsRoot = root.path();
    sources.vulkan = cannedVulkan(vulkan);
    sources.glRenderer = [] { return std::string("NVIDIA GeForce GTX 1050 Ti/PCIe/SSE2"); };

    HostGpuInfoList list;
    probeHostGpuInfo(list, sources);
    ASSERT_EQ(list.infos.size(), 2u) << list.dump();
    const HostGpuInfo& intel = list.infos[0];
    EXPECT_EQ(intel.make, "8086");
    EXPECT_EQ(intel.device_id, "3e92");
    EXPECT_EQ(intel.revision_id, "02");
    EXPECT_FALSE(intel.current_gpu);
    EXPECT_EQ(intel.os, "L");
    EXPECT_EQ(intel.model, "");  // no Vulkan device of that vendor and device
    EXPECT_EQ(intel.renderer, "");
    const HostGpuInfo& nvidia = list.infos[1];
    EXPECT_EQ(nvidia.make, "10de");
    EXPECT_EQ(nvidia.device_id, "1c82");
    EXPECT_EQ(nvidia.revision_id, "a1");
    EXPECT_TRUE(nvidia.current_gpu);
    EXPECT_EQ(nvidia.model, "NVIDIA GeForce GTX 1050 Ti");
    EXPECT_EQ(nvidia.version, "535.113.1");
    EXPECT_EQ(nvidia.renderer, "NVIDIA GeForce GTX 1050 Ti/PCIe/SSE2");
    EXPECT_TRUE(nvidia.dlls.empty());
    EXPECT_FALSE(list.oldVulkanDriver);
}

TEST(HostGpuInfoTest, WithoutCardsEachVulkanDeviceGivesARecord) {
    HostGpuVulkanInfo vulkan;
    vulkan.instanceVersion = makeVersion(1, 3, 239);
    vulkan.devices = {{0x10005, 0, "llvmpipe (LLVM 15.0.6, 256 bits)", makeVersion(0, 0, 1),
                       makeVersion(1, 3, 230), 13},
                      {0x1002, 0x73bf, "AMD Radeon RX 6800", makeVersion(2, 0, 279), 0, 1}};
    HostGpuProbeSources sources;
    sources.sysfsRoot = "/nonexistent-sysfs-root";
    sources.vulkan = cannedVulkan(vulkan);
    sources.glRenderer = [] { return std::string("llvmpipe (LLVM 15.0.6, 256 bits)"); };
    HostGpuInfoList list;
    probeHostGpuInfo(list, sources);
    ASSERT_EQ(list.infos.size(), 2u);
    EXPECT_EQ(list.infos[0].make, "10005");
    EXPECT_EQ(list.infos[0].device_id, "0000");
    EXPECT_EQ(list.infos[0].model, "llvmpipe (LLVM 15.0.6, 256 bits)");
    EXPECT_EQ(list.infos[0].version, "0.0.1");
    EXPECT_EQ(list.infos[0].renderer, "llvmpipe (LLVM 15.0.6, 256 bits)");
    EXPECT_EQ(list.infos[1].make, "1002");
    EXPECT_EQ(list.infos[1].device_id, "73bf");
    EXPECT_EQ(list.infos[1].version, "2.0.279");
    EXPECT_EQ(list.infos[1].os, "L");
    EXPECT_EQ(list.dump().substr(0, 130),
              std::string("GPU #1\n  Make: 10005\n  Model: llvmpipe (LLVM 15.0.6, 256 bits)\n"
                          "  Device ID: 0000\n  Driver version: 0.0.1\n"
                          "  Renderer: llvmpipe (LLVM 15.0.6, 256 bits)\nGPU #2\n")
                  .substr(0, 130));
    // The second record is on table 1 ("1002" on "L").
    EXPECT_TRUE(list.matchesAnyRow(kGpuDeviceTable1, 56));
}

TEST(HostGpuInfoTest, InstalledVulkanQueryFeedsTheDefaultSources) {
    // The default query asks the host's loader: lavapipe here.
    const std::optional<HostGpuVulkanInfo> host = defaultHostGpuProbeSources().vulkan();
    ASSERT_TRUE(host.has_value());
    ASSERT_FALSE(host->devices.empty());
    EXPECT_NE(host->devices[0].name.find("llvmpipe"), std::string::npos);
    EXPECT_GE(host->instanceVersion, static_cast<uint32_t>(VK_API_VERSION_1_1));
    HostGpuVulkanInfo canned;
    canned.devices = {{0x8086, 0x27ae, "canned", makeVersion(1, 2, 3), 0, 0}};
    setHostGpuVulkanQuery(cannedVulkan(canned));
    HostGpuProbeSources sources = defaultHostGpuProbeSources();
    sources.sysfsRoot = "/nonexistent-sysfs-root";
    sources.glRenderer = nullptr;
    HostGpuInfoList list;
    probeHostGpuInfo(list, sources);
    ASSERT_EQ(list.infos.size(), 1u);
    EXPECT_EQ(list.infos[0].model, "canned");
    EXPECT_EQ(list.infos[0].version, "1.2.3");
    EXPECT_TRUE(list.matchesAnyRow(kGpuDeviceTable1, 56));  // 8086/27ae, any os
    setHostGpuVulkanQuery({});
    const std::optional<HostGpuVulkanInfo> again = hostGpuVulkanQuery()();  // the default again
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->devices.size(), host->devices.size());
}

TEST(HostGpuInfoTest, FailingStepsLeaveFieldsEmpty) {
    nimbrel::testing::TempDir root("gpuinfo");
    const fs::path drm = fs::path(root.path()) / "class" / "drm";
    fs::create_directories(drm / "card0");  // no device directory at all
    writeCard(drm, "card1", "garbage", "0x12zz", nullptr, nullptr);
    HostGpuProbeSources sources;
    sources.sysfsRoot = root.path();
    sources.vulkan = cannedVulkan(std::nullopt);  // no loader
    sources.glRenderer = [] { return std::string(); };
    HostGpuInfoList list;
    probeHostGpuInfo(list, sources);
    ASSERT_EQ(list.infos.size(), 2u);
    for (const HostGpuInfo& info : list.infos) {
        EXPECT_EQ(info.make, "");
        EXPECT_EQ(info.device_id, "");
        EXPECT_EQ(info.model, "");
        EXPECT_EQ(info.os, "L");
        EXPECT_FALSE(info.current_gpu);
    }
    EXPECT_FALSE(list.oldVulkanDriver);

    // Nothing at all: an empty list.
    HostGpuProbeSources nothing;
    nothing.sysfsRoot = "/nonexistent-sysfs-root";
    HostGpuInfoList empty;
    probeHostGpuInfo(empty, nothing);
    EXPECT_TRUE(empty.infos.empty());
    EXPECT_EQ(empty.dump(), "");
}

TEST(HostGpuInfoTest, VulkanDriverChecks) {
    const auto info = [](uint32_t loader, uint32_t vendor, uint32_t driver) {
        HostGpuVulkanInfo v;
        v.instanceVersion = loader;
        v.devices = {{vendor, 0x1234, "gpu", driver, makeVersion(1, 0, 0), 0}};
        return std::optional<HostGpuVulkanInfo>(v);
    };
    const struct {
        const char* what;
        std::optional<HostGpuVulkanInfo> vulkan;
        bool oldDriver;
    } cases[] = {
        {"old AMD driver", info(makeVersion(1, 3, 0), 0x1002, makeVersion(1, 0, 54)), true},
        {"AMD 1.0.55, new loader", info(makeVersion(1, 3, 0), 0x1002, makeVersion(1, 0, 55)),
         false},
        {"AMD 1.0.55, loader 1.0", info(makeVersion(1, 0, 61), 0x1002, makeVersion(1, 0, 55)),
         true},
        {"loader 1.1", info(makeVersion(1, 1, 0), 0x8086, makeVersion(1, 0, 3)), false},
        {"other vendor at 1.0.3", info(makeVersion(1, 2, 0), 0x8086, makeVersion(1, 0, 3)),
         false},
        {"no loader", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!isVulkanDriverUsable(c.vulkan), c.oldDriver) << c.what;
        HostGpuProbeSources sources;
        sources.sysfsRoot = "/nonexistent-sysfs-root";
        sources.vulkan = cannedVulkan(c.vulkan);
        HostGpuInfoList list;
        probeHostGpuInfo(list, sources);
        EXPECT_EQ(list.oldVulkanDriver, c.oldDriver) << c.what;
    }
}

TEST(HostGpuInfoTest, PnpIds) {
    const struct {
        const char* id;
        const char* make;
        const char* device;
    } cases[] = {
        {"PCI\\VEN_8086&DEV_27AE&SUBSYS_00000000&REV_02", "8086", "27ae"},
        {"PCI\\VEN_10DE&DEV_1C82", "10de", ""},   // no "&" after DEV_: make only
        {"PCI\\VEN_10DE", "", ""},                // no "&" after VEN_: nothing
        {"PCI\\DEV_1C82&VEN_10DE&X", "10de", ""},  // DEV_ is looked for after VEN_ only
        {"", "", ""},
    };
    for (const auto& c : cases) {
        HostGpuInfoList list;
        parsePnpDeviceId(c.id, list);
        const HostGpuInfo info = list.infos.empty() ? HostGpuInfo{} : list.infos[0];
        EXPECT_EQ(info.make, c.make) << c.id;
        EXPECT_EQ(info.device_id, c.device) << c.id;
    }
}

TEST(HostGpuInfoTest, VideoControllerReports) {
    HostGpuInfoList list;
    parseVideoControllerReport(
        "Caption=Early Adapter\r\n"
        "AdapterCompatibility=NVIDIA\r\n"
        "Caption=NVIDIA GeForce GTX 1050 Ti\r\n"
        "junk line\r\n"
        "PNPDeviceID=PCI\\VEN_10DE&DEV_1C82&SUBSYS_1\r\n"
        "DriverVersion=31.0.15.3623\r\n"
        "InstalledDisplayDrivers=a.dll,b.dll\r\n"
        "AdapterCompatibility=Advanced Micro Devices, Inc.\r\n"
        "InstalledDisplayDrivers=\r\n"
        "AdapterCompatibility=Intel Corporation\r\n"
        "Caption=x=y",
        list);
    ASSERT_EQ(list.infos.size(), 4u);
    // A Caption before any adapter makes a record of its own, without an os.
    EXPECT_EQ(list.infos[0].model, "Early Adapter");
    EXPECT_EQ(list.infos[0].os, "");
    const HostGpuInfo& nv = list.infos[1];
    EXPECT_EQ(nv.os, "W");
    EXPECT_EQ(nv.make, "10de");  // the PNP id replaces the compatibility text
    EXPECT_EQ(nv.device_id, "1c82");
    EXPECT_EQ(nv.model, "NVIDIA GeForce GTX 1050 Ti");
    EXPECT_EQ(nv.version, "31.0.15.3623");
    EXPECT_EQ(nv.dlls,
              (std::vector<std::string>{"a.dll", "b.dll", "nvoglv32.dll", "nvoglv64.dll"}));
    EXPECT_EQ(list.infos[2].dlls, (std::vector<std::string>{"atioglxx.dll", "atig6txx.dll"}));
    EXPECT_EQ(list.infos[3].make, "Intel Corporation");
    EXPECT_EQ(list.infos[3].model, "x=y");  // the last line runs to the end

    HostGpuInfoList one;
    parseVideoControllerReport("C", one);
    EXPECT_TRUE(one.infos.empty());
}

TEST(HostGpuInfoTest, DeviceTablesAndDump) {
    const auto record = [](const char* make, const char* device, const char* os,
                           const char* renderer) {
        HostGpuInfoList list;
        HostGpuInfo& info = list.currGpu();
        info.make = make;
        info.device_id = device;
        info.os = os;
        info.renderer = renderer;
        return list;
    };
    const struct {
        HostGpuInfoList list;
        bool t1, t2, t3;
    } cases[] = {
        {record("8086", "27ae", "W", ""), true, false, false},
        {record("8086", "0116", "W", ""), false, true, false},
        {record("8086", "0116", "L", ""), false, false, false},
        {record("10de", "0a2c", "W", ""), false, false, true},
        {record("8086", "9999", "L", "Mesa Intel(R) UHD"), true, false, false},
        {record("8086", "9999", "L", "llvmpipe"), false, false, false},
        {record("8086", "27AE", "W", ""), false, false, false},  // exact bytes
        {HostGpuInfoList{}, false, false, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].list.matchesAnyRow(kGpuDeviceTable1, 56), cases[i].t1) << i;
        EXPECT_EQ(cases[i].list.matchesAnyRow(kGpuDeviceTable2, 3), cases[i].t2) << i;
        EXPECT_EQ(cases[i].list.matchesAnyRow(kGpuDeviceTable3, 23), cases[i].t3) << i;
    }
    EXPECT_FALSE(cases[0].list.matchesAnyRow(kGpuDeviceTable1, 0));

    HostGpuInfoList list;
    list.currGpu().make = "10de";
    list.currGpu().model = "Q";
    list.currGpu().addDll("ignored.dll");
    list.currGpu().current_gpu = true;
    EXPECT_EQ(list.dump(), "GPU #1\n  Make: 10de\n  Model: Q\n");
    list.addGpu();
    list.currGpu().revision_id = "02";
    list.currGpu().version = "1.2";
    list.currGpu().renderer = "R";
    EXPECT_EQ(list.dump(),
              "GPU #1\n  Make: 10de\n  Model: Q\nGPU #2\n  Revision ID: 02\n  Driver version: "
              "1.2\n  Renderer: R\n");
    list.onTable2 = true;
    list.clear();
    EXPECT_TRUE(list.infos.empty());
    EXPECT_FALSE(list.onTable2);
}

TEST(HostGpuInfoTest, VendorGlLibraries) {
    const struct {
        const char* make;
        const char* model;
        std::vector<std::string> dlls;
    } cases[] = {
        {"NVIDIA", "", {"nvoglv32.dll", "nvoglv64.dll"}},
        {"", "NVIDIA GeForce", {"nvoglv32.dll", "nvoglv64.dll"}},
        {"nvidia", "", {}},
        {"", "Advanced Micro Devices, Inc. Radeon", {"atioglxx.dll", "atig6txx.dll"}},
        {"Advanced Micro Devices, Inc", "", {}},
        {"", "NVIDI", {}},
    };
    for (const auto& c : cases) {
        HostGpuInfo info;
        info.make = c.make;
        info.model = c.model;
        info.addVendorGlDlls();
        EXPECT_EQ(info.dlls, c.dlls) << c.make << "/" << c.model;
    }
}

// The real probe of this host (Mesa's GL renderer, no Vulkan loader installed yet) and the
// process-wide list that every reader waits for.
TEST(HostGpuInfoTest, RealProbeAndConcurrentReaders) {
    HostGpuInfoList probed;
    probeHostGpuInfo(probed);
    std::printf("%s", probed.dump().c_str());
    const std::string renderer = hostEglGlRenderer();
    EXPECT_FALSE(renderer.empty());
    bool found = false;
    for (const HostGpuInfo& info : probed.infos) found |= info.renderer == renderer;
    EXPECT_TRUE(found) << probed.dump();
    // The host's Vulkan loader names its devices: lavapipe here.
    bool llvmpipe = false;
    for (const HostGpuInfo& info : probed.infos) {
        llvmpipe |= info.model.find("llvmpipe") != std::string::npos && !info.version.empty();
    }
    EXPECT_TRUE(llvmpipe) << probed.dump();

    const HostGpuInfoList* seen[8] = {};
    std::string dumps[8];
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&, i] {
            seen[i] = &globalHostGpuInfoList();
            dumps[i] = seen[i]->dump();
            (void)isHostGpuOnTable2();
        });
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(dumps[i], probed.dump());
    }

    cindra_host_gpu_props props = cindraConfig_get_host_gpu_props();
    ASSERT_EQ(props.num_gpus, static_cast<int>(seen[0]->infos.size()));
    for (int i = 0; i < props.num_gpus; ++i) {
        EXPECT_EQ(props.props[i].renderer, seen[0]->infos[i].renderer);
        EXPECT_EQ(props.props[i].make, seen[0]->infos[i].make);
    }
    cindraConfig_free_host_gpu_props(props);
    EXPECT_EQ(cindraConfig_isHostGpuOnTable1(), seen[0]->onTable1);
}

}  // namespace
