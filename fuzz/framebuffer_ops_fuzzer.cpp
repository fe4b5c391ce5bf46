// The frame buffer's guest-reachable operations on the real frame buffer over headless Mesa,
// with the Vulkan emulation live on lavapipe: colour buffers and data buffers with arbitrary
// handles, sizes, formats, offsets and process ids, last-reference notices, clean-up callbacks
// and process clean-ups, platform imports and borrows, Vulkan storage for colour buffers, the
// Vulkan transfers and guest physical mappings. An update that is accepted must read back as
// written. One frame buffer serves the whole fuzz process; each input gives back what it made,
// and no guest mapping may outlive the memory it shows.
//
// Input: a sequence of operations, each an opcode byte and its arguments in the order the
// operation reads them (little-endian). Sizes are bounded so an input runs fast: images up to
// 256 x 256, caller memory up to 1 MiB, data buffers up to 64 KiB, 48 operations.

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "host-common/GraphicsAgents.h"
#include "fuzz/FrameBufferFuzzSupport.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace {

constexpr int kMaxOps = 48;
constexpr int kMaxImageSide = 256;
constexpr uint64_t kMaxCallerBytes = 1 << 20;
constexpr uint64_t kMaxBufferBytes = 64 << 10;
constexpr size_t kMaxColorBuffersPerInput = 16;
constexpr int kMaxCleanupsPerInput = 1;

enum Op : uint8_t {
    kCreateColorBuffer,
    kCreateColorBufferWithHandle,
    kOpenColorBuffer,
    kCloseColorBuffer,
    kReadColorBuffer,
    kReadColorBufferYuv,
    kUpdateColorBuffer,
    kColorBufferInfo,
    kReadColorBufferContents,
    kCreateBuffer,
    kCreateBufferWithHandle,
    kCloseBuffer,
    kReadBuffer,
    kUpdateBuffer,
    kBufferInfo,
    kLastReferenceDropped,
    kGuestOwnsLifetime,
    kYuvPlaneTextures,
    kProcessResources,
    kCleanupCallback,
    kCleanup,
    kImport,
    kBorrow,
    kVulkanStorage,
    kVkColorBufferTransfer,
    kVkBufferTransfer,
    kMapGpa,
    kOpCount,
};

// The guest physical memory the emulation maps host memory into, as a monitor keeps it: a
// mapping must be page-sized, overlap no other, show readable host memory, and be undone with
// its own size.
class GuestPhysicalMemory {
public:
    static void map(uint64_t gpa, void* hva, uint64_t size) {
        std::lock_guard<std::mutex> hold(sLock);
        if (gpa % 4096 || size == 0 || size % 4096 || gpa + size < gpa) abort();
        auto next = sRanges.lower_bound(gpa);
        if (next != sRanges.end() && next->first < gpa + size) abort();
        if (next != sRanges.begin() && std::prev(next)->first + std::prev(next)->second.size > gpa) {
            abort();
        }
        const volatile uint8_t* bytes = static_cast<const uint8_t*>(hva);
        (void)bytes[0];
        (void)bytes[size - 1];
        sRanges[gpa] = Range{hva, size};
    }
    static void unmap(uint64_t gpa, uint64_t size) {
        std::lock_guard<std::mutex> hold(sLock);
        auto it = sRanges.find(gpa);
        if (it == sRanges.end() || it->second.size != size) abort();
        sRanges.erase(it);
    }
    static size_t count() {
        std::lock_guard<std::mutex> hold(sLock);
        return sRanges.size();
    }

private:
    struct Range {
        void* hva;
        uint64_t size;
    };
    static inline std::mutex sLock;
    static inline std::map<uint64_t, Range> sRanges;
};

// The fuzz process's frame buffer, with the default features (Vulkan on) on lavapipe.
FrameBuffer* frameBuffer() {
    static FrameBuffer* const sFrameBuffer = [] {
        setenv("VK_ICD_FILENAMES", NIMBREL_LAVAPIPE_ICD, 0);
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::Vulkan, true);
        FrameBuffer* fb = nimbrel::fuzz::frameBuffer();
        if (!getGlobalVkEmulation()) abort();
        setExternalMemoryGuestMap(&GuestPhysicalMemory::map);
        setExternalMemoryGuestUnmap(&GuestPhysicalMemory::unmap);
        return fb;
    }();
    return sFrameBuffer;
}

// Whether the colour buffer holds 8-bit RGBA texels, which every road gives back bit-exact.
bool holdsRgba8(FrameBuffer& fb, uint32_t handle, int* width, int* height) {
    GLint internalFormat = 0;
    FrameworkFormat framework = FRAMEWORK_FORMAT_GL_COMPATIBLE;
    return fb.getColorBufferInfo(handle, width, height, &internalFormat, &framework) &&
           framework == FRAMEWORK_FORMAT_GL_COMPATIBLE &&
           (internalFormat == GL_RGBA || internalFormat == GL_RGBA8);
}

// After a whole-image read into memory that held the complement of `written`, the read's bytes
// must be a prefix equal to `written` and the rest untouched.
void checkWholeImageReadBack(const std::vector<uint8_t>& written, const std::vector<uint8_t>& read) {
    size_t copied = 0;
    while (copied < read.size() && read[copied] == written[copied]) ++copied;
    if (copied == 0 && !read.empty()) abort();
    for (size_t i = copied; i < read.size(); ++i) {
        if (read[i] != uint8_t(~written[i])) abort();
    }
}

// The calling thread is a render thread of the guest process while this lives (0: none).
struct AsProcess {
    explicit AsProcess(uint64_t puid) { info.m_puid = puid; }
    RenderThreadInfo info;
};

// What an input made, handed back at its end.
struct Made {
    std::set<uint32_t> colorBuffers;
    std::set<uint32_t> buffers;
    std::set<uint64_t> processes;
    std::set<uint64_t> records;
    std::set<uint64_t> callbackProcesses;
};

constexpr std::array<GLenum, 14> kFormats = {
    GL_RGBA, GL_RGB, GL_RGBA8, GL_RGB8, GL_RGB565, GL_BGRA_EXT, GL_R8, GL_RG8, GL_RGBA16F,
    GL_RGB10_A2, GL_LUMINANCE, GL_ALPHA, GL_DEPTH_COMPONENT, GL_RED};
constexpr std::array<GLenum, 7> kTypes = {
    GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT_5_6_5, GL_FLOAT, GL_HALF_FLOAT,
    GL_UNSIGNED_INT_2_10_10_10_REV, GL_UNSIGNED_SHORT, GL_UNSIGNED_INT};

// Reads the input front to back, little-endian; past its end every value reads as 0.
class Decoder {
public:
    Decoder(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    size_t remaining() const { return mSize - mPos; }
    uint8_t u8() { return uint8_t(read(1)); }
    uint16_t u16() { return uint16_t(read(2)); }
    uint32_t u32() { return uint32_t(read(4)); }
    uint64_t u64() { return read(8); }
    bool flag() { return u8() & 1; }
    // lo + a u32 reduced into [lo, hi].
    int64_t inRange(int64_t lo, int64_t hi) { return lo + int64_t(u32() % uint64_t(hi - lo + 1)); }

    // A selector byte: odd picks from the table, even reads any 32-bit value.
    template <size_t N>
    GLenum pick(const std::array<GLenum, N>& table) {
        const uint8_t selector = u8();
        return selector & 1 ? table[(selector >> 1) % N] : u32();
    }
    GLenum format() { return pick(kFormats); }
    GLenum type() { return pick(kTypes); }
    FrameworkFormat frameworkFormat() { return FrameworkFormat(u8() % 6); }
    int side() { return -2 + int(u16() % (kMaxImageSide + 3)); }
    int coordinate() { return -4 + int(u16() % (kMaxImageSide + 9)); }
    uint64_t callerBytes() { return u32() % (kMaxCallerBytes + 1); }
    // A selector byte: odd picks a handle this input made, even reads any 32-bit value.
    template <class Set>
    uint32_t handle(const Set& made) {
        const uint8_t selector = u8();
        if (made.empty() || !(selector & 1)) return u32();
        auto it = made.begin();
        std::advance(it, (selector >> 1) % made.size());
        return *it;
    }
    // A selector byte: 0 no process, 1-2 a small id (1-3), 3 any 64-bit id.
    uint64_t puid() {
        const uint8_t selector = u8();
        switch (selector % 4) {
            case 0:
                return 0;
            case 3:
                return u64();
            default:
                return 1 + (selector >> 2) % 3;
        }
    }
    // The next `size` bytes of the input, extended by zeros.
    std::vector<uint8_t> bytes(uint64_t size) {
        std::vector<uint8_t> out(size);
        const size_t taken = size < remaining() ? size_t(size) : remaining();
        std::copy(mData + mPos, mData + mPos + taken, out.begin());
        mPos += taken;
        return out;
    }

private:
    uint64_t read(size_t n) {
        uint64_t value = 0;
        for (size_t i = 0; i < n && mPos < mSize; ++i) value |= uint64_t(mData[mPos++]) << (8 * i);
        return value;
    }

    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

void run(FrameBuffer& fb, Decoder& d, Made& made) {
    int cleanups = 0;
    for (int ops = 0; ops < kMaxOps && d.remaining() > 0; ++ops) {
        const uint8_t op = d.u8() % kOpCount;
        switch (op) {
            case kCreateColorBuffer:
            case kCreateColorBufferWithHandle: {
                if (made.colorBuffers.size() >= kMaxColorBuffersPerInput) break;
                const bool withHandle = op == kCreateColorBufferWithHandle;
                const uint64_t puid = d.puid();
                const int width = d.side();
                const int height = d.side();
                const GLenum format = d.format();
                const FrameworkFormat framework = d.frameworkFormat();
                AsProcess process(puid);
                made.processes.insert(puid);
                const uint32_t handle =
                    withHandle ? fb.createColorBufferWithHandle(width, height, format, framework,
                                                                d.handle(made.colorBuffers))
                               : fb.createColorBuffer(width, height, format, framework);
                if (handle) made.colorBuffers.insert(handle);
                break;
            }
            case kOpenColorBuffer:
            case kCloseColorBuffer: {
                const bool open = op == kOpenColorBuffer;
                const uint64_t puid = d.puid();
                const uint32_t handle = d.handle(made.colorBuffers);
                AsProcess process(puid);
                made.processes.insert(puid);
                if (open) {
                    fb.openColorBuffer(handle);
                } else {
                    fb.closeColorBuffer(handle);
                }
                break;
            }
            case kReadColorBuffer:
            case kReadColorBufferYuv:
            case kUpdateColorBuffer: {
                const uint32_t handle = d.handle(made.colorBuffers);
                const int x = d.coordinate();
                const int y = d.coordinate();
                const int width = d.side();
                const int height = d.side();
                const GLenum format = d.format();
                const GLenum type = d.type();
                const uint64_t size = d.callerBytes();
                // Reads get caller memory of the size; updates take their bytes from the input.
                std::vector<uint8_t> pixels =
                    op == kUpdateColorBuffer ? d.bytes(size) : std::vector<uint8_t>(size);
                if (op == kReadColorBuffer) {
                    fb.readColorBuffer(handle, x, y, width, height, format, type, pixels.data(),
                                       size);
                } else if (op == kReadColorBufferYuv) {
                    fb.readColorBufferYUV(handle, x, y, width, height, pixels.data(), size);
                } else {
                    // Without bytes, a YUV buffer redraws from its planes.
                    const bool none = d.flag();
                    const bool updated =
                        fb.updateColorBuffer(handle, x, y, width, height, format, type,
                                             none ? nullptr : pixels.data(), none ? 0 : size);
                    // RGBA8 texels written as RGBA bytes read back as written.
                    int bufferWidth = 0;
                    int bufferHeight = 0;
                    const uint64_t rectBytes = uint64_t(std::max(width, 0)) * std::max(height, 0) * 4;
                    if (updated && !none && format == GL_RGBA && type == GL_UNSIGNED_BYTE &&
                        rectBytes > 0 && rectBytes <= size &&
                        holdsRgba8(fb, handle, &bufferWidth, &bufferHeight) && x >= 0 && y >= 0 &&
                        x + width <= bufferWidth && y + height <= bufferHeight) {
                        std::vector<uint8_t> back(rectBytes, 0);
                        if (!fb.readColorBuffer(handle, x, y, width, height, GL_RGBA,
                                                GL_UNSIGNED_BYTE, back.data(), back.size()) ||
                            std::memcmp(back.data(), pixels.data(), rectBytes) != 0) {
                            abort();
                        }
                    }
                }
                break;
            }
            case kColorBufferInfo: {
                int width = 0;
                int height = 0;
                GLint internalFormat = 0;
                FrameworkFormat framework = FRAMEWORK_FORMAT_GL_COMPATIBLE;
                const uint32_t handle = d.handle(made.colorBuffers);
                const bool withFramework = d.flag();
                fb.getColorBufferInfo(handle, &width, &height, &internalFormat,
                                      withFramework ? &framework : nullptr);
                break;
            }
            case kReadColorBufferContents: {
                // As the host copies between GL and Vulkan: the size first, then the bytes.
                const uint32_t handle = d.handle(made.colorBuffers);
                size_t size = 0;
                if (fb.readColorBufferContents(handle, &size, nullptr) &&
                    size <= kMaxCallerBytes * 2) {
                    std::vector<uint8_t> contents(size);
                    fb.readColorBufferContents(handle, &size, contents.data());
                    if (d.flag()) {
                        fb.replaceColorBufferContents(handle, contents.data(), contents.size());
                    }
                }
                break;
            }
            case kCreateBuffer:
            case kCreateBufferWithHandle: {
                const uint64_t size = uint64_t(d.inRange(0, kMaxBufferBytes));
                const uint32_t handle =
                    op == kCreateBufferWithHandle
                        ? fb.createBufferWithHandle(size, d.handle(made.buffers))
                        : fb.createBuffer(size, d.u32());
                if (handle) made.buffers.insert(handle);
                break;
            }
            case kCloseBuffer:
                fb.closeBuffer(d.handle(made.buffers));
                break;
            case kReadBuffer:
            case kUpdateBuffer: {
                const uint32_t handle = d.handle(made.buffers);
                const uint64_t offset = d.flag()
                                            ? d.u64()
                                            : uint64_t(d.inRange(0, 4096));
                const uint64_t size = uint64_t(d.inRange(0, kMaxBufferBytes));
                std::vector<uint8_t> bytes =
                    op == kUpdateBuffer ? d.bytes(size) : std::vector<uint8_t>(size);
                if (op == kReadBuffer) {
                    fb.readBuffer(handle, offset, size, bytes.data());
                } else {
                    fb.updateBuffer(handle, offset, size, bytes.data());
                }
                break;
            }
            case kBufferInfo: {
                int32_t size = 0;
                fb.getBufferInfo(d.handle(made.buffers), &size);
                break;
            }
            case kLastReferenceDropped:
                fb.onColorBufferLastReferenceDropped(d.handle(made.colorBuffers));
                break;
            case kGuestOwnsLifetime:
                fb.setGuestOwnsColorBufferLifetime(d.flag());
                break;
            case kYuvPlaneTextures: {
                const uint32_t type = uint32_t(d.u8() % 5);
                const uint32_t count = uint32_t(d.u8() % 7);
                const uint64_t capacity = uint64_t(d.u8() % 19);
                std::vector<uint32_t> names(capacity);
                const int width = int(d.inRange(-2, 64));
                const int height = int(d.inRange(-2, 64));
                fb.createYuvPlaneTextures(type, count, width, height, names.data(), capacity);
                fb.destroyYuvPlaneTextures(type, count, names.data(), capacity);
                break;
            }
            case kProcessResources: {
                const uint64_t puid = d.puid();
                switch (d.u8() % 3) {
                    case 0:
                        fb.addProcessResources(puid);
                        made.records.insert(puid);
                        break;
                    case 1:
                        if (std::shared_ptr<ProcessResources> record = fb.getProcessResources(puid)) {
                            ++record->sequenceNumber;
                        }
                        break;
                    default:
                        fb.takeProcessResources(puid);
                        break;
                }
                break;
            }
            case kCleanupCallback: {
                static int sKeys[4];
                void* key = &sKeys[d.u8() % 4];
                const bool add = d.flag();
                const uint64_t puid = d.puid();
                AsProcess process(puid);
                if (add) {
                    // The callback calls back in, as the Vulkan side's do.
                    fb.registerProcessCleanupCallback(key, [&fb, key] {
                        fb.unregisterProcessCleanupCallback(key);
                    });
                    made.callbackProcesses.insert(puid);
                } else {
                    fb.unregisterProcessCleanupCallback(key);
                }
                break;
            }
            case kCleanup: {
                const uint64_t puid = d.puid();
                if (cleanups++ < kMaxCleanupsPerInput) {
                    fb.cleanupProcGLObjects(puid);
                    made.callbackProcesses.erase(puid);
                }
                break;
            }
            case kImport: {
                // The monitor's resources are host pointers; a guest-chosen one never reaches
                // the import, so only the refusals are exercised.
                const uint32_t handle = d.handle(made.colorBuffers);
                fb.platformImportResource(handle, d.u32(), nullptr);
                break;
            }
            case kVulkanStorage: {
                const uint32_t handle = d.handle(made.colorBuffers);
                const bool vulkanOnly = d.flag();
                const uint32_t memoryProperty = d.u32();
                bool exported = false;
                VkDeviceSize allocationSize = 0;
                uint32_t typeIndex = 0;
                void* mapped = nullptr;
                setupVkColorBuffer(handle, vulkanOnly, memoryProperty, &exported, &allocationSize,
                                   &typeIndex, &mapped);
                break;
            }
            case kVkColorBufferTransfer: {
                const uint32_t handle = d.handle(made.colorBuffers);
                const bool update = d.flag();
                const int x = d.coordinate();
                const int y = d.coordinate();
                const int width = d.side();
                const int height = d.side();
                const uint64_t size = d.callerBytes();
                std::vector<uint8_t> pixels = update ? d.bytes(size) : std::vector<uint8_t>(size);
                if (!update) {
                    readColorBufferToBytes(handle, x, y, uint32_t(width), uint32_t(height),
                                           pixels.data(), size);
                    break;
                }
                if (!updateColorBufferFromBytes(handle, x, y, uint32_t(width), uint32_t(height),
                                                pixels.data(), size)) {
                    break;
                }
                int bufferWidth = 0;
                int bufferHeight = 0;
                if (holdsRgba8(fb, handle, &bufferWidth, &bufferHeight)) {
                    std::vector<uint8_t> back(size);
                    for (size_t i = 0; i < size; ++i) back[i] = uint8_t(~pixels[i]);
                    if (!readColorBufferToBytes(handle, x, y, uint32_t(width), uint32_t(height),
                                                back.data(), size)) {
                        abort();
                    }
                    checkWholeImageReadBack(pixels, back);
                }
                break;
            }
            case kVkBufferTransfer: {
                const uint32_t handle = d.handle(made.buffers);
                const bool update = d.flag();
                const uint64_t offset = d.flag() ? d.u64() : uint64_t(d.inRange(0, 4096));
                const uint64_t size = d.flag() ? d.u64() : uint64_t(d.inRange(0, kMaxBufferBytes));
                // The caller's memory, which the count describes truthfully.
                const uint64_t held = uint64_t(d.inRange(0, kMaxBufferBytes + 4096));
                std::vector<uint8_t> bytes = update ? d.bytes(held) : std::vector<uint8_t>(held);
                if (!update) {
                    readBufferToBytes(handle, offset, size, bytes.data(), held);
                    break;
                }
                if (!updateBufferFromBytes(handle, offset, size, bytes.data(), held) || size == 0) {
                    break;
                }
                std::vector<uint8_t> back(held);
                for (size_t i = 0; i < held; ++i) back[i] = uint8_t(~bytes[i]);
                if (!readBufferToBytes(handle, offset, size, back.data(), held) ||
                    std::memcmp(back.data() + offset, bytes.data() + offset, size) != 0) {
                    abort();
                }
                for (uint64_t i = 0; i < held; ++i) {
                    if ((i < offset || i >= offset + size) && back[i] != uint8_t(~bytes[i])) abort();
                }
                break;
            }
            case kMapGpa: {
                const uint32_t handle =
                    d.flag() ? d.handle(made.colorBuffers) : d.handle(made.buffers);
                const uint64_t gpa = d.flag() ? d.u64() : uint64_t(d.u16()) << 12;
                const uint64_t size = d.flag() ? d.u64() : uint64_t(d.u16());
                const int32_t result = mapGpaToBufferHandle(handle, gpa, size);
                if (result >= 4096) abort();
                break;
            }
            case kBorrow: {
                const uint32_t handle = d.handle(made.colorBuffers);
                auto borrowed = d.flag()
                                    ? fb.borrowColorBufferForDisplay(handle)
                                    : fb.borrowColorBufferForComposition(handle,
                                                                         d.flag());
                if (borrowed && borrowed->id != handle) abort();
                break;
            }
        }
    }
}

// Gives back everything the input made, so that inputs do not pile up in the one frame buffer.
void giveBack(FrameBuffer& fb, const Made& made) {
    fb.setGuestOwnsColorBufferLifetime(false);
    for (uint64_t puid : made.callbackProcesses) fb.cleanupProcGLObjects(puid);
    // The clean-up without its wait for render threads (there are none); the buffers it ends
    // lose their Vulkan storage once the lock is released, as the frame buffer's own does.
    std::vector<uint32_t> tearDowns;
    fb.lock();
    for (uint64_t puid : made.processes) {
        if (!puid) continue;
        const std::vector<uint32_t> ended = fb.cleanupProcGLObjectsLocked(puid, false);
        tearDowns.insert(tearDowns.end(), ended.begin(), ended.end());
    }
    fb.unlock();
    for (uint32_t handle : tearDowns) teardownVkColorBuffer(handle);
    for (uint64_t puid : made.records) fb.takeProcessResources(puid);
    for (uint32_t handle : made.colorBuffers) {
        // A buffer nobody opened holds no reference: one open makes the closes end it. A due
        // delayed close goes at the next close's sweep.
        fb.openColorBuffer(handle);
        for (int i = 0; i < 256 && fb.findColorBuffer(handle); ++i) fb.closeColorBuffer(handle);
    }
    for (uint32_t handle : made.buffers) fb.closeBuffer(handle);
    // Whatever the input mapped into the guest went with its memory.
    if (GuestPhysicalMemory::count() != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameBuffer* fb = frameBuffer();
    Decoder decoder(data, size);
    Made made;
    run(*fb, decoder, made);
    giveBack(*fb, made);
    return 0;
}
