// The GLES 2/3 decoder object over arbitrary guest bytes, with its table filled from the GLES 2/3
// dispatch: every packet runs through the object's handlers and the translator on headless Mesa.
//
// Input: as for the recording-table target: one configuration byte (bit 0: checksum version 1
// from the start; bit 1: replies cannot get a buffer), then the guest bytes. Each input gets a
// translator context, a share group and client arrays of its own.
//
// Memory: the host driver (Mesa's shader compiler, llvmpipe's code generator) allocates and
// frees hundreds of megabytes a minute through the sanitizer's allocator, far more than the
// translator. Under the allocator's default quarantine of 256 MB that freed driver memory stays
// resident, with its shadow and the holes it leaves in the allocator's size classes, so the
// process's peak climbs over a run towards the RSS budget although neither the translator's nor
// the driver's live memory grows. The target keeps a quarantine of 16 MB instead (at the
// driver's pace some hundreds of inputs' worth of frees): a use after free is still caught while
// less than that was freed since. ASAN_OPTIONS given at run time override it.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/DecoderFuzzSupport.h"
#include "fuzz/Gles2MesaSession.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/gl/GLESv2Decoder.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/TestEglIface.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    nimbrel::fuzz::Gles2MesaSession* s = nimbrel::fuzz::gles2MesaSession();
    static const bool filled = gles2_dispatch_init(s_gles2);
    (void)filled;
    const uint8_t config = data[0];
    std::vector<unsigned char> bytes(data + 1, data + size);

    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
    auto* ctx = static_cast<GLESv2Context*>(
        s->gles->createGLESContext(3, 0, &globalNameSpace, nullptr));
    if (!ctx) abort();
    nimbrel::test::setTestCurrentGLESContext(ctx);
    s->gles->initContext(ctx, group);
    {
        nimbrel::ClientArrayStore store;
        nimbrel::GLESv2Decoder decoder;
        decoder.initGL(&nimbrel::gles2DispatchGetProc, nullptr);
        decoder.setClientArrayStore(&store);
        nimbrel::fuzz::BoundedStream stream;
        stream.keepReplies = false;
        stream.keepEvents = false;
        stream.failReservations = (config & 2) != 0;
        ChecksumCalculator checksum;
        if (config & 1) checksum.setVersion(1);
        nimbrel::fuzz::decodeUntilStuck(decoder, bytes, &stream, &checksum);
    }
    s->gles->deleteGLESContext(ctx);
    nimbrel::test::setTestCurrentGLESContext(nullptr);
    return 0;
}
