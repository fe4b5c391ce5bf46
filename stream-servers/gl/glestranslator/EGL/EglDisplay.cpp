/*
 * Turns the handles EGL callers hold into the configs, contexts, surfaces and images behind them,
 * and saves and loads the image table with a snapshot. The first initialize fills the config list
 * from the back-end through addConfigCallback, adds the reserved configs and sorts; config lookups
 * find nothing before that. Contexts, surfaces and images live in maps of shared pointers keyed by
 * 32-bit handle and guarded by m_lock. Removal, terminate and snapshot loading move objects out of
 * the maps under the lock and release them after it, because a destructor may call back into the
 * display.
 */
#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "base/Log.h"

#include "stream-servers/gl/glestranslator/GLcommon/RecordReader.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"

#include <algorithm>
#include <cstdio>

#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using tavoro::base::AutoWriteLock;

// Warns but still returns a handle: 0x100000005 is reported and becomes 5, which may then name an
// unrelated entry in a table.
uint32_t eglHandleFromPointer(uintptr_t value, const char* file, int line) {
    if (value > UINT32_MAX) {
        fprintf(stderr, "(%s:%d) CinDRA:WARNING: bad generic pointer %p\n", file, line,
                reinterpret_cast<void*>(value));
    }
    return static_cast<uint32_t>(value);
}

namespace {

// The colour layouts the default framebuffer of a pbuffer can be made with.
bool hasKnownColorLayout(const EglOS::ConfigInfo& c) {
    // Red, green, blue and alpha bits, compared exactly: 5,5,5,0 is refused although 5,5,5,1 is
    // listed.
    static const int kLayouts[][4] = {
        {8, 8, 8, 8}, {8, 8, 8, 0}, {5, 6, 5, 0}, {4, 4, 4, 4}, {5, 5, 5, 1},
    };
    for (const auto& l : kLayouts) {
        if (c.redSize == l[0] && c.greenSize == l[1] && c.blueSize == l[2] &&
            c.alphaSize == l[3]) {
            return true;
        }
    }
    return false;
}

// An unknown handle gives a null pointer. A found one is copied while the caller holds m_lock, so
// the object stays alive even if another thread removes the entry right afterwards.
template <class Map>
typename Map::mapped_type findEntry(const Map& map, uint32_t handle) {
    auto it = map.find(handle);
    return it == map.end() ? typename Map::mapped_type() : it->second;
}

}  // namespace

// Both managers receive the address of m_globalNameSpace, so the class must keep declaring it
// ahead of them: members are constructed in declaration order and destroyed in reverse.
EglDisplay::EglDisplay(EGLNativeDisplayType nativeDisplay, EglOS::Display* osDisplay)
    : m_dpy(nativeDisplay),
      m_idpy(osDisplay),
      m_gles1Manager(std::make_unique<ObjectNameManager>(&m_globalNameSpace)),
      m_gles2Manager(std::make_unique<ObjectNameManager>(&m_globalNameSpace)) {}

EglDisplay::~EglDisplay() {
    // These maps outlive the locked block, so contexts and surfaces are destroyed without m_lock
    // held and their destructors can still take it.
    std::unordered_map<uint32_t, ContextPtr> contexts;
    std::unordered_map<uint32_t, SurfacePtr> surfaces;
    {
        AutoWriteLock lock(m_lock);
        contexts.swap(m_contexts);
        surfaces.swap(m_surfaces);
    }
    contexts.clear();
    surfaces.clear();
    m_images.clear();
    m_globalSharedContext.reset();
    AutoWriteLock lock(m_lock);
    // The set holds the same pointers as m_configs without owning them, so it is emptied before
    // they are deleted.
    m_configSet.clear();
    for (EglConfig* c : m_configs) delete c;
    m_configs.clear();
    m_gles1Manager.reset();
    m_gles2Manager.reset();
    // The OS display goes last, after the shared context it created and the objects that may still
    // use it.
    delete m_idpy;
}

void EglDisplay::initialize(int renderableType) {
    AutoWriteLock lock(m_lock);
    m_initialized = true;
    // The list is built once per display. A later initialize, for instance after terminate, only
    // sets m_initialized again.
    if (!m_configInitialized) {
        m_idpy->queryConfigs(renderableType, addConfigCallback, this);
        for (size_t i = 0; i < m_configs.size(); ++i) {
            // Ids 1 and 2 are kept for the reserved configs, so the first host config kept gets 3,
            // the next 4. This runs before sorting, so ids follow the back-end's order and not the
            // final list order.
            m_configs[i]->setId(static_cast<EGLint>(i + 3));
        }
        addReservedConfigs();
        sortConfigs();
    }
    m_configInitialized = true;
}

bool EglDisplay::isInitialized() {
    AutoWriteLock lock(m_lock);
    return m_initialized;
}

// The config list is left alone, so EGLConfig values held by callers still resolve after the
// display is initialised again.
void EglDisplay::terminate() {
    std::unordered_map<uint32_t, ContextPtr> contexts;
    std::unordered_map<uint32_t, SurfacePtr> surfaces;
    {
        AutoWriteLock lock(m_lock);
        contexts.swap(m_contexts);
        surfaces.swap(m_surfaces);
        m_initialized = false;
    }
    // The objects' destructors may look the display up: they run after the lock.
}

void EglDisplay::addConfigCallback(void* userData, const EglOS::ConfigInfo* info) {
    EglDisplay* display = static_cast<EglDisplay*>(userData);
    // Deeper colour, shallower depth or stencil and more samples than a guest can use are
    // dropped, and so are colour layouts a pbuffer's default framebuffer cannot be made with.
    if (info->redSize > 8 || info->greenSize > 8 || info->blueSize > 8 || info->depthSize < 24 ||
        info->stencilSize < 8 || info->samplesPerPixel > 2 || !hasKnownColorLayout(*info)) {
        // No EglConfig is made to take over the native format of a refused config, so it is freed
        // here.
        delete info->frmt;
        return;
    }
    EglConfig* config = new EglConfig(*info);
    // The set compares by value through the pointer, so a second host config equal to a listed one
    // is dropped and uses up no id.
    if (!display->m_configSet.insert(config).second) {
        delete config;
        return;
    }
    display->m_configs.push_back(config);
}

void EglDisplay::sortConfigs() {
    std::sort(m_configs.begin(), m_configs.end(),
              [](const EglConfig* a, const EglConfig* b) { return *a < *b; });
}

void EglDisplay::addReservedConfigs() {
    struct Row {
        EGLint red, green, blue, alpha;
    };
    // The row index decides the id: 8,8,8,0 becomes id 1 and 8,8,8,8 becomes id 2, the one
    // getDefaultConfig looks up. Swapping the rows would change the default config.
    const Row reserved[] = {{8, 8, 8, 0}, {8, 8, 8, 8}};
    const Row fallbacks[] = {{8, 8, 8, 8}, {8, 8, 8, 0}};
    for (EGLint i = 0; i < 2; ++i) {
        const Row& r = reserved[i];
        EglConfig* found = addSimpleConfig(r.red, r.green, r.blue, r.alpha, -1);
        if (!found) {
            for (const Row& f : fallbacks) {
                if (EglConfig* chosen = addSimpleConfig(f.red, f.green, f.blue, f.alpha, -1)) {
                    // A separate object is needed because setId below would otherwise renumber the
                    // config it is copied from, which may already hold the other reserved id. It
                    // goes straight into the list, since its equal may already be in m_configSet.
                    found = new EglConfig(*chosen);
                    m_configs.push_back(found);
                    break;
                }
            }
        }
        if (found) found->setId(i + 1);
    }
}

EglConfig* EglDisplay::addSimpleConfig(EGLint red, EGLint green, EGLint blue, EGLint alpha,
                                       EGLint samples) {
    // doChooseConfigs is asked for one result and stops at the first match in list order, so the
    // list order decides which config is chosen. Sorting again also places a config appended by
    // the previous call.
    sortConfigs();
    // The pattern constrains the four colour sizes and a depth of 16. The callers pass -1 for
    // samples, which is the value of EGL_DONT_CARE, like the remaining attributes.
    EglOS::ConfigInfo info;
    info.redSize = red;
    info.greenSize = green;
    info.blueSize = blue;
    info.alphaSize = alpha;
    info.samplesPerPixel = samples;
    info.depthSize = 16;
    info.caveat = EGL_DONT_CARE;
    info.frameBufferLevel = EGL_DONT_CARE;
    info.maxPbufferWidth = EGL_DONT_CARE;
    info.maxPbufferHeight = EGL_DONT_CARE;
    info.maxPbufferSize = EGL_DONT_CARE;
    info.nativeRenderable = EGL_DONT_CARE;
    info.renderableType = EGL_DONT_CARE;
    info.nativeVisualId = EGL_DONT_CARE;
    info.nativeVisualType = EGL_DONT_CARE;
    info.stencilSize = EGL_DONT_CARE;
    info.surfaceType = EGL_DONT_CARE;
    info.transparentType = EGL_DONT_CARE;
    info.transparentRedValue = EGL_DONT_CARE;
    info.transparentGreenValue = EGL_DONT_CARE;
    info.transparentBlueValue = EGL_DONT_CARE;
    info.recordable = EGL_DONT_CARE;
    const EglConfig pattern(info);

    EglConfig* chosen = nullptr;
    if (doChooseConfigs(pattern, &chosen, 1) < 1 || !chosen) return nullptr;
    // A match with a 16-bit colour buffer is handed back as it is, with no copy made at the
    // requested sizes.
    if (chosen->getConfAttrib(EGL_BUFFER_SIZE) == 16) return chosen;

    EglConfig* copy = new EglConfig(*chosen, red, green, blue, alpha);
    // If an equal config is already listed, the copy is dropped and the match itself is returned,
    // so the caller's setId changes that listed config.
    if (!m_configSet.insert(copy).second) {
        delete copy;
        return chosen;
    }
    m_configs.push_back(copy);
    return copy;
}

EglConfig* EglDisplay::getConfig(EGLConfig conf) {
    AutoWriteLock lock(m_lock);
    for (EglConfig* c : m_configs) {
        // The handle is compared as an address and not dereferenced, so a stale or foreign value
        // simply yields null.
        if (static_cast<EGLConfig>(c) == conf) return c;
    }
    return nullptr;
}

EglConfig* EglDisplay::getConfigById(EGLint id) {
    AutoWriteLock lock(m_lock);
    for (EglConfig* c : m_configs) {
        if (c->id() == id) return c;
    }
    return nullptr;
}

// Id 2 is given out by addReservedConfigs, so this is null until initialize has run.
EglConfig* EglDisplay::getDefaultConfig() { return getConfigById(2); }

int EglDisplay::getConfigs(EGLConfig* configs, int configSize) {
    AutoWriteLock lock(m_lock);
    // With 4 configs, a size of 10 copies 4 and a size of -1 copies none.
    const int n = std::min(std::max(configSize, 0), static_cast<int>(m_configs.size()));
    for (int i = 0; i < n; ++i) configs[i] = m_configs[i];
    return n;
}

int EglDisplay::chooseConfigs(const EglConfig& pattern, EGLConfig* configs, int configSize) {
    AutoWriteLock lock(m_lock);
    // An EGLConfig handed out is the address of the EglConfig itself, which is what getConfig
    // later compares against.
    return doChooseConfigs(pattern, reinterpret_cast<EglConfig**>(configs), configSize);
}

// Needs m_lock held by the caller. With three matches and room for two it returns 2, and the third
// is not considered even if it would rank better; with null configs it returns 3.
int EglDisplay::doChooseConfigs(const EglConfig& pattern, EglConfig** configs, int configSize) {
    int count = 0;
    std::vector<EglConfig*> collected;
    for (EglConfig* c : m_configs) {
        if (configs && static_cast<int>(collected.size()) >= configSize) break;
        if (!c->matches(pattern)) continue;
        ++count;
        if (configs) collected.push_back(c);
    }
    std::sort(collected.begin(), collected.end(), [&](const EglConfig* a, const EglConfig* b) {
        return EglConfig::chooseLess(pattern, *a, *b);
    });
    for (size_t i = 0; i < collected.size(); ++i) configs[i] = collected[i];
    return count;
}

ContextPtr EglDisplay::getContext(uintptr_t handle) {
    const uint32_t h = EGL_HANDLE_OF(handle);
    AutoWriteLock lock(m_lock);
    return findEntry(m_contexts, h);
}

SurfacePtr EglDisplay::getSurface(uintptr_t handle) {
    const uint32_t h = EGL_HANDLE_OF(handle);
    AutoWriteLock lock(m_lock);
    return findEntry(m_surfaces, h);
}

ImagePtr EglDisplay::getImage(uintptr_t handle, void (*restoreTexture)(SaveableTexture*)) {
    const uint32_t h = EGL_HANDLE_OF(handle);
    AutoWriteLock lock(m_lock);
    ImagePtr image = findEntry(m_images, h);
    // Restoring under m_lock keeps two threads that ask for the same loaded image from both
    // restoring it.
    if (image) restoreLoadedImage(image.get(), restoreTexture);
    return image;
}

void EglDisplay::restoreLoadedImage(EglImage* image, void (*restoreTexture)(SaveableTexture*)) {
    if (!image->needRestore) return;
    // The image takes its texture object, size and formats from the restored texture.
    if (image->saveableTexture && restoreTexture) {
        restoreTexture(image->saveableTexture.get());
        image->saveableTexture->fillEglImage(image);
    }
    // Cleared even when there was no texture or no callback, so the restore is attempted once and
    // not on each lookup.
    image->needRestore = false;
}

unsigned int EglDisplay::addImageKHR(ImagePtr image) {
    AutoWriteLock lock(m_lock);
    // The counter may wrap: after 0xFFFFFFFF the increment gives 0, which is skipped, and 1 is
    // tried next. The in-use test also steps over handles brought back by a snapshot, which do not
    // move the counter.
    do {
        ++m_nextImageHandle;
    } while (m_nextImageHandle == 0 || m_images.count(m_nextImageHandle));
    image->handle = m_nextImageHandle;
    m_images.emplace(m_nextImageHandle, std::move(image));
    return m_nextImageHandle;
}

bool EglDisplay::removeContext(uintptr_t handle) {
    return removeEntry(m_contexts, EGL_HANDLE_OF(handle));
}

bool EglDisplay::removeSurface(uintptr_t handle) {
    return removeEntry(m_surfaces, EGL_HANDLE_OF(handle));
}

bool EglDisplay::destroyImageKHR(uintptr_t handle) {
    return removeEntry(m_images, EGL_HANDLE_OF(handle));
}

// Uses the native format of the first config in the sorted list. While there are no configs it
// returns null, and a later call tries again.
EglOS::Context* EglDisplay::getGlobalSharedContext() {
    AutoWriteLock lock(m_lock);
    if (!m_globalSharedContext && !m_configs.empty()) {
        m_globalSharedContext = m_idpy->createContext(isCoreProfile() ? 1 : 0,
                                                      m_configs.front()->nativeFormat(), nullptr,
                                                      GLES_3_0);
    }
    return m_globalSharedContext.get();
}

ObjectNameManager* EglDisplay::getManager(GLESVersion version) const {
    switch (version) {
        case GLES_1_0: return m_gles1Manager.get();
        case GLES_2_0:
        case GLES_3_0:
        case GLES_3_1: return m_gles2Manager.get();
        default: return nullptr;
    }
}

void EglDisplay::onSaveAllImages(tavoro::base::Stream* stream,
                                 const tavoro::snapshot::ITextureSaverPtr& saver,
                                 void (*saveTexture)(SaveableTexture*, tavoro::base::Stream*),
                                 void (*restoreTexture)(SaveableTexture*)) {
    m_globalNameSpace.finishBackgroundLoader();
    AutoWriteLock lock(m_lock);
    std::vector<std::pair<uint32_t, uint32_t>> saved;
    for (auto& [handle, image] : m_images) {
        restoreLoadedImage(image.get(), restoreTexture);
        // Textures have to be registered before onSave below writes them. A refused image is left
        // out of the saved list too, so the count written matches the pairs that follow.
        if (!m_globalNameSpace.preSaveAddEglImage(image.get())) continue;
        saved.emplace_back(handle, image->globalTexObj->getGlobalName());
    }
    m_globalNameSpace.onSave(stream, saver, saveTexture);
    // Two saved images take 20 bytes here: a 4-byte count, then 8 bytes for each handle and name.
    stream->writeBe32(static_cast<uint32_t>(saved.size()));
    for (const auto& [handle, name] : saved) {
        stream->writeBe32(handle);
        stream->writeBe32(name);
    }
}

bool EglDisplay::onLoadAllImages(
    tavoro::base::Stream* stream, const tavoro::snapshot::ITextureLoaderWPtr& loader,
    SaveableTexture* (*createTexture)(GlobalNameSpace*, std::function<void(SaveableTexture*)>),
    const EGLiface* eglIface, const GLESiface* glesIface) {
    // Declared ahead of the lock and so destroyed after it: the old images are released with
    // m_lock free.
    std::unordered_map<uint32_t, ImagePtr> forgotten;
    // The images open the display's part of a snapshot; its contexts follow.
    m_gles1Manager->beginSnapshotLoad();
    m_gles2Manager->beginSnapshotLoad();
    m_globalNameSpace.finishBackgroundLoader();
    AutoWriteLock lock(m_lock);
    if (!m_images.empty()) {
        fprintf(stderr, "Warning: unreleased EGL image handles\n");
        forgotten.swap(m_images);
    }
    m_globalNameSpace.setIfaces(eglIface, glesIface);
    if (!m_globalNameSpace.onLoad(stream, loader, createTexture)) return false;
    RecordReader in(stream, "EGL image table");
    const uint32_t count = in.count(kMaxLoadedImages, "image");
    // The table takes the images only once the whole list has been read.
    std::unordered_map<uint32_t, ImagePtr> loaded;
    for (uint32_t i = 0; i < count && in.ok(); ++i) {
        const uint32_t handle = in.be32();
        const uint32_t name = in.be32();
        if (!in.ok()) break;
        if (handle == 0) {  // never a handle of ours: the image could not be named
            ERR("EGL image table: image %u has handle 0; it is not loaded", i);
            continue;
        }
        auto image = std::make_shared<EglImage>();
        image->handle = handle;
        // Just the texture reference is attached now; restoreLoadedImage fills in the rest on the
        // first getImage or the next save.
        image->saveableTexture = m_globalNameSpace.getSaveableTexture(name);
        image->needRestore = true;
        // If a handle occurs twice in the stream, emplace keeps the first image and drops the
        // later one.
        loaded.emplace(handle, std::move(image));
    }
    // On a failed read the images gathered so far are discarded and the table stays empty, as the
    // old ones were already moved out.
    if (!in.ok()) return false;
    m_images.swap(loaded);
    return true;
}

void EglDisplay::postLoadAllImages() { m_globalNameSpace.postLoad(); }
