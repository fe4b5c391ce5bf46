#pragma once

// The process-wide feature flags. Start-up writes them before the renderer's threads start;
// every layer reads them without locks afterwards. Only the flags read so far are named here.

namespace tavoro::featurecontrol {

enum Feature : int {
    // The translator probes the host's compressed texture formats for native ETC2 and ASTC.
    NativeTextureDecompression = 35,
};

// The stored bit of `feature` (0 to 1023; not validated). All bits are clear at load.
bool isEnabled(Feature feature);
void setFeatureBit(Feature feature, bool on);

}  // namespace tavoro::featurecontrol
