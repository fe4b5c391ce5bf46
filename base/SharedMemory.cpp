#include "base/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/PathUtils.h"

namespace tavoro::base {

namespace {

constexpr char kFileUrlPrefix[] = "file://";
constexpr size_t kFileUrlPrefixLength = sizeof(kFileUrlPrefix) - 1;
constexpr mode_t kRegionPermissions = 0600;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The local path of a "file://" URL, with percent escapes decoded; empty when the URL names no
// local absolute path (another host, a relative path, or an escaped NUL).
std::string fileUrlToPath(const std::string& url) {
    std::string rest = url.substr(kFileUrlPrefixLength);
    if (rest.starts_with("localhost/")) {
        rest.erase(0, sizeof("localhost") - 1);
    }
    if (rest.empty() || rest[0] != '/') {
        return {};
    }
    std::string path;
    path.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
            hexValue(rest[i + 2]) >= 0) {
            const char c = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
            if (c == '\0') {
                return {};
            }
            path.push_back(c);
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    return path;
}

// The POSIX shared-memory object of a region name: a leading '/', and no other '/' ('%' and
// '/' are escaped, so distinct names stay distinct).
std::string shmObjectName(const std::string& name) {
    std::string object = "/";
    for (char c : name) {
        if (c == '/') {
            object += "%2F";
        } else if (c == '%') {
            object += "%25";
        } else {
            object += c;
        }
    }
    return object;
}

// Makes the region behind `fd` at least `size` bytes: read-write openers grow it, read-only
// openers refuse a smaller one (touching a mapping past its end would fault). Returns 0 or an
// errno value.
int fitSize(int fd, uint64_t size, bool readWrite) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (static_cast<uint64_t>(st.st_size) >= size) {
        return 0;
    }
    if (!readWrite) {
        return EINVAL;
    }
    return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

}  // namespace

SharedMemory::SharedMemory(const std::string& name, uint64_t size) : m_size(size) {
    if (name.find(kFileUrlPrefix) == 0) {
        m_kind = Kind::kFileBacked;
        m_name = joinPathComponents(splitPath(fileUrlToPath(name), kHostType), kHostType);
    } else {
        m_kind = Kind::kNamed;
        m_name = "SHM_" + name;
    }
}

SharedMemory::~SharedMemory() {
    close(false);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : m_mem(std::exchange(other.m_mem, nullptr)),
      m_fd(std::exchange(other.m_fd, kInvalidHandle)),
      m_file(std::exchange(other.m_file, kInvalidHandle)),
      m_opened(other.m_opened),
      m_created(std::exchange(other.m_created, false)),
      m_name(other.m_name),
      m_size(other.m_size),
      m_kind(other.m_kind) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        close(false);
        m_mem = std::exchange(other.m_mem, nullptr);
        m_fd = std::exchange(other.m_fd, kInvalidHandle);
        m_file = std::exchange(other.m_file, kInvalidHandle);
        m_opened = other.m_opened;
        m_created = std::exchange(other.m_created, false);
        m_name = other.m_name;
        m_size = other.m_size;
        m_kind = other.m_kind;
    }
    return *this;
}

int SharedMemory::create(uint32_t /*permissions*/) {
    return openInternal(kReadWrite, true);
}

int SharedMemory::createMappingOnly() {
    return openInternal(kReadWrite, false);
}

int SharedMemory::open(int mode) {
    return openInternal(mode, true);
}

int SharedMemory::fail(int err) {
    close(false);
    return -err;
}

int SharedMemory::openNamed(int mode) {
    const std::string object = shmObjectName(m_name);
    const bool readWrite = mode == kReadWrite;
    if (readWrite) {
        // Create the region, or attach to one that exists; retry when it vanished in between.
        for (int attempt = 0; attempt < 8 && m_fd < 0; ++attempt) {
            m_fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, kRegionPermissions);
            if (m_fd >= 0) {
                m_created = true;
                break;
            }
            if (errno != EEXIST) {
                return fail(errno);
            }
            m_fd = shm_open(object.c_str(), O_RDWR, 0);
            if (m_fd < 0 && errno != ENOENT) {
                return fail(errno);
            }
        }
        if (m_fd < 0) {
            return fail(ENOENT);
        }
    } else {
        m_fd = shm_open(object.c_str(), O_RDONLY, 0);
        if (m_fd < 0) {
            return fail(errno);
        }
    }
    const int err = fitSize(m_fd, m_size, readWrite);
    return err ? fail(err) : 0;
}

int SharedMemory::openFile(int mode) {
    const bool readWrite = mode == kReadWrite;
    const int flags = readWrite ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
    m_file = ::open(m_name.c_str(), flags, kRegionPermissions);
    if (m_file < 0) {
        return fail(errno);
    }
    posix_fadvise(m_file, 0, 0, POSIX_FADV_RANDOM);
    const int err = fitSize(m_file, m_size, readWrite);
    return err ? fail(err) : 0;
}

int SharedMemory::openInternal(int mode, bool mapView) {
    if (m_opened) {
        return kAlreadyOpened;
    }
    if (m_size > static_cast<uint64_t>(INT64_MAX)) {
        return -EINVAL;
    }
    const int r = m_kind == Kind::kFileBacked ? openFile(mode) : openNamed(mode);
    if (r != 0) {
        return r;
    }
    if (mapView) {
        const int prot = mode == kReadWrite ? (PROT_READ | PROT_WRITE) : PROT_READ;
        const int fd = m_kind == Kind::kFileBacked ? m_file : m_fd;
        void* mem = mmap(nullptr, m_size, prot, MAP_SHARED, fd, 0);
        if (mem == MAP_FAILED) {
            return fail(errno);
        }
        m_mem = mem;
    }
    m_opened = true;
    return 0;
}

void SharedMemory::close(bool forceDestroy) {
    if (m_mem) {
        munmap(m_mem, m_size);
        m_mem = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = kInvalidHandle;
    }
    if (m_created) {
        // Mappings and descriptors keep the memory alive; only the name goes.
        shm_unlink(shmObjectName(m_name).c_str());
        m_created = false;
    }
    if (m_file >= 0) {
        ::close(m_file);
        m_file = kInvalidHandle;
        if ((forceDestroy || m_opened) && m_kind == Kind::kFileBacked) {
            ::unlink(m_name.c_str());
        }
    }
}

bool SharedMemory::isOpen() const {
    return m_fd >= 0 || m_file >= 0 || m_mem != nullptr;
}

SharedMemory::handle_type SharedMemory::releaseHandle() {
    return std::exchange(m_fd, kInvalidHandle);
}

}  // namespace tavoro::base
