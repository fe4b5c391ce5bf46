#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavoro::base {

// Thread flags given at construction.
enum ThreadFlags : uint8_t {
    kThreadFlagNone = 0,
    kThreadFlagMaskSignals = 1,  // passed by every thread the system creates; not examined
    kThreadFlagDetach = 2,       // the thread cannot be joined
};

// An operating-system thread whose body is the subclass's main(). Started at most once; joined
// at most once underneath, but wait() may be repeated and returns the stored exit status.
class Thread {
public:
    explicit Thread(ThreadFlags flags = kThreadFlagMaskSignals, int stackSize = 0,
                    std::optional<std::string> name = std::nullopt);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The thread body; its result is the exit status.
    virtual intptr_t main() = 0;
    // Runs on the thread after main() returns.
    virtual void afterMain() {}
    // Blocks until the thread has ended. False when never started, detached, or the join failed.
    virtual bool wait(intptr_t* exitStatus = nullptr);

    bool start();
    // True (with the exit status) only when the thread has already finished; never blocks.
    bool waitNoBlock(intptr_t* exitStatus = nullptr);

    static void yield();

private:
    static void* entry(void* self);
    void applyName();

    pthread_t mThread{};
    bool mHasThread = false;
    std::mutex mJoinLock;  // serialises joins; guards mJoined
    std::mutex mLock;      // guards mExitStatus and mFinished
    intptr_t mExitStatus = 0;
    int mStackSize;
    ThreadFlags mFlags;
    bool mStarted = false;
    bool mFinished = false;
    bool mJoined = false;
    bool mApplyName = false;  // a valid name is set by the thread itself before main()
    std::optional<std::string> mName;
};

// A thread that runs a stored function object.
class FunctorThread : public Thread {
public:
    using Body = std::function<intptr_t()>;

    explicit FunctorThread(Body body, ThreadFlags flags = kThreadFlagMaskSignals,
                           int stackSize = 0, std::optional<std::string> name = std::nullopt)
        : Thread(flags, stackSize, std::move(name)), mBody(std::move(body)) {}
    intptr_t main() override { return mBody(); }

private:
    Body mBody;
};

// A thread whose owner can ask it to stop early; the subclass supplies main() and interrupt().
class InterruptibleThread : public Thread {
public:
    using Thread::Thread;
    virtual void interrupt() = 0;
};

// Sleeps for the given milliseconds.
void sleepMs(uint64_t ms);
// Sleeps for the whole milliseconds contained in `us`; the remainder is dropped.
void sleepUs(uint64_t us);
inline void sleepMilliseconds(uint64_t ms) { sleepMs(ms); }
inline void sleepMicroseconds(uint64_t us) { sleepUs(us); }

// The operating-system id of the calling thread (asked of the kernel once per thread).
uint32_t currentThreadId();
void rememberMainThread(uint32_t id);
// True only when a main thread id has been stored and it is the caller's.
bool onMainThread();

namespace thread_detail {
// The longest prefix of `name` that fits the 15-byte OS limit without splitting a character.
std::string truncateThreadName(const std::string& name);
}  // namespace thread_detail

}  // namespace tavoro::base
