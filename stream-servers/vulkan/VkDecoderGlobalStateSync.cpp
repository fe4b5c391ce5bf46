// The decoder state's handlers of semaphores and fences, and the sync thread's fence waits.
//
// An exported semaphore's opaque fd stays on the host, owned by the semaphore's record: the
// guest gets an id, and an import by that id hands the host a duplicate. A fence the guest
// creates for export as a sync file is waited on by the sync thread once a submission names it;
// such a host fence is never reset or destroyed while a wait may hold it: a reset gives the
// guest's handle another host fence, and reset or destroyed fences wait in the device's pool
// until they have signaled.
//
// Waits are bounded by their timeout from the start, submission included, on the monotonic
// clock. Each fence record shares its wait state with the waiters, so that a fence erased under
// a wait wakes them instead of leaving them a freed condition variable; a host fence is
// destroyed only once no waiter is inside the host's wait on it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/Log.h"
#include "base/SmallVector.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

using zandle_vk::VulkanDispatch;

using namespace zandle_vk::decoder_state;
using Impl = VkDecoderGlobalState::Impl;
using FenceInfo = Impl::FenceInfo;
using WaitState = FenceInfo::WaitState;

namespace {

constexpr VkResult kRefused = VK_ERROR_INITIALIZATION_FAILED;
constexpr uint32_t kLastSemaphoreId = 0xFFFFFFFEu;

auto& semaphores() { return records().semaphoreInfo; }

constexpr const char* kNothingPending = "a wait on a binary semaphore with no signal pending";
auto& fences() { return records().fenceInfo; }

// Only a lost device ends the process; any other failure goes back to the guest.
VkResult checkedResult(VkResult result, const char* function, int line) {
    if (result == VK_ERROR_DEVICE_LOST) ::cindra::checkVkResult(result, __FILE__, function, line);
    return result;
}

// Resolves the boxed device under the lock: the host device and its table.
bool deviceOf(VkDevice device, const char* function, VkDevice* host, VulkanDispatch** vk) {
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, function, &d)) return false;
    *host = d.host;
    *vk = d.vk;
    return true;
}

// Marks the wait state's record gone, wakes its waiters and returns once none is inside a
// host wait; the host fence may then be destroyed. Waiters leave their host wait without
// the global lock, so this may run with it held.
void retireWaitState(const std::shared_ptr<WaitState>& wait) {
    std::unique_lock<std::mutex> hold(wait->lock);
    wait->gone = true;
    wait->cv.notify_all();
    wait->cv.wait(hold, [&] { return wait->hostWaits == 0; });
}

// How long a destroy leaves a submitted fence to signal before it gives the host fence up.
constexpr uint64_t kSubmittedFenceSliceNs = 100'000'000;
constexpr int kSubmittedFenceSlices = 50;

// Waits, in slices, for a fence that a submission named to signal; false when it does not
// within the bound (the driver still holds it then).
bool settleSubmittedFence(VulkanDispatch* vk, VkDevice device, VkFence fence) {
    for (int i = 0; i < kSubmittedFenceSlices; ++i) {
        const VkResult result = vk->vkWaitForFences(device, 1, &fence, VK_TRUE,
                                                    kSubmittedFenceSliceNs);
        if (result != VK_TIMEOUT) return result == VK_SUCCESS;
    }
    return false;
}

// Erases a fence record once its waiters are out of it.
void eraseFenceRecordLocked(VkFence fence) {
    auto it = fences().find(fence);
    if (it == fences().end()) return;
    retireWaitState(it->second.wait);
    fences().erase(it);
}

// Whether a pooled fence may not be destroyed yet: a waiter is inside a host wait on it, or it
// was submitted and has not signaled.
bool fenceInUseLocked(VkFence fence) {
    auto it = fences().find(fence);
    if (it == fences().end()) return false;
    const FenceInfo& record = it->second;
    bool submitted;
    {
        std::lock_guard<std::mutex> hold(record.wait->lock);
        if (record.wait->hostWaits) return true;
        submitted = record.wait->state != FenceInfo::State::NotWaitable;
    }
    return submitted && record.vk &&
           record.vk->vkGetFenceStatus(record.device, fence) == VK_NOT_READY;
}

// Pools an exported host fence; a fence the pool gives up past its cap is destroyed with its
// record.
void poolFenceLocked(Impl::DeviceInfo& device, VkDevice hostDevice, VulkanDispatch* vk,
                     VkFence fence) {
    auto record = fences().find(fence);
    if (record != fences().end()) record->second.pooled = true;
    const VkFence evicted = device.externalFencePool->add(fence, fenceInUseLocked);
    if (!evicted) return;
    eraseFenceRecordLocked(evicted);
    vk->vkDestroyFence(hostDevice, evicted, nullptr);
}

// A fence record made or reused for a host fence handed to the guest.
void recordFenceLocked(VkFence fence, VkDevice device, VulkanDispatch* vk, bool external) {
    FenceInfo& record = fences()[fence];
    record.device = device;
    record.vk = vk;
    record.external = external;
    record.pooled = false;
    // Waiters of the fence's earlier life keep their own state.
    record.wait = std::make_shared<WaitState>();
}

// The host fence a boxed value names, with its record's device, table and wait state; false
// for a value the registry does not know or a fence without a record.
struct FenceTarget {
    VkFence host = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    std::shared_ptr<WaitState> wait;
};

bool resolveFenceLocked(uint64_t boxedFence, FenceTarget* out) {
    out->host = zandle_vk::try_unbox_VkFence(reinterpret_cast<VkFence>(boxedFence));
    if (!out->host) return false;
    auto it = fences().find(out->host);
    if (it == fences().end() || !it->second.vk) return false;
    out->device = it->second.device;
    out->vk = it->second.vk;
    out->wait = it->second.wait;
    return true;
}

// A waiter leaves its host call; one retiring the wait state is woken.
void endHostCall(WaitState& wait) {
    bool retiring;
    {
        std::lock_guard<std::mutex> hold(wait.lock);
        --wait.hostWaits;
        retiring = wait.gone;
    }
    if (retiring) wait.cv.notify_all();
}

}  // namespace

// ---- Semaphores.

VkResult VkDecoderGlobalState::on_vkCreateSemaphore(Pool*, VkDevice device,
                                                    const VkSemaphoreCreateInfo* pCreateInfo,
                                                    const VkAllocationCallbacks*,
                                                    VkSemaphore* pSemaphore) {
    static const char* const kFunction = "on_vkCreateSemaphore";
    if (pSemaphore) *pSemaphore = VK_NULL_HANDLE;
    if (!pCreateInfo || !pSemaphore) {
        refuse(kFunction, "no create info or output");
        return kRefused;
    }
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!deviceOf(device, kFunction, &host, &vk)) return kRefused;

    // Only the semaphore's type and its export request reach the host; an export asks for the
    // host's opaque fd.
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr,
                               pCreateInfo->flags};
    VkSemaphoreTypeCreateInfo type{};
    VkExportSemaphoreCreateInfo exportInfo{};
    const void* head = nullptr;
    if (auto* t = findInChain<const VkSemaphoreTypeCreateInfo>(
            pCreateInfo, VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO)) {
        type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, t->semaphoreType,
                t->initialValue};
        appendToChain(&head, &type);
    }
    // A host that cannot export semaphores is not asked to make one exportable.
    auto* e = findInChain<const VkExportSemaphoreCreateInfo>(
        pCreateInfo, VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO);
    if (e && vk->vkGetSemaphoreFdKHR) {
        exportInfo = {VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO, nullptr,
                      e->handleTypes ? static_cast<VkExternalSemaphoreHandleTypeFlags>(
                                           VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT)
                                     : 0u};
        appendToChain(&head, &exportInfo);
    }
    info.pNext = head;

    VkSemaphore semaphore = VK_NULL_HANDLE;
    const VkResult result = vk->vkCreateSemaphore(host, &info, nullptr, &semaphore);
    if (result != VK_SUCCESS) return result;
    StateLock hold;
    const VkSemaphore boxed = zandle_vk::new_boxed_non_dispatchable_VkSemaphore(semaphore);
    if (!boxed) {
        vk->vkDestroySemaphore(host, semaphore, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Impl::SemaphoreInfo& record = semaphores()[semaphore];
    record.device = host;
    // Another holder of an exportable one's payload may signal it where the decoder cannot see.
    record.tracked = !e && type.semaphoreType != VK_SEMAPHORE_TYPE_TIMELINE;
    *pSemaphore = boxed;
    return VK_SUCCESS;
}

VkResult VkDecoderGlobalState::on_vkGetSemaphoreFdKHR(Pool*, VkDevice device,
                                                      const VkSemaphoreGetFdInfoKHR* pGetFdInfo,
                                                      int* pFd) {
    static const char* const kFunction = "on_vkGetSemaphoreFdKHR";
    if (pFd) *pFd = 0;
    if (!pGetFdInfo || !pFd) {
        refuse(kFunction, "no info or output");
        return kRefused;
    }
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return kRefused;
        if (!recordOfDevice(semaphores(), pGetFdInfo->semaphore, d.host)) {
            refuse(kFunction, "a semaphore without a record of this device");
            return kRefused;
        }
        host = d.host;
        vk = d.vk;
    }
    if (!vk->vkGetSemaphoreFdKHR) {
        refuse(kFunction, "the host cannot export semaphores");
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    const VkSemaphoreGetFdInfoKHR info{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr,
                                       pGetFdInfo->semaphore,
                                       VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT};
    int fd = -1;
    const VkResult result = vk->vkGetSemaphoreFdKHR(host, &info, &fd);
    if (result != VK_SUCCESS) return result;

    StateLock hold;
    Impl& im = records();
    auto* record = recordOfDevice(semaphores(), pGetFdInfo->semaphore, host);
    if (!record) {
        // Destroyed meanwhile.
        if (fd >= 0) ::close(fd);
        refuse(kFunction, "a semaphore destroyed during its export");
        return kRefused;
    }
    if (record->externalHandle >= 0) ::close(record->externalHandle);
    record->externalHandle = fd;
    record->tracked = false;
    const uint32_t id = im.nextSemaphoreId > kLastSemaphoreId || im.nextSemaphoreId == 0
                            ? 1u
                            : im.nextSemaphoreId;
    im.nextSemaphoreId = id + 1;
    // An id handed out again after the wrap leaves its earlier semaphore.
    auto previous = im.externalSemaphoresById.find(id);
    if (previous != im.externalSemaphoresById.end()) {
        auto old = semaphores().find(previous->second);
        if (old != semaphores().end()) {
            auto& ids = old->second.ids;
            ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        }
    }
    im.externalSemaphoresById[id] = pGetFdInfo->semaphore;
    record->ids.push_back(id);
    *pFd = static_cast<int>(id);
    return VK_SUCCESS;
}

VkResult VkDecoderGlobalState::on_vkImportSemaphoreFdKHR(
    Pool*, VkDevice device, const VkImportSemaphoreFdInfoKHR* pImportSemaphoreFdInfo) {
    static const char* const kFunction = "on_vkImportSemaphoreFdKHR";
    if (!pImportSemaphoreFdInfo) {
        refuse(kFunction, "no import info");
        return kRefused;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return kRefused;
    auto* target = recordOfDevice(semaphores(), pImportSemaphoreFdInfo->semaphore, d.host);
    if (!target) {
        refuse(kFunction, "a semaphore without a record of this device");
        return kRefused;
    }
    // Whatever the import's outcome, its payload is no longer one the decoder follows.
    target->tracked = false;
    Impl& im = records();
    const uint32_t id = static_cast<uint32_t>(pImportSemaphoreFdInfo->fd);
    auto named = im.externalSemaphoresById.find(id);
    auto source = named == im.externalSemaphoresById.end() ? semaphores().end()
                                                           : semaphores().find(named->second);
    if (source == semaphores().end() || source->second.externalHandle < 0) {
        refuse(kFunction, "an id that names no exported semaphore");
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    if (!d.vk->vkImportSemaphoreFdKHR) {
        refuse(kFunction, "the host cannot import semaphores");
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    const int duplicate = ::dup(source->second.externalHandle);
    if (duplicate < 0) return VK_ERROR_OUT_OF_HOST_MEMORY;
    const VkImportSemaphoreFdInfoKHR info{VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR,
                                          nullptr,
                                          pImportSemaphoreFdInfo->semaphore,
                                          pImportSemaphoreFdInfo->flags,
                                          VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT,
                                          duplicate};
    const VkResult result = d.vk->vkImportSemaphoreFdKHR(d.host, &info);
    // A successful import owns the fd.
    if (result != VK_SUCCESS) ::close(duplicate);
    return result;
}

namespace {

// Erases a semaphore's record with its ids; its fd is closed with the record.
void eraseSemaphoreLocked(std::unordered_map<VkSemaphore, Impl::SemaphoreInfo>::iterator it) {
    Impl& im = records();
    for (uint32_t id : it->second.ids) {
        auto named = im.externalSemaphoresById.find(id);
        if (named != im.externalSemaphoresById.end() && named->second == it->first) {
            im.externalSemaphoresById.erase(named);
        }
    }
    semaphores().erase(it);
}

}  // namespace

void VkDecoderGlobalState::on_vkDestroySemaphore(Pool*, VkDevice device, VkSemaphore semaphore,
                                                 const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroySemaphore";
    if (semaphore == VK_NULL_HANDLE) return;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    auto it = semaphores().find(semaphore);
    if (it == semaphores().end() || it->second.device != d.host) {
        return refuse(kFunction, "a semaphore without a record of this device");
    }
    if (it->second.life) {
        // A host call out of the lock may still use it: the last one destroys it, before the
        // device goes.
        it->second.life->device = d.record->life.take();
        records().pendingFinalSteps.retire(it->second.life, [destroy = d.vk->vkDestroySemaphore,
                                                             host = d.host, semaphore] {
            destroy(host, semaphore, nullptr);
        });
    } else {
        d.vk->vkDestroySemaphore(d.host, semaphore, nullptr);
    }
    eraseSemaphoreLocked(it);
}

// ---- Waits and signals of binary semaphores.

namespace zandle_vk::decoder_state {

bool SemaphoreOps::done(const char* function, const char* why) {
    if (!why) return true;
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
        auto record = semaphores().find(it->semaphore);
        if (record != semaphores().end()) record->second.pending = it->wasPending;
    }
    changes_.clear();
    refuse(function, why);
    return false;
}

bool SemaphoreOps::wait(VkSemaphore semaphore) {
    auto it = semaphores().find(semaphore);
    if (it == semaphores().end() || !it->second.tracked) return true;
    if (!it->second.pending) return false;
    changes_.push_back({semaphore, true, true, batch_});
    it->second.pending = false;
    return true;
}

void SemaphoreOps::signal(VkSemaphore semaphore) {
    auto it = semaphores().find(semaphore);
    if (it == semaphores().end() || !it->second.tracked) return;
    changes_.push_back({semaphore, it->second.pending, false, batch_});
    it->second.pending = true;
}

const char* SemaphoreOps::waits(uint32_t count, const VkSemaphore* semaphores) {
    if (count && !semaphores) return "a wait count without its semaphores";
    for (uint32_t i = 0; i < count; ++i) {
        if (!wait(semaphores[i])) return kNothingPending;
    }
    return nullptr;
}

template <class Info>
const char* SemaphoreOps::batches(uint32_t count, const Info* infos) {
    if (count && !infos) return "no batches";
    for (uint32_t i = 0; i < count; ++i) {
        const Info& info = infos[i];
        batch_ = i;
        if (const char* why = waits(info.waitSemaphoreCount, info.pWaitSemaphores)) return why;
        if (info.signalSemaphoreCount && !info.pSignalSemaphores) {
            return "a signal count without its semaphores";
        }
        for (uint32_t j = 0; j < info.signalSemaphoreCount; ++j) signal(info.pSignalSemaphores[j]);
    }
    return nullptr;
}

bool SemaphoreOps::take(const char* function, uint32_t count, const VkSubmitInfo* submits) {
    return done(function, batches(count, submits));
}

bool SemaphoreOps::take(const char* function, uint32_t count, const VkBindSparseInfo* infos) {
    return done(function, batches(count, infos));
}

bool SemaphoreOps::takeWaits(const char* function, uint32_t count,
                             const VkSemaphore* semaphores) {
    return done(function, waits(count, semaphores));
}

bool SemaphoreOps::take(const char* function, uint32_t count, const VkSubmitInfo2* submits) {
    const auto all = [&]() -> const char* {
        if (count && !submits) return "no batches";
        for (uint32_t i = 0; i < count; ++i) {
            const VkSubmitInfo2& submit = submits[i];
            batch_ = i;
            if ((submit.waitSemaphoreInfoCount && !submit.pWaitSemaphoreInfos) ||
                (submit.signalSemaphoreInfoCount && !submit.pSignalSemaphoreInfos)) {
                return "a semaphore count without its semaphores";
            }
            for (uint32_t j = 0; j < submit.waitSemaphoreInfoCount; ++j) {
                if (!wait(submit.pWaitSemaphoreInfos[j].semaphore)) return kNothingPending;
            }
            for (uint32_t j = 0; j < submit.signalSemaphoreInfoCount; ++j) {
                signal(submit.pSignalSemaphoreInfos[j].semaphore);
            }
        }
        return nullptr;
    };
    return done(function, all());
}

void SemaphoreOps::settle(VkResult result) {
    if (result != VK_SUCCESS) giveBackFrom(0, 0);
}

void SemaphoreOps::giveBackFrom(uint32_t waitsTaken, uint32_t signalsMade) {
    if (changes_.empty()) return;
    StateLock hold;
    putBackLocked(waitsTaken, signalsMade);
}

void SemaphoreOps::putBackLocked(uint32_t waitsTaken, uint32_t signalsMade) {
    // Undone in the reverse of the order taken, so that a semaphore a batch signalled and a
    // later one waited on ends as it was before either.
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        if (change->batch < (change->waited ? waitsTaken : signalsMade)) continue;
        auto it = semaphores().find(change->semaphore);
        if (it != semaphores().end()) it->second.pending = change->wasPending;
    }
    changes_.clear();
}

}  // namespace zandle_vk::decoder_state

void VkDecoderGlobalState::onSemaphoreSignaled(VkSemaphore semaphore) {
    StateLock hold;
    SemaphoreOps().signal(semaphore);
}

// ---- Fences.

VkResult VkDecoderGlobalState::on_vkCreateFence(Pool* pool, VkDevice device,
                                                const VkFenceCreateInfo* pCreateInfo,
                                                const VkAllocationCallbacks*, VkFence* pFence) {
    static const char* const kFunction = "on_vkCreateFence";
    if (pFence) *pFence = VK_NULL_HANDLE;
    if (!pCreateInfo || !pFence) {
        refuse(kFunction, "no create info or output");
        return kRefused;
    }
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    zandle_vk::ExternalFencePool* fencePool = nullptr;
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return kRefused;
        host = d.host;
        vk = d.vk;
        fencePool = d.record->externalFencePool.get();
    }
    // A sync-file export is the decoder's to keep: the host fence is a plain one. The pool's
    // copy of the guest's chain lacks the export structure; other structures pass as they are.
    VkFenceCreateInfo info = *pCreateInfo;
    info.pNext = hostChain(pool, VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, pCreateInfo->pNext);
    bool exported = false;
    for (auto** link = reinterpret_cast<VkBaseOutStructure**>(const_cast<void**>(&info.pNext));
         *link; link = &(*link)->pNext) {
        if ((*link)->sType != VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO) continue;
        auto* e = reinterpret_cast<VkExportFenceCreateInfo*>(*link);
        if (e->handleTypes & VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT) {
            exported = true;
            *link = (*link)->pNext;
        }
        break;
    }
    VkFence fence = VK_NULL_HANDLE;
    if (exported && fencePool) fence = fencePool->pop(&info);
    const bool pooled = fence != VK_NULL_HANDLE;
    if (!pooled) {
        const VkResult result = vk->vkCreateFence(host, &info, nullptr, &fence);
        if (result != VK_SUCCESS) return result;
    }
    StateLock hold;
    const VkFence boxed = zandle_vk::new_boxed_non_dispatchable_VkFence(fence);
    if (!boxed) {
        eraseFenceRecordLocked(fence);
        vk->vkDestroyFence(host, fence, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    recordFenceLocked(fence, host, vk, exported);
    *pFence = boxed;
    return VK_SUCCESS;
}

VkResult VkDecoderGlobalState::on_vkResetFences(Pool*, VkDevice device, uint32_t fenceCount,
                                                const VkFence* pFences) {
    static const char* const kFunction = "on_vkResetFences";
    if (fenceCount && !pFences) {
        refuse(kFunction, "a count without an array");
        return kRefused;
    }
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    // A frame resets a fence or a few: their lists live on the stack.
    tavoro::base::SmallVector<VkFence, 8> plain;
    tavoro::base::SmallVector<VkFence, 8> exported;
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return kRefused;
        host = d.host;
        vk = d.vk;
        for (uint32_t i = 0; i < fenceCount; ++i) {
            if (!pFences[i]) continue;
            auto* record = recordOfDevice(fences(), pFences[i], host);
            if (!record || record->pooled) {
                refuse(kFunction, "a fence without a record of this device");
                return kRefused;
            }
            if (record->external) {
                exported.push_back(pFences[i]);
                continue;
            }
            plain.push_back(pFences[i]);
            std::lock_guard<std::mutex> waitHold(record->wait->lock);
            record->wait->state = FenceInfo::State::NotWaitable;
            record->wait->submitted = false;
        }
    }
    // Resetting no fence is not a call the host takes.
    if (!plain.empty()) {
        const VkResult result = checkedResult(
            vk->vkResetFences(host, static_cast<uint32_t>(plain.size()), plain.data()), kFunction,
            __LINE__);
        if (result != VK_SUCCESS) return result;
    }
    if (exported.empty()) return VK_SUCCESS;

    const VkFenceCreateInfo fresh{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    for (VkFence old : exported) {
        zandle_vk::ExternalFencePool* fencePool = nullptr;
        {
            StateLock hold;
            auto it = records().deviceInfo.find(host);
            if (it == records().deviceInfo.end() || !it->second.externalFencePool) {
                return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            fencePool = it->second.externalFencePool.get();
        }
        VkFence replacement = fencePool->pop(&fresh);
        if (!replacement) {
            const VkResult result = checkedResult(
                vk->vkCreateFence(host, &fresh, nullptr, &replacement), kFunction, __LINE__);
            if (result != VK_SUCCESS) return result;
        }
        StateLock hold;
        auto device = records().deviceInfo.find(host);
        auto oldRecord = fences().find(old);
        const uint64_t boxed = zandle_vk::boxedHandleManager().getBoxedFromUnboxed(u64(old));
        if (device == records().deviceInfo.end() || oldRecord == fences().end() ||
            oldRecord->second.pooled || !boxed) {
            // The device or the fence went meanwhile (or the fence was listed twice): the
            // replacement is not needed.
            eraseFenceRecordLocked(replacement);
            vk->vkDestroyFence(host, replacement, nullptr);
            continue;
        }
        // The guest's value now names the replacement; the old host fence waits in the pool.
        auto& manager = zandle_vk::boxedHandleManager();
        manager.removeHandle(boxed);
        zandle_vk::BoxedHandleInfo info;
        info.underlying = u64(replacement);
        if (!manager.registerHandle(info, zandle_vk::Tag_VkFence, boxed)) {
            ERR("%s: could not name fence %p by its boxed value again", kFunction,
                reinterpret_cast<void*>(replacement));
        }
        recordFenceLocked(replacement, host, vk, true);
        poolFenceLocked(device->second, host, vk, old);
    }
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyFence(Pool*, VkDevice device, VkFence fence,
                                             const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyFence";
    if (fence == VK_NULL_HANDLE) return;
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    std::shared_ptr<WaitState> wait;
    {
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return;
        auto it = fences().find(fence);
        if (it == fences().end() || it->second.device != d.host || it->second.pooled) {
            return refuse(kFunction, "a fence without a record of this device");
        }
        if (it->second.external && d.record->externalFencePool) {
            // Kept for the sync thread: the record stays, for a waiter's lock and wake-up.
            poolFenceLocked(*d.record, d.host, d.vk, fence);
            return;
        }
        host = d.host;
        vk = d.vk;
        wait = it->second.wait;
        fences().erase(it);
    }
    // Waiters wake and stop; one inside the host wait, or a submission's host call, is let out
    // first.
    retireWaitState(wait);
    bool submitted;
    {
        std::lock_guard<std::mutex> waitHold(wait->lock);
        submitted = wait->submitted;
    }
    // The driver signals a submitted fence from its queue: destroyed before that, it would
    // signal freed memory. A fence that never signals within the bound is left to the driver.
    if (submitted && !settleSubmittedFence(vk, host, fence)) {
        ERR("%s: fence %p of a pending submission did not signal; its host fence is left", kFunction,
            reinterpret_cast<void*>(fence));
        return;
    }
    vk->vkDestroyFence(host, fence, nullptr);
}

// ---- Submissions' holds on their fences.

bool zandle_vk::decoder_state::holdSubmittedFenceLocked(VkFence fence, VkDevice device,
                                                        SubmittedFenceHold* hold) {
    if (fence == VK_NULL_HANDLE) return true;
    auto* record = recordOfDevice(fences(), fence, device);
    // A fence the decoder state never recorded (made on the host table directly) is passed on
    // as it was; one of another device, or in the device's pool, is refused.
    if (!record) return fences().find(fence) == fences().end();
    if (record->pooled) return false;
    {
        std::lock_guard<std::mutex> waitHold(record->wait->lock);
        if (record->wait->gone) return false;
        ++record->wait->hostWaits;
    }
    hold->mWait = record->wait;
    return true;
}

void zandle_vk::decoder_state::SubmittedFenceHold::release(bool submitted) {
    if (!mWait) return;
    auto wait = std::static_pointer_cast<WaitState>(std::move(mWait));
    std::lock_guard<std::mutex> waitHold(wait->lock);
    if (submitted) wait->submitted = true;
    --wait->hostWaits;
    wait->cv.notify_all();
}

// ---- The sync thread's waits (a submission naming the fence makes it waitable).

VkResult VkDecoderGlobalState::waitForFence(uint64_t boxedFence, uint64_t timeoutNs) {
    using Clock = std::chrono::steady_clock;
    FenceTarget target;
    bool submitted = false;
    {
        StateLock hold;
        if (!resolveFenceLocked(boxedFence, &target)) return VK_SUCCESS;
        // Submitted already: the host wait begins at once.
        std::lock_guard<std::mutex> waitHold(target.wait->lock);
        if (!target.wait->gone && target.wait->state == FenceInfo::State::Waitable) {
            target.wait->state = FenceInfo::State::Waiting;
            ++target.wait->hostWaits;
            submitted = true;
        }
    }
    WaitState& wait = *target.wait;
    uint64_t hostTimeoutNs = timeoutNs;
    if (!submitted) {
        // Timeouts past a century wait as long as a century.
        constexpr uint64_t kLongest = 100ull * 365 * 24 * 3600 * 1000000000ull;
        const auto deadline =
            Clock::now() + std::chrono::nanoseconds(std::min(timeoutNs, kLongest));
        {
            std::unique_lock<std::mutex> hold(wait.lock);
            if (!wait.cv.wait_until(hold, deadline, [&] {
                    return wait.gone || wait.state == FenceInfo::State::Waitable;
                })) {
                return VK_TIMEOUT;
            }
            if (!wait.gone) wait.state = FenceInfo::State::Waiting;
        }
        {
            StateLock hold;
            auto it = fences().find(target.host);
            const bool live = it != fences().end() && it->second.wait == target.wait;
            std::lock_guard<std::mutex> waitHold(wait.lock);
            if (!live || wait.gone) {
                ERR("Fence was destroyed before vkWaitForFences call.");
                return VK_SUCCESS;
            }
            ++wait.hostWaits;
        }
        const auto left =
            std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
        hostTimeoutNs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
    const VkResult result =
        target.vk->vkWaitForFences(target.device, 1, &target.host, VK_FALSE, hostTimeoutNs);
    endHostCall(wait);
    return result;
}

VkResult VkDecoderGlobalState::getFenceStatus(uint64_t boxedFence) {
    FenceTarget target;
    {
        // Counted as a host call, so that a destroy under it waits for it.
        StateLock hold;
        if (!resolveFenceLocked(boxedFence, &target)) return VK_SUCCESS;
        std::lock_guard<std::mutex> waitHold(target.wait->lock);
        if (target.wait->gone) return VK_SUCCESS;
        ++target.wait->hostWaits;
    }
    const VkResult result = target.vk->vkGetFenceStatus(target.device, target.host);
    endHostCall(*target.wait);
    return result;
}

// ---- What the decoder's host calls on fences and semaphores hold.

namespace {

// Released in reverse: the fences' host calls end and the semaphores' shares go before the
// device's share, so that a deferred destroy of theirs runs while the device is there.
struct SyncHold {
    SyncHold() = default;
    SyncHold(const SyncHold&) = delete;
    SyncHold& operator=(const SyncHold&) = delete;
    ~SyncHold() {
        for (const std::shared_ptr<WaitState>& wait : fences) endHostCall(*wait);
    }
    zandle_vk::Share<Impl::DeviceLife> device;
    std::vector<std::shared_ptr<WaitState>> fences;
    std::vector<zandle_vk::Share<Impl::SemaphoreLife>> semaphores;
};

// Every object of one call is of the device the call names, whose share the hold takes last.
bool holdFenceLocked(SyncHold& hold, VkDevice device, VkFence fence) {
    auto it = fences().find(fence);
    if (it == fences().end() || !it->second.vk || it->second.device != device) {
        return false;
    }
    const std::shared_ptr<WaitState>& wait = it->second.wait;
    {
        std::lock_guard<std::mutex> waitHold(wait->lock);
        if (wait->gone) return false;
        ++wait->hostWaits;
    }
    hold.fences.push_back(wait);
    return true;
}

bool holdSemaphoreLocked(SyncHold& hold, VkDevice device, VkSemaphore semaphore) {
    auto it = semaphores().find(semaphore);
    if (it == semaphores().end() || it->second.device != device) return false;
    if (!it->second.life) it->second.life = zandle_vk::Share<Impl::SemaphoreLife>::make();
    hold.semaphores.push_back(it->second.life.take());
    return static_cast<bool>(hold.semaphores.back());
}

// The hold of `device` and of the handles `each` takes, or null when one fails.
template <class Each>
std::shared_ptr<void> holdSync(VkDevice device, uint32_t count, Each each) {
    if (!device) return nullptr;
    auto hold = std::make_shared<SyncHold>();
    StateLock lock;
    for (uint32_t i = 0; i < count; ++i) {
        if (!each(*hold, device, i)) return nullptr;
    }
    if (!(hold->device = records().deviceShareLocked(device))) return nullptr;
    return hold;
}

}  // namespace

std::shared_ptr<void> VkDecoderGlobalState::holdFences(VkDevice device, uint32_t fenceCount,
                                                       const VkFence* pFences) {
    if (fenceCount && !pFences) return nullptr;
    return holdSync(device, fenceCount, [&](SyncHold& hold, VkDevice of, uint32_t i) {
        return holdFenceLocked(hold, of, pFences[i]);
    });
}

std::shared_ptr<void> VkDecoderGlobalState::holdFence(VkDevice device, VkFence fence) {
    return holdFences(device, 1, &fence);
}

std::shared_ptr<void> VkDecoderGlobalState::holdSemaphore(VkDevice device, VkSemaphore semaphore) {
    return holdSync(device, 1, [&](SyncHold& hold, VkDevice of, uint32_t) {
        return holdSemaphoreLocked(hold, of, semaphore);
    });
}

std::shared_ptr<void> VkDecoderGlobalState::holdSemaphoreWait(
    VkDevice device, const VkSemaphoreWaitInfo* pWaitInfo) {
    if (!pWaitInfo || (pWaitInfo->semaphoreCount && !pWaitInfo->pSemaphores)) return nullptr;
    return holdSync(device, pWaitInfo->semaphoreCount,
                    [&](SyncHold& hold, VkDevice of, uint32_t i) {
                        return holdSemaphoreLocked(hold, of, pWaitInfo->pSemaphores[i]);
                    });
}

std::shared_ptr<void> VkDecoderGlobalState::holdSemaphoreSignal(
    VkDevice device, const VkSemaphoreSignalInfo* pSignalInfo) {
    return pSignalInfo ? holdSemaphore(device, pSignalInfo->semaphore) : nullptr;
}

// ---- Tear-down.

namespace zandle_vk::decoder_state {

void recordHostFenceLocked(VkFence fence, VkDevice device, VulkanDispatch* vk) {
    recordFenceLocked(fence, device, vk, false);
}

void teardownSemaphoresLocked(VkDevice device, VulkanDispatch* vk) {
    for (auto it = semaphores().begin(); it != semaphores().end();) {
        auto next = std::next(it);
        if (it->second.device == device) {
            vk->vkDestroySemaphore(device, it->first, nullptr);
            deleteBox(u64(it->first), zandle_vk::Tag_VkSemaphore);
            eraseSemaphoreLocked(it);
        }
        it = next;
    }
}

void teardownFencesLocked(VkDevice device, VulkanDispatch* vk) {
    auto found = records().deviceInfo.find(device);
    if (found != records().deviceInfo.end() && found->second.externalFencePool) {
        for (VkFence fence : found->second.externalFencePool->popAll()) {
            eraseFenceRecordLocked(fence);
            if (vk) vk->vkDestroyFence(device, fence, nullptr);
        }
    }
    for (auto it = fences().begin(); it != fences().end();) {
        if (it->second.device != device) {
            ++it;
            continue;
        }
        retireWaitState(it->second.wait);
        if (vk) vk->vkDestroyFence(device, it->first, nullptr);
        deleteBox(u64(it->first), zandle_vk::Tag_VkFence);
        it = fences().erase(it);
    }
}

}  // namespace zandle_vk::decoder_state
