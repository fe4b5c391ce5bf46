// Blob resources of the virtio-gpu renderer object: creation over registered host memory,
// registered descriptors and memory of their own, export, mapping, map caching and Vulkan
// information, with the feature that switches external blobs on and off.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "host-common/HostmemIdRegistry.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace cindra {
namespace {

using tavoro::featurecontrol::ExternalBlob;
using tavoro::featurecontrol::setFeatureBit;

constexpr uint32_t kMappable = STREAM_BLOB_FLAG_USE_MAPPABLE;
constexpr uint32_t kShareable = STREAM_BLOB_FLAG_USE_SHAREABLE;
constexpr uint32_t kCrossDevice = STREAM_BLOB_FLAG_USE_CROSS_DEVICE;

bool fdIsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

std::string shmPath(uint32_t resId) {
    return "/dev/shm/SHM_shared-memory-" + std::to_string(getpid()) + "-" + std::to_string(resId);
}

class VirtioGpuBlobTest : public testing::Test {
protected:
    void TearDown() override { setFeatureBit(ExternalBlob, false); }

    static VirtioGpuBlobCreateArgs blobArgs(uint64_t blobId, uint64_t size, uint32_t flags = 0,
                                            uint32_t mem = 1) {
        return VirtioGpuBlobCreateArgs{mem, flags, blobId, size};
    }

    // A descriptor of `bytes` bytes of memory, registered with Vulkan information.
    static uint64_t registerDescriptor(int* fdOut, uint32_t caching = 2, size_t bytes = 4096) {
        const int fd = memfd_create("blob-test", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        if (fdOut) *fdOut = fd;
        HostmemIdRegistry::VulkanInfo vk;
        vk.memoryIndex = 5;
        memset(vk.deviceUUID, 0xd1, sizeof(vk.deviceUUID));
        memset(vk.driverUUID, 0xd2, sizeof(vk.driverUUID));
        return HostmemIdRegistry::get().addDescriptorInfo(HostmemIdRegistry::Descriptor::own(fd),
                                                          HostmemIdRegistry::kHandleTypeOpaqueFd,
                                                          caching, vk);
    }

    std::optional<std::pair<void*, uint64_t>> map(uint32_t resId) {
        void* hva = reinterpret_cast<void*>(1);
        uint64_t size = 1;
        if (renderer.resourceMap(resId, &hva, &size) != 0) {
            EXPECT_EQ(hva, nullptr);
            EXPECT_EQ(size, 0u);
            return std::nullopt;
        }
        return std::make_pair(hva, size);
    }

    PipeVirglRenderer renderer;
};

// What each way of making a blob gives: (external blobs, blob id kind, blob flags) -> creation,
// mapping, map caching, export twice and Vulkan information.
TEST_F(VirtioGpuBlobTest, CreationMatrix) {
    enum class Id { Own, Range, Descriptor, Unregistered };
    struct Row {
        const char* name;
        bool external;
        Id id;
        uint32_t flags;
        int create;
        int map;  // 0 with the expected address and size
        uint32_t caching;
        int firstExport, secondExport;
        uint32_t handleType;
        int vulkanInfo;
    };
    const Row rows[] = {
        {"own memory", false, Id::Own, kMappable, 0, 0, 1, -EINVAL, -EINVAL, 0, -EINVAL},
        {"registered range", false, Id::Range, kMappable, 0, 0, 3, -EINVAL, -EINVAL, 0,
         -EINVAL},
        {"unregistered range", false, Id::Unregistered, kMappable, -EINVAL, -1, 0, -EINVAL,
         -EINVAL, 0, -EINVAL},
        {"external own memory", true, Id::Own, kMappable, 0, -EINVAL, 1, 0, -EINVAL,
         STREAM_MEM_HANDLE_TYPE_SHM, -EINVAL},
        {"descriptor, mappable", true, Id::Descriptor, kMappable, 0, -EINVAL, 2, 0, -EINVAL,
         HostmemIdRegistry::kHandleTypeOpaqueFd, 0},
        {"descriptor, shareable", true, Id::Descriptor, kMappable | kShareable, 0, -EINVAL, 2,
         -EINVAL, -EINVAL, 0, 0},
        {"descriptor, cross-device", true, Id::Descriptor, kCrossDevice, 0, -EINVAL, 2,
         -EINVAL, -EINVAL, 0, 0},
        {"unregistered descriptor", true, Id::Unregistered, kMappable, -EINVAL, -EINVAL, 0,
         -EINVAL, -EINVAL, 0, -EINVAL},
    };
    std::vector<uint8_t> range(8192);
    uint32_t resId = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++resId;
        setFeatureBit(ExternalBlob, row.external);
        uint64_t blobId = 0;
        int fd = -1;
        switch (row.id) {
            case Id::Own: break;
            case Id::Range:
                blobId = HostmemIdRegistry::get().add({range.data(), range.size(), 0, 0, 3});
                break;
            case Id::Descriptor: blobId = registerDescriptor(&fd); break;
            case Id::Unregistered: blobId = 0xdead0000ull + resId; break;
        }
        ASSERT_EQ(renderer.createBlob(1, resId, blobArgs(blobId, 10000, row.flags)), row.create);

        void* hva = reinterpret_cast<void*>(1);
        uint64_t size = 1;
        ASSERT_EQ(renderer.resourceMap(resId, &hva, &size), row.map);
        if (row.map == 0 && row.id == Id::Range) {
            EXPECT_EQ(hva, range.data());
            EXPECT_EQ(size, range.size());
        } else if (row.map == 0) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(hva) % 4096, 0u);
            EXPECT_EQ(size, 10000u);
        }

        uint32_t caching = 99;
        EXPECT_EQ(renderer.resourceMapInfo(resId, &caching), row.create == 0 ? 0 : -1);
        if (row.create == 0) {
            EXPECT_EQ(caching, row.caching);
        }

        VirtioGpuExportHandle handle{-7, 99};
        EXPECT_EQ(renderer.exportBlob(resId, &handle), row.firstExport);
        if (row.firstExport == 0) {
            EXPECT_GE(handle.os_handle, 0);
            EXPECT_EQ(handle.handle_type, row.handleType);
            if (fd >= 0) {
                EXPECT_EQ(handle.os_handle, fd);  // moved, not duplicated
            }
            close(static_cast<int>(handle.os_handle));
        }
        // A handle that has gone never comes back as success, nor as descriptor 0.
        VirtioGpuExportHandle again{-7, 99};
        EXPECT_EQ(renderer.exportBlob(resId, &again), row.secondExport);
        EXPECT_EQ(again.os_handle, -7);

        VirtioGpuVulkanInfo vk{};
        EXPECT_EQ(renderer.vulkanInfo(resId, &vk), row.vulkanInfo);
        if (row.vulkanInfo == 0) {
            EXPECT_EQ(vk.memory_index, 5u);
            EXPECT_EQ(vk.device_uuid[15], 0xd1);
            EXPECT_EQ(vk.driver_uuid[0], 0xd2);
        }
    }
}

TEST_F(VirtioGpuBlobTest, OwnMemoryIsAlignedZeroedAndStaysMappedAfterUnmap) {
    ASSERT_EQ(renderer.createBlob(0, 3, blobArgs(0, 10000)), 0);
    auto mapped = map(3);
    ASSERT_TRUE(mapped);
    auto* bytes = static_cast<uint8_t*>(mapped->first);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 10000), std::vector<uint8_t>(10000, 0));
    memset(bytes, 0x5a, 10000);
    EXPECT_EQ(renderer.resourceUnmap(3), 0);
    EXPECT_EQ(map(3), mapped);
    EXPECT_EQ(bytes[9999], 0x5a);

    EXPECT_EQ(renderer.resourceUnmap(4), -1);
    EXPECT_EQ(map(4), std::nullopt);
    uint32_t caching = 0;
    EXPECT_EQ(renderer.resourceMapInfo(4, &caching), -1);
    // A blob's own memory is never exported without external blobs.
    VirtioGpuExportHandle handle{-7, 0};
    EXPECT_EQ(renderer.exportBlob(3, &handle), -EINVAL);
    EXPECT_EQ(renderer.exportBlob(4, &handle), -EINVAL);
}

// Region names are global to the host and predictable: a region already under a blob's name
// (left by a crashed process of the same id, or made by somebody else) is never the blob's.
TEST_F(VirtioGpuBlobTest, ARegionLeftUnderTheNameIsNotTheBlob) {
    setFeatureBit(ExternalBlob, true);
    const std::string object = shmPath(9).substr(std::string("/dev/shm").size());
    const int stale = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(stale, 0) << strerror(errno);
    ASSERT_EQ(ftruncate(stale, 4096), 0);
    auto* old = static_cast<uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, stale, 0));
    ASSERT_NE(old, MAP_FAILED);
    memset(old, 0xab, 4096);

    ASSERT_EQ(renderer.createBlob(0, 9, blobArgs(0, 4096, kMappable)), 0);
    setFeatureBit(ExternalBlob, false);  // the host's own view
    auto mapped = map(9);
    ASSERT_TRUE(mapped);
    auto* bytes = static_cast<uint8_t*>(mapped->first);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4096), std::vector<uint8_t>(4096, 0));
    bytes[0] = 0x11;
    EXPECT_EQ(old[0], 0xab);
    renderer.unrefResource(9);
    munmap(old, 4096);
    close(stale);
    shm_unlink(object.c_str());
}

// Guest-chosen ids and sizes: an id in use keeps its blob, empty and oversized blobs are refused
// without an entry, and a descriptor serves one blob only.
TEST_F(VirtioGpuBlobTest, RefusedCreationsLeaveNoEntry) {
    ASSERT_EQ(renderer.createBlob(0, 5, blobArgs(0, 4096)), 0);
    const auto first = map(5);
    EXPECT_EQ(renderer.createBlob(0, 5, blobArgs(0, 8192)), -EINVAL);
    EXPECT_EQ(map(5), first);

    struct Case {
        bool external;
        uint64_t size;
    };
    for (Case c : {Case{false, 0}, Case{true, 0}, Case{false, UINT64_MAX},
                   Case{false, UINT64_MAX - 4094}, Case{false, 1ull << 62},
                   Case{true, UINT64_MAX}, Case{true, 1ull << 62}}) {
        SCOPED_TRACE(testing::Message() << "external " << c.external << " size " << c.size);
        setFeatureBit(ExternalBlob, c.external);
        const int result = renderer.createBlob(0, 6, blobArgs(0, c.size));
        EXPECT_LT(result, 0);
        if (c.size == 0) {
            EXPECT_EQ(result, -EINVAL);
        } else if (!c.external) {
            EXPECT_EQ(result, -ENOMEM);
        }
        setFeatureBit(ExternalBlob, false);
        EXPECT_EQ(map(6), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(shmPath(6)));
    }

    setFeatureBit(ExternalBlob, true);
    const uint64_t blobId = registerDescriptor(nullptr);
    EXPECT_EQ(renderer.createBlob(0, 7, blobArgs(blobId, 4096)), 0);
    EXPECT_EQ(renderer.createBlob(0, 8, blobArgs(blobId, 4096)), -EINVAL);
    uint32_t caching = 0;
    EXPECT_EQ(renderer.resourceMapInfo(8, &caching), -1);
}

// Removal frees what the blob owns and nothing else: a registered range stays as it was, an
// unexported descriptor is closed, an exported one is left to its new owner, and the shared
// memory region loses its name.
TEST_F(VirtioGpuBlobTest, RemovalReleasesOnlyWhatTheBlobOwns) {
    std::vector<uint8_t> range(4096, 0x33);
    const uint64_t rangeId =
        HostmemIdRegistry::get().add({range.data(), 4096, 0, 0, 0});
    ASSERT_EQ(renderer.createBlob(0, 20, blobArgs(rangeId, 4096)), 0);
    renderer.unrefResource(20);
    EXPECT_EQ(range, std::vector<uint8_t>(4096, 0x33));
    EXPECT_EQ(map(20), std::nullopt);
    EXPECT_EQ(HostmemIdRegistry::get().getEntry(rangeId).size, 4096u);

    setFeatureBit(ExternalBlob, true);
    int kept = -1, exported = -1;
    ASSERT_EQ(renderer.createBlob(0, 21, blobArgs(registerDescriptor(&kept), 4096)), 0);
    ASSERT_EQ(renderer.createBlob(0, 22, blobArgs(registerDescriptor(&exported), 4096)), 0);
    VirtioGpuExportHandle handle{};
    ASSERT_EQ(renderer.exportBlob(22, &handle), 0);
    renderer.unrefResource(21);
    renderer.unrefResource(22);
    EXPECT_FALSE(fdIsOpen(kept));
    EXPECT_TRUE(fdIsOpen(exported));
    close(exported);

    ASSERT_EQ(renderer.createBlob(0, 23, blobArgs(0, 4096)), 0);
    EXPECT_TRUE(std::filesystem::exists(shmPath(23)));
    renderer.unrefResource(23);
    EXPECT_FALSE(std::filesystem::exists(shmPath(23)));
    // The id is free again.
    EXPECT_EQ(renderer.createBlob(0, 23, blobArgs(0, 4096)), 0);
}

// The monitor maps an exported blob in a process of its own: both sides see one memory.
TEST_F(VirtioGpuBlobTest, ExportedSharedMemoryIsTheBlobInAnotherProcess) {
    setFeatureBit(ExternalBlob, true);
    constexpr uint64_t kSize = 3 * 4096 + 100;
    ASSERT_EQ(renderer.createBlob(0, 7, blobArgs(0, kSize, kMappable)), 0);
    VirtioGpuExportHandle handle{};
    ASSERT_EQ(renderer.exportBlob(7, &handle), 0);
    ASSERT_EQ(handle.handle_type, STREAM_MEM_HANDLE_TYPE_SHM);
    const int fd = static_cast<int>(handle.os_handle);
    ASSERT_GT(fd, 0);

    // The host's own view, reached by mapping with external blobs off.
    setFeatureBit(ExternalBlob, false);
    auto host = map(7);
    ASSERT_TRUE(host);
    ASSERT_EQ(host->second, kSize);
    auto* hostBytes = static_cast<uint8_t*>(host->first);
    hostBytes[0] = 0x11;
    hostBytes[kSize - 1] = 0x22;

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* view = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) _exit(2);
        auto* bytes = static_cast<uint8_t*>(view);
        if (bytes[0] != 0x11 || bytes[kSize - 1] != 0x22) _exit(3);
        for (uint64_t i = 4096; i < 2 * 4096; ++i) bytes[i] = static_cast<uint8_t>(i);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (uint64_t i = 4096; i < 2 * 4096; ++i) {
        ASSERT_EQ(hostBytes[i], static_cast<uint8_t>(i)) << i;
    }
    close(fd);
    // The host view outlives the monitor's descriptor.
    hostBytes[5] = 1;
    renderer.unrefResource(7);
}

}  // namespace
}  // namespace cindra
