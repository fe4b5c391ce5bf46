#pragma once

// The OS back-end over desktop OpenGL through WGL and GDI. On this platform the GL library
// ("opengl32.dll", or "mesa_opengl32.dll" with TAVORO_GL_LIB=mesa), gdi32 and the window-system
// calls all come from the project's stand-in library (libnimbrel_wgl.so), opened at run time
// when this back-end is first used.

#include <memory>

#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"

// The process's WGL engine, made by the first call. Without its GL library the engine has no
// display.
EglOS::Engine* getWglOsEngine();

namespace wgl {

// A new engine, for tests that need one per case. `libraryFile` replaces the file the GL
// library names are opened from (null: the stand-in).
std::unique_ptr<EglOS::Engine> createWinEngine(const char* libraryFile = nullptr);

// The core-profile attribute lists tried, newest first.
int coreProfileListCount();
const int* coreProfileList(int row);
// Stores the major and minor version of a zero-terminated list (either output may be null).
void parseCoreProfileList(const int* list, int* major, int* minor);

}  // namespace wgl
