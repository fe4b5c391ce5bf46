#pragma once

// Process-wide render settings: the renderer choice, the virtual device's kind and API level
// and the GLES version the GL emulation serves. Setters take effect for the next reader.

#include "base/Export.h"
#include "gl-host-common/CindraConfig.h"

namespace cindra {

NIMBREL_EXPORT void setRenderer(SelectedRenderer renderer);
NIMBREL_EXPORT SelectedRenderer getRenderer();  // host until set

NIMBREL_EXPORT void setPemviInfo(bool phone, int apiLevel);
// Each output is written only when its pointer is not null (defaults: false, -1).
NIMBREL_EXPORT void getPemviInfo(bool* phone, int* apiLevel);

NIMBREL_EXPORT void setGlesVersion(int major, int minor);
// Each output is written only when its pointer is not null (default 2.0).
NIMBREL_EXPORT void getGlesVersion(int* major, int* minor);

// Whether `name` is one whole name of the space-separated extension `list`.
NIMBREL_EXPORT bool hasExtension(const char* list, const char* name);

}  // namespace cindra
