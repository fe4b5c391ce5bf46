/*
 * Turns the GPU option, the configured mode, the UI preference and the host's limits into one
 * back-end name, then into the environment variables that name needs. cindraConfig_init records
 * its outcome both in the caller's config and in a process-wide renderer kind.
 * cindraConfig_exportBackendEnv reads both, so it must follow the init that filled its config,
 * before another init changes the kind. The host GPU functions stand apart and hand out heap
 * copies that the matching free function releases.
 */
#include "gl-host-common/CindraConfig.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/PathUtils.h"
#include "base/System.h"
#include "gl-host-common/HostGpuInfo.h"

namespace {

struct RendererName {
    const char* option;
    SelectedRenderer kind;
};

// Searched from the top for an exact match; "auto", "enable" and "disable" have no entry and so
// parse as Unknown. An entry here does not make a name selectable: cindraConfig_init checks the
// back-end list as well, so "mesa" parses but is refused there.
constexpr RendererName kRendererNames[] = {
    {"host", SELECTED_RENDERER_HOST},
    {"on", SELECTED_RENDERER_HOST},
    {"off", SELECTED_RENDERER_OFF},
    {"guest", SELECTED_RENDERER_GUEST},
    {"mesa", SELECTED_RENDERER_MESA},
    {"corvane", SELECTED_RENDERER_CORVANE},
    {"morvel", SELECTED_RENDERER_MORVEL},
    {"morvel9", SELECTED_RENDERER_MORVEL9},
    {"corvane_indirect", SELECTED_RENDERER_CORVANE_INDIRECT},
    {"morvel_indirect", SELECTED_RENDERER_MORVEL_INDIRECT},
    {"morvel9_indirect", SELECTED_RENDERER_MORVEL9_INDIRECT},
    {"error", SELECTED_RENDERER_ERROR},
};

std::atomic<SelectedRenderer> sCurrentRenderer{SELECTED_RENDERER_UNKNOWN};

// The process-wide back-end list, rebuilt whenever it is needed. Callers keep the shared copy
// they got, so a rebuild on another thread never frees a list in use.
std::mutex sBackendListLock;
std::shared_ptr<const GpuBackendList> sBackendList;

// Builds the list before taking the lock, which covers just the pointer store. The list is const
// once made, so holders of the returned pointer can read it without locking.
std::shared_ptr<const GpuBackendList> rebuildBackendList() {
    auto list = std::make_shared<const GpuBackendList>(
        std::string(), 64, std::vector<std::string>{"corvane_indirect", "morvel_indirect"});
    std::lock_guard<std::mutex> lock(sBackendListLock);
    sBackendList = list;
    return list;
}

bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

const char* orEmpty(const char* text) { return text ? text : ""; }

// A bounded copy that always terminates.
template <size_t N>
void copyText(char (&to)[N], const char* from) {
    // Longer text is cut to N - 1 characters: a 300-character message leaves 255 and the
    // terminator in the 256-byte status.
    std::snprintf(to, N, "%s", orEmpty(from));
}

const char* preferredBackend(int uiPreferredBackend) {
    switch (uiPreferredBackend) {
        case 1:
        case 2:
            return "morvel_indirect";
        case 3:
            return "corvane_indirect";
        default:
            return "host";
    }
}

// Returns true because being switched off is a valid outcome. The mode can be null, when none was
// configured and emulation is not enabled; backend then becomes empty and the kind Unknown.
bool disabled(CindraConfig* config, const char* mode) {
    config->enabled = false;
    copyText(config->backend, mode);
    copyText(config->status, "GPU emulation is disabled");
    sCurrentRenderer = cindraConfig_parseRendererName(mode);
    return true;
}

bool noSoftwareRenderer(CindraConfig* config, bool hasGuestRenderer) {
    config->enabled = false;
    copyText(config->backend, "off");
    if (hasGuestRenderer) {
        copyText(config->status, "GPU emulation is in the guest");
        sCurrentRenderer = SELECTED_RENDERER_GUEST;
    } else {
        copyText(config->status, "GPU emulation is disabled (-no-window without Corvane)");
        sCurrentRenderer = SELECTED_RENDERER_OFF;
    }
    return true;
}

// The one path by which init returns false. A null backend shows as an empty name. The standard
// error stream gets the whole message, while status holds at most 255 characters, so a long mode
// text can push the list names at the end out of it.
bool invalid(CindraConfig* config, const char* backend, const GpuBackendList& list) {
    std::string message = "Invalid GPU mode '";
    message += orEmpty(backend);
    message +=
        "', use one of: host corvane_indirect. If you're already using one of those modes, the "
        "emulator installation may be corrupt. Please re-install the emulator.";
    for (const std::string& name : list.names()) {
        message += ' ';
        message += name;
    }
    std::fprintf(stderr, "%s: %s\n", "cindraConfig_init", message.c_str());
    config->enabled = false;
    copyText(config->backend, "error");
    copyText(config->status, message.c_str());
    sCurrentRenderer = SELECTED_RENDERER_ERROR;
    return false;
}

// Allocates with malloc to match the std::free in cindraConfig_free_host_gpu_props. When memory
// runs out the result is null, which std::free accepts.
char* duplicate(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

GpuBackendList::GpuBackendList(std::string programDir, int32_t bitness,
                               std::vector<std::string> names)
    : mNames(std::move(names)), mBitness(bitness), mProgramDir(std::move(programDir)) {}

bool GpuBackendList::contains(const char* name) const {
    if (!name) return false;
    for (const std::string& known : mNames) {
        if (known == name) return true;
    }
    return false;
}

std::string GpuBackendList::getBackendDirectory(const char* name) const {
    std::string base = orEmpty(name);
    static constexpr std::string_view kIndirect = "_indirect";
    // "morvel_indirect" has 15 characters, loses the 9 of the suffix and gives "gles_morvel". A
    // name that is just "_indirect" is not longer than the suffix and stays whole, giving
    // "gles__indirect".
    if (base.size() > kIndirect.size() && base.ends_with(kIndirect)) {
        base.resize(base.size() - kIndirect.size());
    }
    return tavoro::base::joinPaths({mProgramDir, "lib64", "gles_" + base});
}

bool GpuBackendList::getBackendLibPath(const char* name, int library, std::string* path) const {
    const char* baseName = nullptr;
    switch (library) {
        case LIBRARY_EGL:
            baseName = "EGL";
            break;
        case LIBRARY_GLESv1:
            baseName = "GLES_CM";
            break;
        case LIBRARY_GLESv2:
            baseName = "GLESv2";
            break;
        default:
            return false;
    }
    *path = tavoro::base::joinPaths(
        {getBackendDirectory(name), std::string("lib") + baseName + ".so"});
    return true;
}

SelectedRenderer cindraConfig_parseRendererName(const char* name) {
    for (const RendererName& entry : kRendererNames) {
        if (same(name, entry.option)) return entry.kind;
    }
    return SELECTED_RENDERER_UNKNOWN;
}

const char* cindraConfig_rendererDisplayName(SelectedRenderer renderer) {
    switch (renderer) {
        case SELECTED_RENDERER_UNKNOWN:
            return "(Unknown)";
        case SELECTED_RENDERER_HOST:
            return "Host";
        case SELECTED_RENDERER_OFF:
            return "Off";
        case SELECTED_RENDERER_GUEST:
            return "Guest";
        case SELECTED_RENDERER_MESA:
            return "Mesa";
        case SELECTED_RENDERER_CORVANE:
            return "Corvane";
        case SELECTED_RENDERER_MORVEL:
            return "Morvel";
        case SELECTED_RENDERER_MORVEL9:
            return "Morvel9";
        case SELECTED_RENDERER_CORVANE_INDIRECT:
            return "Corvane Indirect";
        case SELECTED_RENDERER_MORVEL_INDIRECT:
            return "Morvel Indirect";
        case SELECTED_RENDERER_MORVEL9_INDIRECT:
            return "Morvel9 Indirect";
        case SELECTED_RENDERER_ERROR:
            return "(Error)";
    }
    return "(Bad value)";
}

SelectedRenderer cindraConfig_getCurrentRenderer() { return sCurrentRenderer.load(); }

bool cindraConfig_currentRendererSupported() {
    switch (sCurrentRenderer.load()) {
        case SELECTED_RENDERER_HOST:
        case SELECTED_RENDERER_OFF:
        case SELECTED_RENDERER_GUEST:
        case SELECTED_RENDERER_CORVANE_INDIRECT:
        case SELECTED_RENDERER_MORVEL_INDIRECT:
            return true;
        default:
            return false;
    }
}

// Chooses a mode text, turns it into a back-end name, then resolves "auto" and checks the result.
// Without a gpuOption, a nonzero uiPreferredBackend outranks the configured mode. Each way out
// sets the current kind before returning.
bool cindraConfig_init(CindraConfig* config, bool enabled, const char* gpuMode,
                       const char* gpuOption, int bitness, bool noWindow, bool blacklisted,
                       bool hasGuestRenderer, int uiPreferredBackend, bool useHostVulkan) {
    // The early returns for a disabled mode come before bitness and useHostVulkan are set, so
    // those stay 0 and false from this clearing.
    std::memset(config, 0, sizeof(*config));

    const char* mode = nullptr;
    bool effectiveEnabled = false;
    bool autoSelect = false;
    bool autoNoWindow = false;
    // Takes the configured values as they are. The option "auto" thus defers to the configuration:
    // with gpuMode "mesa" the mode becomes "mesa".
    const auto asAuto = [&] {
        mode = gpuMode;
        effectiveEnabled = enabled;
    };
    if (gpuOption) {
        if (same(gpuOption, "on") || same(gpuOption, "enable")) {
            // Keeps a specific configured mode, but replaces a missing or "auto" one with "host",
            // so the automatic choice further down is skipped.
            mode = (!gpuMode || same(gpuMode, "auto")) ? "host" : gpuMode;
            effectiveEnabled = true;
        } else if (same(gpuOption, "off") || same(gpuOption, "disable") ||
                   same(gpuOption, "guest")) {
            mode = gpuOption;
            effectiveEnabled = false;
        } else if (same(gpuOption, "auto")) {
            asAuto();
        } else if (same(gpuOption, "auto-no-window")) {
            asAuto();
            autoNoWindow = true;
        } else {
            mode = gpuOption;
            effectiveEnabled = true;
        }
    } else if (!gpuMode || !enabled) {
        asAuto();
    } else if (same(gpuMode, "on") || same(gpuMode, "enable") || same(gpuMode, "host")) {
        mode = "host";
        effectiveEnabled = true;
        // A configured "host" stays open to the automatic choice, so a blacklisted GPU or noWindow
        // can steer it away; "host" given as the option does not.
        autoSelect = true;
    } else {
        mode = gpuMode;
        effectiveEnabled = true;
    }

    // The back-end; empty optional = none.
    std::string backend;
    bool hasBackend = true;
    const bool uiChooses = uiPreferredBackend != 0 && !gpuOption;
    // A configured "guest" or "off" gives way to a UI choice when there is no option. With gpuMode
    // "off", uiPreferredBackend 3 and a window, the mode becomes "auto" and then corvane_indirect.
    if (same(mode, "guest") || same(mode, "off")) {
        if (uiPreferredBackend == 0 || gpuOption) return disabled(config, mode);
        mode = "auto";
    } else if (uiChooses) {
        // Tested before effectiveEnabled, so a UI choice turns emulation on even when enabled is
        // false.
        mode = "auto";
    } else if (!effectiveEnabled) {
        return disabled(config, mode);
    } else if (!mode) {
        hasBackend = false;
    }
    if (hasBackend) {
        backend = mode;
        if (backend == "morvel") {
            backend = "morvel_indirect";
        } else if (backend == "corvane") {
            backend = "corvane_indirect";
        }
    }

    config->bitness = bitness == 0 ? 64 : bitness;
    config->useHostVulkan = useHostVulkan;
    const std::shared_ptr<const GpuBackendList> list = rebuildBackendList();

    if ((hasBackend && backend == "auto") || autoSelect) {
        // The blacklist counts only while the UI has no preference, but noWindow applies with or
        // without one. The "auto-no-window" option cancels both and goes on to preferredBackend.
        if (((uiPreferredBackend == 0 && blacklisted) || noWindow) && !autoNoWindow) {
            if (!list->contains("corvane")) return noSoftwareRenderer(config, hasGuestRenderer);
            backend = "corvane_indirect";
        } else {
            backend = preferredBackend(uiPreferredBackend);
        }
        hasBackend = true;
    } else if (!hasBackend) {
        // Reached with emulation enabled but no mode given, for instance gpuOption "auto" with a
        // null gpuMode.
        return invalid(config, nullptr, *list);
    }
    // "host" has no list entry and needs this separate test. "morvel9" stops here, as the list
    // holds just the two indirect names and the short forms extended above do not include it.
    if (backend != "host" && backend != "guest" && !list->contains(backend.c_str())) {
        return invalid(config, backend.c_str(), *list);
    }

    config->enabled = backend != "guest";
    copyText(config->backend, backend.c_str());
    std::snprintf(config->status, sizeof(config->status),
                  "GPU emulation enabled using '%s' mode", backend.c_str());
    sCurrentRenderer = cindraConfig_parseRendererName(backend.c_str());
    return true;
}

void cindraConfig_exportBackendEnv(const CindraConfig* config) {
    using tavoro::base::setEnvironmentVariable;
    // Comes before the enabled check, so the Vulkan choice is applied with GPU emulation off as
    // well. useHostVulkan wins over a Corvane Indirect kind; if neither holds, the variable keeps
    // whatever value it had.
    if (config->useHostVulkan) {
        setEnvironmentVariable("TAVORO_EMU_VK_ICD", "");
    } else if (sCurrentRenderer.load() == SELECTED_RENDERER_CORVANE_INDIRECT) {
        setEnvironmentVariable("TAVORO_EMU_VK_ICD", "corvane");
    }
    if (!config->enabled) {
        setEnvironmentVariable("SDL_RENDER_DRIVER", "software");
        return;
    }
    const std::shared_ptr<const GpuBackendList> list = rebuildBackendList();
    const char* backend = config->backend;
    if (same(backend, "host")) return;
    if (same(backend, "morvel_indirect") || same(backend, "corvane_indirect")) {
        setEnvironmentVariable("TAVORO_EGL_ON_EGL", "1");
        return;
    }
    std::string path;
    if (list->getBackendLibPath(backend, GpuBackendList::LIBRARY_EGL, &path)) {
        setEnvironmentVariable("TAVORO_EGL_LIB", path);
    }
    if (list->getBackendLibPath(backend, GpuBackendList::LIBRARY_GLESv1, &path)) {
        setEnvironmentVariable("TAVORO_GLESv1_LIB", path);
    } else if (!same(backend, "mesa")) {
        std::fprintf(stderr,
                     "OpenGL backend '%s' without OpenGL ES 1.x library detected. Using GLESv2 "
                     "only.\n",
                     backend);
    }
    if (list->getBackendLibPath(backend, GpuBackendList::LIBRARY_GLESv2, &path)) {
        setEnvironmentVariable("TAVORO_GLESv2_LIB", path);
    }
    if (same(backend, "mesa")) {
        std::fprintf(stderr,
                     "WARNING: The Mesa software renderer is deprecated. Use Corvane (-gpu "
                     "corvane) for software rendering.\n");
        setEnvironmentVariable("TAVORO_GL_LIB", "mesa");
        setEnvironmentVariable("TAVORO_GL_SOFTWARE_RENDERER", "1");
    }
}

bool cindraConfig_isHostGpuOnTable1() { return isHostGpuOnTable1(); }

// An empty list and a failed array allocation both give a count of 0 with a null array. A text
// that could not be copied is null in its entry, so readers have to check before use.
cindra_host_gpu_props cindraConfig_get_host_gpu_props() {
    const HostGpuInfoList& list = globalHostGpuInfoList();
    cindra_host_gpu_props result{0, nullptr};
    if (list.infos.empty()) return result;
    result.props = static_cast<cindra_gpu_props*>(
        std::calloc(list.infos.size(), sizeof(cindra_gpu_props)));
    if (!result.props) return result;
    result.num_gpus = static_cast<int>(list.infos.size());
    for (size_t i = 0; i < list.infos.size(); ++i) {
        const HostGpuInfo& info = list.infos[i];
        cindra_gpu_props& props = result.props[i];
        props.make = duplicate(info.make);
        props.model = duplicate(info.model);
        props.device_id = duplicate(info.device_id);
        props.revision_id = duplicate(info.revision_id);
        props.version = duplicate(info.version);
        props.renderer = duplicate(info.renderer);
    }
    return result;
}

// Accepts the empty result, since std::free does nothing on null. The texts go first because their
// pointers live in the array. The struct is passed by value, so the caller's copy keeps its old
// pointers and must not be passed in again.
void cindraConfig_free_host_gpu_props(cindra_host_gpu_props props) {
    for (int i = 0; i < props.num_gpus && props.props; ++i) {
        std::free(props.props[i].make);
        std::free(props.props[i].model);
        std::free(props.props[i].device_id);
        std::free(props.props[i].revision_id);
        std::free(props.props[i].version);
        std::free(props.props[i].renderer);
    }
    std::free(props.props);
}
