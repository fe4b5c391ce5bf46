#version 450
layout(location = 0) in vec2 uv;
layout(location = 1) in vec3 shade;
layout(location = 0) out vec4 color;
layout(set = 0, binding = 1) uniform sampler2D checker;
void main() {
    color = texture(checker, uv) * vec4(shade, 1.0);
}
