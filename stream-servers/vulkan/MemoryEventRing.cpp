#include "stream-servers/vulkan/MemoryEventRing.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/Log.h"

namespace zandle_vk {

namespace {

// An event's record: this header, its kind's fixed fields, the budgets, the usages, the tag's
// text; spread over the payloads of consecutive slots.
struct RecordHeader {
    uint8_t kind;
    uint8_t flags;
    uint8_t budgetCount;
    uint8_t usageCount;
    uint16_t tagBytes;
    uint16_t slots;
    uint64_t timestamp;
};
constexpr uint8_t kHasBudgets = 1;
constexpr uint8_t kHasUsages = 2;
constexpr uint8_t kGuestProcessTag = 4;

// The fixed fields of each kind, in record order, given to `f` one by one (a free's tag id is
// not among them: the worker sets it).
template <class Allocation, class F>
void allocationFields(Allocation& a, F&& f) {
    f(a.memory);
    f(a.intendedAllocationSize);
    f(a.allocationSize);
    f(a.deviceUuid);
    f(a.result);
    f(a.intendedMemoryTypeIndex);
    f(a.memoryTypeIndex);
    f(a.intendedMemoryPropertyFlags);
    f(a.memoryPropertyFlags);
    f(a.intendedHeapIndex);
    f(a.heapIndex);
    f(a.intendedHeapFlags);
    f(a.heapFlags);
}
template <class Free, class F>
void freeFields(Free& e, F&& f) {
    f(e.memory);
    f(e.deviceUuid);
}
template <class Startup, class F>
void startupFields(Startup& e, F&& f) {
    f(e.deviceUuid);
    f(e.memoryProperties);
    f(e.filteredMemoryProperties);
}
// A start-up event's fields are the largest: two memory property records.
constexpr size_t kMaxFieldBytes =
    sizeof(DeviceUuid) + 2 * sizeof(VkPhysicalDeviceMemoryProperties);
constexpr size_t kMaxRecordBytes = sizeof(RecordHeader) + kMaxFieldBytes +
                                   2 * HeapBytes::kCapacity * sizeof(uint64_t) +
                                   MemoryEventRing::kMaxTagBytes;
constexpr size_t kMinSlots = 256;
constexpr size_t kRecordPayloadBytes = MemoryEventRing::kSlotBytes - sizeof(uint64_t);
constexpr size_t kMaxRecordSlots =
    (kMaxRecordBytes + kRecordPayloadBytes - 1) / kRecordPayloadBytes;
// An allocation's and a free's event with a short tag and a few heaps.
constexpr uint64_t kPrefetchSlots = 4;

template <class T>
void putValue(unsigned char*& out, const T& value) {
    std::memcpy(out, &value, sizeof(T));
    out += sizeof(T);
}
template <class T>
T getValue(const unsigned char*& in) {
    T value;
    std::memcpy(&value, in, sizeof(T));
    in += sizeof(T);
    return value;
}

uint8_t listCount(const HeapByteList& list) {
    return list ? static_cast<uint8_t>(list->size()) : 0;
}
void putList(unsigned char*& out, const HeapByteList& list) {
    if (!list || list->empty()) return;
    const size_t bytes = list->size() * sizeof(uint64_t);
    std::memcpy(out, list->begin(), bytes);
    out += bytes;
}
void getList(const unsigned char*& in, bool present, uint8_t count, HeapByteList& list) {
    if (!present) {
        list.reset();
        return;
    }
    if (!list) list.emplace();
    list->clear();
    for (uint8_t i = 0; i < count; ++i) list->push_back(getValue<uint64_t>(in));
}

// Asks for the line at `p` to be owned by this core, ready for stores (the generic prefetch of
// the base instruction set only reads it, leaving the store to ask again).
inline void prefetchForWrite(const void* p) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

// Writes the record of `event` to `out` (kMaxRecordBytes at least); returns its length.
size_t encode(const MemoryEvent& event, uint64_t timestamp, unsigned char* out) {
    RecordHeader header{};
    header.kind = static_cast<uint8_t>(event.index());
    header.timestamp = timestamp;
    std::string_view tag;
    const auto [budgets, usages] = heapLists(event);
    unsigned char* cursor = out + sizeof(RecordHeader);
    auto put = [&cursor](const auto& value) { putValue(cursor, value); };
    if (const auto* a = std::get_if<AllocationEvent>(&event)) {
        if (const auto* guest = std::get_if<GuestProcessAllocationTag>(&a->tag.value)) {
            header.flags |= kGuestProcessTag;
            tag = guest->processName;
        } else {
            tag = std::get<PlainAllocationTag>(a->tag.value).text;
        }
        if (tag.size() > MemoryEventRing::kMaxTagBytes) {
            WARN("A memory event's tag of %zu bytes is cut to %zu", tag.size(),
                 MemoryEventRing::kMaxTagBytes);
            tag = tag.substr(0, MemoryEventRing::kMaxTagBytes);
        }
        allocationFields(*a, put);
    } else if (const auto* f = std::get_if<FreeEvent>(&event)) {
        freeFields(*f, put);
    } else {
        startupFields(std::get<StartupEvent>(event), put);
    }
    if (*budgets) header.flags |= kHasBudgets;
    if (*usages) header.flags |= kHasUsages;
    header.budgetCount = listCount(*budgets);
    header.usageCount = listCount(*usages);
    putList(cursor, *budgets);
    putList(cursor, *usages);
    header.tagBytes = static_cast<uint16_t>(tag.size());
    if (!tag.empty()) std::memcpy(cursor, tag.data(), tag.size());
    cursor += tag.size();
    const size_t length = static_cast<size_t>(cursor - out);
    header.slots =
        static_cast<uint16_t>((length + kRecordPayloadBytes - 1) / kRecordPayloadBytes);
    std::memcpy(out, &header, sizeof(header));
    return length;
}

// Fills `event` from a record `encode` wrote; `event` holds the record's kind.
void decode(const unsigned char* in, MemoryEvent& event, uint64_t& timestamp) {
    const auto header = getValue<RecordHeader>(in);
    auto get = [&in](auto& value) {
        value = getValue<std::remove_reference_t<decltype(value)>>(in);
    };
    timestamp = header.timestamp;
    HeapByteList* budgets = nullptr;
    HeapByteList* usages = nullptr;
    AllocationEvent* allocation = nullptr;
    if (header.kind == 0) {
        AllocationEvent& a = std::get<AllocationEvent>(event);
        allocationFields(a, get);
        budgets = &a.heapBudgets;
        usages = &a.heapUsages;
        allocation = &a;
    } else if (header.kind == 1) {
        FreeEvent& f = std::get<FreeEvent>(event);
        freeFields(f, get);
        f.tagId = 0;
        budgets = &f.heapBudgets;
        usages = &f.heapUsages;
    } else {
        StartupEvent& s = std::get<StartupEvent>(event);
        startupFields(s, get);
        budgets = &s.heapBudgets;
        usages = &s.heapUsages;
    }
    getList(in, header.flags & kHasBudgets, header.budgetCount, *budgets);
    getList(in, header.flags & kHasUsages, header.usageCount, *usages);
    if (!allocation) return;
    const std::string_view text(reinterpret_cast<const char*>(in), header.tagBytes);
    auto& value = allocation->tag.value;
    if (header.flags & kGuestProcessTag) {
        if (auto* guest = std::get_if<GuestProcessAllocationTag>(&value)) {
            guest->processName.assign(text);
        } else {
            value.emplace<GuestProcessAllocationTag>().processName.assign(text);
        }
    } else if (auto* plain = std::get_if<PlainAllocationTag>(&value)) {
        plain->text.assign(text);
    } else {
        value.emplace<PlainAllocationTag>().text.assign(text);
    }
}

}  // namespace

MemoryEventRing::MemoryEventRing(size_t slotCount)
    : mSlotCount(std::bit_ceil(std::max(slotCount, kMinSlots))),
      mSlots(std::make_unique<Slot[]>(mSlotCount)),
      mRecord(kMaxRecordSlots * kPayloadBytes),
      mTaken{MemoryEvent(std::in_place_index<0>), MemoryEvent(std::in_place_index<1>),
             MemoryEvent(std::in_place_index<2>)} {
    static_assert(sizeof(Slot) == kSlotBytes && kPayloadBytes == kRecordPayloadBytes);
    static_assert(kMaxRecordSlots < kMinSlots / 2);
}

MemoryEventRing::PutResult MemoryEventRing::put(const MemoryEvent& event, uint64_t timestamp) {
    // Whole payloads are copied (a copy of a constant size is a few moves): the record's last
    // one is padded.
    alignas(8) unsigned char record[kMaxRecordSlots * kRecordPayloadBytes];
    const size_t length = encode(event, timestamp, record);
    const uint64_t slots = (length + kPayloadBytes - 1) / kPayloadBytes;

    uint64_t position = mClaimed.load(std::memory_order_relaxed);
    uint64_t used = 0;
    for (;;) {
        if (position & kClosedBit) return PutResult::Closed;
        const uint64_t released = mReleased.load(std::memory_order_acquire);
        if (position < released) {  // read before slots claimed since were let go
            position = mClaimed.load(std::memory_order_relaxed);
            continue;
        }
        used = position - released + slots;
        if (used > mSlotCount) return PutResult::Full;
        if (mClaimed.compare_exchange_weak(position, position + slots, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
            break;
        }
    }
    // The first slot last: its stamp tells the taker the whole event is there.
    for (uint64_t i = 1; i < slots; ++i) {
        const size_t offset = i * kPayloadBytes;
        std::memcpy(slotAt(position + i).payload, record + offset, kPayloadBytes);
    }
    Slot& first = slotAt(position);
    std::memcpy(first.payload, record, kPayloadBytes);
    first.published.store(position + 1, std::memory_order_release);
    // The slots of this thread's next events, most likely: the worker read them last, so they
    // would cost the next put a transfer each; asked for now, they come while the caller works.
    for (uint64_t i = 0; i < kPrefetchSlots; ++i) prefetchForWrite(&slotAt(position + slots + i));
    return used * 2 >= mSlotCount ? PutResult::WrittenHalfFull : PutResult::Written;
}

uint64_t MemoryEventRing::close() {
    return mClaimed.fetch_or(kClosedBit, std::memory_order_seq_cst) & ~kClosedBit;
}

bool MemoryEventRing::closed() const {
    return mClaimed.load(std::memory_order_acquire) & kClosedBit;
}

uint64_t MemoryEventRing::claimedEnd() const {
    return mClaimed.load(std::memory_order_seq_cst) & ~kClosedBit;
}

MemoryEventRing::TakeResult MemoryEventRing::take(MemoryEvent*& event, uint64_t& timestamp) {
    Slot& first = slotAt(mReadPosition);
    if (first.published.load(std::memory_order_acquire) != mReadPosition + 1) {
        return claimedEnd() == mReadPosition ? TakeResult::Empty : TakeResult::Pending;
    }
    RecordHeader header;
    std::memcpy(&header, first.payload, sizeof(header));
    for (uint64_t i = 0; i < header.slots; ++i) {
        std::memcpy(mRecord.data() + i * kPayloadBytes, slotAt(mReadPosition + i).payload,
                    kPayloadBytes);
    }
    mReadPosition += header.slots;
    event = &mTaken[std::min<size_t>(header.kind, std::size(mTaken) - 1)];
    decode(mRecord.data(), *event, timestamp);
    if (mReadPosition - mReleased.load(std::memory_order_relaxed) >= mSlotCount / 8) {
        releaseTaken();
    }
    return TakeResult::Taken;
}

void MemoryEventRing::releaseTaken() { mReleased.store(mReadPosition, std::memory_order_release); }

}  // namespace zandle_vk
