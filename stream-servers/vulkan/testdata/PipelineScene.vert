#version 450
// One triangle over the middle of the target, its texture coordinates spanning the texture.
layout(location = 0) out vec2 uv;
void main() {
    const vec2 corners[3] = vec2[](vec2(-0.5, -0.5), vec2(0.5, -0.5), vec2(0.0, 0.5));
    const vec2 coords[3] = vec2[](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.5, 1.0));
    gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
    uv = coords[gl_VertexIndex];
}
