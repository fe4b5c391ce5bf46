#version 450

// Places the unit quad on the layer's display frame and maps its texture coordinates onto the
// layer's crop.

layout(set = 0, binding = 1) uniform UniformBufferObject {
    mat4 posTransform;
    mat4 texcoordTransform;
} ubo;

layout(location = 0) in vec2 inPosition;
layout(location = 1) in vec2 texCoord;

layout(location = 0) out vec2 fragTexCoord;

void main() {
    gl_Position = vec4((ubo.posTransform * vec4(inPosition, 0.0, 1.0)).xy, 0.0, 1.0);
    fragTexCoord = (ubo.texcoordTransform * vec4(texCoord, 0.0, 1.0)).xy;
}
