/*
 * Preparations and flushes meet on one mutex and one condition variable, which signals two
 * changes: the outstanding total reaching 0 and a flush ending. The total and the per-connection
 * holds change together under the mutex, so the total stays their sum. A flush claims the flushing
 * flag first and then waits for the total to drain.
 */
#include "stream-servers/PalloxSync.h"

#include <chrono>

#include "base/Log.h"
#include "gl-host-common/FeatureControl.h"

namespace nimbrel {

PalloxSync::Connection::~Connection() {
    if (mGate) mGate->releaseConnection(*this);
}

PalloxSync::PalloxSync(bool enabled) : mEnabled(enabled) {}

PalloxSync& PalloxSync::get() {
    // The gate is never deleted, so connections of threads that end late can still release into
    // it.
    static PalloxSync* const sGate =
        new PalloxSync(tavoro::featurecontrol::isEnabled(tavoro::featurecontrol::PalloxSync));
    return *sGate;
}

PalloxSync::Connection& PalloxSync::threadConnection() {
    thread_local Connection sConnection;
    return sConnection;
}

void PalloxSync::beginPreparation(Connection& connection) {
    if (!mEnabled) return;
    std::unique_lock<std::mutex> lock(mMutex);
    // Later preparations skip this wait, or a connection could block behind a flush that is itself
    // waiting for outstanding updates.
    if (mOutstanding == 0) mCond.wait(lock, [this] { return !mFlushing; });
    connection.mGate = this;
    ++connection.mHolds;
    ++mOutstanding;
}

void PalloxSync::endPreparation(Connection& connection) {
    if (!mEnabled) return;
    std::lock_guard<std::mutex> lock(mMutex);
    dropLocked(connection, connection.mHolds > 0 ? 1 : 0);
}

void PalloxSync::releaseConnection(Connection& connection) {
    std::lock_guard<std::mutex> lock(mMutex);
    dropLocked(connection, connection.mHolds);
}

void PalloxSync::dropLocked(Connection& connection, uint32_t holds) {
    if (holds == 0) return;
    connection.mHolds -= holds;
    mOutstanding -= holds;
    if (mOutstanding == 0) mCond.notify_all();
}

void PalloxSync::beginFlush() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return !mFlushing; });
    // Set before the drain, so that once the total reaches 0 the next preparation blocks until
    // endFlush. It stays set after an expired wait too.
    mFlushing = true;
    if (!mEnabled || mOutstanding == 0) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(mFlushWaitLimitMs);
    if (!mCond.wait_until(lock, deadline, [this] { return mOutstanding == 0; })) {
        ++mExpiredFlushWaits;
        ERR("window flush: %u colour-buffer preparations still outstanding after %u ms; "
            "flushing anyway",
            mOutstanding, mFlushWaitLimitMs);
    }
}

void PalloxSync::endFlush() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFlushing = false;
    mCond.notify_all();
}

void PalloxSync::setFlushWaitLimitMs(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFlushWaitLimitMs = ms;
}

uint32_t PalloxSync::outstanding() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutstanding;
}

uint64_t PalloxSync::expiredFlushWaits() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mExpiredFlushWaits;
}

}  // namespace nimbrel
