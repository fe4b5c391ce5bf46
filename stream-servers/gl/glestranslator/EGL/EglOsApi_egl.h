#pragma once

// The OS back-end over the host's EGL and GLES libraries (libEGL.so.1, libGLESv2.so.2), both
// loaded at run time. Headless processes get the surfaceless platform; with a DISPLAY the X11
// platform, so that window surfaces can be made.

#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"

// The process's host EGL engine, created by the first call with that call's null back-end
// flag.
EglOS::Engine* getEglOsEngine(bool nullBackend);

namespace host_egl {

// True when the environment variable's value is exactly "1".
bool envFlagIsOne(const char* name);

// The attribute list of a host context of that GLES version, for a host display with the
// given extension and vendor strings (either may be null) and the value of the validation
// switch.
std::vector<EGLint> contextAttribs(GLESVersion version, const char* extensions,
                                   const char* vendor, const std::string& validation);

// The blank-separated list holds the name as a whole word.
bool hasExtension(const char* list, const char* name);

}  // namespace host_egl
