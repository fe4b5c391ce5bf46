#version 450
// Samples the left of the image, outside it, and stores the colour read.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform sampler2D image;
layout(set = 0, binding = 1) buffer Result { vec4 colour; };
void main() { colour = textureLod(image, vec2(-2.0, 0.5), 0.0); }
