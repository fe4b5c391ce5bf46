#pragma once

#include <astcenc.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zandle_vk {

// Decodes 2D ASTC LDR images to RGBA8 on the host CPU through astc-encoder. One process-wide
// instance serves the Vulkan decoder and the GLES translator.
class AstcCpuDecompressor {
public:
    virtual ~AstcCpuDecompressor() = default;

    // Whether CPU decoding can be used on this machine (AVX2 and a working library context).
    virtual bool available() const = 0;

    // Decodes an imgWidth x imgHeight image of blockWidth x blockHeight blocks into a tightly
    // packed RGBA8 output of imgWidth x imgHeight x 4 bytes. The data must be exactly
    // ceil(imgWidth / blockWidth) x ceil(imgHeight / blockHeight) x 16 bytes. Returns 0
    // (ASTCENC_SUCCESS) or an astc-encoder error code.
    virtual int32_t decompress(uint32_t imgWidth, uint32_t imgHeight, uint32_t blockWidth,
                               uint32_t blockHeight, const uint8_t* astcData,
                               uint64_t astcDataLength, uint8_t* output) = 0;

    // The library's name of a status, or "ASTCENC_UNKNOWN_STATUS".
    virtual const char* getStatusString(int32_t status) const = 0;

    // The process-wide decompressor, made on first use and destroyed at process exit.
    static AstcCpuDecompressor& get();
};

class AstcCpuDecompressorImpl : public AstcCpuDecompressor {
public:
    AstcCpuDecompressorImpl();
    ~AstcCpuDecompressorImpl() override;

    bool available() const override;
    int32_t decompress(uint32_t imgWidth, uint32_t imgHeight, uint32_t blockWidth,
                       uint32_t blockHeight, const uint8_t* astcData, uint64_t astcDataLength,
                       uint8_t* output) override;
    const char* getStatusString(int32_t status) const override;

    // Number of decoding threads a large image is split over.
    static constexpr unsigned kWorkerCount = 2;
    // Images of fewer blocks are decoded on the calling thread: handing an image to the
    // workers costs about as much as decoding 256 blocks, whatever the block size.
    static constexpr uint64_t kSmallImageBlocks = 512;

private:
    struct ContextDeleter {
        void operator()(astcenc_context* context) const;
    };
    using ContextPtr = std::unique_ptr<astcenc_context, ContextDeleter>;

    struct CacheEntry {
        ContextPtr context;
        astcenc_error status = ASTCENC_SUCCESS;
    };

    struct BlockSizeHash {
        size_t operator()(const std::pair<uint32_t, uint32_t>& size) const {
            return (size_t{size.first} << 32) ^ size.second;
        }
    };

    // One decoding thread: runs one task at a time, handed over under its mutex.
    class WorkerThread {
    public:
        explicit WorkerThread(unsigned index);
        ~WorkerThread();
        std::future<astcenc_error> decompress(astcenc_context* context, unsigned threadIndex,
                                              const uint8_t* data, size_t dataLength,
                                              astcenc_image* image);

    private:
        void run();

        bool stopped = false;
        std::condition_variable cv;
        std::mutex mutex;
        std::packaged_task<astcenc_error()> task;
        std::thread thread;
    };

    std::unordered_map<std::pair<uint32_t, uint32_t>, CacheEntry, BlockSizeHash> contexts;
    std::mutex mutex;
    std::unique_ptr<WorkerThread> workers[kWorkerCount];
};

}  // namespace zandle_vk
