#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"

#include <cstdio>

Version::Version(const char* text) {
    if (!text) return;
    if (std::sscanf(text, "%d.%d", &major, &minor) == 2) return;
    release = 0;
    if (std::sscanf(text, "%d.%d.%d", &major, &minor, &release) != 3) {
        major = 0;
        minor = 0;
        release = 0;
    }
}
