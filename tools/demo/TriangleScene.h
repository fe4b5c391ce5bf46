#pragma once

// The demo's scene: a red triangle over a blue clear on a 64x64 pbuffer, rendered headless on
// the host's Mesa through the EGL and GLES 2/3 translators' own entry points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::demo {

constexpr int kSceneSize = 64;

// The scene's program and client arrays: a colour at location 0, a position at location 1.
inline constexpr char kSceneVertexShader[] =
    "#version 300 es\n"
    "layout(location = 0) in vec4 color;\n"
    "layout(location = 1) in vec2 pos;\n"
    "out vec4 vColor;\n"
    "void main() { gl_Position = vec4(pos, 0.0, 1.0); vColor = color; }\n";
inline constexpr char kSceneFragmentShader[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec4 vColor;\n"
    "out vec4 outColor;\n"
    "void main() { outColor = vColor; }\n";
inline constexpr float kScenePositions[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
inline constexpr float kSceneColors[] = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};

struct SceneResult {
    // Empty on success; otherwise the step that failed and why.
    std::string error;
    // kSceneSize x kSceneSize RGBA pixels, top row first.
    std::vector<uint8_t> pixels;
    // The host renderer the translator ran on (GL_RENDERER through the translator).
    std::string renderer;

    // The RGBA value at (x, y), y counted from the top row; empty outside the frame.
    std::vector<uint8_t> pixel(int x, int y) const {
        if (x < 0 || y < 0 || x >= kSceneSize || y >= kSceneSize ||
            pixels.size() < size_t(kSceneSize) * kSceneSize * 4) {
            return {};
        }
        const auto at = pixels.begin() + (static_cast<size_t>(y) * kSceneSize + x) * 4;
        return std::vector<uint8_t>(at, at + 4);
    }
};

// Brings up the EGL translator on the surfaceless platform (once per process), makes a GLES 3
// context current on a pbuffer, draws the triangle from client arrays with a `#version 300 es`
// program, reads the pixels back and releases everything it made.
SceneResult renderTriangleScene();

}  // namespace nimbrel::demo
