/*
 * Decodes ASTC blocks to RGBA8 through astc-encoder. A decode takes the instance mutex, looks up
 * or makes the context for its block size and checks the data length. It then runs on the calling
 * thread, or hands the same context and image to both workers and waits for their futures. The
 * mutex stays held until the context has been reset, so one image at a time uses the contexts and
 * the workers' single task slots.
 */
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"

#include <cpuid.h>
#include <pthread.h>

#include <cstdio>

#include "base/Log.h"

namespace zandle_vk {

namespace {

constexpr astcenc_swizzle kIdentitySwizzle = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B,
                                              ASTCENC_SWZ_A};

// The context accepts thread indices below kWorkerCount, which the workers use as 0 and 1. The
// quality argument of 0 only matters to compression.
astcenc_error createContext(uint32_t blockWidth, uint32_t blockHeight,
                            astcenc_context** context) {
    astcenc_config config = {};
    astcenc_error status = astcenc_config_init(ASTCENC_PRF_LDR, blockWidth, blockHeight, 1, 0,
                                               ASTCENC_FLG_DECOMPRESS_ONLY, &config);
    if (status != ASTCENC_SUCCESS) return status;
    return astcenc_context_alloc(&config, AstcCpuDecompressorImpl::kWorkerCount, context);
}

// CPUID leaf 7 AVX2 and a working decompression context.
bool cpuSupportsAstcDecompression() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 returns the highest basic leaf in eax, so leaf 7 is read only where it exists. The
    // library is not called until the CPU check has passed.
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx) || eax < 7) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || !(ebx & (1u << 5))) return false;
    astcenc_context* context = nullptr;
    if (createContext(5, 5, &context) != ASTCENC_SUCCESS) return false;
    astcenc_context_free(context);
    return true;
}

}  // namespace

AstcCpuDecompressor& AstcCpuDecompressor::get() {
    static AstcCpuDecompressorImpl instance;
    return instance;
}

void AstcCpuDecompressorImpl::ContextDeleter::operator()(astcenc_context* context) const {
    astcenc_context_free(context);
}

AstcCpuDecompressorImpl::WorkerThread::WorkerThread(unsigned index)
    : thread([this] { run(); }) {
    // Linux limits a thread name to 16 bytes with its terminator; "astc-decode-0" takes 14.
    char name[16];
    std::snprintf(name, sizeof(name), "astc-decode-%u", index);
    pthread_setname_np(thread.native_handle(), name);
}

AstcCpuDecompressorImpl::WorkerThread::~WorkerThread() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    cv.notify_one();
    // The join must come before the members go, since run() uses the mutex, cv and task until it
    // returns.
    thread.join();
}

std::future<astcenc_error> AstcCpuDecompressorImpl::WorkerThread::decompress(
    astcenc_context* context, unsigned threadIndex, const uint8_t* data, size_t dataLength,
    astcenc_image* image) {
    std::lock_guard<std::mutex> lock(mutex);
    // The task holds plain pointers, so the context, data and image must outlive the returned
    // future's result. The slot holds one task: a second call before the worker takes the first
    // would replace it.
    task = std::packaged_task<astcenc_error()>([=] {
        return astcenc_decompress_image(context, data, dataLength, image, &kIdentitySwizzle,
                                        threadIndex);
    });
    cv.notify_one();
    // The lock is still held here. Otherwise the worker could already have moved the task out, and
    // get_future() on the empty slot would throw.
    return task.get_future();
}

void AstcCpuDecompressorImpl::WorkerThread::run() {
    for (;;) {
        std::packaged_task<astcenc_error()> current;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [this] { return stopped || task.valid(); });
            // Stopping wins over a task that is still waiting in the slot.
            if (stopped) return;
            // The move leaves the slot invalid, so the next wait blocks until a new task arrives.
            current = std::move(task);
        }
        current();
    }
}

AstcCpuDecompressorImpl::AstcCpuDecompressorImpl() {
    for (unsigned i = 0; i < kWorkerCount; ++i) workers[i] = std::make_unique<WorkerThread>(i);
}

AstcCpuDecompressorImpl::~AstcCpuDecompressorImpl() {
    // Waits for a decode in progress before the workers are stopped.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& worker : workers) worker.reset();
}

bool AstcCpuDecompressorImpl::available() const {
    static const bool supported = cpuSupportsAstcDecompression();
    return supported;
}

int32_t AstcCpuDecompressorImpl::decompress(uint32_t imgWidth, uint32_t imgHeight,
                                            uint32_t blockWidth, uint32_t blockHeight,
                                            const uint8_t* astcData, uint64_t astcDataLength,
                                            uint8_t* output) {
    std::lock_guard<std::mutex> lock(mutex);
    CacheEntry& entry = contexts[{blockWidth, blockHeight}];
    // A failed creation leaves the context null, so the next call with that block size tries again
    // and reports the error afresh.
    if (!entry.context) {
        astcenc_context* context = nullptr;
        entry.status = createContext(blockWidth, blockHeight, &context);
        entry.context.reset(context);
    }
    // Returning here also keeps a zero block dimension, which the library refuses, away from the
    // divisions below.
    if (entry.status != ASTCENC_SUCCESS) return entry.status;

    // The library is handed exactly the blocks of the image, never a shorter or longer buffer.
    const uint64_t expected = ((uint64_t{imgWidth} + blockWidth - 1) / blockWidth) *
                              ((uint64_t{imgHeight} + blockHeight - 1) / blockHeight) * 16;
    if (astcDataLength != expected || (expected != 0 && (!astcData || !output))) {
        ERR("ASTC image of %u x %u in %u x %u blocks needs %llu bytes of data, got %llu",
            imgWidth, imgHeight, blockWidth, blockHeight,
            static_cast<unsigned long long>(expected),
            static_cast<unsigned long long>(astcDataLength));
        return ASTCENC_ERR_BAD_PARAM;
    }
    if (expected == 0) return ASTCENC_SUCCESS;  // an empty image has nothing to decode

    void* slices[1] = {output};
    astcenc_image image = {imgWidth, imgHeight, 1, ASTCENC_TYPE_U8, slices};
    // A small image costs less to decode than to hand to the workers and wait for them: the
    // calling thread decodes it alone, taking every block as the library's thread 0.
    if (expected / 16 < kSmallImageBlocks) {
        const astcenc_error status =
            astcenc_decompress_image(entry.context.get(), astcData,
                                     static_cast<size_t>(astcDataLength), &image,
                                     &kIdentitySwizzle, 0);
        // A context made for more than one thread must be reset before its next image, even when
        // one thread did all the work.
        astcenc_decompress_reset(entry.context.get());
        return status;
    }
    std::future<astcenc_error> results[kWorkerCount];
    for (unsigned i = 0; i < kWorkerCount; ++i) {
        results[i] = workers[i]->decompress(entry.context.get(), i, astcData,
                                            static_cast<size_t>(astcDataLength), &image);
    }
    astcenc_error status = ASTCENC_SUCCESS;
    // Every future is waited for, even after an error, because the workers use the image and
    // slices on this stack frame. If both fail, the later worker's status is returned.
    for (auto& result : results) {
        const astcenc_error workerStatus = result.get();
        if (workerStatus != ASTCENC_SUCCESS) status = workerStatus;
    }
    astcenc_decompress_reset(entry.context.get());
    return status;
}

const char* AstcCpuDecompressorImpl::getStatusString(int32_t status) const {
    const char* text = astcenc_get_error_string(static_cast<astcenc_error>(status));
    return text ? text : "ASTCENC_UNKNOWN_STATUS";
}

}  // namespace zandle_vk
