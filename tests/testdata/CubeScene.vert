#version 450
layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec2 inUv;
layout(location = 2) in vec3 inShade;
layout(location = 0) out vec2 uv;
layout(location = 1) out vec3 shade;
layout(set = 0, binding = 0, row_major) uniform Transform { mat4 mvp; } transform;
void main() {
    uv = inUv;
    shade = inShade;
    gl_Position = transform.mvp * vec4(inPosition, 1.0);
}
