#pragma once

#include <cstdint>

// GLES version of a translator context, and of the host GL function table's load.
enum GLESVersion : int32_t {
    GLES_NONE = 0,  // the table before its first load
    GLES_1_0 = 1,   // GLES 1.x
    GLES_2_0 = 2,
    GLES_3_0 = 3,
    GLES_3_1 = 4,
};
