#include "base/Mat4.h"

#include <cstring>

float* mat4Multiply(float* out, const float* a, const float* b) {
    float product[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
            product[c * 4 + r] = sum;
        }
    }
    std::memcpy(out, product, sizeof(product));
    return out;
}
