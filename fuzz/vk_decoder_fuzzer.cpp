// The Vulkan packet loop with its generated command cases over guest bytes, on the stub Vulkan
// library (every entry reads and writes every byte its pointers carry, so a short structure shows
// up under AddressSanitizer).
//
// Input: {u8 flags, stream bytes}. Flag bit 0 turns the ordering feature on (packets carry
// sequence numbers and wait for the counter, which starts at 0); bit 1 makes the decoder a
// snapshot replay, whose buffer starts with the list of handles to reuse; bits 2 to 4 are the
// stream feature bits the decoder's streams are made with (optional-string markers, ignored
// handles, the shader float16/int8 feature). The API stream logger is attached, as the render
// thread attaches it. The stream's handle slots name the objects each input starts with
// (VkFuzzObjects.h).
//
// Replies go to a stream that drops them; no reservation of it may exceed the decode pool's cap
// for the whole input, as every reply byte comes out of that pool. The instances an input's
// packets made are destroyed at its end.

#include <cstddef>
#include <cstdint>

#include "fuzz/VkFuzzObjects.h"
#include "tests/support/VkStubLibrary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool sStub = nimbrel::test::useVkStub().loaded();
    if (sStub) nimbrel::fuzz::runInput(data, size);
    return 0;
}
