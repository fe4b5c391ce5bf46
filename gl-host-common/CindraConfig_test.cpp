/*
 * Checks how a GPU option, a mode, a UI preference and a few host flags turn into one chosen
 * back-end, and which environment variables that choice then exports. A table case fills a record
 * through cindraConfig_init, compares the record and the remembered current renderer, then hands
 * the same record to exportAndCollect, which reports what changed in the environment. The current
 * renderer is process state that the next init replaces, so it has to be read straight after the
 * init it belongs to. Later tests cover error messages, name parsing, library paths and a
 * hand-made record.
 */
#include "gl-host-common/CindraConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Must be a text the export never writes itself, because a variable that was set to exactly this
// value would count as unchanged.
constexpr const char* kSentinel = "untouched";
// Only these names are watched. A variable that the export starts to write must be added here, or
// the table cases cannot notice it.
const char* const kVariables[] = {
    "TAVORO_EMU_VK_ICD", "SDL_RENDER_DRIVER", "TAVORO_EGL_ON_EGL",
    "TAVORO_EGL_LIB",    "TAVORO_GLESv1_LIB", "TAVORO_GLESv2_LIB",
    "TAVORO_GL_LIB",     "TAVORO_GL_SOFTWARE_RENDERER",
};

// The variables the export changed: name -> new value ("" when removed).
std::map<std::string, std::string> exportAndCollect(const CindraConfig& config) {
    // Planting a value first separates the two outcomes: a removed variable reads back as null,
    // one that was left alone still holds the sentinel. The final 1 overwrites whatever the test
    // run inherited.
    for (const char* name : kVariables) setenv(name, kSentinel, 1);
    cindraConfig_exportBackendEnv(&config);
    std::map<std::string, std::string> changed;
    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        // A variable set to an empty string ends up with the same "" entry, so the map cannot tell
        // that from a removal.
        if (!value) {
            changed[name] = "";
        } else if (std::strcmp(value, kSentinel) != 0) {
            changed[name] = value;
        }
        // The value has been copied into the map by now, which matters because the pointer from
        // getenv need not survive a change to the environment. The variables end up unset, not
        // restored to what they were before the test.
        unsetenv(name);
    }
    return changed;
}

using Env = std::map<std::string, std::string>;

// One row of inputs and expected results. The option stands before the mode here, while
// cindraConfig_init takes the mode first, so the call in the test swaps the two.
struct SelectionCase {
    const char* what;
    // Null means that no option was given, which leaves the choice to the mode, the UI preference
    // and the flags.
    const char* option;
    const char* mode;
    bool noWindow;
    bool blacklisted;
    bool hasGuestRenderer;
    // 0 in the rows without a preference; the rows below tie 1 to morvel_indirect and 3 to
    // corvane_indirect.
    int uiPreferred;
    bool useHostVulkan;
    // Expected. A disabled record is left clear, so its export does not touch the Vulkan ICD
    // variable.
    bool result;
    const char* backend;
    const char* status;  // prefix
    // Read from the process-wide getter, not from the record, and it need not agree with the
    // back-end name: the blacklisted row expects "off" together with the guest kind.
    SelectedRenderer kind;
    // Separate from the result: the guest row succeeds and still has emulation off, while the mesa
    // row fails outright.
    bool enabled;
    // Compared as a whole map, so a variable that changes without being listed fails the row just
    // as a missing one does.
    Env env;
};

// The export columns follow a pattern. With host Vulkan the ICD variable is removed, without it
// the variable becomes "corvane"; indirect back-ends add TAVORO_EGL_ON_EGL=1; rows that are not
// enabled force the software SDL driver. The "guest" and "disable" options leave the ICD variable
// alone, while the error and "off" rows still remove it.
const SelectionCase kCases[] = {
    {"host option", "host", "auto", false, false, false, 0, true, true, "host",
     "GPU emulation enabled using 'host' mode", SELECTED_RENDERER_HOST, true,
     {{"TAVORO_EMU_VK_ICD", ""}}},
    {"indirect back-end in the list", "corvane_indirect", "auto", false, false, false, 0, true,
     true, "corvane_indirect", "GPU emulation enabled using 'corvane_indirect' mode",
     SELECTED_RENDERER_CORVANE_INDIRECT, true,
     {{"TAVORO_EMU_VK_ICD", ""}, {"TAVORO_EGL_ON_EGL", "1"}}},
    {"indirect without host Vulkan", "corvane_indirect", "auto", false, false, false, 0, false,
     true, "corvane_indirect", "GPU emulation enabled", SELECTED_RENDERER_CORVANE_INDIRECT,
     true, {{"TAVORO_EMU_VK_ICD", "corvane"}, {"TAVORO_EGL_ON_EGL", "1"}}},
    {"short name turned indirect", "corvane", "auto", false, false, false, 0, true, true,
     "corvane_indirect", "GPU emulation enabled using 'corvane_indirect' mode",
     SELECTED_RENDERER_CORVANE_INDIRECT, true,
     {{"TAVORO_EMU_VK_ICD", ""}, {"TAVORO_EGL_ON_EGL", "1"}}},
    {"morvel turned indirect", "morvel", "auto", false, false, false, 0, true, true,
     "morvel_indirect", "GPU emulation enabled", SELECTED_RENDERER_MORVEL_INDIRECT, true,
     {{"TAVORO_EMU_VK_ICD", ""}, {"TAVORO_EGL_ON_EGL", "1"}}},
    {"mesa is not a back-end", "mesa", "auto", false, false, false, 0, true, false, "error",
     "Invalid GPU mode 'mesa', use one of: host corvane_indirect.", SELECTED_RENDERER_ERROR,
     false, {{"TAVORO_EMU_VK_ICD", ""}, {"SDL_RENDER_DRIVER", "software"}}},
    {"guest", "guest", "auto", false, false, false, 0, true, true, "guest",
     "GPU emulation is disabled", SELECTED_RENDERER_GUEST, false,
     {{"SDL_RENDER_DRIVER", "software"}}},
    {"disable keeps its own name", "disable", "auto", false, false, false, 0, true, true,
     "disable", "GPU emulation is disabled", SELECTED_RENDERER_UNKNOWN, false,
     {{"SDL_RENDER_DRIVER", "software"}}},
    {"guest option wins over the UI preference", "guest", "auto", false, false, false, 3, true,
     true, "guest", "GPU emulation is disabled", SELECTED_RENDERER_GUEST, false,
     {{"SDL_RENDER_DRIVER", "software"}}},
    {"guest mode with a UI preference picks from the table", nullptr, "guest", false, false,
     false, 1, true, true, "morvel_indirect", "GPU emulation enabled",
     SELECTED_RENDERER_MORVEL_INDIRECT, true,
     {{"TAVORO_EMU_VK_ICD", ""}, {"TAVORO_EGL_ON_EGL", "1"}}},
    {"host mode auto-selects host", nullptr, "host", false, false, false, 0, true, true, "host",
     "GPU emulation enabled using 'host' mode", SELECTED_RENDERER_HOST, true,
     {{"TAVORO_EMU_VK_ICD", ""}}},
    {"UI preference 3", nullptr, "auto", false, false, false, 3, true, true, "corvane_indirect",
     "GPU emulation enabled", SELECTED_RENDERER_CORVANE_INDIRECT, true,
     {{"TAVORO_EMU_VK_ICD", ""}, {"TAVORO_EGL_ON_EGL", "1"}}},
    {"no window without a software renderer", nullptr, "auto", true, false, false, 0, true,
     true, "off", "GPU emulation is disabled (-no-window without Corvane)",
     SELECTED_RENDERER_OFF, false,
     {{"TAVORO_EMU_VK_ICD", ""}, {"SDL_RENDER_DRIVER", "software"}}},
    {"blacklisted with a guest renderer", nullptr, "auto", false, true, true, 0, true, true,
     "off", "GPU emulation is in the guest", SELECTED_RENDERER_GUEST, false,
     {{"TAVORO_EMU_VK_ICD", ""}, {"SDL_RENDER_DRIVER", "software"}}},
    {"auto-no-window ignores no window", "auto-no-window", "auto", true, false, false, 0, true,
     true, "host", "GPU emulation enabled using 'host' mode", SELECTED_RENDERER_HOST, true,
     {{"TAVORO_EMU_VK_ICD", ""}}},
    {"on with a named mode", "on", "corvane", false, false, false, 0, true, true,
     "corvane_indirect", "GPU emulation enabled", SELECTED_RENDERER_CORVANE_INDIRECT, true,
     {{"TAVORO_EMU_VK_ICD", ""}, {"TAVORO_EGL_ON_EGL", "1"}}},
};

TEST(CindraConfigTest, SelectionTable) {
    for (const SelectionCase& c : kCases) {
        // The checks below are non-fatal, so the loop carries on after a bad row and this label
        // tells which row a failure came from.
        SCOPED_TRACE(c.what);
        CindraConfig config;
        // Starting from 0x5a bytes instead of zeros makes a field that init forgets to write show
        // up as garbage rather than pass as a plausible empty value.
        std::memset(&config, 0x5a, sizeof(config));
        EXPECT_EQ(cindraConfig_init(&config, true, c.mode, c.option, 0, c.noWindow,
                                    c.blacklisted, c.hasGuestRenderer, c.uiPreferred,
                                    c.useHostVulkan),
                  c.result);
        EXPECT_STREQ(config.backend, c.backend);
        // rfind with position 0 tries only the start of the text, so a result of 0 means "begins
        // with" and anything else is npos.
        EXPECT_EQ(std::string(config.status).rfind(c.status, 0), 0u) << config.status;
        EXPECT_EQ(cindraConfig_getCurrentRenderer(), c.kind);
        EXPECT_EQ(config.enabled, c.enabled);
        EXPECT_EQ(exportAndCollect(config), c.env);
    }
}

TEST(CindraConfigTest, InvalidMessageNamesTheBackEndsAndIsCut) {
    CindraConfig config;
    // GoogleTest allows one stderr capture at a time, so each one has to be fetched before the
    // next begins.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cindraConfig_init(&config, true, "auto", "mesa", 64, false, false, false, 0,
                                   true));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("cindraConfig_init: Invalid GPU mode 'mesa'", 0), 0u) << err;
    // The newline in the searched text pins the end of the list: a third back-end name after
    // morvel_indirect would break the match.
    EXPECT_NE(err.find("Please re-install the emulator. corvane_indirect morvel_indirect\n"),
              std::string::npos)
        << err;
    // The bitness is stored even though the selection failed.
    EXPECT_EQ(config.bitness, 64);

    // A message longer than the status field is cut and terminated.
    const std::string longName(300, 'x');
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cindraConfig_init(&config, true, "auto", longName.c_str(), 0, false, false,
                                   false, 0, true));
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(config.backend, "error");
    // This call passed 0, yet the record holds 64, so a 0 is not stored as given.
    EXPECT_EQ(config.bitness, 64);
    // 255 characters and the terminator make 256 bytes; the 300-character name alone is already
    // longer.
    EXPECT_EQ(std::strlen(config.status), 255u);
}

TEST(CindraConfigTest, RendererNamesAndSupportedKinds) {
    // Parsing is case-sensitive and takes null, both giving the unknown kind for "HOST" and
    // nullptr. "on" is a second name for the host kind, so two options can share one display name.
    const struct {
        const char* option;
        SelectedRenderer kind;
        const char* display;
        bool supported;
    } cases[] = {
        {"on", SELECTED_RENDERER_HOST, "Host", true},
        {"host", SELECTED_RENDERER_HOST, "Host", true},
        {"HOST", SELECTED_RENDERER_UNKNOWN, "(Unknown)", false},
        {nullptr, SELECTED_RENDERER_UNKNOWN, "(Unknown)", false},
        {"off", SELECTED_RENDERER_OFF, "Off", true},
        {"mesa", SELECTED_RENDERER_MESA, "Mesa", false},
        {"morvel9_indirect", SELECTED_RENDERER_MORVEL9_INDIRECT, "Morvel9 Indirect", false},
        {"error", SELECTED_RENDERER_ERROR, "(Error)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cindraConfig_parseRendererName(c.option), c.kind) << c.display;
        EXPECT_STREQ(cindraConfig_rendererDisplayName(c.kind), c.display);
    }
    // The cast makes a value that has no renderer name, which must give a fixed text instead of
    // reading past a name table.
    EXPECT_STREQ(cindraConfig_rendererDisplayName(static_cast<SelectedRenderer>(11)),
                 "(Bad value)");

    CindraConfig config;
    // Fatal on failure, because the next check reads the current renderer that this call is meant
    // to set.
    ASSERT_TRUE(cindraConfig_init(&config, true, "auto", "host", 64, false, false, false, 0,
                                  true));
    EXPECT_TRUE(cindraConfig_currentRendererSupported());
    testing::internal::CaptureStderr();
    // A failed init also replaces the current renderer, here with the error kind, so the supported
    // answer flips although the host selection before it was valid.
    cindraConfig_init(&config, true, "auto", "mesa", 64, false, false, false, 0, true);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(cindraConfig_currentRendererSupported());
}

TEST(CindraConfigTest, BackEndFiles) {
    const GpuBackendList list("/opt/vmm", 64, {"corvane_indirect", "morvel_indirect"});
    EXPECT_EQ(list.defaultName(), "auto");
    EXPECT_TRUE(list.contains("morvel_indirect"));
    // Only whole names count: "morvel" is not found although "morvel_indirect" begins with it.
    EXPECT_FALSE(list.contains("morvel"));
    EXPECT_FALSE(list.contains(nullptr));
    // The "_indirect" suffix is dropped, so a direct and an indirect back-end share one directory.
    EXPECT_EQ(list.getBackendDirectory("morvel_indirect"), "/opt/vmm/lib64/gles_morvel");
    // A name that is nothing but the suffix is kept whole, which gives the double underscore
    // instead of an empty name.
    EXPECT_EQ(list.getBackendDirectory("_indirect"), "/opt/vmm/lib64/gles__indirect");
    std::string path = "kept";
    // Kinds 0 and 4 lie just outside the valid 1 to 3. A refused kind must leave the caller's
    // string as it was.
    EXPECT_FALSE(list.getBackendLibPath("mesa", 0, &path));
    EXPECT_FALSE(list.getBackendLibPath("mesa", 4, &path));
    EXPECT_EQ(path, "kept");
    const struct {
        int kind;
        const char* path;
    } libs[] = {{1, "/opt/vmm/lib64/gles_mesa/libEGL.so"},
                {2, "/opt/vmm/lib64/gles_mesa/libGLES_CM.so"},
                {3, "/opt/vmm/lib64/gles_mesa/libGLESv2.so"}};
    for (const auto& lib : libs) {
        // "mesa" is not in this list, yet its paths are built, so a path does not show that a
        // back-end is available.
        ASSERT_TRUE(list.getBackendLibPath("mesa", lib.kind, &path));
        EXPECT_EQ(path, lib.path);
    }
}

// A record the selection never produces still exports its libraries (the built-in list has an
// empty program directory).
TEST(CindraConfigTest, LibraryBackEndExport) {
    // Value-initialised because no init runs here: every field not set below has to be zero or
    // empty.
    CindraConfig config{};
    config.enabled = true;
    config.useHostVulkan = true;
    std::strcpy(config.backend, "mesa");
    // The deprecation warning is printed during the export, so the capture has to surround that
    // call.
    testing::internal::CaptureStderr();
    const Env env = exportAndCollect(config);
    const std::string err = testing::internal::GetCapturedStderr();
    // With an empty program directory the paths are relative, without a leading slash.
    // TAVORO_EGL_ON_EGL and SDL_RENDER_DRIVER are absent because this record must leave them
    // untouched.
    EXPECT_EQ(env, (Env{{"TAVORO_EMU_VK_ICD", ""},
                        {"TAVORO_EGL_LIB", "lib64/gles_mesa/libEGL.so"},
                        {"TAVORO_GLESv1_LIB", "lib64/gles_mesa/libGLES_CM.so"},
                        {"TAVORO_GLESv2_LIB", "lib64/gles_mesa/libGLESv2.so"},
                        {"TAVORO_GL_LIB", "mesa"},
                        {"TAVORO_GL_SOFTWARE_RENDERER", "1"}}));
    EXPECT_NE(err.find("WARNING: The Mesa software renderer is deprecated."), std::string::npos);
}

}  // namespace
