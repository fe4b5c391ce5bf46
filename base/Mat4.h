#pragma once

// 4 x 4 single-precision matrices in column-major order (element (row r, column c) at c * 4 + r).

// out = a x b; out may alias a or b. Returns out.
float* mat4Multiply(float* out, const float* a, const float* b);
