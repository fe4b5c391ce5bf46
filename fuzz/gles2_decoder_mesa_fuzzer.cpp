// The GLES 2/3 decoder object over arbitrary guest bytes, with its table filled from the GLES 2/3
// dispatch: every packet runs through the object's handlers and the translator on headless Mesa.
//
// Input: as for the recording-table target: one configuration byte (bit 0: checksum version 1
// from the start; bit 1: replies cannot get a buffer), then the guest bytes. Each input gets a
// translator context, a share group and client arrays of its own.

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
