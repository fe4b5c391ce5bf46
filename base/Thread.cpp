#include "base/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/Log.h"
#include "base/Utf16String.h"

namespace tavoro::base {
namespace {

constexpr size_t kMaxThreadNameBytes = 15;  // the kernel's limit, without the terminator

std::atomic<uint32_t> gMainThreadId{0};
std::atomic<bool> gMainThreadKnown{false};

// The calling thread's OS id, asked of the kernel once per thread; 0 until then. A forked child
// runs on a new id, so the fork handler forgets the parent's.
thread_local uint32_t tThreadId = 0;

void forgetThreadId() { tThreadId = 0; }

}  // namespace

namespace thread_detail {

std::string truncateThreadName(const std::string& name) {
    if (name.size() <= kMaxThreadNameBytes) return name;
    size_t cut = kMaxThreadNameBytes;
    // Do not end inside a multi-byte character: back up to the start of the one cut through.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

}  // namespace thread_detail

Thread::Thread(ThreadFlags flags, int stackSize, std::optional<std::string> name)
    : mStackSize(stackSize), mFlags(flags), mName(std::move(name)) {}

Thread::~Thread() {
    // The owner joins before destroying a started thread; if it did not, let the OS reclaim it.
    if (mHasThread && !mJoined && !(mFlags & kThreadFlagDetach)) pthread_detach(mThread);
}

void Thread::applyName() {
    // Runs on the new thread itself: a detached thread may already be gone by the time start()
    // returns, so its handle must not be used from outside.
    std::string shortName = thread_detail::truncateThreadName(*mName);
    int err = pthread_setname_np(pthread_self(), shortName.c_str());
    if (err != 0) {
        ERR("%s", ("Failed to set the thread name " + *mName + " for thread " +
                   std::to_string(currentThreadId()) + ": " + std::strerror(err) + "(" +
                   std::to_string(err) + ").")
                      .c_str());
    }
}

void* Thread::entry(void* arg) {
    auto* self = static_cast<Thread*>(arg);
    if (self->mApplyName) self->applyName();
    intptr_t status = self->main();
    {
        std::lock_guard<std::mutex> lock(self->mLock);
        self->mFinished = true;
        self->mExitStatus = status;
    }
    self->afterMain();
    return nullptr;
}

bool Thread::start() {
    if (mStarted) return false;
    mStarted = true;

    if (mName) {
        mApplyName = isValidUtf8(*mName);
        if (!mApplyName) ERR("Invalid thread name.");
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (mStackSize > 0) pthread_attr_setstacksize(&attr, static_cast<size_t>(mStackSize));
    if (mFlags & kThreadFlagDetach) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&mThread, &attr, &Thread::entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(mLock);
        mFinished = true;
        return false;
    }
    mHasThread = true;
    return true;
}

bool Thread::wait(intptr_t* exitStatus) {
    if (!mStarted || !mHasThread || (mFlags & kThreadFlagDetach)) return false;
    std::lock_guard<std::mutex> joinOnce(mJoinLock);
    if (!mJoined) {
        if (pthread_join(mThread, nullptr) != 0) return false;
        mJoined = true;
    }
    if (exitStatus) {
        std::lock_guard<std::mutex> lock(mLock);
        *exitStatus = mExitStatus;
    }
    return true;
}

bool Thread::waitNoBlock(intptr_t* exitStatus) {
    if (!mStarted || !mHasThread || (mFlags & kThreadFlagDetach)) return false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mFinished) return false;
    }
    // The finished flag is set before afterMain() runs, so only report the end once the thread
    // is really gone: the owner may destroy this object as soon as we return true.
    std::unique_lock<std::mutex> joinOnce(mJoinLock, std::try_to_lock);
    if (!joinOnce.owns_lock()) return false;  // another caller is joining right now
    if (!mJoined) {
        if (pthread_tryjoin_np(mThread, nullptr) != 0) return false;
        mJoined = true;
    }
    if (exitStatus) {
        std::lock_guard<std::mutex> lock(mLock);
        *exitStatus = mExitStatus;
    }
    return true;
}

void Thread::yield() { sched_yield(); }

void sleepMs(uint64_t ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void sleepUs(uint64_t us) { sleepMs(us / 1000); }

uint32_t currentThreadId() {
    if (tThreadId == 0) {
        // Registered before any id is cached, so no child can inherit one unnoticed.
        static const bool forkHandlerSet = (::pthread_atfork(nullptr, nullptr, &forgetThreadId), true);
        (void)forkHandlerSet;
        tThreadId = static_cast<uint32_t>(::syscall(SYS_gettid));
    }
    return tThreadId;
}

void rememberMainThread(uint32_t id) {
    gMainThreadId.store(id);
    gMainThreadKnown.store(true);
}

bool onMainThread() { return gMainThreadKnown.load() && gMainThreadId.load() == currentThreadId(); }

}  // namespace tavoro::base
