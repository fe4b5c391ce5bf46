#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Renderer selection: which GL back-end the guest's GPU emulation uses, and the environment the
// GL emulation back-end reads when it loads its libraries.

// The renderer kind.
enum SelectedRenderer : int32_t {
    SELECTED_RENDERER_UNKNOWN = 0,
    SELECTED_RENDERER_HOST = 1,
    SELECTED_RENDERER_OFF = 2,
    SELECTED_RENDERER_GUEST = 3,
    SELECTED_RENDERER_MESA = 4,
    SELECTED_RENDERER_CORVANE = 5,
    SELECTED_RENDERER_MORVEL = 6,
    SELECTED_RENDERER_MORVEL9 = 7,
    SELECTED_RENDERER_CORVANE_INDIRECT = 8,
    SELECTED_RENDERER_MORVEL_INDIRECT = 9,
    SELECTED_RENDERER_MORVEL9_INDIRECT = 10,
    SELECTED_RENDERER_ERROR = 255,
};

struct CindraConfig {
    bool enabled;
    int32_t bitness;
    char backend[64];
    char status[256];
    bool useHostVulkan;
};

// The known back-ends and where their libraries live.
class GpuBackendList {
public:
    GpuBackendList(std::string programDir, int32_t bitness, std::vector<std::string> names);

    const std::string& defaultName() const { return mDefaultName; }
    const std::vector<std::string>& names() const { return mNames; }
    int32_t bitness() const { return mBitness; }
    const std::string& programDir() const { return mProgramDir; }
    bool contains(const char* name) const;
    // <program dir>/lib64/gles_<name>, a trailing "_indirect" dropped from a longer name.
    std::string getBackendDirectory(const char* name) const;
    // Library kinds.
    enum Library { LIBRARY_EGL = 1, LIBRARY_GLESv1 = 2, LIBRARY_GLESv2 = 3 };
    // The back-end directory joined with lib<EGL|GLES_CM|GLESv2>.so; false (path untouched)
    // for any other kind.
    bool getBackendLibPath(const char* name, int library, std::string* path) const;

private:
    std::string mDefaultName = "auto";
    std::vector<std::string> mNames;
    int32_t mBitness;
    std::string mProgramDir;
};

// The kind an option text selects (exact, case-sensitive); Unknown for none or anything else.
SelectedRenderer cindraConfig_parseRendererName(const char* name);
const char* cindraConfig_rendererDisplayName(SelectedRenderer renderer);
// The kind the last cindraConfig_init chose; Unknown before the first.
SelectedRenderer cindraConfig_getCurrentRenderer();
// True when the current kind is Host, Off, Guest, Corvane Indirect or Morvel Indirect.
bool cindraConfig_currentRendererSupported();

// Fills `config` and sets the current kind; false only for an invalid choice (the message then
// goes to the standard error stream and into `status`).
bool cindraConfig_init(CindraConfig* config, bool enabled, const char* gpuMode,
                       const char* gpuOption, int bitness, bool noWindow, bool blacklisted,
                       bool hasGuestRenderer, int uiPreferredBackend, bool useHostVulkan);
// Sets (an empty value removes) the variables the chosen back-end needs.
void cindraConfig_exportBackendEnv(const CindraConfig* config);

// The host GPU information as newly allocated texts, one entry per adapter in list order.
struct cindra_gpu_props {
    char* make;
    char* model;
    char* device_id;
    char* revision_id;
    char* version;
    char* renderer;
};
struct cindra_host_gpu_props {
    int num_gpus;
    cindra_gpu_props* props;
};
bool cindraConfig_isHostGpuOnTable1();
cindra_host_gpu_props cindraConfig_get_host_gpu_props();
// Frees every text of every entry, then the array.
void cindraConfig_free_host_gpu_props(cindra_host_gpu_props props);
