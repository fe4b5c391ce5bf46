#pragma once

// Shares of the objects that handlers go on using after they release the decoder state's global
// lock (a queue and its lock, a device under its queues, a command buffer being recorded, memory
// being mapped...).
//
// An object's life is a small heap record whose first share its state record holds. A user
// takes another share under the global lock, while the record is there and the life not yet
// retired, and uses the object out of the lock; dropping the share is one atomic decrement. The
// destroy, under the global lock, removes the box and retires the life: the final step (the host
// destroy, and whatever must go with it) runs with the last share, at once in the destroy when no
// user holds one, otherwise in the last user's release, with no global lock held. A final step
// that touches the state records takes the lock itself (it is recursive, so the destroy's own
// run goes through too).
//
// A life may hold a share of another (a queue's life holds its device's): the other's final step
// then runs after this one's, so a device goes after its queues' users.

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace zandle_vk {

class ObjectLife {
public:
    using FinalStep = std::function<void()>;

    ObjectLife(const ObjectLife&) = delete;
    ObjectLife& operator=(const ObjectLife&) = delete;

    // Whether the destroy ran; a retired life hands out no share. Read under the global lock.
    bool retired() const { return mRetired.load(std::memory_order_relaxed); }
    // The shares out, the record's own included (for tests and logs).
    uint32_t shares() const { return mCount.load(std::memory_order_acquire); }

protected:
    ObjectLife() = default;
    virtual ~ObjectLife() = default;

private:
    template <class>
    friend class Share;

    void acquire() { mCount.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (mCount.fetch_sub(1, std::memory_order_acq_rel) != 1) [[likely]] return;
        // The last share: nobody else can reach the life any more.
        FinalStep step = std::move(mFinalStep);
        if (step) step();
        delete this;
    }

    std::atomic<uint32_t> mCount{1};
    std::atomic<bool> mRetired{false};
    // Set by the retire, before it drops the record's share; read by the last release only.
    FinalStep mFinalStep;
};

// One share of a life of type T (an ObjectLife). Move-only; empty when default-made, when a take
// was refused, and after a reset or a retire.
template <class T>
class Share {
public:
    Share() = default;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    Share(Share&& other) noexcept : mLife(std::exchange(other.mLife, nullptr)) {}
    Share& operator=(Share&& other) noexcept {
        if (this != &other) {
            reset();
            mLife = std::exchange(other.mLife, nullptr);
        }
        return *this;
    }
    ~Share() { reset(); }

    // A new life, whose first share this is (the state record's).
    template <class... Args>
    static Share make(Args&&... args) {
        return Share(new T(std::forward<Args>(args)...));
    }

    // Another share of the same life: empty when this one is empty or the life retired. Taken
    // under the global lock, as the retire is.
    Share take() const {
        if (!mLife || mLife->retired()) return Share();
        mLife->acquire();
        return Share(mLife);
    }

    // The destroy, under the global lock, on the record's share: retires the life and drops this
    // share; `finalStep` runs with the last share (here, when no other is out). Nothing for an
    // empty share.
    void retire(ObjectLife::FinalStep finalStep = {}) {
        if (!mLife) return;
        ObjectLife* life = mLife;
        life->mFinalStep = std::move(finalStep);
        life->mRetired.store(true, std::memory_order_relaxed);
        reset();
    }

    // Drops this share; the last one runs the final step and frees the life.
    void reset() {
        if (ObjectLife* life = std::exchange(mLife, nullptr)) life->release();
    }

    T* get() const { return static_cast<T*>(mLife); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return mLife != nullptr; }

private:
    explicit Share(ObjectLife* life) : mLife(life) {}
    ObjectLife* mLife = nullptr;
};

}  // namespace zandle_vk
