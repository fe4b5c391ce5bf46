/*
 * Collects the host's display adapters as text records and matches them against tables of devices.
 * The Linux probe lists the DRM cards in sysfs, names them from matching Vulkan devices, falls
 * back to the Vulkan list when there are no cards, and attaches the GL renderer string to one
 * adapter. Two parsers fill the same records from a Windows report. The process-wide list is
 * filled once by a background thread that the first getter starts, and every getter joins that
 * thread before it reads.
 */
#include "gl-host-common/HostGpuInfo.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/SharedLibrary.h"
#include "base/Thread.h"

namespace {

// Host system codes of the records. Assigned as strings, not literals: GCC 12 at -O3 warns
// falsely (-Wrestrict) on a literal assigned to a string of a freshly grown vector's element.
const std::string kOsCodeWindows = "W";
const std::string kOsCodeLinux = "L";

// A null column in a table row means "any value".
constexpr const char* kNone = nullptr;

std::string lowerCase(std::string text) {
    // The cast matters because tolower is undefined for the negative values that a plain char can
    // hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Searching backwards from position 0 tests only the start, where a plain find would scan the
// whole text.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Exact and case-sensitive. A null pattern accepts anything, an empty record field included.
bool fieldMatches(const char* want, const std::string& have) { return !want || have == want; }

// ---- sysfs ----

// The first line of a small file, without trailing white space; "" when unreadable.
std::string readSysfsLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// A sysfs hexadecimal number ("0x10de") as lower-case hexadecimal of at least `digits`
// digits; "" when the file is missing or does not hold one number.
std::string readSysfsHex(const std::filesystem::path& path, int digits) {
    const std::string text = readSysfsLine(path);
    // 18 characters are "0x" and 16 digits, the longest text a 64-bit value needs.
    if (text.empty() || text.size() > 18) return {};
    char* end = nullptr;
    // strtoull reports overflow only through errno and never resets it, so an old error would look
    // like a new one.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    // Refuses overflow, text without digits, trailing characters and a leading minus, which
    // strtoull would otherwise accept and wrap to a large number.
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-') return {};
    char buf[32];
    // The width is a minimum: "0x10de" with 4 digits gives "10de", "0x2" with 2 gives "02", and
    // longer values are not cut.
    std::snprintf(buf, sizeof(buf), "%0*llx", digits, value);
    return buf;
}

// card<N> entries (no connectors, no render nodes) in card order.
std::vector<std::filesystem::path> drmCards(const std::string& sysfsRoot) {
    std::vector<std::pair<unsigned long, std::filesystem::path>> cards;
    std::error_code ec;
    const std::filesystem::path drm = std::filesystem::path(sysfsRoot) / "class" / "drm";
    // The error_code forms do not throw, so a host without this directory simply yields no cards.
    for (std::filesystem::directory_iterator it(drm, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Length 4 is a bare "card" without a number. The limit of 13 leaves at most nine digits,
        // so stoul below cannot overflow.
        if (!startsWith(name, "card") || name.size() == 4 || name.size() > 13) continue;
        const std::string number = name.substr(4);
        // Drops connectors such as "card0-DP-1", which share the prefix.
        if (!std::all_of(number.begin(), number.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // Sorting by the number and not by the name puts card2 before card10.
        cards.emplace_back(std::stoul(number), it->path());
    }
    std::sort(cards.begin(), cards.end());
    std::vector<std::filesystem::path> paths;
    for (auto& card : cards) paths.push_back(std::move(card.second));
    return paths;
}

// ---- Vulkan ----

std::string hex4(uint32_t value) {
    char buf[16];
    // Gives the same form as readSysfsHex with 4 digits, so sysfs and Vulkan IDs can be compared
    // as text. A value above 0xffff keeps all its digits.
    std::snprintf(buf, sizeof(buf), "%04x", value);
    return buf;
}

std::string driverVersionText(const HostGpuVulkanDevice& device) {
    char buf[48];
    const uint32_t v = device.driverVersion;
    // This vendor packs the version in its own way: 2246066368 splits into 535, 129, 3 and 0 and
    // prints as "535.129.3". The fourth part appears only when it is not zero.
    if (device.vendorId == 0x10de) {
        // 10.8.8.6 bits.
        if (v & 0x3f) {
            std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", v >> 22, (v >> 14) & 0xff,
                          (v >> 6) & 0xff, v & 0x3f);
        } else {
            std::snprintf(buf, sizeof(buf), "%u.%u.%u", v >> 22, (v >> 14) & 0xff,
                          (v >> 6) & 0xff);
        }
    } else {
        // The usual Vulkan packing of 10, 10 and 12 bits: 96477185 prints as "23.2.1".
        std::snprintf(buf, sizeof(buf), "%u.%u.%u", v >> 22, (v >> 12) & 0x3ff, v & 0xfff);
    }
    return buf;
}

// Sets only the model and version, so the IDs that sysfs supplied stay in place.
void fillFromVulkan(HostGpuInfo& info, const HostGpuVulkanDevice& device) {
    info.model = device.name;
    info.version = driverVersionText(device);
}

// ---- The process-wide query ----

}  // namespace

struct HostGpuInfoGlobals {
    // Declared before the thread, whose function writes to it, so it is already constructed when
    // the thread starts.
    HostGpuInfoList list;
    tavoro::base::FunctorThread thread;

    HostGpuInfoGlobals()
        : thread(
              [this] {
                  probeHostGpuInfo(list);
                  // The flags need the finished records, so matching follows the probe. The counts
                  // repeat the array sizes of the tables and have to change along with them.
                  list.onTable1 = list.matchesAnyRow(kGpuDeviceTable1, 56);
                  list.onTable2 = list.matchesAnyRow(kGpuDeviceTable2, 3);
                  list.onTable3 = list.matchesAnyRow(kGpuDeviceTable3, 23);
                  return intptr_t{0};
              },
              tavoro::base::kThreadFlagMaskSignals, 0) {
        // Until ready() has joined the thread, the list is being written without a lock and must
        // not be read.
        thread.start();
    }

    // Joins the query thread; later calls return at once.
    HostGpuInfoList& ready() {
        thread.wait();
        return list;
    }
};

// ---- Records and tables ----

void HostGpuInfo::addVendorGlDlls() {
    static constexpr const char kAmd[] = "Advanced Micro Devices, Inc.";
    // The make can be a vendor name or, after parsePnpDeviceId, a hexadecimal ID such as "10de".
    // In the second case only the start of the model text reveals the vendor.
    if (make == "NVIDIA" || startsWith(model, "NVIDIA")) {
        addDll("nvoglv32.dll");
        addDll("nvoglv64.dll");
    } else if (make == kAmd || startsWith(model, kAmd)) {
        addDll("atioglxx.dll");
        addDll("atig6txx.dll");
    }
}

// Creates a record when there is none, so a parser can store a field before any adapter was
// announced. The reference must not be kept across an addGpu, which may move the records.
HostGpuInfo& HostGpuInfoList::currGpu() {
    if (infos.empty()) addGpu();
    return infos.back();
}

void HostGpuInfoList::clear() {
    infos.clear();
    // The flags describe the records just dropped, so they are reset together.
    onTable1 = onTable2 = onTable3 = oldVulkanDriver = false;
}

// True as soon as one adapter satisfies every non-null column of one row. Columns compare as whole
// text, so "0116" and "116" differ, except the renderer, which only has to contain the row's text:
// "Mesa" is found inside a longer renderer string. An empty list matches nothing.
bool HostGpuInfoList::matchesAnyRow(const GpuDeviceRow* rows, int count) const {
    if (!rows || count <= 0) return false;
    for (const HostGpuInfo& info : infos) {
        for (int i = 0; i < count; ++i) {
            const GpuDeviceRow& row = rows[i];
            if (fieldMatches(row.make, info.make) && fieldMatches(row.model, info.model) &&
                fieldMatches(row.device_id, info.device_id) &&
                fieldMatches(row.revision_id, info.revision_id) &&
                fieldMatches(row.version, info.version) &&
                (!row.renderer || info.renderer.find(row.renderer) != std::string::npos) &&
                fieldMatches(row.os, info.os)) {
                return true;
            }
        }
    }
    return false;
}

std::string HostGpuInfoList::dump() const {
    std::string out;
    int number = 0;
    for (const HostGpuInfo& info : infos) {
        // Numbers start at 1, and the heading appears even when every field below it is empty.
        out += "GPU #" + std::to_string(++number) + "\n";
        const std::pair<const char*, const std::string*> fields[] = {
            {"  Make: ", &info.make},
            {"  Model: ", &info.model},
            {"  Device ID: ", &info.device_id},
            {"  Revision ID: ", &info.revision_id},
            {"  Driver version: ", &info.version},
            {"  Renderer: ", &info.renderer},
        };
        for (const auto& [prefix, value] : fields) {
            if (!value->empty()) out += prefix + *value + "\n";
        }
    }
    return out;
}

// The columns are make, model, device ID, revision ID, version, renderer and OS, in that order.
// Each macro fills the columns it takes as arguments and leaves the others null, so they match
// anything.
#define ROW_MO(make, os) {make, kNone, kNone, kNone, kNone, kNone, os}
#define ROW_DO(device, os) {kNone, kNone, device, kNone, kNone, kNone, os}
#define ROW_MDO(make, device, os) {make, kNone, device, kNone, kNone, kNone, os}
#define ROW_MRO(make, renderer, os) {make, kNone, kNone, kNone, kNone, renderer, os}
#define ROW_MDVO(make, device, version, os) {make, kNone, device, kNone, version, kNone, os}

// Keep the declared size equal to the number of rows. A larger size would leave rows of null
// columns at the end, and such a row matches every adapter.
const GpuDeviceRow kGpuDeviceTable1[56] = {
    ROW_DO("0x7249", "M"),
    ROW_MRO("8086", "Mesa", "L"),
    ROW_MRO("8086", "mesa", "L"),
    ROW_MDO("8086", "27ae", kNone),
    ROW_MO("1002", "L"),
    ROW_DO("0x9583", "M"),
    ROW_DO("0x94c8", "M"),
    ROW_MDO("NVIDIA (0x10de)", "0x0324", "M"),
    {"10DE", "NVIDIA GeForce FX Go5200", kNone, kNone, kNone, kNone, "W"},
    ROW_MDO("10de", "0324", "L"),
    ROW_MDO("10de", "029e", "L"),
    ROW_MDVO("10de", "00cd", "195.36.24", "L"),
    ROW_MDVO("10de", "00ce", "195.36.24", "L"),
    ROW_MDVO("10de", kNone, "260.19.6", "L"),
    ROW_MDO("NVIDIA (0x10de)", "0x0393", "M"),
    ROW_MDO("8086", "7800", kNone),
    ROW_MDO("8086", "1240", kNone),
    ROW_MDO("8086", "7121", kNone),
    ROW_MDO("8086", "7123", kNone),
    ROW_MDO("8086", "7125", kNone),
    ROW_MDO("8086", "1132", kNone),
    ROW_MDO("8086", "2562", kNone),
    ROW_MDO("8086", "3577", kNone),
    ROW_MDO("8086", "2572", kNone),
    ROW_MDO("8086", "3582", kNone),
    ROW_MDO("8086", "358e", kNone),
    ROW_MDO("8086", "2582", "W"),
    ROW_MDO("8086", "258a", "W"),
    ROW_MDO("8086", "2592", "W"),
    ROW_MDO("8086", "2772", "W"),
    ROW_MDO("8086", "27a2", "W"),
    ROW_MDO("8086", "27ae", "W"),
    ROW_MDO("8086", "29c2", "W"),
    ROW_MDO("8086", "29b2", "W"),
    ROW_MDO("8086", "29d2", "W"),
    ROW_MDO("8086", "a001", "W"),
    ROW_MDO("8086", "a011", "W"),
    ROW_MDO("8086", "2972", "W"),
    ROW_MDO("8086", "2992", "W"),
    ROW_MDO("8086", "29a2", "W"),
    ROW_MDO("8086", "2982", "W"),
    ROW_MDO("8086", "2a02", "W"),
    ROW_MDO("8086", "2a12", "W"),
    ROW_MDO("1414", "008c", kNone),
    ROW_MDO("102b", "0532", kNone),
    ROW_MDO("15ad", "0405", kNone),
    ROW_MDO("5853", "1002", kNone),
    ROW_MDO("1b36", "0100", kNone),
    ROW_MDO("8086", "2e42", "W"),
    ROW_MDO("8086", "2e92", "W"),
    ROW_MDO("8086", "2e12", "W"),
    ROW_MDO("8086", "2e32", "W"),
    ROW_MDO("8086", "2e22", "W"),
    ROW_MDO("8086", "2a42", "W"),
    ROW_MDO("8086", "0042", "W"),
    ROW_MDO("8086", "0046", "W"),
};

// All rows ask for the OS code "W", so records from the Linux probe, which carry "L", never match
// here.
const GpuDeviceRow kGpuDeviceTable2[3] = {
    ROW_MDO("8086", "0116", "W"),
    ROW_MDO("8086", "0126", "W"),
    ROW_MDO("8086", "0102", "W"),
};

// The rows differ only in the device ID; make "10de" and OS "W" are the same throughout.
const GpuDeviceRow kGpuDeviceTable3[23] = {
    ROW_MDO("10de", "06fd", "W"), ROW_MDO("10de", "0a6a", "W"), ROW_MDO("10de", "0a6c", "W"),
    ROW_MDO("10de", "0ffd", "W"), ROW_MDO("10de", "1056", "W"), ROW_MDO("10de", "10d8", "W"),
    ROW_MDO("10de", "014a", "W"), ROW_MDO("10de", "0165", "W"), ROW_MDO("10de", "017a", "W"),
    ROW_MDO("10de", "018a", "W"), ROW_MDO("10de", "018c", "W"), ROW_MDO("10de", "01db", "W"),
    ROW_MDO("10de", "0245", "W"), ROW_MDO("10de", "032a", "W"), ROW_MDO("10de", "040c", "W"),
    ROW_MDO("10de", "0429", "W"), ROW_MDO("10de", "042b", "W"), ROW_MDO("10de", "042f", "W"),
    ROW_MDO("10de", "06ea", "W"), ROW_MDO("10de", "06eb", "W"), ROW_MDO("10de", "06f8", "W"),
    ROW_MDO("10de", "06fa", "W"), ROW_MDO("10de", "0a2c", "W"),
};

#undef ROW_MO
#undef ROW_DO
#undef ROW_MDO
#undef ROW_MRO
#undef ROW_MDVO

// ---- Parsers ----

void parsePnpDeviceId(const std::string& pnpId, HostGpuInfoList& list) {
    // "PCI\VEN_10DE&DEV_0FFD&SUBSYS_0" gives make "10de" and device ID "0ffd". Each part must be
    // closed by '&', so an ID that ends right after the device number sets the make alone.
    const size_t ven = pnpId.find("VEN_");
    if (ven == std::string::npos) return;
    const size_t venEnd = pnpId.find('&', ven + 4);
    if (venEnd == std::string::npos) return;
    // Fetched only once a vendor was found, so that unusable text does not create an empty record.
    HostGpuInfo& info = list.currGpu();
    // Lower case, to agree with the spelling that the Linux probe produces.
    info.make = lowerCase(pnpId.substr(ven + 4, venEnd - ven - 4));
    const size_t dev = pnpId.find("DEV_", ven);
    if (dev == std::string::npos) return;
    const size_t devEnd = pnpId.find('&', dev + 4);
    if (devEnd == std::string::npos) return;
    info.device_id = lowerCase(pnpId.substr(dev + 4, devEnd - dev - 4));
}

// Expects "key=value" lines separated by CR LF. An AdapterCompatibility line opens a new record
// and the other keys fill the latest one, so it has to come first for each adapter.
void parseVideoControllerReport(const std::string& report, HostGpuInfoList& list) {
    size_t start = 0;
    while (start <= report.size()) {
        size_t end = report.find("\r\n", start);
        const bool last = end == std::string::npos;
        // The last line may lack a line break; it is still parsed, and the check at the bottom
        // then ends the loop.
        if (last) end = report.size();
        const std::string line = report.substr(start, end - start);
        start = end + 2;
        // Splits at the first '=', so a value may contain further ones. Lines without any are
        // skipped.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            const std::string key = line.substr(0, eq);
            const std::string value = line.substr(eq + 1);
            const auto has = [&key](const char* word) {
                return key.find(word) != std::string::npos;
            };
            if (has("AdapterCompatibility")) {
                list.addGpu();
                list.currGpu().os = kOsCodeWindows;
                list.currGpu().make = value;
            } else if (has("Caption")) {
                list.currGpu().model = value;
            } else if (has("PNPDeviceID")) {
                // Replaces the vendor name stored from AdapterCompatibility with the hexadecimal
                // vendor ID.
                parsePnpDeviceId(value, list);
            } else if (has("DriverVersion")) {
                list.currGpu().version = value;
            } else if (has("InstalledDisplayDrivers")) {
                HostGpuInfo& info = list.currGpu();
                size_t from = 0;
                // "a.dll,b.dll" passes on two names. The <= also lets a trailing comma pass on one
                // empty name, while a wholly empty value passes on none.
                while (!value.empty() && from <= value.size()) {
                    size_t comma = value.find(',', from);
                    if (comma == std::string::npos) comma = value.size();
                    info.addDll(value.substr(from, comma - from));
                    from = comma + 1;
                }
                // Judges by the make and model read so far, so a Caption that comes later in the
                // report has no effect on it.
                info.addVendorGlDlls();
            }
        }
        if (last) break;
    }
}

// ---- Vulkan driver checks ----

bool isOldAmdVulkanDriver(const std::optional<HostGpuVulkanInfo>& vulkan) {
    // Without Vulkan information there is no driver to call old.
    if (!vulkan) return false;
    for (const HostGpuVulkanDevice& device : vulkan->devices) {
        const uint32_t v = device.driverVersion;
        // Matches versions 1.0.0 to 1.0.54 of this vendor: 4194358 is 1.0.54 and counts as old,
        // 4194359 is 1.0.55 and does not.
        if (device.vendorId == 0x1002 && (v >> 22) == 1 && ((v >> 12) & 0x3ff) == 0 &&
            (v & 0xfff) < 55) {
            return true;
        }
    }
    return false;
}

bool isVulkanLoader10(const std::optional<HostGpuVulkanInfo>& vulkan) {
    if (!vulkan) return false;
    const uint32_t v = vulkan->instanceVersion;
    // Any 1.0.x version matches, whatever its patch number; 1.1.0, packed as 4198400, does not.
    return (v >> 22) == 1 && ((v >> 12) & 0x3ff) == 0;
}

bool isVulkanDriverUsable(const std::optional<HostGpuVulkanInfo>& vulkan) {
    // Also true when Vulkan is absent, since both checks are false then.
    return !(isOldAmdVulkanDriver(vulkan) || isVulkanLoader10(vulkan));
}

// ---- The probe ----

std::string hostEglGlRenderer() {
    // A function-local static, so the EGL work is done once even when threads call together, and
    // an empty result from a failure is kept too.
    static const std::string renderer = [] () -> std::string {
        using tavoro::base::SharedLibrary;
        SharedLibrary* egl = SharedLibrary::open("libEGL.so.1");
        SharedLibrary* gles = SharedLibrary::open("libGLESv2.so.2");
        if (!egl || !gles) return {};
        const auto sym = [egl](const char* name) { return egl->findSymbol(name); };
        auto getProcAddress =
            reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(sym("eglGetProcAddress"));
        auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(sym("eglInitialize"));
        auto bindApi = reinterpret_cast<PFNEGLBINDAPIPROC>(sym("eglBindAPI"));
        auto chooseConfig = reinterpret_cast<PFNEGLCHOOSECONFIGPROC>(sym("eglChooseConfig"));
        auto createContext = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(sym("eglCreateContext"));
        auto makeCurrent = reinterpret_cast<PFNEGLMAKECURRENTPROC>(sym("eglMakeCurrent"));
        auto destroyContext =
            reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(sym("eglDestroyContext"));
        auto releaseThread = reinterpret_cast<PFNEGLRELEASETHREADPROC>(sym("eglReleaseThread"));
        auto getString = reinterpret_cast<const unsigned char* (*)(unsigned)>(
            gles->findSymbol("glGetString"));
        // All entry points are checked before the first EGL call, so a partial library needs no
        // clean-up.
        if (!getProcAddress || !initialize || !bindApi || !chooseConfig || !createContext ||
            !makeCurrent || !destroyContext || !releaseThread || !getString) {
            return {};
        }
        // An extension function, so it is looked up through eglGetProcAddress and not as a library
        // symbol.
        auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            getProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay) return {};
        // The surfaceless platform needs no window system, so this also works without a desktop
        // session.
        EGLDisplay display =
            getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        // The display must be initialised before configs can be chosen, and the bound API decides
        // which kind of context is created later.
        if (display == EGL_NO_DISPLAY || !initialize(display, nullptr, nullptr) ||
            !bindApi(EGL_OPENGL_ES_API)) {
            return {};
        }
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint configCount = 0;
        if (!chooseConfig(display, configAttribs, &config, 1, &configCount) ||
            configCount < 1) {
            return {};
        }
        const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLContext context = createContext(display, config, EGL_NO_CONTEXT, contextAttribs);
        if (context == EGL_NO_CONTEXT) return {};
        std::string text;
        // glGetString needs a current context. If this fails the text stays empty, but the context
        // is still destroyed below.
        if (makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            constexpr unsigned kGlRenderer = 0x1F01;
            if (const unsigned char* s = getString(kGlRenderer)) {
                text = reinterpret_cast<const char*>(s);
            }
            // EGL delays destroying a context that is still current, so it is released first. The
            // renderer text has already been copied.
            makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        // The display stays initialised: other users in the process may share it.
        destroyContext(display, context);
        // Drops the EGL state kept for this thread, which in the process-wide query is the
        // short-lived background thread.
        releaseThread();
        return text;
    }();
    return renderer;
}

HostGpuProbeSources defaultHostGpuProbeSources() {
    HostGpuProbeSources sources;
    sources.vulkan = hostGpuVulkanQuery();
    sources.glRenderer = hostEglGlRenderer;
    return sources;
}

void probeHostGpuInfo(HostGpuInfoList& list, const HostGpuProbeSources& sources) {
    // Asked before sysfs is read, because the cards take their model and version from it. An empty
    // callable counts as no Vulkan.
    const std::optional<HostGpuVulkanInfo> vulkan =
        sources.vulkan ? sources.vulkan() : std::optional<HostGpuVulkanInfo>();
    // Looks up by ID text, so two cards of the same model both get the first matching device.
    const auto vulkanDevice = [&vulkan](const std::string& make,
                                        const std::string& deviceId) -> const HostGpuVulkanDevice* {
        if (!vulkan) return nullptr;
        for (const HostGpuVulkanDevice& device : vulkan->devices) {
            if (hex4(device.vendorId) == make && hex4(device.deviceId) == deviceId) {
                return &device;
            }
        }
        return nullptr;
    };

    // The list may already hold records. Everything below touches only those from this index on.
    const size_t first = list.infos.size();
    for (const std::filesystem::path& card : drmCards(sources.sysfsRoot)) {
        list.addGpu();
        HostGpuInfo& info = list.currGpu();
        info.os = kOsCodeLinux;
        const std::filesystem::path device = card / "device";
        info.make = readSysfsHex(device / "vendor", 4);
        info.device_id = readSysfsHex(device / "device", 4);
        info.revision_id = readSysfsHex(device / "revision", 2);
        // A missing boot_vga file reads as "" and so gives false.
        info.current_gpu = readSysfsLine(device / "boot_vga") == "1";
        if (const HostGpuVulkanDevice* match = vulkanDevice(info.make, info.device_id)) {
            fillFromVulkan(info, *match);
        }
    }
    // Vulkan devices become records only when sysfs gave no card, otherwise the same adapter would
    // be listed twice.
    if (list.infos.size() == first && vulkan) {
        for (const HostGpuVulkanDevice& device : vulkan->devices) {
            list.addGpu();
            HostGpuInfo& info = list.currGpu();
            info.os = kOsCodeLinux;
            info.make = hex4(device.vendorId);
            info.device_id = hex4(device.deviceId);
            fillFromVulkan(info, device);
        }
    }

    // The GL renderer belongs to the adapter that shows the boot console, else the first one.
    const std::string renderer = sources.glRenderer ? sources.glRenderer() : std::string();
    if (!renderer.empty()) {
        // With neither cards nor Vulkan devices, the renderer alone still earns a record, whose
        // make and IDs stay empty.
        if (list.infos.size() == first) {
            list.addGpu();
            list.currGpu().os = kOsCodeLinux;
        }
        auto target = std::find_if(list.infos.begin() + static_cast<ptrdiff_t>(first),
                                   list.infos.end(),
                                   [](const HostGpuInfo& info) { return info.current_gpu; });
        // No boot adapter was found. The block above ensures at least one new record, so this
        // iterator can be dereferenced.
        if (target == list.infos.end()) target = list.infos.begin() + static_cast<ptrdiff_t>(first);
        target->renderer = renderer;
    }

    list.oldVulkanDriver = !isVulkanDriverUsable(vulkan);
}

void probeHostGpuInfo(HostGpuInfoList& list) { probeHostGpuInfo(list, defaultHostGpuProbeSources()); }

// ---- The process-wide information ----

HostGpuInfoGlobals& getGpuInfoGlobals() {
    // The first call constructs the object and thereby starts the probe. It is never destroyed, so
    // exit does not tear down the list under a thread that is reading it.
    static HostGpuInfoGlobals* globals = new HostGpuInfoGlobals;
    return *globals;
}

// This and the getters below block until the probe has finished; later calls just read the stored
// result.
const HostGpuInfoList& globalHostGpuInfoList() { return getGpuInfoGlobals().ready(); }
bool isHostGpuOnTable1() { return getGpuInfoGlobals().ready().onTable1; }
bool isHostGpuOnTable2() { return getGpuInfoGlobals().ready().onTable2; }
bool isHostGpuOnTable3() { return getGpuInfoGlobals().ready().onTable3; }
bool hasOldVulkanDriver() { return getGpuInfoGlobals().ready().oldVulkanDriver; }
// Waits for the probe first, otherwise the thread's own table match could overwrite the value set
// here.
void setHostGpuOnTable1(bool on) { getGpuInfoGlobals().ready().onTable1 = on; }
