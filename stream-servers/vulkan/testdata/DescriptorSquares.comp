#version 450
// Each invocation writes the square of its global index into the storage buffer.
layout(local_size_x = 16) in;
layout(std430, set = 0, binding = 0) buffer Squares { uint values[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    values[i] = i * i;
}
