#pragma once

// The process-wide Vulkan loader: which loader library is opened, and the loader-level function
// table filled from it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/SharedLibrary.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace cindra {

// The host's own loader, found by the system's library search.
inline constexpr char kVulkanLoaderName[] = "libvulkan.so.1";

// The loaded loader libraries; at most `capacity` of them. The set never closes a library.
class VulkanLibrarySet {
public:
    explicit VulkanLibrarySet(uint64_t capacity = 1) : mCapacity(capacity) {}

    // Opens `path` and appends it; writes one line to the standard error stream either way.
    bool addLibrary(const std::string& path);
    // The first library's answer for `name`, or null.
    void* findSymbol(const char* name) const;
    size_t size() const { return mLibraries.size(); }

private:
    uint64_t mCapacity;
    std::vector<tavoro::base::SharedLibrary*> mLibraries;
};

class VulkanDispatchImpl {
public:
    static VulkanDispatchImpl& get();

    // The one-time set-up: points the loader at the software driver when asked, opens the
    // loader library and fills the loader-level table. Later calls return at once.
    void initialize(bool forTesting);
    // Opens the loader library into the set when the set is empty; never null.
    VulkanLibrarySet* loadLibraries();

    zandle_vk::VulkanDispatch* dispatch() { return &mDispatch; }
    bool forTesting() const { return mForTesting; }

private:
    VulkanDispatchImpl() = default;

    std::mutex mLock;
    bool mForTesting = false;
    bool mInitialized = false;
    zandle_vk::VulkanDispatch mDispatch{};
    VulkanLibrarySet mLibraries{1};
};

// The library to open: TAVORO_EMU_VK_LOADER_PATH when set, the test loader under `directory`
// in test mode or when TAVORO_EMU_VK_ICD is "mock", else the host's loader.
std::string getVulkanLoaderPath(const std::string& directory, bool forTesting);

// The open and symbol callbacks of the loader-level fill; the handle is the library set.
void* vulkanDispatchDlopen();
void* vulkanDispatchDlsym(void* libraries, const char* name);

// The process-wide loader-level table, set up on the first call; never null. Every member is
// null when no loader could be opened (VulkanDispatch::hasLoaderEntryPoints tells).
zandle_vk::VulkanDispatch* vkDispatch(bool forTesting = false);

}  // namespace cindra
