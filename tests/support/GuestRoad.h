#pragma once

// The road a guest's GL stream takes in end-to-end tests: a render channel per connection, whose
// render thread gets its GL part from the test's services, and the guest's packets written into
// it, with the replies gathered back (checksum bytes dropped).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/System.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/FakeRenderNeighbours.h"
#include "tests/support/TestEglIface.h"

struct GLESiface;

namespace nimbrel::testing {

// What a render thread's GL part holds in these tests besides its record: a Mesa GLES context of
// its own, made current on the render thread when the part is made there, and what a translator
// context over it needs (its name space, its share group and its client arrays); no snapshot.
// It sits in the record's slot of the GLES family under test (kGlesLevel 1: GLES 1.x, else GLES
// 2/3) in front of that family's production decoder, which a derived class installs, so it is
// made and destroyed with the record, on the render thread. A part whose host context failed says
// so and has no host().
class TestHostGlPart : public PacketDecoder {
public:
    TestHostGlPart(int width, int height) {
        std::string error;
        mHost = nimbrel::test::EglTestContext::create(
            nimbrel::test::contextKindFor(HostGlLibrary::Kind::Gles), width, height, &error);
        if (!mHost || !mHost->makeCurrent()) {
            ADD_FAILURE() << "no host context on the render thread: " << error;
            mHost.reset();
        }
    }
    uint64_t decode(void* buffer, size_t length, IOStream* stream,
                    ChecksumCalculator* checksum) override {
        return mDecoder ? mDecoder->decode(buffer, length, stream, checksum) : 0;
    }

protected:
    nimbrel::test::EglTestContext* host() const { return mHost.get(); }
    // The production decoder, pointed at the context's client arrays as a make-current does.
    void install(std::unique_ptr<PacketDecoder> decoder) {
        mDecoder = std::move(decoder);
        mDecoder->setClientArrayStore(&store);
    }
    // Points it at nothing, before the context goes.
    void release() {
        if (mDecoder) mDecoder->setClientArrayStore(nullptr);
    }

    GlobalNameSpace nameSpace;
    ShareGroupPtr group = std::make_shared<ShareGroup>(&nameSpace, 1);
    nimbrel::ClientArrayStore store;

private:
    std::unique_ptr<nimbrel::test::EglTestContext> mHost;
    std::unique_ptr<PacketDecoder> mDecoder;
};

// Render-thread services whose GL part is the record with a GlPart made from the translator's
// interface in the slot of its family; the other family decodes nothing.
template <class GlPart>
class TranslatorRenderServices : public FakeRenderThreadServices {
public:
    explicit TranslatorRenderServices(GLESiface* gles) : mGles(gles) {}
    std::unique_ptr<RenderThreadInfoGl> createRenderThreadInfoGl() override {
        auto part = std::make_unique<RenderThreadInfoGl>();
        part->m_glDec.setDecoder(nullptr);
        part->m_gl2Dec.setDecoder(nullptr);
        PacketDecoderContext& slot = GlPart::kGlesLevel == 1 ? part->m_glDec : part->m_gl2Dec;
        slot.setDecoder(std::make_unique<GlPart>(mGles));
        return part;
    }

private:
    GLESiface* mGles;
};

// One guest connection: its render channel and the guest's packets (a Packets made from the
// checksum version, holding the bytes written so far in `stream`). With the checksum on, the
// connection first selects it through renderControl.
template <class Packets>
class GuestConnection {
public:
    explicit GuestConnection(uint32_t checksumVersion) : guest(checksumVersion) {
        ChecksumCalculator checksum;
        checksum.setVersion(checksumVersion);
        mChecksumSize = checksum.checksumByteSize();
        cindra::ChannelBuffer first;
        first.resize(4);
        std::memset(first.data(), 0, 4);
        if (checksumVersion) {
            const uint32_t select[] = {10028, 16, checksumVersion, 0};  // rcSelectChecksumHelper
            first.resize(4 + sizeof(select));
            std::memcpy(first.data() + 4, select, sizeof(select));
        }
        EXPECT_EQ(channel->tryWrite(std::move(first)), cindra::RenderChannel::IoResult::Ok);
    }
    ~GuestConnection() { channel->stopFromHost(); }

    // Sends what the guest wrote since the last send.
    void send() {
        if (guest.stream.empty()) return;
        cindra::ChannelBuffer buffer;
        buffer.resize(guest.stream.size());
        std::memcpy(buffer.data(), guest.stream.data(), guest.stream.size());
        guest.stream.clear();
        EXPECT_EQ(channel->tryWrite(std::move(buffer)), cindra::RenderChannel::IoResult::Ok);
    }
    // Sends, then gathers the reply of `count` bytes and its checksum; returns the reply bytes
    // (fewer when the connection ended first).
    std::vector<uint8_t> reply(size_t count) {
        send();
        const size_t total = count + mChecksumSize;
        while (mPending.size() < total) {
            cindra::ChannelBuffer buffer;
            if (channel->readWithDeadline(&buffer, tavoro::base::monotonicUs() + 30'000'000) !=
                cindra::RenderChannel::IoResult::Ok) {
                break;
            }
            mPending.insert(mPending.end(), buffer.begin(), buffer.end());
        }
        if (mPending.size() < total) return std::vector<uint8_t>(mPending.begin(), mPending.end());
        std::vector<uint8_t> out(mPending.begin(), mPending.begin() + count);
        mPending.erase(mPending.begin(), mPending.begin() + total);
        return out;
    }
    uint32_t replyU32() {
        const std::vector<uint8_t> r = reply(4);
        uint32_t value = 0;
        if (r.size() == 4) std::memcpy(&value, r.data(), 4);
        return value;
    }
    uint64_t replyU64() {
        const std::vector<uint8_t> r = reply(8);
        uint64_t value = 0;
        if (r.size() == 8) std::memcpy(&value, r.data(), 8);
        return value;
    }
    // Whether the render thread ended the connection.
    bool closed() {
        return channel->renderThread()->wait() &&
               (channel->state() & cindra::RenderChannel::Stopped);
    }

    std::unique_ptr<cindra::RenderChannelImpl> channel =
        std::make_unique<cindra::RenderChannelImpl>();
    Packets guest;

private:
    size_t mChecksumSize = 0;
    std::vector<uint8_t> mPending;
};

}  // namespace nimbrel::testing
