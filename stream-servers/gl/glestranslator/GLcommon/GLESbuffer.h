#pragma once

#include <GLES3/gl32.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/RangeList.h"

// The record of a GL buffer object: its size and usage, a shadow copy of the contents exactly as
// the guest supplied them, and the byte ranges written since anybody last claimed them for
// conversion. Sizes are 64-bit and the host decides what it can hold; the shadow copy is kept
// only up to kMaxSize bytes. A larger buffer has no shadow: its contents live on the host alone,
// it cannot be converted, and a snapshot keeps it as an empty buffer.
//
// The contexts of a share group use one record from their own threads. The shadow copy, the
// converted copy and the pending ranges are kept under the record's shadow lock: whoever stores
// into the buffer or reads the shadow holds it (a ShadowAccess, or a ShadowAccessSet for
// several records) for as long as it uses what it read, so a new store from another context
// never frees bytes being read or written. A store holds it across the host call that makes
// the same store too: the host GL corrupts its own heap when two contexts store into one
// buffer at once, and the shadow and the host then take the stores in one order. The size,
// usage and bound mark can be read without it.
class GLESbuffer : public ObjectData {
public:
    // Holds one record's shadow lock (none for a null record).
    class ShadowAccess {
    public:
        explicit ShadowAccess(const GLESbuffer* record) : m_record(record) {
            if (m_record) m_record->m_shadowLock.lock();
        }
        ~ShadowAccess() {
            if (m_record) m_record->m_shadowLock.unlock();
        }
        ShadowAccess(const ShadowAccess&) = delete;
        ShadowAccess& operator=(const ShadowAccess&) = delete;

    private:
        const GLESbuffer* m_record;
    };

    // Holds the shadow locks of up to kMaxRecords records (null and repeated ones skipped),
    // taken in address order, so any number of such sets and single accesses on any threads
    // never deadlock.
    class ShadowAccessSet {
    public:
        static constexpr size_t kMaxRecords = 16;
        ShadowAccessSet() = default;
        ~ShadowAccessSet();
        ShadowAccessSet(const ShadowAccessSet&) = delete;
        ShadowAccessSet& operator=(const ShadowAccessSet&) = delete;

        // Before lock(): a record the set will hold.
        void collect(const GLESbuffer* record);
        // Takes the locks of the records collected.
        void lock();

    private:
        const GLESbuffer* m_records[kMaxRecords];
        size_t m_count = 0;
        bool m_locked = false;
    };

    // Largest buffer the shadow copy takes: byte ranges are signed 32-bit.
    static constexpr int64_t kMaxSize = INT32_MAX;

    GLESbuffer() : ObjectData(BUFFER_DATA) {}
    explicit GLESbuffer(tavoro::base::Stream* stream);
    ~GLESbuffer() override;

    // The caller of setBuffer and setSubBuffer holds a ShadowAccess of the record.
    // Replaces the whole record with `size` bytes, copied into the shadow from `data` when given
    // (zeroes otherwise); `dataLength` bytes are readable at `data`. Above kMaxSize only the size
    // and usage are kept. False, with nothing changed, for a negative size, data shorter than
    // `size`, or no memory for the shadow: the caller raises GL_INVALID_VALUE or
    // GL_OUT_OF_MEMORY.
    bool setBuffer(int64_t size, GLenum usage, const void* data, size_t dataLength);
    // Copies `size` bytes at `offset` (into the shadow, when the buffer has one); false, with
    // nothing changed, when the range does not fit the buffer or `dataLength` is shorter than
    // `size`.
    bool setSubBuffer(int64_t offset, int64_t size, const void* data, size_t dataLength);
    // The pending ranges and the converted copy: the caller holds a ShadowAccess of the record.
    // Moves the parts of `requested` still pending conversion into `result`, merged. The
    // pending set may hold more than was written (it is bounded), never less.
    void claimConversions(const RangeList& requested, RangeList& result);
    bool hasPendingConversions() const { return !m_conversions.isEmpty(); }
    size_t pendingRangeCount() const { return m_conversions.count(); }
    // The converted copy of the shadow, which fixed-point arrays are converted into so that the
    // shadow keeps the guest's bytes. Allocated on first use, when every byte becomes pending
    // again; null without a shadow or without memory.
    unsigned char* getConvertedData();

    void onSave(tavoro::base::Stream* stream, unsigned int globalName) const override;
    void restore(uint64_t localName, const GlobalNameLookup& lookup) override;

    uint64_t getSize() const { return m_size.load(std::memory_order_relaxed); }
    bool hasShadow() const { return getSize() <= static_cast<uint64_t>(kMaxSize); }
    GLenum getUsage() const { return m_usage.load(std::memory_order_relaxed); }
    // The shadow copy; the caller holds a ShadowAccess of the record while it uses the bytes.
    unsigned char* getData() { return m_data.empty() ? nullptr : m_data.data(); }
    const unsigned char* getData() const { return m_data.empty() ? nullptr : m_data.data(); }
    bool wasEverBound() const { return m_everBound.load(std::memory_order_relaxed); }
    void setEverBound() { m_everBound.store(true, std::memory_order_relaxed); }

private:
    // A lock held for a copy or one draw, nearly never contended (two contexts storing into
    // one buffer at the same moment): one exchange to take it and a plain store to leave it. A
    // waiter spins briefly, then sleeps in growing steps.
    class ShadowLock {
    public:
        void lock() {
            if (m_held.exchange(true, std::memory_order_acquire)) lockContended();
        }
        void unlock() { m_held.store(false, std::memory_order_release); }

    private:
        void lockContended();
        std::atomic<bool> m_held{false};
    };

    mutable ShadowLock m_shadowLock;
    std::atomic<uint64_t> m_size{0};
    std::atomic<GLenum> m_usage{GL_STATIC_DRAW};
    std::vector<unsigned char> m_data;
    std::vector<unsigned char> m_converted;
    RangeSet m_conversions;
    std::atomic<bool> m_everBound{false};
};

using GLESbufferPtr = std::shared_ptr<GLESbuffer>;
