// A stand-in for RenderDoc's library: RENDERDOC_GetAPI answers what the test set and records the
// version it was asked for.

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int sResult = 1;
bool sNullTable = false;
int sAskedVersion = 0;
int sTable = 0;
}  // namespace

FAKE_EXPORT void fakeRenderDocSet(int result, bool nullTable) {
    sResult = result;
    sNullTable = nullTable;
}

FAKE_EXPORT int fakeRenderDocAskedVersion() { return sAskedVersion; }

FAKE_EXPORT void* fakeRenderDocTable() { return &sTable; }

FAKE_EXPORT int RENDERDOC_GetAPI(int version, void** api) {
    sAskedVersion = version;
    *api = sNullTable ? nullptr : &sTable;
    return sResult;
}
