// The read buffer and the output buffer of a stream, driven by a script made of the input over a
// stream that delivers scripted chunks. Every byte the read buffer hands out must be the next
// byte the stream delivered, in order; every output pointer must be writable for its length.
//
// The script is a sequence of operations, each an operation byte followed by its arguments.

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzSupport.h"
#include "stream-servers/IOStream.h"
#include "stream-servers/ReadBuffer.h"
#include "tests/support/ScriptedIOStream.h"

namespace {

using nimbrel::testing::ScriptedIOStream;

// Large enough to make the buffer grow, small enough to stay fast.
constexpr size_t kMaxMinimum = 1u << 18;
constexpr size_t kMaxAlloc = 1u << 16;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "read_buffer_fuzzer: %s\n", what);
    std::abort();
}

// Checks that the buffered bytes are the oldest bytes the stream delivered and not consumed.
void checkBuffered(ReadBuffer& buffer, const std::deque<unsigned char>& expected) {
    if (buffer.validData() != expected.size()) fail("buffered byte count differs");
    if (buffer.validData() > buffer.size()) fail("more bytes buffered than the buffer holds");
    for (size_t i = 0; i < expected.size(); ++i) {
        if (buffer.buf()[i] != expected[i]) fail("buffered bytes differ from the delivered ones");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ReadBuffer buffer(in.ConsumeIntegralInRange<size_t>(1, 4096));
    ScriptedIOStream stream(in.ConsumeIntegralInRange<size_t>(0, 1024));
    std::deque<unsigned char> expected;  // delivered, not yet consumed
    std::deque<unsigned char> scripted;  // queued in the stream, not yet delivered

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: {  // the stream gets a chunk
                std::vector<uint8_t> chunk =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
                if (chunk.empty()) break;
                scripted.insert(scripted.end(), chunk.begin(), chunk.end());
                stream.chunks.emplace_back(chunk.begin(), chunk.end());
                break;
            }
            case 1: {  // a fill for a packet of some size
                const size_t minimum = in.ConsumeIntegralInRange<size_t>(0, kMaxMinimum);
                const size_t before = buffer.validData();
                const int64_t got = buffer.fillFrom(&stream, minimum);
                const size_t delivered = buffer.validData() - before;
                if (got < 0 ? delivered != 0 : static_cast<size_t>(got) != delivered) {
                    fail("fillFrom's result differs from the bytes it added");
                }
                for (size_t i = 0; i < delivered; ++i) {
                    expected.push_back(scripted.front());
                    scripted.pop_front();
                }
                checkBuffered(buffer, expected);
                break;
            }
            case 2: {  // a decoder takes bytes it was offered
                const size_t n = in.ConsumeIntegralInRange<size_t>(0, buffer.validData());
                buffer.consume(n);
                expected.erase(expected.begin(), expected.begin() + static_cast<long>(n));
                checkBuffered(buffer, expected);
                break;
            }
            case 3:
                buffer.setMinGrowth(in.ConsumeIntegralInRange<size_t>(0, kMaxMinimum));
                break;
            case 4: {  // a reply
                // Either small, or above what a stream buffer may be.
                const size_t length =
                    in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, kMaxAlloc)
                                     : in.ConsumeIntegralInRange<size_t>(IOStream::kMaxBufferSize + 1,
                                                                         SIZE_MAX);
                if (unsigned char* out = stream.alloc(length)) {
                    if (length > kMaxAlloc) fail("a reply above the stream limit was granted");
                    std::memset(out, 0xA5, length);
                }
                break;
            }
            case 5:
                stream.flush();
                break;
            case 6: {  // read buffer snapshot round trip
                tavoro::base::MemStream saved;
                buffer.save(&saved);
                ReadBuffer restored(in.ConsumeIntegralInRange<size_t>(1, 4096));
                if (!restored.load(&saved)) fail("a saved read buffer does not load");
                checkBuffered(restored, expected);
                break;
            }
            case 7:
            case 8: {  // stream snapshot round trip (loads of arbitrary bytes: snapshot_load)
                tavoro::base::MemStream saved;
                stream.save(&saved);
                ScriptedIOStream restored;
                if (!restored.load(&saved)) fail("a saved stream does not load");
                if (restored.pendingBytes() != stream.pendingBytes()) fail("pending bytes differ");
                if (unsigned char* out = restored.alloc(16)) std::memset(out, 0, 16);
                break;
            }
            case 9: {  // a read straight from the stream, as the handshake does
                uint32_t word = 0;
                size_t length = sizeof(word);
                const unsigned char* got = stream.readRaw(&word, &length);
                if (got && length > sizeof(word)) fail("readRaw delivered more than asked");
                for (size_t i = 0; got && i < length; ++i) scripted.pop_front();
                break;
            }
        }
    }
    return 0;
}
