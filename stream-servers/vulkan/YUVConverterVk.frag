#version 450
// Limited-range BT.601 YUV to RGB from three single-channel planes (the chroma views of an
// interleaved plane pick their channel by swizzle, so each plane's value is in red).

layout(location = 0) in vec2 TexCoord;

layout(set = 0, binding = 0) uniform sampler2D TexLuma;
layout(set = 0, binding = 1) uniform sampler2D TexCb;
layout(set = 0, binding = 2) uniform sampler2D TexCr;

layout(location = 0) out vec3 FragColor;

void main() {
    float y = texture(TexLuma, TexCoord).r - 0.0625;
    float u = 0.96 * (texture(TexCb, TexCoord).r - 0.5);
    float v = texture(TexCr, TexCoord).r - 0.5;
    FragColor = vec3(1.1643835 * y + 1.5960268 * v,
                     1.1643835 * y - 0.39176229 * u - 0.81296766 * v,
                     1.1643835 * y + 2.0172322 * u);
}
