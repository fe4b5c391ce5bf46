// The guest config chooser over a recorded host config set: the input picks the settings the
// chooser reads and which host configs the host "matches", and the rest of it is the guest's
// attribute list, handed over with its exact length so that a read past it is caught.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/FakeEgl.h"

namespace {

using nimbrel::testing::FakeEgl;
using nimbrel::testing::FakeEglConfig;

// A host's configs as a software GL driver reports them (id, surface types, sizes, APIs).
const FakeEglConfig kRecordedConfigs[] = {
    {1, EGL_PBUFFER_BIT | EGL_WINDOW_BIT, 8, 8, 8, 8, 0x45},
    {2, EGL_PBUFFER_BIT | EGL_WINDOW_BIT, 8, 8, 8, 0, 0x45},
    {3, EGL_PBUFFER_BIT, 5, 6, 5, 0, 0x45},
    {4, EGL_WINDOW_BIT, 8, 8, 8, 8, 0x45},
    {5, EGL_PBUFFER_BIT, 10, 10, 10, 2, 0x45},
    {6, EGL_PBUFFER_BIT, 0, 0, 0, 8, 0x45},
    {7, EGL_PBUFFER_BIT | EGL_WINDOW_BIT, 16, 16, 16, 16, 0x41},
};
constexpr size_t kRecordedCount = sizeof(kRecordedConfigs) / sizeof(kRecordedConfigs[0]);

const SelectedRenderer kRenderers[] = {SELECTED_RENDERER_HOST, SELECTED_RENDERER_CORVANE,
                                       SELECTED_RENDERER_MORVEL_INDIRECT,
                                       SELECTED_RENDERER_MORVEL9_INDIRECT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fc = tavoro::featurecontrol;
    FuzzedDataProvider input(data, size);
    FakeEgl fake;
    fake.configs.assign(kRecordedConfigs, kRecordedConfigs + kRecordedCount);
    const uint8_t settings = input.ConsumeIntegral<uint8_t>();
    fc::setFeatureBit(fc::GLESDynamicVersion, settings & 1);
    cindra::setRenderer(kRenderers[(settings >> 1) & 3]);
    cindra::setPemviInfo(false, (settings & 8) ? 19 : 30);
    fake.chooseFails = (settings & 0x10) != 0;
    const auto version = static_cast<GLESDispatchMaxVersion>((settings >> 5) & 3);
    if (settings & 0x80) {
        std::vector<size_t> matched;
        const uint8_t count = input.ConsumeIntegralInRange<uint8_t>(0, 12);
        for (uint8_t i = 0; i < count; ++i) {
            matched.push_back(input.ConsumeIntegralInRange<size_t>(0, kRecordedCount - 1));
        }
        fake.chooseResult = matched;
    }
    const EGLint capacity = input.ConsumeIntegralInRange<EGLint>(-2, 8);
    const bool withOutput = input.ConsumeBool();

    std::vector<uint8_t> rest = input.ConsumeRemainingBytes<uint8_t>();
    const size_t words = rest.size() / sizeof(EGLint);
    // Exactly the words the guest sent, on the heap.
    EGLint* attribs = static_cast<EGLint*>(std::malloc(words * sizeof(EGLint) + 1));
    if (words) std::memcpy(attribs, rest.data(), words * sizeof(EGLint));

    nimbrel::EmulatedEglConfigList list(reinterpret_cast<EGLDisplay>(1), version);
    std::vector<uint32_t> ids(capacity > 0 ? static_cast<size_t>(capacity) : 0);
    const EGLint result = list.chooseConfig(attribs, static_cast<EGLint>(words),
                                            withOutput ? ids.data() : nullptr, capacity);
    if (withOutput && capacity > 0 && result > 0) {
        for (EGLint i = 0; i < std::min(result, capacity); ++i) {
            if (ids[static_cast<size_t>(i)] >= list.size()) std::abort();
        }
    }
    std::free(attribs);
    return 0;
}
