#pragma once

// Process-wide render settings: the renderer choice, the virtual device's kind and API level
// and the GLES version the GL emulation serves. Setters take effect for the next reader.

#include "gl-host-common/CindraConfig.h"

namespace cindra {

void setRenderer(SelectedRenderer renderer);
SelectedRenderer getRenderer();  // host until set

void setPemviInfo(bool phone, int apiLevel);
// Each output is written only when its pointer is not null (defaults: false, -1).
void getPemviInfo(bool* phone, int* apiLevel);

void setGlesVersion(int major, int minor);
// Each output is written only when its pointer is not null (default 2.0).
void getGlesVersion(int* major, int* minor);

// True when the first occurrence of `name` in `list` ends the list or is followed by a space.
// Later occurrences are not looked at.
bool hasExtension(const char* list, const char* name);

}  // namespace cindra
