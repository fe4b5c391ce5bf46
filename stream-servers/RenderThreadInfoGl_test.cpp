/*
 * Checks the GL record without a frame buffer, so handles are read and kept but resolve to no
 * object. Records are built by hand as big-endian bytes and fed to onLoad through memory streams,
 * which pins the layout independently of onSave. The tests cover the one-record-per-thread rule, a
 * load followed by a rebind and a second save, and refusal of damaged records with the old state
 * intact.
 */
#include "stream-servers/RenderThreadInfoGl.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/MemStream.h"

namespace {

using Bytes = std::vector<char>;

Bytes be32(std::initializer_list<uint32_t> words) {
    Bytes bytes;
    for (uint32_t w : words) {
        // The highest byte goes first whatever the host's byte order: 9 becomes 00 00 00 09.
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char((w >> shift) & 0xff));
    }
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(RenderThreadInfoGl, OneRecordPerThread) {
    EXPECT_EQ(RenderThreadInfoGl::get(), nullptr);
    {
        RenderThreadInfoGl record;
        EXPECT_EQ(RenderThreadInfoGl::get(), &record);
        EXPECT_EQ(record.currentContext, nullptr);
        EXPECT_TRUE(record.m_glDec.hasDecoder());
        EXPECT_TRUE(record.m_gl2Dec.hasDecoder());
        // The pointer is thread-local, so another thread sees null while this one has a record.
        std::thread([] { EXPECT_EQ(RenderThreadInfoGl::get(), nullptr); }).join();
    }
    EXPECT_EQ(RenderThreadInfoGl::get(), nullptr);
    RenderThreadInfoGl again;  // allowed once the first is gone
    EXPECT_EQ(RenderThreadInfoGl::get(), &again);
}

TEST(RenderThreadInfoGlDeathTest, SecondRecordOnAThreadIsFatal) {
    // The statement runs in a child process, so the records it makes leave this thread's pointer
    // alone.
    EXPECT_DEATH(
        {
            RenderThreadInfoGl first;
            RenderThreadInfoGl second;
        },
        "Attempted to set thread local GL render thread info twice\\.");
}

// Without a frame buffer the loaded handles name nothing, and the rebind says so once.
TEST(RenderThreadInfoGl, LoadAddsToTheSetsAndResolvesNothingWithoutAFrameBuffer) {
    RenderThreadInfoGl info;
    info.contextHandles = {1};
    // Current context 3 with surface 9 for draw and read; two contexts, 3 and 4; one surface, 9.
    // The last four words are two 64-bit values, reserved 7 and process id 0.
    const Bytes record = concat({be32({3, 9, 9, 2, 3, 4, 1, 9}), be32({0, 7, 0, 0})});
    tavoro::base::MemStream in{Bytes(record)};
    ASSERT_TRUE(info.onLoad(&in));
    EXPECT_EQ(info.loadedContextHandle, 3u);
    EXPECT_EQ(info.loadedDrawSurfaceHandle, 9u);
    EXPECT_EQ(info.loadedReadSurfaceHandle, 9u);
    EXPECT_EQ(info.currentContext, nullptr);
    EXPECT_EQ(info.currentDrawSurface, nullptr);
    EXPECT_EQ(info.contextHandles, (std::unordered_set<uint32_t>{1, 3, 4}));
    EXPECT_EQ(info.windowSurfaceHandles, std::unordered_set<uint32_t>{9});
    EXPECT_EQ(info.reserved, 7u);

    ::testing::internal::CaptureStderr();
    info.rebindAfterLoad();
    info.rebindAfterLoad();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Equal first and last positions mean the line appears at most once, and the next check rules
    // out that both are npos. The flag behind the line lasts for the whole process, so this has to
    // be the first rebind without a frame buffer in it.
    EXPECT_EQ(log.find("No frame buffer to rebind"), log.rfind("No frame buffer to rebind"));
    EXPECT_NE(log.find("No frame buffer to rebind"), std::string::npos);

    // Saved again (nothing current), the record keeps the sets and the reserved value.
    tavoro::base::MemStream out;
    info.onSave(&out);
    // A second record on this thread would be fatal, so the load runs on another.
    std::thread([&] {
        RenderThreadInfoGl other;
        ASSERT_TRUE(other.onLoad(&out));
        // onSave writes the handles of the current objects, and none was resolved, so 0 is saved
        // although 3 had been loaded.
        EXPECT_EQ(other.loadedContextHandle, 0u);
        EXPECT_EQ(other.contextHandles, info.contextHandles);
        EXPECT_EQ(other.windowSurfaceHandles, info.windowSurfaceHandles);
        EXPECT_EQ(other.reserved, 7u);
        EXPECT_EQ(out.unreadBytes(), 0);
    }).join();
}

// A short or corrupt record is refused and changes nothing, whatever its counts claim.
TEST(RenderThreadInfoGl, CorruptRecordsAreRefusedAndChangeNothing) {
    const Bytes head = be32({3, 9, 9});
    const Bytes tail = be32({0, 0, 0, 0});
    const Bytes good = concat({head, be32({2, 5, 6, 1, 9}), tail});
    // Each entry damages the record at a different place. The one above the cap carries enough
    // zero bytes to satisfy its count, so only the cap can refuse it; the last is the good 48-byte
    // record less one byte.
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"current handles cut short", Bytes(head.begin(), head.begin() + 10)},
        {"no context count", head},
        {"context count above the bytes left", concat({head, be32({3, 5, 6, 1, 9}), tail})},
        {"context count near 2^32", concat({head, be32({0xffffffffu, 5}), tail})},
        {"context count above the cap",
         concat({head, be32({RenderThreadInfoGl::kMaxSavedHandles + 1}),
                 Bytes(size_t(RenderThreadInfoGl::kMaxSavedHandles + 1) * 4 + 28, 0)})},
        {"surface count above the bytes left", concat({head, be32({2, 5, 6, 0x10000}), tail})},
        {"surface handle cut short", concat({head, be32({0, 2, 9}), Bytes(2, 0)})},
        {"no closing values", concat({head, be32({2, 5, 6, 1, 9})})},
        {"closing value cut short", Bytes(good.begin(), good.end() - 1)},
    };
    RenderThreadInfoGl info;
    info.contextHandles = {1};
    info.windowSurfaceHandles = {2};
    info.reserved = 11;
    // Differs from the 3 that the damaged records carry as current context, so storing a handle
    // before the whole record is read would show.
    info.loadedContextHandle = 12;
    // One record goes through all the cases, so each also starts from the state the earlier
    // refusals left.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavoro::base::MemStream in{std::move(c.bytes)};
        EXPECT_FALSE(info.onLoad(&in));
        EXPECT_EQ(info.contextHandles, std::unordered_set<uint32_t>{1});
        EXPECT_EQ(info.windowSurfaceHandles, std::unordered_set<uint32_t>{2});
        EXPECT_EQ(info.reserved, 11u);
        EXPECT_EQ(info.loadedContextHandle, 12u);
    }
    // The undamaged record is accepted by the same object, which shows that the refusals come from
    // the damage and leave the object usable.
    tavoro::base::MemStream in{Bytes(good)};
    EXPECT_TRUE(info.onLoad(&in));
    EXPECT_EQ(info.contextHandles, (std::unordered_set<uint32_t>{1, 5, 6}));
}

}  // namespace
