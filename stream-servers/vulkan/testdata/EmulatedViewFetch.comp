#version 450
// Reads every texel of one level of an array view, layer by layer and row by row, as floats.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform sampler2DArray image;
layout(set = 0, binding = 1) buffer Result { vec4 texels[]; };
layout(push_constant) uniform Level { int lod; int width; int height; int base; };
void main() {
    ivec3 at = ivec3(gl_GlobalInvocationID);
    texels[base + (at.z * height + at.y) * width + at.x] = texelFetch(image, at, lod);
}
