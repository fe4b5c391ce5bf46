/*
 * Turns an already opened library into an owned wrapper around its API table, giving nullptr after
 * one logged error when a step fails.
 */
#include "utils/RenderDoc.h"

#include "base/Log.h"
#include "base/SharedLibrary.h"

std::unique_ptr<RenderDoc> loadRenderDocApi(tavoro::base::SharedLibrary* library) {
    if (!library) {
        ERR("The renderdoc shared library is null.");
        return nullptr;
    }
    using GetApi = int (*)(int version, void** api);
    auto getApi = reinterpret_cast<GetApi>(library->findSymbol("RENDERDOC_GetAPI"));
    if (!getApi) {
        ERR("Failed to find the RENDERDOC_GetAPI symbol.");
        return nullptr;
    }
    void* api = nullptr;
    const int result = getApi(kRenderDocApiVersion, &api);
    // Success takes both a result of 1 and a filled table. Since api starts as null, a call that
    // returns 1 without setting it still ends here, logged with result 1.
    if (result != 1 || !api) {
        ERR("Failed to load renderdoc API. %d is returned from RENDERDOC_GetAPI.", result);
        return nullptr;
    }
    auto renderDoc = std::make_unique<RenderDoc>();
    renderDoc->api = api;
    return renderDoc;
}

void MultiInstanceRenderDoc::onFrameDelimiter(void*) {
    if (!renderDoc || !renderDoc->api) return;
    std::lock_guard<std::mutex> hold(mutex);
    static bool sSaid = false;
    if (!sSaid) {
        sSaid = true;
        ERR("Guest frame captures through RenderDoc are not taken on this host.");
    }
}
