#pragma once

// The translator's EGL display: the OS display of the back-end, the configs offered to callers,
// the tables that turn 32-bit context, surface and image handles into objects, the global name
// space shared by every context of the display and one share-group registry per GLES version.

#include <EGL/egl.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Lock.h"
#include "stream-servers/gl/glestranslator/EGL/EglConfig.h"
#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESVersion.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureSnapshotIo.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

class EglContext;
class EglSurface;
class ObjectNameManager;
class SaveableTexture;

using ContextPtr = std::shared_ptr<EglContext>;
using SurfacePtr = std::shared_ptr<EglSurface>;
using ImagePtr = std::shared_ptr<EglImage>;

// The low 32 bits of a handle carried in a pointer-sized value. A value wider than that is
// reported (with the caller's file and line) and truncated.
uint32_t eglHandleFromPointer(uintptr_t value, const char* file, int line);
#define EGL_HANDLE_OF(value) \
    eglHandleFromPointer(reinterpret_cast<uintptr_t>(value), __FILE__, __LINE__)

class EglDisplay {
public:
    // Takes ownership of the OS display.
    EglDisplay(EGLNativeDisplayType nativeDisplay, EglOS::Display* osDisplay);
    ~EglDisplay();
    EglDisplay(const EglDisplay&) = delete;
    EglDisplay& operator=(const EglDisplay&) = delete;

    EGLNativeDisplayType getNativeDisplay() const { return m_dpy; }
    EglOS::Display* nativeType() const { return m_idpy; }

    // Marks the display initialised; builds the config list from the host configs the first
    // time, asking the back-end for configs of the renderable-type mask.
    void initialize(int renderableType);
    bool isInitialized();
    // Drops the context and surface tables. Configs, images and the name space stay.
    void terminate();

    EglConfig* getConfig(EGLConfig conf);
    EglConfig* getConfigById(EGLint id);
    EglConfig* getDefaultConfig();
    int nConfigs() const { return static_cast<int>(m_configs.size()); }
    int getConfigs(EGLConfig* configs, int configSize);
    // The configs that match the pattern, best first. Counts every match when `configs` is
    // null; otherwise collects the first `configSize` matches in list order, then sorts them.
    int chooseConfigs(const EglConfig& pattern, EGLConfig* configs, int configSize);

    ContextPtr getContext(uintptr_t handle);
    SurfacePtr getSurface(uintptr_t handle);
    // Restores an image that still waits for its texture after a snapshot load.
    ImagePtr getImage(uintptr_t handle, void (*restoreTexture)(SaveableTexture*));

    // Inserts the object under its own handle unless the handle is taken; returns the handle.
    template <class C = EglContext>
    unsigned int addContext(std::shared_ptr<C> context) {
        return addEntry(m_contexts, std::move(context));
    }
    template <class S = EglSurface>
    unsigned int addSurface(std::shared_ptr<S> surface) {
        return addEntry(m_surfaces, std::move(surface));
    }
    // Gives the image a new handle: the next one after the last handed out that is neither 0
    // nor in use.
    unsigned int addImageKHR(ImagePtr image);
    void setLastImageHandleForTesting(uint32_t handle) { m_nextImageHandle = handle; }

    // Each erases the entry and returns whether there was one. The object is released after
    // the display lock, so its destructor may use the display.
    bool removeContext(uintptr_t handle);
    bool removeSurface(uintptr_t handle);
    bool destroyImageKHR(uintptr_t handle);

    // Snapshots of the image table, under the display lock. Saving restores images still
    // waiting for their texture, records every texture image's texture with the global name
    // space, writes the saved textures and then (handle, host texture name) per image; an
    // image without a texture object is skipped with a log line. Loading forgets any images
    // left (with a warning) and reads the table back, each image waiting for its texture.
    void onSaveAllImages(tavoro::base::Stream* stream,
                         const tavoro::snapshot::ITextureSaverPtr& saver,
                         void (*saveTexture)(SaveableTexture*, tavoro::base::Stream*),
                         void (*restoreTexture)(SaveableTexture*));
    bool onLoadAllImages(tavoro::base::Stream* stream,
                         const tavoro::snapshot::ITextureLoaderWPtr& loader,
                         SaveableTexture* (*createTexture)(GlobalNameSpace*,
                                                           std::function<void(SaveableTexture*)>),
                         const EGLiface* eglIface, const GLESiface* glesIface);
    void postLoadAllImages();
    static constexpr uint32_t kMaxLoadedImages = 1u << 20;

    // The OS context every context of the display shares objects with, made on first demand.
    EglOS::Context* getGlobalSharedContext();

    GlobalNameSpace* getGlobalNameSpace() { return &m_globalNameSpace; }
    // The share-group registry for contexts of that version (GLES 2.0 to 3.1 share one).
    ObjectNameManager* getManager(GLESVersion version) const;

private:
    // A loaded image's first use or save restores its texture and takes its object; under m_lock.
    static void restoreLoadedImage(EglImage* image, void (*restoreTexture)(SaveableTexture*));
    // An object refused because its handle is taken is released after the lock.
    template <class Map, class Ptr>
    unsigned int addEntry(Map& map, Ptr object) {
        const unsigned int handle = object->getHndl();
        tavoro::base::AutoWriteLock lock(m_lock);
        map.emplace(handle, std::move(object));
        return handle;
    }
    // The entry is taken out under the lock and released after it.
    template <class Map>
    bool removeEntry(Map& map, uint32_t handle) {
        typename Map::mapped_type taken;
        {
            tavoro::base::AutoWriteLock lock(m_lock);
            auto it = map.find(handle);
            if (it == map.end()) return false;
            taken = std::move(it->second);
            map.erase(it);
        }
        return true;
    }

    static void addConfigCallback(void* userData, const EglOS::ConfigInfo* info);
    void addReservedConfigs();
    EglConfig* addSimpleConfig(EGLint red, EGLint green, EGLint blue, EGLint alpha,
                               EGLint samples);
    int doChooseConfigs(const EglConfig& pattern, EglConfig** configs, int configSize);
    void sortConfigs();

    EGLNativeDisplayType m_dpy;
    EglOS::Display* m_idpy;
    bool m_initialized = false;
    bool m_configInitialized = false;
    std::vector<EglConfig*> m_configs;
    std::unordered_map<uint32_t, ContextPtr> m_contexts;
    std::unordered_map<uint32_t, SurfacePtr> m_surfaces;
    GlobalNameSpace m_globalNameSpace;
    std::unique_ptr<ObjectNameManager> m_gles1Manager;
    std::unique_ptr<ObjectNameManager> m_gles2Manager;
    tavoro::base::ReadWriteLock m_lock;
    std::unordered_map<uint32_t, ImagePtr> m_images;
    uint32_t m_nextImageHandle = 0;
    std::shared_ptr<EglOS::Context> m_globalSharedContext;
    // The configs of the list, by value: a host config equal to one of them is dropped.
    struct ConfigPtrHash {
        size_t operator()(const EglConfig* c) const { return c->hash(); }
    };
    struct ConfigPtrEqual {
        bool operator()(const EglConfig* a, const EglConfig* b) const { return *a == *b; }
    };
    std::unordered_set<const EglConfig*, ConfigPtrHash, ConfigPtrEqual> m_configSet;
};
