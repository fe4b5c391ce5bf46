#version 450
// Each invocation writes its global index into its own word.
layout(local_size_x = 16) in;
layout(std430, set = 0, binding = 0) buffer Words { uint words[]; };
void main() { words[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x; }
