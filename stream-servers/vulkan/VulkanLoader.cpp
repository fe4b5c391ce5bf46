/*
 * Opens the Vulkan loader library once per process and fills one shared table from it.
 * `vkDispatch` runs `initialize`, which may first rewrite environment variables to select the
 * software driver and then hands two callbacks to `loadLoaderDispatch`. Those callbacks come back
 * to the same singleton: one opens the library set, the other searches it. The variables have to
 * be written before the library is opened.
 */
#include "stream-servers/vulkan/VulkanLoader.h"

#include <cstdio>

#include "base/PathUtils.h"
#include "base/System.h"
#include "stream-servers/vulkan/VulkanDispatchLoad.h"

namespace cindra {
namespace {

constexpr char kIcdVariable[] = "TAVORO_EMU_VK_ICD";
constexpr char kLoaderPathVariable[] = "TAVORO_EMU_VK_LOADER_PATH";
constexpr char kSoftwareDriver[] = "corvane";
constexpr char kTestLoaderDirectory[] = "testlib64";
// The Khronos loader splits its manifest list at the host's path-list separator.
constexpr char kManifestListSeparator[] = ":";

std::string manifestPath(const std::string& directory) {
    return tavoro::base::joinPaths({directory, "lib64", "vulkan", "vk_corvane_icd.json"});
}

}  // namespace

bool VulkanLibrarySet::addLibrary(const std::string& path) {
    if (mLibraries.size() >= mCapacity) {
        fprintf(stderr, "cannot add library %s: full\n", path.c_str());
        return false;
    }
    tavoro::base::SharedLibrary* library = tavoro::base::SharedLibrary::open(path.c_str());
    if (!library) {
        // The set is unchanged, so its place stays free for the second directory that
        // `loadLibraries` tries.
        fprintf(stderr, "cannot add library %s: failed\n", path.c_str());
        return false;
    }
    mLibraries.push_back(library);
    fprintf(stderr, "added library %s\n", path.c_str());
    return true;
}

void* VulkanLibrarySet::findSymbol(const char* name) const {
    for (const tavoro::base::SharedLibrary* library : mLibraries) {
        if (void* symbol = library->findSymbol(name)) return symbol;
    }
    return nullptr;
}

VulkanDispatchImpl& VulkanDispatchImpl::get() {
    static VulkanDispatchImpl* const instance = new VulkanDispatchImpl();  // never destroyed
    return *instance;
}

void VulkanDispatchImpl::initialize(bool forTesting) {
    // Held across the whole fill, which calls back into `loadLibraries` on this thread; that
    // method must not take `mLock`, or it would deadlock.
    std::lock_guard<std::mutex> guard(mLock);
    if (mInitialized) return;
    mForTesting = forTesting;
    const std::string icd = tavoro::base::getEnvironmentVariable(kIcdVariable);
    // Test mode accepts any non-empty value; otherwise the value must be "corvane". With "mock" in
    // test mode the variable becomes "corvane", and the test loader is still chosen through
    // `mForTesting` when no override path is set.
    if (!icd.empty() && (forTesting || icd == kSoftwareDriver)) {
        const std::string list = manifestPath(tavoro::base::executableDirectory()) +
                                 kManifestListSeparator +
                                 manifestPath(tavoro::base::executableDirectoryCopy());
        tavoro::base::setEnvironmentVariable("VK_ICD_FILENAMES", list);
        tavoro::base::setEnvironmentVariable(kIcdVariable, kSoftwareDriver);
    }
    zandle_vk::loadLoaderDispatch(vulkanDispatchDlopen, vulkanDispatchDlsym, &mDispatch);
    // Set even when no library could be opened: the first call's outcome and its `forTesting` stay
    // for the whole process.
    mInitialized = true;
}

VulkanLibrarySet* VulkanDispatchImpl::loadLibraries() {
    const std::string icd = tavoro::base::getEnvironmentVariable(kIcdVariable);
    if (mLibraries.size() > 0) return &mLibraries;
    if (!icd.empty()) {
        if (!mLibraries.addLibrary(
                getVulkanLoaderPath(tavoro::base::executableDirectory(), mForTesting))) {
            mLibraries.addLibrary(
                getVulkanLoaderPath(tavoro::base::executableDirectoryCopy(), mForTesting));
        }
    } else {
        // Without the driver variable the loader name is used directly, and neither the override
        // path nor test mode is looked at.
        mLibraries.addLibrary(kVulkanLoaderName);
    }
    return &mLibraries;
}

std::string getVulkanLoaderPath(const std::string& directory, bool forTesting) {
    const std::string path = tavoro::base::getEnvironmentVariable(kLoaderPathVariable);
    if (!path.empty()) return path;
    if (forTesting || tavoro::base::getEnvironmentVariable(kIcdVariable) == "mock") {
        return tavoro::base::joinPaths({directory, kTestLoaderDirectory, kVulkanLoaderName});
    }
    return kVulkanLoaderName;
}

void* vulkanDispatchDlopen() {
    // An empty set still is a handle: the symbol lookups then find nothing.
    return VulkanDispatchImpl::get().loadLibraries();
}

void* vulkanDispatchDlsym(void* libraries, const char* name) {
    return static_cast<VulkanLibrarySet*>(libraries)->findSymbol(name);
}

zandle_vk::VulkanDispatch* vkDispatch(bool forTesting) {
    VulkanDispatchImpl& impl = VulkanDispatchImpl::get();
    impl.initialize(forTesting);
    return impl.dispatch();
}

}  // namespace cindra
