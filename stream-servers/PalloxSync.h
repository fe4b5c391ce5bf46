#pragma once

// The gate that orders guest colour-buffer updates against window flushes. A guest prepares
// colour buffers for writing (rcColorBufferCacheFlush) and later updates them; while any
// preparation is outstanding a window flush waits. The outstanding preparations form one shared
// hold across all connections, which any connection's update may end, so the gate is a counter
// under a mutex and condition variable rather than an owner-bound shared lock.
//
// Each connection counts its own preparations: an update without a preparation changes nothing
// (the count stays at 0), and a connection that closes gives back whatever it still holds. A
// flush waits for the preparations only until a deadline, then logs and goes on, so a guest that
// never updates cannot hold every window flush back.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nimbrel {

class PalloxSync {
public:
    // One guest connection's outstanding preparations.
    class Connection {
    public:
        Connection() = default;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        // Gives back the holds the connection still has.
        ~Connection();
        uint32_t holds() const { return mHolds; }

    private:
        friend class PalloxSync;
        uint32_t mHolds = 0;  // under the gate's mutex
        PalloxSync* mGate = nullptr;
    };

    // Enabled follows the feature flag at creation; a disabled gate still serialises flushes.
    explicit PalloxSync(bool enabled);
    PalloxSync(const PalloxSync&) = delete;
    PalloxSync& operator=(const PalloxSync&) = delete;

    // The process-wide gate, created on first use.
    static PalloxSync& get();
    // The calling render thread's connection record; it gives its holds back when the thread
    // (the connection) ends.
    static Connection& threadConnection();

    bool enabled() const { return mEnabled; }

    // A preparation begins: the first outstanding one waits for a flush in progress.
    void beginPreparation(Connection& connection);
    // A preparation ends; nothing when the connection has none outstanding.
    void endPreparation(Connection& connection);
    // Gives back all of a connection's holds.
    void releaseConnection(Connection& connection);

    // A window flush holds the gate exclusively for its lifetime.
    class FlushHold {
    public:
        explicit FlushHold(PalloxSync& gate) : mGate(gate) { mGate.beginFlush(); }
        ~FlushHold() { mGate.endFlush(); }
        FlushHold(const FlushHold&) = delete;
        FlushHold& operator=(const FlushHold&) = delete;

    private:
        PalloxSync& mGate;
    };

    // How long a flush waits for outstanding preparations.
    void setFlushWaitLimitMs(uint32_t ms);
    // The outstanding preparations of all connections.
    uint32_t outstanding();
    // Flushes that went on after the wait limit.
    uint64_t expiredFlushWaits();

private:
    void beginFlush();
    void endFlush();
    void dropLocked(Connection& connection, uint32_t holds);

    const bool mEnabled;
    std::mutex mMutex;
    std::condition_variable mCond;
    uint32_t mOutstanding = 0;
    bool mFlushing = false;
    uint32_t mFlushWaitLimitMs = 2000;
    uint64_t mExpiredFlushWaits = 0;
};

}  // namespace nimbrel
